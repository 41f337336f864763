"""The module self-test (python -m norax.kvq_trainable) and its TestModel."""

import os
import re
import runpy
import subprocess
import sys
import warnings

import pytest
import torch
import torch.nn.functional as F

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RULE = "=" * 60
EXPECTED = [
    RULE, "TORVA TRAINABLE WEIGHTS TEST", RULE,
    "", "1. Creating model...",
    "", "2. Enabling TORVA training...",
    "TORVA: 4 layers converted, 0 skipped",
    "  Compression: 6.4x vs FP32",
    "  Compressed params: 520,704 (100.0%)",
    "  Trainable: 100%",
    "", "3. Testing forward pass...",
    "  Output shape: torch.Size([4, 10])",
    "", "4. Testing backward pass...",
    re.compile(r"  Loss: \d+\.\d{4}"),
    "", RULE, "TORVA: All tests passed!", RULE,
]


def run_python(*args):
    env = dict(os.environ, PYTHONPATH=ROOT)
    return subprocess.run([sys.executable, *args], cwd=ROOT, env=env, capture_output=True,
                          text=True, timeout=300)


def assert_lines(lines):
    assert len(lines) == len(EXPECTED), lines
    for line, expected in zip(lines, EXPECTED):
        if isinstance(expected, str):
            assert line == expected
        else:
            assert expected.fullmatch(line), line


def test_running_the_module_prints_the_report_and_nothing_else():
    proc = run_python("-m", "norax.kvq_trainable")
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr == ""
    assert_lines(proc.stdout.splitlines())


def test_a_plain_import_prints_nothing_and_defines_no_test_model():
    proc = run_python("-c", "import norax.kvq_trainable as m; assert not hasattr(m, 'TestModel')")
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "" and proc.stderr == ""


@pytest.fixture(scope="module")
def self_test_run():
    """The self-test's namespace after one in-process run, and what it printed."""
    import contextlib
    import io
    out = io.StringIO()
    with warnings.catch_warnings(), contextlib.redirect_stdout(out):
        # the module is already imported in this process: runpy warns about that
        warnings.simplefilter("ignore", RuntimeWarning)
        namespace = runpy.run_module("norax.kvq_trainable", run_name="__main__")
    return namespace, out.getvalue()


def test_self_test_converts_every_layer_and_trains_only_the_biases(self_test_run):
    ns, printed = self_test_run
    assert_lines(printed.splitlines())
    model = ns["model"]
    assert type(model).__name__ == "TestModel" and type(model).__doc__ is None
    assert type(model.embed) is ns["KVQTrainableEmbedding"]
    assert all(type(m) is ns["KVQTrainableLinear"] for m in (model.fc1, model.fc2, model.fc3))
    assert ns["get_kvq_layers"](model) == [model.embed, model.fc1, model.fc2, model.fc3]
    with_grad = sorted(n for n, p in model.named_parameters() if p.grad is not None)
    assert with_grad == ["fc1.bias", "fc2.bias", "fc3.bias"]
    assert all(b.grad is None for b in model.buffers())
    assert ns["out"].shape == (4, 10) and ns["out"].dtype == torch.float32


@pytest.mark.parametrize("min_params", (2561, 131072))
def test_test_model_with_fc3_below_min_params(self_test_run, capsys, min_params):
    ns, _ = self_test_run
    model = ns["TestModel"]()
    x = torch.randint(0, 1000, (4, 32))
    expected = model(x)
    ns["make_kvq_trainable"](model, error_bits=2, min_params=min_params)
    assert capsys.readouterr().out.splitlines() == [
        "TORVA: 3 layers converted, 1 skipped",
        "  Compression: 6.4x vs FP32",
        "  Compressed params: 518,144 (99.5%)",
        "  Trainable: 100%",
    ]
    assert type(model.fc3) is torch.nn.Linear
    got = model(x)
    assert (got - expected).norm() / expected.norm() < 0.1
    F.cross_entropy(got, torch.randint(0, 10, (4,))).backward()
    assert model.fc3.weight.grad is not None and model.fc1.bias.grad is not None
