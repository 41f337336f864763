"""Start-up of norax.kvq_loader and its demonstration, in fresh interpreters."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
HEADER = ["TORVA Streaming Loader", "=" * 40, "", "Usage:", "  from norax import torva",
          "  model = torva(model)", "", "Memory estimates:"]
NAMES = ["meta-llama/Llama-2-7b-hf", "meta-llama/Llama-2-70b-hf"]
HIDE_TRANSFORMERS = 'import sys; sys.modules["transformers"] = None\n'


def run(code, hf_home, timeout=60):
    env = dict(os.environ, PYTHONPATH=ROOT, HF_HUB_OFFLINE="1", HF_HOME=str(hf_home))
    proc = subprocess.run([sys.executable, "-c", code], cwd=ROOT, env=env,
                          capture_output=True, text=True, timeout=timeout)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout


DEMO = 'import runpy; runpy.run_module("norax.kvq_loader", run_name="__main__")\n'


def demo_lines(hf_home, prelude=""):
    out = run(prelude + DEMO, hf_home)
    lines = out.splitlines()
    # The bridge is not probed: nothing but the demonstration prints.
    assert lines[:len(HEADER)] == HEADER
    return lines[len(HEADER):]


def test_import_without_transformers(tmp_path):
    report = json.loads(run(HIDE_TRANSFORMERS + textwrap.dedent("""
        import inspect, io, json, contextlib
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            import norax.kvq_loader as m
        failures = {}
        for call in ("estimate_kvq_memory('x')", "load_kvq_model('x', device='cpu')"):
            try:
                eval("m." + call)
            except ImportError as e:
                failures[call] = [str(e), type(e.__context__).__name__]
        print(json.dumps({
            "printed": out.getvalue(), "doc": m.__doc__,
            "globals": [m._HAS_CUDA_KERNEL, m._kvq_cuda],
            "classes": [m.KVQTrainableLinear.__name__, m.KVQTrainableEmbedding.__name__],
            "functions": [n for n, v in vars(m).items() if inspect.isfunction(v)
                          and v.__module__ == m.__name__ and not n.startswith("_")],
            "annotations": {n: getattr(m, n).__wrapped__.__annotations__
                            for n in ("quantize_on_gpu", "load_kvq_model",
                                      "estimate_kvq_memory")},
            "dtype_default": inspect.signature(m.load_kvq_model).parameters[
                "torch_dtype"].default is m.torch.float16,
            "heavy": sorted(n for n in ("transformers", "accelerate", "safetensors",
                                        "huggingface_hub") if sys.modules.get(n)),
            "failures": failures}))
        """), tmp_path))
    assert report["printed"] == "" and report["globals"] == [False, None]
    assert report["doc"] == ("\nTORVA Streaming Loader\n\nMemory-efficient model loading.\n\n"
                             "Usage:\n    from norax import torva\n    model = torva(model)\n")
    assert report["classes"] == ["KVQTrainableLinear", "KVQTrainableEmbedding"]
    assert report["functions"] == ["quantize_on_gpu", "load_kvq_model", "estimate_kvq_memory"]
    assert report["annotations"] == {
        "quantize_on_gpu": {"weight": "torch.Tensor", "error_bits": "int", "return": "dict"},
        "load_kvq_model": {"model_name_or_path": "str", "error_bits": "int", "device": "str",
                           "torch_dtype": "torch.dtype", "trust_remote_code": "bool",
                           "token": "Optional[str]", "verbose": "bool",
                           "return": "nn.Module"},
        "estimate_kvq_memory": {"model_name_or_path": "str", "error_bits": "int",
                                "return": "Dict[str, float]"},
    }
    assert report["dtype_default"] is True and report["heavy"] == []
    assert report["failures"] == {
        "estimate_kvq_memory('x')": ["Requires: pip install transformers", "ModuleNotFoundError"],
        "load_kvq_model('x', device='cpu')": [
            "KVQ loader requires: pip install transformers accelerate safetensors\n"
            "Missing: import of transformers halted; None in sys.modules", "ModuleNotFoundError"],
    }


def test_demonstration_offline_with_an_empty_cache(tmp_path):
    # One error line per name (the error's own text may span lines).
    text = "\n".join(demo_lines(tmp_path))
    assert text.startswith("\n" + NAMES[0] + ": ")
    first, second = text[1:].split("\n\n" + NAMES[1] + ": ")
    assert len(first) > len(NAMES[0]) + 2 and second
    assert "Params:" not in text


def test_demonstration_without_transformers(tmp_path):
    assert demo_lines(tmp_path, HIDE_TRANSFORMERS) == [
        "", NAMES[0] + ": Requires: pip install transformers",
        "", NAMES[1] + ": Requires: pip install transformers"]


@pytest.fixture
def hub_cache(tmp_path):
    """A hub cache holding only the configurations of the two models."""
    sizes = {NAMES[0]: (4096, 32, 11008), NAMES[1]: (8192, 80, 28672)}
    for name, (hidden, layers, intermediate) in sizes.items():
        repo = tmp_path / "hub" / ("models--" + name.replace("/", "--"))
        commit = "0123456789abcdef0123456789abcdef01234567"
        (repo / "refs").mkdir(parents=True)
        (repo / "refs" / "main").write_text(commit)
        snapshot = repo / "snapshots" / commit
        snapshot.mkdir(parents=True)
        (snapshot / "config.json").write_text(json.dumps({
            "model_type": "llama", "hidden_size": hidden, "num_hidden_layers": layers,
            "vocab_size": 32000, "intermediate_size": intermediate,
            "num_attention_heads": 64, "num_key_value_heads": 8}))
    return tmp_path


def test_demonstration_with_cached_configurations(hub_cache):
    assert demo_lines(hub_cache) == [
        "", NAMES[0] + ":", "  Params: 6.6B", "  FP16: 13.2 GB", "  TORVA: 4.1 GB (3.2x smaller)",
        "", NAMES[1] + ":", "  Params: 78.1B", "  FP16: 156.2 GB",
        "  TORVA: 48.8 GB (3.2x smaller)"]


def test_python_dash_m(tmp_path):
    env = dict(os.environ, PYTHONPATH=ROOT, HF_HUB_OFFLINE="1", HF_HOME=str(tmp_path))
    proc = subprocess.run([sys.executable, "-m", "norax.kvq_loader"], cwd=ROOT, env=env,
                          capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines()[:len(HEADER)] == HEADER
