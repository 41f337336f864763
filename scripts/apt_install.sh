#!/usr/bin/env bash
# Install Debian packages with apt-get: `scripts/apt_install.sh PACKAGE...`.
# While another process holds the package manager's lock (an unattended
# upgrade, a second apt-get) apt-get fails at once; this waits for the lock,
# a bounded time (NORAX_APT_LOCK_WAIT seconds, 300 by default, looking again
# every NORAX_APT_LOCK_POLL seconds), and says so.  Exits non-zero, after
# apt's last lines, when the install fails or the lock stays held.
set -uo pipefail
wait_s=${NORAX_APT_LOCK_WAIT:-300}
poll_s=${NORAX_APT_LOCK_POLL:-5}
log=$(mktemp)
trap 'rm -f "$log"' EXIT
waiting_since=
deadline=

apt_step() {
  while :; do
    if DEBIAN_FRONTEND=noninteractive apt-get "$@" >"$log" 2>&1; then
      if [ -n "$waiting_since" ]; then
        echo "setup: the package manager's lock is free after $((SECONDS - waiting_since)) s"
        waiting_since=
      fi
      return 0
    fi
    if ! grep -qE 'Could not get lock|Unable to acquire the dpkg frontend lock' "$log"; then
      tail -n 5 "$log"
      return 1
    fi
    # The wait runs from the first time the lock is found held, for both
    # steps together; each step tries once more after it begins waiting.
    if [ -z "$deadline" ]; then
      deadline=$((SECONDS + wait_s))
    fi
    if [ -z "$waiting_since" ]; then
      left=$((deadline > SECONDS ? deadline - SECONDS : 0))
      echo "setup: the package manager is busy (its lock held by another process); waiting up to ${left} s"
      waiting_since=$SECONDS
    elif [ "$SECONDS" -ge "$deadline" ]; then
      tail -n 2 "$log"
      echo "setup: the package manager stayed busy (its lock held by another process) for ${wait_s} s"
      return 1
    fi
    sleep "$poll_s"
  done
}

apt_step update -qq && apt_step install -y -qq --no-install-recommends "$@"
