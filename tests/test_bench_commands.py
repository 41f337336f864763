"""The benchmarks' command lines: `--help` runs nothing, bad values are refused
in words before any measurement, and both answer before torch loads."""

import concurrent.futures
import os
import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
BENCH = ROOT / "bench"
BENCHMARKS = sorted(path.name for path in BENCH.glob("bench_*.py"))

REFUSED = {
    ("bench_finetune.py", "--sizes", "tiny"):
        "argument --sizes: unknown 'tiny' (choose from small, large, separated by commas)",
    ("bench_finetune.py", "--sizes", "small,huge"):
        "argument --sizes: unknown 'huge' (choose from small, large, separated by commas)",
    ("bench_finetune.py", "--threads", "0"): "argument --threads: must be at least 1, got 0",
    ("bench_update.py", "--pairs", "0"): "argument --pairs: must be at least 1, got 0",
    ("bench_update.py", "--threads", "two"):
        "argument --threads: expected a whole number, got 'two'",
    ("bench_rowpack.py", "0", "8"): "argument rows: must be at least 1, got 0",
    ("bench_rowpack.py", "8", "-3"): "argument cols: must be at least 1, got -3",
    ("bench_conv.py", "--threads", "1"): "unrecognized arguments: --threads 1",
    ("bench_convert.py", "--objects", "0"): "argument --objects: must be at least 1, got 0",
    ("bench_convert.py", "--hidden", "100"):
        "--hidden (100) must be a multiple of the 8 heads",
}


def _run(command, tmp, blocked):
    # A fresh TMPDIR shows whether the script began its work (the loader
    # benchmark writes its checkpoints there); `blocked` comes first on the
    # path and holds a torch that refuses to load.
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(blocked), str(ROOT)]),
               TMPDIR=str(tmp), OMP_NUM_THREADS="1")
    script, *args = command
    done = subprocess.run([sys.executable, str(BENCH / script), *args], cwd=ROOT, env=env,
                          capture_output=True, text=True, timeout=600)
    return done, sorted(os.listdir(tmp))


@pytest.fixture(scope="module")
def runs(tmp_path_factory):
    """Every command below, a few at a time, where importing torch fails: a
    script reads its command line before it loads torch (or anything that
    loads it), so each of these answers in a fraction of a second."""
    blocked = tmp_path_factory.mktemp("blocked")
    (blocked / "torch.py").write_text(
        'raise ImportError("torch was imported before the command line was read")\n')
    commands = [(name, "--help") for name in BENCHMARKS] + list(REFUSED)
    # The folders are made here: the factory is not safe to call from threads.
    folders = [tmp_path_factory.mktemp("tmp") for _ in commands]
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        results = pool.map(_run, commands, folders, [blocked] * len(commands))
        return dict(zip(commands, results))


@pytest.mark.parametrize("name", BENCHMARKS)
def test_help_prints_usage_and_runs_nothing(runs, name):
    done, left_in_tmp = runs[(name, "--help")]
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith(f"usage: {name} [-h]")
    assert "\n  -h, --help " in done.stdout
    assert done.stderr == "" and left_in_tmp == []


@pytest.mark.parametrize("command", list(REFUSED), ids=" ".join)
def test_bad_arguments_are_refused_before_any_work(runs, command):
    done, left_in_tmp = runs[command]
    assert done.returncode == 2
    assert done.stdout == "" and left_in_tmp == []
    assert done.stderr.startswith(f"usage: {command[0]} ")
    assert done.stderr.endswith(f"{command[0]}: error: {REFUSED[command]}\n")
