"""Command lines of the benchmarks: one parser shape and the argument checks
they share, so that `--help` runs nothing and a bad value is refused in words
before any measurement starts; and `status`, the memory figures they read."""

import argparse


def parser(doc):
    """A parser whose `--help` prints the benchmark's whole docstring."""
    return argparse.ArgumentParser(description=doc,
                                   formatter_class=argparse.RawDescriptionHelpFormatter)


def positive_int(text):
    """argparse type: a whole number of at least 1."""
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a whole number, got {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, got {value}")
    return value


def comma_list(choices):
    """argparse type: a comma-separated list of names out of `choices`."""
    def parse(text):
        names = text.split(",")
        unknown = [name for name in names if name not in choices]
        if unknown:
            raise argparse.ArgumentTypeError(
                f"unknown {', '.join(map(repr, unknown))} (choose from {', '.join(choices)}, "
                f"separated by commas)")
        return names
    return parse


def status(field):
    """A memory figure of this process from /proc/self/status ("VmRSS",
    "VmHWM", ...), in bytes."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise RuntimeError(field + " not in /proc/self/status")


def start_peak():
    """Reset this process's peak resident set (VmHWM) to its current one;
    returns that resident set in bytes."""
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    return status("VmRSS")
