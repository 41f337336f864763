"""scripts/apt_install.sh, which setup installs clang-19 with: it waits a
bounded time for a package manager whose lock another process holds, says
so, and fails at once on any other error."""

import os
import pathlib
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]
SCRIPT = ROOT / "scripts" / "apt_install.sh"

LISTS_LOCK = ("E: Could not get lock /var/lib/apt/lists/lock. It is held by process 4242 (apt-get)\n"
              "E: Unable to lock directory /var/lib/apt/lists/")
DPKG_LOCK = ("E: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 4242 (apt)\n"
             "E: Unable to acquire the dpkg frontend lock (/var/lib/dpkg/lock-frontend), "
             "is another process using it?")
NO_PACKAGE = "E: Unable to locate package clang-19"

# A stand-in apt-get: each call takes the next answer of the plan (the last
# one repeats) and records its arguments.
FAKE_APT = r"""#!/usr/bin/env bash
echo "$*" >> "$APT_CALLS"
answer=$(head -n 1 "$APT_PLAN")
[ "$(wc -l < "$APT_PLAN")" -gt 1 ] && sed -i 1d "$APT_PLAN"
case $answer in
  ok) exit 0 ;;
  *) printf '%b\n' "$answer" >&2; exit 100 ;;
esac
"""


def run_install(tmp_path, plan, wait):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    apt = bin_dir / "apt-get"
    apt.write_text(FAKE_APT)
    apt.chmod(0o755)
    (tmp_path / "plan").write_text("".join(a.replace("\n", "\\n") + "\n" for a in plan))
    env = dict(os.environ, PATH=f"{bin_dir}:{os.environ['PATH']}", APT_PLAN=str(tmp_path / "plan"),
               APT_CALLS=str(tmp_path / "calls"), NORAX_APT_LOCK_WAIT=str(wait),
               NORAX_APT_LOCK_POLL="0.05")
    done = subprocess.run([SCRIPT, "clang-19"], env=env, capture_output=True, text=True)
    calls = (tmp_path / "calls").read_text().splitlines()
    return done.returncode, done.stdout, [c.split()[0] for c in calls]


WAITING = "setup: the package manager is busy (its lock held by another process); waiting up to"


@pytest.mark.parametrize("plan, steps", [
    ([LISTS_LOCK, LISTS_LOCK, "ok"], ["update"] * 3 + ["install"]),
    (["ok", DPKG_LOCK, "ok"], ["update", "install", "install"]),
], ids=["lists-lock", "dpkg-lock"])
def test_a_lock_that_frees_is_waited_for(tmp_path, plan, steps):
    code, out, calls = run_install(tmp_path, plan, wait=30)
    assert code == 0 and calls == steps
    lines = out.splitlines()
    assert lines[0] == WAITING + " 30 s"
    assert lines[1].startswith("setup: the package manager's lock is free after ")
    assert len(lines) == 2


@pytest.mark.parametrize("plan, steps, waits", [
    ([LISTS_LOCK], {"update"}, 1),
    # One wait covers both steps: the install's lock is waited for only
    # what is left of it.
    ([LISTS_LOCK, "ok", DPKG_LOCK], {"update", "install"}, 2),
], ids=["update", "update-then-install"])
def test_a_lock_held_past_the_wait_fails_and_says_so(tmp_path, plan, steps, waits):
    code, out, calls = run_install(tmp_path, plan, wait=1)
    assert code != 0 and set(calls) == steps and calls.count(calls[-1]) >= 2
    assert out.count(WAITING) == waits
    assert out.splitlines()[-1] == ("setup: the package manager stayed busy (its lock held by "
                                    "another process) for 1 s")


def test_any_other_failure_is_not_waited_for(tmp_path):
    code, out, calls = run_install(tmp_path, ["ok", NO_PACKAGE], wait=30)
    assert code != 0 and calls == ["update", "install"]
    assert out == NO_PACKAGE + "\n"
