"""The training guide benchmark in its tiny form: every set-up runs on every
model and gives one well-formed table row per run, at the rates it names.

The quick table runs in the test's own process (the guide runs every quick
run in one process); one run goes through a process of its own, as every
run of the measured table does, and must give the same losses."""

import argparse
import pathlib
import re
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent

# (setup, error_bits, rate) of every row of one model, in the table's order;
# None stands for the model's suggested lean rate.
ROWS = ([("adamw", "-", "0.001"), ("frozen", "2", "0.001"), ("shadow16", "2", "0.001"),
         ("shadow32", "2", "0.001")]
        + [("lean", bits, rate) for bits in ("2", "8") for rate in (None, "tenth")]
        + [("full", bits, rate) for bits in ("2", "8")
           for rate in ("0.015 (suggested)", "0.0015 (0.1x)")])
# The lean rate follows the width: 3.0 up to 256 (the tiny language models),
# 3.0 * (256 / 512) ** 1.5 for the CNN's 512-wide head.
LEAN_RATES = {"llama": ("3 (suggested)", "0.3 (0.1x)"),
              "gpt2": ("3 (suggested)", "0.3 (0.1x)"),
              "cnn": ("1.06 (suggested)", "0.106 (0.1x)")}
FIGURE = r"\d+\.\d+"
LOSS = rf"(?:{FIGURE}|nan|inf) -> (?:{FIGURE}|nan|inf)"


@pytest.fixture(scope="module")
def guide():
    sys.path.insert(0, str(ROOT / "bench"))
    try:
        import bench_guide
    finally:
        sys.path.remove(str(ROOT / "bench"))
    return bench_guide


@pytest.fixture
def table(guide, capsys, torch_threads):
    """The quick table's rows of `model` at `seed` in `setups` (all by default)."""
    def run(model, seed, setups=()):
        guide.main(["--quick", "--models", model, "--seed", str(seed),
                    *(("--setups", ",".join(setups)) if setups else ())])
        out = capsys.readouterr().out
        assert "1 torch thread(s), 3 steps per run" in out
        return [line for line in out.splitlines() if line.startswith(f"| {model} |")]
    return run


def _results(line):
    """The row's losses and accuracy: what a seed fixes."""
    return [cell.strip() for cell in line.strip("|").split("|")][4:6]


@pytest.mark.parametrize("setup", ["adamw", "frozen", "shadow16", "shadow32", "lean", "full"])
@pytest.mark.parametrize("model", ["llama", "gpt2", "cnn"])
def test_quick_run_gives_one_row_per_setup(table, model, setup):
    rows = table(model, seed=0, setups=(setup,))
    lean = iter(LEAN_RATES[model] * 2)
    expected = [(name, bits, next(lean) if name == "lean" else rate)
                for name, bits, rate in ROWS if name == setup]
    assert len(rows) == len(expected)
    accuracy = r"\d+\.\d %" if model == "cnn" else ""
    for line, (name, bits, rate) in zip(rows, expected):
        cells = [cell.strip() for cell in line.strip("|").split("|")]
        assert cells[:4] == [model, name, bits, rate], line
        assert re.fullmatch(LOSS, cells[4]), line
        assert re.fullmatch(accuracy, cells[5]), line
        assert re.fullmatch(rf"-?{FIGURE} MB", cells[6]), line
        assert re.fullmatch(rf"{FIGURE} MB", cells[7]) and float(cells[7][:-3]) > 0, line
        assert re.fullmatch(FIGURE, cells[8]), line
        assert cells[9] in ("", "diverged") or cells[9].startswith("diverged ("), line
        first, last = cells[4].split(" -> ")
        # The losses are shown to three places: equal figures may stand for
        # a final loss just above the first (marked) or not above it.
        tied = float(last) == float(first)
        assert tied or (cells[9] != "") == (not float(last) <= float(first)) or "(" in cells[9], \
            line


def test_quick_run_repeats_its_losses(table):
    """Seeded: a second run gives the same losses and accuracies, and
    another seed other ones."""
    def results(seed):
        return [_results(line) for line in table("cnn", seed, ("shadow16", "lean"))]

    first = results(0)
    assert results(0) == first
    assert results(1) != first


def test_a_run_in_its_own_process_gives_the_quick_tables_losses(guide, table):
    """The measured table's path (`--one` in a process of its own) gives the
    losses of the same run made after others in the quick table's process."""
    last = table("cnn", 0, ("shadow16", "lean"))[-1]
    *_, run = guide.runs(argparse.Namespace(steps=None, quick=True, threads=1, seed=0,
                                            models=["cnn"], setups=["lean"]))
    alone = guide.row(run, guide.measure(run))
    assert alone.startswith("| cnn | lean | 8 | 0.106 (0.1x) |"), alone
    assert _results(alone) == _results(last)
