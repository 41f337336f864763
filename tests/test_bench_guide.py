"""The training guide benchmark in its tiny form: every set-up runs on every
model and gives one well-formed table row per run, at the rates it names."""

import os
import pathlib
import re
import subprocess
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


def _table(model, seed, setups=()):
    env = dict(os.environ, PYTHONPATH=str(ROOT), OMP_NUM_THREADS="1")
    done = subprocess.run([sys.executable, str(ROOT / "bench" / "bench_guide.py"), "--quick",
                           "--models", model, "--seed", str(seed),
                           *(("--setups", ",".join(setups)) if setups else ())],
                          cwd=ROOT, env=env, capture_output=True, text=True, timeout=900)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "1 torch thread(s), 3 steps per run" in done.stdout
    return [line for line in done.stdout.splitlines()
            if line.startswith(f"| {model} |")]


# Each set-up's runs apart, so that the runs' processes spread over the workers.
@pytest.mark.parametrize("setup", ["adamw", "frozen", "shadow16", "shadow32", "lean", "full"])
@pytest.mark.parametrize("model", ["llama", "gpt2", "cnn"])
def test_quick_run_gives_one_row_per_setup(model, setup):
    rows = _table(model, seed=0, setups=(setup,))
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
        assert (cells[9] != "") == (not float(last) <= float(first)) or "(" in cells[9], line


def test_quick_run_repeats_its_losses():
    """Seeded: a second run gives the same losses and accuracies, and
    another seed other ones."""
    def results(seed):
        return [[cell.strip() for cell in line.strip("|").split("|")][4:6]
                for line in _table("cnn", seed, ("shadow16", "lean"))]

    first = results(0)
    assert results(0) == first
    assert results(1) != first
