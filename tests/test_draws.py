"""Every test sees the same inputs on every run: what the test modules draw
at import, and what fixtures and tests draw (seeded by conftest.py).

torch seeds its global generator anew in every process, so an unseeded draw
would differ from run to run and a bound that holds for most draws would
fail by chance.  Run as a script (`python tests/test_draws.py SEED`), this
file imports every test module after seeding the global generators with
SEED, and prints a digest of each tensor the modules hold.
"""

import hashlib
import functools
import importlib
import json
import os
import random
import subprocess
import sys
import textwrap
import types
from pathlib import Path

import torch

TESTS = Path(__file__).resolve().parent
ROOT = TESTS.parent


def tensors_in(value, path, seen):
    """(path, tensor) for every tensor `value` reaches through containers,
    test parameters and marks, the classes and functions of a test module
    (defaults and closures) and modules' state."""
    if id(value) in seen or isinstance(value, types.ModuleType):
        return
    seen[id(value)] = value   # kept alive, so that its id is not reused
    if torch.is_tensor(value):
        yield path, value
        return
    if isinstance(value, dict):
        parts = [("[%r]" % (key,), item) for key, item in list(value.items())]
    elif isinstance(value, (list, tuple, set, frozenset)):
        parts = [("[%d]" % index, item) for index, item in enumerate(value)]
    elif isinstance(value, torch.nn.Module):
        parts = [(".state", value.state_dict())]
    elif type(value).__name__ in ("ParameterSet", "Mark"):   # pytest.param, a mark's arguments
        parts = [("." + name, getattr(value, name)) for name in ("values", "args", "kwargs")
                 if hasattr(value, name)]
    elif isinstance(value, type):
        if value.__module__ not in module_names():
            return
        parts = [("." + name, item) for name, item in vars(value).items()]
    elif isinstance(value, (types.FunctionType, staticmethod, classmethod)):
        function = getattr(value, "__func__", value)
        cells = [cell.cell_contents for cell in function.__closure__ or ()
                 if cell.cell_contents is not cell]
        parts = [(".marks", getattr(function, "pytestmark", None)),
                 (".defaults", function.__defaults__), (".closure", cells)]
    elif hasattr(value, "__dict__"):
        parts = [(".__dict__", vars(value))]
    else:
        return
    for step, item in parts:
        yield from tensors_in(item, path + step, seen)


def digest(tensor):
    """The tensor's dtype, shape and bytes (of a meta tensor: no bytes)."""
    tensor = tensor.detach()
    if tensor.is_meta:
        return "meta %s %s" % (tensor.dtype, tuple(tensor.shape))
    if tensor.is_nested:
        tensor = torch.cat([part.reshape(-1) for part in tensor.unbind()])
    elif tensor.layout != torch.strided:
        tensor = tensor.to_dense()
    data = tensor.contiguous().reshape(-1).view(torch.uint8).numpy().tobytes()
    return "%s %s %s" % (tensor.dtype, tuple(tensor.shape), hashlib.sha256(data).hexdigest())


@functools.cache
def module_names():
    return tuple(sorted(path.stem for path in TESTS.glob("*.py")
                  if path.stem not in ("conftest", Path(__file__).stem)))


def print_tables(seed):
    torch.manual_seed(seed)
    random.seed(seed)
    sys.path[:0] = [str(TESTS), str(ROOT)]
    for name in module_names():
        module = importlib.import_module(name)
        for key, value in vars(module).items():
            if getattr(value, "__module__", name) == name or not callable(value):
                for path, tensor in tensors_in(value, name + "." + key, {}):
                    print(path, digest(tensor))


def run(args, cwd, **env):
    return subprocess.Popen([sys.executable, *args], cwd=cwd, env=dict(os.environ, **env),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def finish(process):
    out, err = process.communicate(timeout=300)
    assert process.returncode == 0, err
    return out


def test_two_processes_importing_the_test_modules_build_identical_tables():
    # each process seeds its global generators differently before the imports
    processes = [run([__file__, str(seed)], ROOT, HF_HUB_OFFLINE="1") for seed in (1, 2)]
    first, second = (finish(process).splitlines() for process in processes)
    assert any(line.startswith("test_convert_ties.TIES") for line in first)
    assert [line for line in first if line not in second] == []
    assert len(first) == len(second)


SEEDED = '''
import json, os, random
import pytest, torch

def record(name, *values):
    with open(os.environ["RUN"] + ".jsonl", "a") as out:
        out.write(json.dumps([name, [float(v) for v in values]]) + "\\n")

@pytest.fixture(scope="module")
def table():
    return torch.randn(3).tolist() + [random.random()]

@pytest.fixture
def noise():
    return torch.randn(2).tolist()

def test_first(table):
    torch.randn(100)

@pytest.mark.parametrize("case", ["a", "b"])
def test_second(table, noise, case):
    record("test_second[%s]" % case, *table, *noise, *torch.randn(4).tolist(), random.random())
'''


def test_a_test_draws_the_same_alone_after_others_and_on_another_run(tmp_path):
    (tmp_path / "conftest.py").write_text((TESTS / "conftest.py").read_text())
    (tmp_path / "test_seeded.py").write_text(textwrap.dedent(SEEDED))
    # the module's fixture set up by another test first, or by this one
    runs = {"all": ["test_seeded.py"], "alone": ["test_seeded.py::test_second"],
            "reversed": ["test_seeded.py::test_second[b]", "test_seeded.py::test_second[a]"]}
    processes = [run(["-m", "pytest", "-q", "-p", "no:cacheprovider", *args], tmp_path, RUN=name)
                 for name, args in runs.items()]
    for process in processes:
        finish(process)
    draws = {}
    for name in runs:
        for line in (tmp_path / (name + ".jsonl")).read_text().splitlines():
            test, values = json.loads(line)
            draws.setdefault(test, {})[name] = values
    assert sorted(draws) == ["test_second[a]", "test_second[b]"]
    for test, by_run in draws.items():
        assert sorted(by_run) == sorted(runs)
        assert by_run["all"] == by_run["alone"] == by_run["reversed"], test
    # each test its own numbers
    assert draws["test_second[a]"]["all"][-5:] != draws["test_second[b]"]["all"][-5:]


if __name__ == "__main__":
    print_tables(int(sys.argv[1]))
