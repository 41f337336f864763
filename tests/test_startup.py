"""Start-up of norax.kvq_trainable: optional pieces, constants, lazy GPU binding."""

import json
import os
import subprocess
import sys
import textwrap
import types

import pytest

import norax.kvq_trainable as kt

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
STREAMING_NAMES = ["kvq_grad_compress_cuda", "kvq_fused_update_v2_cuda", "init_state_v2_cuda",
                   "kvq_fused_update_cuda", "init_momentum_state_cuda"]

# Builds a fake norax.kvq_streaming_cuda from a probe body and the names to leave out.
FAKE_STREAMING = """
import sys, types
calls = []
fake = types.ModuleType("norax.kvq_streaming_cuda")
def has_cuda_kernel():
    calls.append(1)
    {probe}
fake.has_cuda_kernel = has_cuda_kernel
for name in {names!r}:
    setattr(fake, name, lambda *a: None)
sys.modules["norax.kvq_streaming_cuda"] = fake
"""

REPORT = """
import io, contextlib, json
out = io.StringIO()
try:
    with contextlib.redirect_stdout(out):
        import norax.kvq_trainable as m
except Exception as exc:
    print(json.dumps({"error": type(exc).__name__, "message": str(exc)}))
else:
    print(json.dumps({
        "printed": out.getvalue(),
        "flag": repr(m._STREAMING_CUDA_AVAILABLE),
        "names": [n for n in ["_has_streaming_cuda"] + %r if hasattr(m, n)],
        "star": sorted(n for n in vars(m) if n.endswith("_cuda") and n in m.__all__),
        "calls": len(globals().get("calls", [])),
        "has_conv1d": m.HAS_CONV1D,
        "conv1d": None if m.Conv1D is None else m.Conv1D.__module__ + "." + m.Conv1D.__name__,
        "cuda_quant": [m._HAS_CUDA_QUANT, m._cuda_quantize],
    }))
""" % (STREAMING_NAMES,)

HIDE_TRANSFORMERS = 'import sys; sys.modules["transformers"] = None\n'
HIDE_STREAMING = 'import sys; sys.modules["norax.kvq_streaming_cuda"] = None\n'


def import_report(prelude, extra_path=None):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (extra_path, ROOT) if p)
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(prelude) + REPORT],
                          cwd=ROOT, env=env, capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    report = json.loads(proc.stdout)
    if "star" in report:
        # A star import binds the outside module's functions where all of
        # them imported, and none of a module lacking one.
        imported = set(STREAMING_NAMES) <= set(report["names"])
        assert report["star"] == (sorted(STREAMING_NAMES) if imported else [])
    return report


def streaming(probe, names=STREAMING_NAMES):
    return FAKE_STREAMING.format(probe=probe, names=names) + HIDE_TRANSFORMERS


def test_plain_import_without_optional_pieces():
    r = import_report(HIDE_STREAMING + HIDE_TRANSFORMERS)
    assert r["printed"] == "" and r["flag"] == "False" and r["names"] == []
    assert r["has_conv1d"] is False and r["conv1d"] is None
    assert r["cuda_quant"] == [False, None]


@pytest.mark.parametrize("probe, flag", [
    ("return False", "False"),
    ("return 7", "7"),                    # kept unchanged, read as a truth value
    ("raise ImportError('no driver')", "False"),
])
def test_streaming_probe_called_once(probe, flag):
    r = import_report(streaming(probe))
    assert r["flag"] == flag and r["calls"] == 1
    if flag != "False":
        assert r["names"] == ["_has_streaming_cuda"] + STREAMING_NAMES


def test_streaming_module_missing_a_name():
    r = import_report(streaming("return True", STREAMING_NAMES[:-1]))
    assert r["flag"] == "False" and r["calls"] == 0


def test_streaming_probe_error_fails_the_import():
    r = import_report(streaming("raise RuntimeError('kernel probe crashed')"))
    assert r == {"error": "RuntimeError", "message": "kernel probe crashed"}


def test_transformers_conv1d_is_bound():
    r = import_report(HIDE_STREAMING)
    assert r["has_conv1d"] is True
    assert r["conv1d"] == "transformers.pytorch_utils.Conv1D"


def test_transformers_error_other_than_import_fails_the_import(tmp_path):
    pkg = tmp_path / "transformers"
    pkg.mkdir()
    (pkg / "__init__.py").write_text("")
    (pkg / "pytorch_utils.py").write_text("raise ValueError('broken install')\n")
    r = import_report(HIDE_STREAMING, extra_path=str(tmp_path))
    assert r == {"error": "ValueError", "message": "broken install"}


def test_tuning_constants_in_order():
    expected = [
        ("GROUP_SIZE_KVQ_GRAD", 64), ("SIGN_MOMENTUM_BOOST", 1.3), ("SIGN_MOMENTUM_BRAKE", 0.7),
        ("CREDIT_BOOST", 1.0), ("CREDIT_DAMP", 1.0), ("KVQ_LR_SCALE", 15.0),
        ("KVQ_GRAD_CLIP", 1.0), ("LAZY_EF_ENABLED", True), ("LAZY_EF_DECAY", 0.95),
        ("SCALE_ADAPTIVE_ENABLED", False), ("SCALE_ADAPTIVE_MIN", 0.5),
        ("SCALE_ADAPTIVE_MAX", 1.5), ("GRAD_PRESCALE_ENABLED", True), ("GRAD_PRESCALE_MIN", 0.5),
        ("GRAD_PRESCALE_MAX", 3.0), ("GRAD_MOMENTUM_ENABLED", True), ("GRAD_MOMENTUM", 0.9),
        ("LR_SCALED_MOMENTUM", False), ("SCALE_HEADROOM", 1.0), ("LR_ACCUM_ENABLED", True),
        ("LR_ACCUM_BOOST", 1.02), ("LR_ACCUM_REDUCE", 0.99), ("LR_ACCUM_MAX", 10.0),
        ("LR_ACCUM_MIN", 0.5), ("LR_ACCUM_EMA", 0.9), ("LR_ACCUM_GLOBAL", True),
        ("VARIANCE_TRACKING", True), ("VARIANCE_BETA", 0.999), ("VARIANCE_EPS", 1e-8),
    ]
    names = [n for n in vars(kt) if n in dict(expected)]
    assert names == [n for n, _ in expected]
    for name, value in expected:
        got = getattr(kt, name)
        assert got == value and type(got) is type(value), name


# ---- lazy GPU quantizer binding --------------------------------------------

@pytest.fixture
def unbound(monkeypatch):
    monkeypatch.setattr(kt, "_cuda_quantize", None)
    monkeypatch.setattr(kt, "_HAS_CUDA_QUANT", False)
    return monkeypatch


def fake_bridge(answer):
    bridge = types.ModuleType("norax.kvq_cuda")
    bridge.probes = 0

    def has_cuda_kernel():
        bridge.probes += 1
        if isinstance(answer, Exception):
            raise answer
        return answer

    bridge.has_cuda_kernel = has_cuda_kernel
    bridge.kvq_quantize_gpu = lambda weight: None
    return bridge


def test_bridge_missing(unbound):
    unbound.setitem(sys.modules, "norax.kvq_cuda", None)
    assert kt._init_cuda_quant() is False and kt._init_cuda_quant() is False
    assert kt._cuda_quantize is None


@pytest.mark.parametrize("answer", [False, RuntimeError("no device")])
def test_unusable_bridge_is_probed_again(unbound, answer):
    bridge = fake_bridge(answer)
    unbound.setitem(sys.modules, "norax.kvq_cuda", bridge)
    assert [kt._init_cuda_quant() for _ in range(3)] == [False] * 3
    assert bridge.probes == 3 and kt._cuda_quantize is None and kt._HAS_CUDA_QUANT is False


def test_binding_lasts(unbound):
    bridge = fake_bridge(True)
    unbound.setitem(sys.modules, "norax.kvq_cuda", bridge)
    assert kt._init_cuda_quant() is True and kt._init_cuda_quant() is True
    assert bridge.probes == 1
    assert kt._cuda_quantize is bridge.kvq_quantize_gpu and kt._HAS_CUDA_QUANT is True


def test_bridge_lacking_a_name(unbound):
    bridge = fake_bridge(True)
    del bridge.kvq_quantize_gpu
    unbound.setitem(sys.modules, "norax.kvq_cuda", bridge)
    assert kt._init_cuda_quant() is False and bridge.probes == 0
