"""Streaming loader end to end on "cpu", from tiny checkpoints built here.

Every checkpoint is made once per test run from a tiny model whose every
parameter is perturbed (biases and norms start at 0 and 1, where a lost
tensor would go unnoticed).
"""

import collections
import contextlib
import copy
import io
import json
import os
import pathlib
import shutil
import sys
import types
import warnings
import weakref

import pytest
import torch
import torch.nn as nn
import huggingface_hub
import transformers
from safetensors.torch import load_file, save_file
from transformers import (AutoConfig, AutoModelForCausalLM, GPT2Config, LlamaConfig,
                          PretrainedConfig, PreTrainedModel)
from transformers.modeling_outputs import CausalLMOutput
from transformers.pytorch_utils import Conv1D

import norax.kvq_loader as L
from norax.kvq_trainable import KVQTrainableEmbedding, KVQTrainableLinear, make_kvq_trainable

BUFFERS = ["weight_int4", "weight_scale", "error_packed", "error_scale", "outlier_values",
           "outlier_indices"]
INDEX = "model.safetensors.index.json"
BIN_INDEX = "pytorch_model.bin.index.json"
BAD = "Argument '%s' has incorrect type (expected %s, got %s)"


# ---- a tiny architecture of our own, registered in-process -------------------

class TinyConfig(PretrainedConfig):
    model_type = "norax-tiny"

    def __init__(self, vocab_size=48, hidden_size=16, **kwargs):
        self.vocab_size = vocab_size
        self.hidden_size = hidden_size
        super().__init__(**kwargs)


class TinyBlock(nn.Module):
    def __init__(self, hidden):
        super().__init__()
        # The names end in each other's stems: "weight_proj" holds "weight",
        # "bias_proj" holds "bias".
        self.weight_proj = nn.Linear(hidden, hidden)
        self.bias_proj = nn.Linear(hidden, hidden)


class TinyForCausalLM(PreTrainedModel):
    config_class = TinyConfig

    def __init__(self, config):
        super().__init__(config)
        self.model = nn.Module()
        self.model.embed_tokens = nn.Embedding(config.vocab_size, config.hidden_size)
        self.x = TinyBlock(config.hidden_size)
        self.lm_head = nn.Linear(config.hidden_size, config.vocab_size, bias=False)
        self.post_init()

    def forward(self, input_ids, **kwargs):
        h = self.model.embed_tokens(input_ids)
        h = self.x.bias_proj(torch.tanh(self.x.weight_proj(h)))
        return CausalLMOutput(logits=self.lm_head(h))


AutoConfig.register("norax-tiny", TinyConfig, exist_ok=True)
AutoModelForCausalLM.register(TinyConfig, TinyForCausalLM, exist_ok=True)


# ---- checkpoints -------------------------------------------------------------------

def llama_config(tied):
    return LlamaConfig(hidden_size=64, intermediate_size=128, num_hidden_layers=2,
                       num_attention_heads=4, num_key_value_heads=2, vocab_size=256,
                       tie_word_embeddings=tied)


def gpt2_config():
    return GPT2Config(n_embd=64, n_layer=2, n_head=4, vocab_size=256, n_positions=32)


def perturbed(config, seed):
    torch.manual_seed(seed)
    model = AutoModelForCausalLM.from_config(config).float().eval()
    with torch.no_grad():
        for p in model.parameters():
            p.add_(torch.randn_like(p) * 0.05)
    return model


def read_checkpoint_file(path):
    """The tensors of one checkpoint file, by name."""
    if str(path).endswith(".safetensors"):
        return load_file(path)
    return torch.load(path, weights_only=True)


def read_checkpoint(folder):
    """Every tensor of a checkpoint folder, by name."""
    tensors = {}
    for name in sorted(os.listdir(folder)):
        if name.endswith((".safetensors", ".bin")):
            tensors.update(read_checkpoint_file(os.path.join(folder, name)))
    return tensors


class Checkpoints:
    """The float models and their checkpoint folders, made on first use."""

    def __init__(self, root):
        self.root = root
        self.models = {}
        self.folders = {}

    ARCHS = ("llama", "llama-tied", "gpt2", "tiny")

    def model(self, arch):
        if arch not in self.models:
            config = {"llama": llama_config(False), "llama-tied": llama_config(True),
                      "gpt2": gpt2_config(), "tiny": TinyConfig()}[arch]
            # Seeded by the architecture, not by how many models this
            # process made before: which tests a worker runs, and in which
            # order, differs from run to run.
            self.models[arch] = perturbed(config, seed=self.ARCHS.index(arch))
        return self.models[arch]

    def folder(self, arch, form="sharded"):
        key = (arch, form)
        if key not in self.folders:
            model = self.model(arch)
            folder = self.root / f"{arch}-{form}"
            if form == "sharded":
                model.save_pretrained(folder, max_shard_size="100KB")
            elif form == "single":
                model.save_pretrained(folder)
            elif form == "bin":
                model.config.save_pretrained(folder)
                torch.save(model.state_dict(), folder / "pytorch_model.bin")
            elif form == "sharded-bin":
                state = model.state_dict()
                names = list(state)
                hand_made(folder, model.config,
                          {f"pytorch_model-{i + 1:05d}-of-00003.bin":
                           {n: state[n].clone() for n in names[i::3]} for i in range(3)},
                          index=BIN_INDEX)
            else:  # a dtype: float16 / bfloat16 copies
                copy.deepcopy(model).to(getattr(torch, form)).save_pretrained(
                    folder, max_shard_size="100KB")
            self.folders[key] = folder
        return self.folders[key]


@pytest.fixture(scope="session")
def ckpt(tmp_path_factory):
    return Checkpoints(tmp_path_factory.mktemp("checkpoints"))


def hand_made(folder, config, shards, index=INDEX):
    """A checkpoint folder from {file name: {tensor name: tensor}}, with an
    index file of the given name (none for None)."""
    folder.mkdir(parents=True, exist_ok=True)
    config.save_pretrained(folder)
    for file_name, tensors in shards.items():
        if file_name.endswith(".safetensors"):
            save_file(tensors, str(folder / file_name))
        else:
            torch.save(collections.OrderedDict(tensors), folder / file_name)
    if index:
        weight_map = {t: f for f, tensors in shards.items() for t in tensors}
        (folder / index).write_text(json.dumps({"metadata": {}, "weight_map": weight_map}))
    return folder


def load(folder, **kwargs):
    kwargs.setdefault("device", "cpu")
    kwargs.setdefault("verbose", False)
    return L.load_kvq_model(str(folder), **kwargs)


def logits(model, seed=0):
    model.eval()  # like any model built from a configuration, it comes in training mode
    ids = torch.randint(0, model.config.vocab_size, (2, 12),
                        generator=torch.Generator().manual_seed(seed))
    with torch.no_grad():
        return model(ids).logits.float()


def relative_error(model, reference):
    a, b = logits(model), logits(reference)
    return ((a - b).norm() / b.norm()).item()


def quantized_layers(model):
    return {n: m for n, m in model.named_modules()
            if isinstance(m, (KVQTrainableLinear, KVQTrainableEmbedding))}


def same_buffers(layer, reference):
    return all((getattr(layer, b) is None and getattr(reference, b) is None)
               or torch.equal(getattr(layer, b), getattr(reference, b)) for b in BUFFERS)


def reference_layer(cls, weight, error_bits):
    if cls is KVQTrainableEmbedding:
        ref = cls(weight.shape[0], weight.shape[1], error_bits=error_bits)
    else:
        ref = cls(weight.shape[1], weight.shape[0], bias=False, error_bits=error_bits)
    ref._quantize_and_store(weight.float())
    return ref


@pytest.fixture(autouse=True)
def probed():
    # The bridge prints its availability once per process, at the first
    # probe: make that happen outside the captured transcripts.
    with contextlib.redirect_stdout(io.StringIO()):
        L._init_cuda_kernel()


# ---- end to end ----------------------------------------------------------------

ARCHS = ["llama", "llama-tied", "gpt2"]


@pytest.mark.parametrize("arch", ARCHS)
def test_every_layer_is_quantized_and_nothing_is_left_on_meta(ckpt, arch):
    folder = ckpt.folder(arch)
    assert len([f for f in os.listdir(folder) if f.endswith(".safetensors")]) >= 4
    model = load(folder)
    assert [n for n, t in list(model.named_parameters()) + list(model.named_buffers())
            if t.device.type != "cpu"] == []
    plain = [n for n, m in model.named_modules() if type(m) in (nn.Linear, nn.Embedding, Conv1D)]
    assert plain == []
    float_model = ckpt.model(arch)
    expected = [n for n, m in float_model.named_modules()
                if isinstance(m, (nn.Linear, nn.Embedding, Conv1D))]
    assert sorted(quantized_layers(model)) == sorted(expected)
    assert all(not p.requires_grad or p.dtype == torch.float32 for p in model.parameters())


@pytest.mark.parametrize("arch", ARCHS)
@pytest.mark.parametrize("error_bits, bound", [(8, 5e-3), (2, 0.2)])
def test_logits_follow_the_float_model(ckpt, arch, error_bits, bound):
    model = load(ckpt.folder(arch), error_bits=error_bits)
    assert relative_error(model, ckpt.model(arch)) < bound


@pytest.mark.parametrize("arch, form, error_bits", [
    ("llama", "sharded", 2), ("llama-tied", "sharded", 4), ("gpt2", "sharded", 1),
    ("llama", "float16", 2), ("gpt2", "bfloat16", 8),
])
def test_layers_hold_exactly_the_quantized_checkpoint(ckpt, arch, form, error_bits):
    folder = ckpt.folder(arch, form)
    model = load(folder, error_bits=error_bits)
    tensors = read_checkpoint(folder)
    float_model = ckpt.model(arch)
    layers = quantized_layers(model)
    for name, layer in layers.items():
        assert layer.error_bits == error_bits
        weight = tensors.get(name + ".weight")
        if weight is None:
            # The rebuilt head: the quantized copy of the quantized embedding.
            assert name == "lm_head" and arch != "llama"
            embedding = model.transformer.wte if arch == "gpt2" else model.model.embed_tokens
            weight = embedding._dequantize()
            assert layer.bias is None
        elif isinstance(float_model.get_submodule(name), Conv1D):
            weight = weight.t()
        assert same_buffers(layer, reference_layer(type(layer), weight, error_bits)), name
    # Every other tensor (norms, biases) equals the checkpoint's.
    loaded = dict(model.named_parameters())
    for name, tensor in tensors.items():
        if name.rpartition(".")[0] not in layers or name.endswith(".bias"):
            assert loaded[name].dtype == torch.float32
            assert torch.equal(loaded[name], tensor.float()), name


@pytest.mark.parametrize("arch", ["llama", "tiny"])
def test_index_single_file_and_bin_agree(ckpt, arch):
    states = [load(ckpt.folder(arch, form)).state_dict()
              for form in ("sharded", "single", "bin", "sharded-bin")]
    assert (ckpt.folder(arch, "single") / "model.safetensors").exists()
    for other in states[1:]:
        assert list(other) == list(states[0])
        assert all(torch.equal(other[k], states[0][k]) for k in other)


# ---- printed output ----------------------------------------------------------------

def transcript(folder, capsys, **kwargs):
    capsys.readouterr()
    model = load(folder, verbose=True, **kwargs)
    return model, capsys.readouterr().out


def shard_lines(folder):
    names = sorted(set(json.loads((folder / INDEX).read_text())["weight_map"].values()))
    return [f"  Shard {i + 1}/{len(names)}: {n}" for i, n in enumerate(names)], len(names)


def elements(model):
    return sum(t.numel() for t in list(model.parameters()) + list(model.buffers()))


@pytest.mark.parametrize("arch, layers, hidden, mapped, head", [
    ("llama", "2", "64", 16, False),
    ("llama-tied", "2", "64", 16, True),
    ("gpt2", "2", "64", 11, True),
])
def test_verbose_transcript(ckpt, capsys, monkeypatch, arch, layers, hidden, mapped, head):
    monkeypatch.setattr(torch.cuda, "is_available", lambda: False)
    folder = ckpt.folder(arch)
    model, out = transcript(folder, capsys)
    shards, n_shards = shard_lines(folder)
    expected = [
        "=" * 60, "TORVA STREAMING LOADER", "=" * 60,
        "  Device: cpu", "  GPU acceleration: NO", f"  Loading: {folder}",
        f"  Layers: {layers}", f"  Hidden: {hidden}",
        "", "1. Creating empty model structure...", f"  Shards: {n_shards}",
        "", "2. Mapping layers for compression...", f"  Compressed layers: {mapped}",
        "", "3. Loading and compressing (streaming)...", *shards,
        *(["  Creating lm_head from embedding weights"] if head else []),
        "", "4. Verifying GPU placement...", "  On GPU: 0 (0.0%)",
        f"  On CPU: {elements(model):,} (100.0%) \u26a0\ufe0f",
    ]
    assert out.splitlines() == expected


def test_closing_summary_when_cuda_is_available(ckpt, capsys, monkeypatch):
    monkeypatch.setattr(torch.cuda, "is_available", lambda: True)
    monkeypatch.setattr(torch.cuda, "empty_cache", lambda: None)
    monkeypatch.setattr(torch.cuda, "memory_allocated", lambda *a: 1_234_567_890)
    folder = ckpt.folder("llama")
    _, out = transcript(folder, capsys)
    total = sum(t.numel() for t in read_checkpoint(folder).values())
    assert out.splitlines()[-8:] == [
        "", "=" * 60, "TORVA LOADING COMPLETE", "=" * 60,
        f"  Total params: {total:,}", "  Compressed layers: 16", "  GPU memory: 1.23 GB",
        "  Trainable: 100%"]


def test_quiet_load_prints_nothing(ckpt, capsys):
    capsys.readouterr()
    load(ckpt.folder("gpt2"), verbose=0)
    load(ckpt.folder("llama-tied"), verbose=None)
    assert capsys.readouterr().out == ""


def test_each_shard_is_released_and_the_heap_trimmed(ckpt, monkeypatch):
    trims = []
    monkeypatch.setattr(L, "_malloc_trim", lambda: trims.append)
    folder = ckpt.folder("llama")
    load(folder)
    assert trims == [0] * shard_lines(folder)[1]


def test_the_embedding_copy_of_a_rebuilt_head_is_released(ckpt, monkeypatch):
    """The dense table the head is rebuilt from is as large as the embedding
    in float32: it must be gone, and the heap trimmed, when the load ends."""
    copies, trims = [], []
    dequantize = KVQTrainableEmbedding._dequantize

    def recording_dequantize(self, *args):
        table = dequantize(self, *args)
        copies.append(weakref.ref(table))
        return table

    def trim(pad):
        trims.append([copy() is None for copy in copies])

    monkeypatch.setattr(KVQTrainableEmbedding, "_dequantize", recording_dequantize)
    monkeypatch.setattr(L, "_malloc_trim", lambda: trim)
    folder = ckpt.folder("gpt2")
    load(folder)
    assert len(copies) == 1 and copies[0]() is None
    # One trim per shard, then one with the copy already freed.
    assert len(trims) == shard_lines(folder)[1] + 1 and trims[-1] == [True]


# ---- binding and failures ------------------------------------------------------------

class StrSub(str):
    pass


@pytest.fixture
def config_calls(monkeypatch):
    calls = []
    original = transformers.AutoConfig.from_pretrained

    def from_pretrained(*args, **kwargs):
        calls.append((args, kwargs))
        return original(*args, **kwargs)

    monkeypatch.setattr(transformers.AutoConfig, "from_pretrained", from_pretrained)
    return calls


@pytest.mark.parametrize("kwargs, expected", [
    ({"model_name_or_path": b"x"}, BAD % ("model_name_or_path", "str", "bytes")),
    ({"model_name_or_path": StrSub("x")}, BAD % ("model_name_or_path", "str", "StrSub")),
    ({"torch_dtype": 5}, BAD % ("torch_dtype", "torch.dtype", "int")),
    ({"error_bits": "2"}, BAD % ("error_bits", "int", "str")),
    ({"device": 0}, BAD % ("device", "str", "int")),
    ({"device": StrSub("cpu")}, BAD % ("device", "str", "StrSub")),
    ({"device": torch.device("cpu")}, {"error_bits": 2, "trust_remote_code": False}),
    ({"token": 5}, BAD % ("token", "str", "int")),
    ({"trust_remote_code": "False"}, BAD % ("trust_remote_code", "bool", "str")),
    ({"trust_remote_code": 0}, BAD % ("trust_remote_code", "bool", "int")),
    ({"error_bits": 4.0}, {"error_bits": 4, "trust_remote_code": False}),
    ({"error_bits": True}, {"error_bits": 1, "trust_remote_code": False}),
    ({"trust_remote_code": True, "verbose": []}, {"error_bits": 2, "trust_remote_code": True}),
])
def test_arguments(ckpt, capsys, config_calls, kwargs, expected):
    folder = str(ckpt.folder("tiny"))
    kwargs = {"model_name_or_path": folder, "device": "cpu", "verbose": False, **kwargs}
    capsys.readouterr()
    if isinstance(expected, str):
        with pytest.raises(TypeError) as info:
            L.load_kvq_model(**kwargs)
        assert str(info.value) == expected
        assert config_calls == [] and capsys.readouterr().out == ""
        return
    model = L.load_kvq_model(**kwargs)
    assert {layer.error_bits for layer in quantized_layers(model).values()} == {
        expected["error_bits"]}
    assert config_calls == [((folder,), {"trust_remote_code": expected["trust_remote_code"],
                                         "token": None})]
    assert capsys.readouterr().out == ""


def test_call_shape():
    with pytest.raises(TypeError, match=r"takes at most 7 positional arguments \(8 given\)"):
        L.load_kvq_model("a", 2, "cpu", None, False, None, True, 8)
    with pytest.raises(TypeError, match="unexpected keyword argument 'dtype'"):
        L.load_kvq_model("a", dtype=torch.float16)


NO_CUDA = ("device='{}' asks for CUDA, but torch.cuda.is_available() is False on this "
           'machine; pass device="cpu" to load the model on the CPU')
META = ("device='meta' is refused: a model on the meta device holds no weights; pass "
        'device="cpu" or a CUDA device')


ERROR_BITS = "error_bits must be 1, 2, 4 or 8 (the width of the error term), got {}"
DTYPE = ("torch_dtype={!r} is refused: transformers builds a model in torch.float16, "
         "torch.bfloat16, torch.float32 or torch.float64 (a torch.dtype or its name, such as "
         '"float16"), "auto" or None')


@pytest.mark.parametrize("kwargs, cuda_devices, message", [
    ({"device": "meta"}, 0, META),
    ({"device": torch.device("meta")}, 0, META),
    ({"device": "cuda"}, 0, NO_CUDA.format("cuda")),
    ({"device": torch.device("cuda", 1)}, 0, NO_CUDA.format("cuda:1")),
    ({"device": "cuda:2"}, 2, "device='cuda:2' names CUDA device 2, but this machine has 2 "
                              "(devices 0 to 1)"),
    ({"device": "gpu"}, 0, "device='gpu' names no device: "),
    ({"device": "ipu"}, 0, "device='ipu' cannot hold tensors in this process ("),
    ({"error_bits": 3}, 0, ERROR_BITS.format(3)),
    ({"error_bits": 0}, 0, ERROR_BITS.format(0)),
    ({"error_bits": 16.0}, 0, ERROR_BITS.format(16)),
    ({"torch_dtype": torch.int8}, 0, DTYPE.format(torch.int8)),
    ({"torch_dtype": "float17"}, 0, DTYPE.format("float17")),
    ({"torch_dtype": "int8"}, 0, DTYPE.format("int8")),
    # Floating point, but no default dtype torch takes: transformers would fail.
    ({"torch_dtype": torch.float8_e4m3fn}, 0, DTYPE.format(torch.float8_e4m3fn)),
    ({"torch_dtype": "float8_e5m2"}, 0, DTYPE.format("float8_e5m2")),
    ({"torch_dtype": torch.complex64}, 0, DTYPE.format(torch.complex64)),
])
def test_bad_arguments_fail_before_anything_runs(ckpt, capsys, config_calls, monkeypatch, kwargs,
                                                 cuda_devices, message):
    monkeypatch.setattr(torch.cuda, "is_available", lambda: cuda_devices > 0)
    monkeypatch.setattr(torch.cuda, "device_count", lambda: cuda_devices)
    probes = []
    monkeypatch.setattr(L, "_init_cuda_kernel", lambda: probes.append(1))
    kwargs = {"device": "cpu", **kwargs}
    with pytest.raises(ValueError) as info:
        L.load_kvq_model(str(ckpt.folder("tiny")), **kwargs)
    assert str(info.value).startswith(message)
    assert capsys.readouterr().out == "" and config_calls == [] and probes == []


@pytest.mark.parametrize("torch_dtype", ["bfloat16", torch.float64, None])
def test_paths_and_skeleton_dtypes_transformers_takes(ckpt, config_calls, torch_dtype):
    folder = ckpt.folder("tiny")
    model = load(pathlib.Path(folder), torch_dtype=torch_dtype, error_bits=8)
    assert config_calls[0][0] == (str(folder),)
    assert torch.equal(logits(model), logits(load(folder, error_bits=8)))


def test_import_guard(monkeypatch, capsys):
    monkeypatch.setitem(sys.modules, "accelerate", None)
    with pytest.raises(ImportError) as info:
        L.load_kvq_model("anything", device="cpu")
    message = str(info.value)
    assert message.startswith("KVQ loader requires: pip install transformers accelerate "
                              "safetensors\nMissing: ")
    assert isinstance(info.value.__context__, ImportError)
    assert message.endswith(str(info.value.__context__))
    assert capsys.readouterr().out == ""


def test_no_weights_after_the_banner(ckpt, tmp_path, capsys):
    ckpt.model("tiny").config.save_pretrained(tmp_path)
    capsys.readouterr()
    with pytest.raises(FileNotFoundError) as info:
        L.load_kvq_model(str(tmp_path), device="cpu")
    assert str(info.value) == f"No model weights found in {tmp_path}"
    assert capsys.readouterr().out.endswith(
        f"  Loading: {tmp_path}\n  Hidden: 16\n\n1. Creating empty model structure...\n")


def test_hub_names_are_downloaded(ckpt, monkeypatch):
    # An existing file is never looked up: it is refused as a checkpoint's
    # file given for its folder.
    folder = str(ckpt.folder("tiny"))
    downloads = []

    def snapshot_download(*args, **kwargs):
        downloads.append((args, kwargs))
        return folder

    original = transformers.AutoConfig.from_pretrained
    monkeypatch.setattr(transformers.AutoConfig, "from_pretrained",
                        lambda name, **kw: original(folder, **kw))
    monkeypatch.setattr(huggingface_hub, "snapshot_download", snapshot_download)
    names = ["org/model", "model"]
    for name in names:
        model = L.load_kvq_model(name, device="cpu", token="secret", verbose=False)
        assert relative_error(model, ckpt.model("tiny")) < 0.2
    patterns = ["*.safetensors", "*.json", "*.bin"]
    assert downloads == [((n,), {"token": "secret", "allow_patterns": patterns}) for n in names]
    # A folder is never looked up.
    downloads.clear()
    monkeypatch.setattr(transformers.AutoConfig, "from_pretrained", original)
    load(folder)
    assert downloads == []


@pytest.mark.parametrize("name, shown", [
    ("./my-modle", "./my-modle does not exist"), ("../my-modle", "../my-modle does not exist"),
    ("/ABSOLUTE", "/ABSOLUTE"),
    ("~/no-such-norax-model", '~/no-such-norax-model does not exist (a leading "~" is not '
                              'expanded)'),
    ("models/llama/7b", "models/llama/7b does not exist"),
    ("models\\llama", "models\\llama does not exist"),
])
def test_a_local_folder_that_does_not_exist_is_named(tmp_path, capsys, config_calls, monkeypatch,
                                                     name, shown):
    """A name that only a local folder can have (a hub id is "repo_name" or
    "namespace/repo_name") is refused as a missing folder, not sent to the
    hub, by the loader and by the estimate."""
    if name == "/ABSOLUTE":
        name = str(tmp_path / "my-modle")
        shown = name + " does not exist"
    monkeypatch.setattr(huggingface_hub, "snapshot_download", lambda *a, **k: pytest.fail())
    for call in (lambda: L.load_kvq_model(name, device="cpu"),
                 lambda: L.estimate_kvq_memory(name)):
        with pytest.raises(FileNotFoundError) as info:
            call()
        assert str(info.value) == f"The checkpoint folder {shown}"
    assert config_calls == []
    assert capsys.readouterr().out.endswith(f"  Loading: {name}\n")


# ---- mends ----------------------------------------------------------------------------

@pytest.mark.parametrize("bad_name", ["../x.safetensors", "/ABSOLUTE", "a/../../x.safetensors"])
def test_index_leaving_the_folder_is_refused_before_any_read(ckpt, tmp_path, monkeypatch,
                                                             bad_name):
    tensors = ckpt.model("tiny").state_dict()
    outside = tmp_path / "outside.safetensors"
    save_file({"x.weight_proj.weight": torch.zeros(16, 16)}, str(outside))
    bad_name = str(outside) if bad_name == "/ABSOLUTE" else bad_name
    folder = hand_made(tmp_path / "ckpt" / "sub", ckpt.model("tiny").config,
                       {"a.safetensors": dict(tensors)})
    (tmp_path / "x.safetensors").write_bytes(outside.read_bytes())
    (tmp_path / "ckpt" / "x.safetensors").write_bytes(outside.read_bytes())
    index = json.loads((folder / INDEX).read_text())
    index["weight_map"]["x.weight_proj.weight"] = bad_name
    (folder / INDEX).write_text(json.dumps(index))
    reads = []
    monkeypatch.setattr(L, "_read_shard", lambda *a: reads.append(a))
    with pytest.raises(ValueError) as info:
        load(folder)
    assert repr(bad_name) in str(info.value) and "x.weight_proj.weight" in str(info.value)
    assert reads == []


def test_symlinked_shards_load(ckpt, tmp_path):
    # Hub snapshots: the files are links into a blob folder beside them.
    source = ckpt.folder("llama")
    blobs, snapshot = tmp_path / "blobs", tmp_path / "snapshots" / "abc"
    blobs.mkdir()
    snapshot.mkdir(parents=True)
    for i, name in enumerate(sorted(os.listdir(source))):
        (blobs / str(i)).write_bytes((source / name).read_bytes())
        (snapshot / name).symlink_to(os.path.join("..", "..", "blobs", str(i)))
    model = load(snapshot, error_bits=8)
    assert relative_error(model, ckpt.model("llama")) < 5e-3


class RunsOnLoad:
    """Unpickling this calls a function named by the file: it creates `path`."""

    def __init__(self, path):
        self.path = path

    def __reduce__(self):
        return (open, (self.path, "w"))


def test_pickled_code_in_a_bin_shard_does_not_run(ckpt, tmp_path, monkeypatch):
    marker = str(tmp_path / "ran")
    folder = tmp_path / "ckpt"
    ckpt.model("tiny").config.save_pretrained(folder)
    state = dict(ckpt.model("tiny").state_dict())
    state["payload"] = RunsOnLoad(marker)
    torch.save(state, folder / "pytorch_model.bin")
    monkeypatch.setenv("TORCH_FORCE_NO_WEIGHTS_ONLY_LOAD", "1")
    with pytest.raises(ValueError) as info:
        load(folder)
    assert str(info.value) == (f"{folder / 'pytorch_model.bin'} holds objects other than tensors "
                               "(io.open) and is not loaded: checkpoint files are read with "
                               "torch.load(weights_only=True)")
    assert info.value.__cause__ is None and info.value.__suppress_context__
    assert not os.path.exists(marker)
    # The fixture is armed: torch's default under this variable runs it.
    with pytest.warns(UserWarning, match="forcing weights_only=False"):
        torch.load(folder / "pytorch_model.bin", map_location="cpu")
    assert os.path.exists(marker)


@pytest.mark.parametrize("device, kernel, shown", [
    ("cpu:0", True, "NO"), ("cuda:1", True, "YES"), ("cuda", False, "NO"),
])
def test_gpu_quantization_only_for_a_cuda_device(tmp_path, capsys, monkeypatch, device, kernel,
                                                 shown):
    monkeypatch.setattr(torch.cuda, "is_available", lambda: True)
    monkeypatch.setattr(torch.cuda, "device_count", lambda: 2)
    probes = []
    monkeypatch.setattr(L, "_init_cuda_kernel", lambda: probes.append(1) or kernel)
    with pytest.raises(OSError):
        L.load_kvq_model(str(tmp_path / "no-such-model"), device=device)
    assert probes == [1]
    lines = capsys.readouterr().out.splitlines()
    assert lines[3:6] == [f"  Device: {device}", f"  GPU acceleration: {shown}",
                          f"  Loading: {tmp_path / 'no-such-model'}"]


def tiny_tensors(ckpt):
    return dict(ckpt.model("tiny").state_dict())


def split(tensors, *groups):
    """Tensors by file: each group names the tensors of one file, in order;
    the last file also takes every tensor no group named."""
    named = {n for g in groups for n in g[1]}
    files = {f: {n: tensors[n] for n in names} for f, names in groups}
    files[groups[-1][0]].update({n: t for n, t in tensors.items() if n not in named})
    return files


PROJ_W, PROJ_B = "x.weight_proj.weight", "x.weight_proj.bias"


@pytest.mark.parametrize("layout", [
    # (file, tensors it holds first): files load in name order.
    [("a.safetensors", [PROJ_B]), ("b.safetensors", [PROJ_W])],     # bias in an earlier shard
    [("a.safetensors", [PROJ_W]), ("b.safetensors", [PROJ_B])],     # bias in a later shard
    [("a.bin", [PROJ_W, PROJ_B])],                                  # same shard, weight first
    [("a.bin", [PROJ_B, PROJ_W])],                                  # same shard, bias first
    [("a.safetensors", [])],                                        # one safetensors shard
    [("w.SAFETENSORS", [])],                                        # not ".safetensors": torch.load
])
def test_biases_reach_their_layers(ckpt, tmp_path, layout):
    tensors = tiny_tensors(ckpt)
    files = split(tensors, *layout)
    if layout[0][0] == "w.SAFETENSORS":
        torch.save(files.pop("w.SAFETENSORS"), tmp_path / "w.SAFETENSORS")
        folder = hand_made(tmp_path, ckpt.model("tiny").config, {})
        (folder / INDEX).write_text(json.dumps({"weight_map": {n: "w.SAFETENSORS"
                                                               for n in tensors}}))
    else:
        folder = hand_made(tmp_path, ckpt.model("tiny").config, files)
    model = load(folder, error_bits=8)
    for name in ("x.weight_proj", "x.bias_proj"):
        layer = model.get_submodule(name)
        assert isinstance(layer, KVQTrainableLinear)
        assert torch.equal(layer.bias, tensors[name + ".bias"])
    assert relative_error(model, ckpt.model("tiny")) < 5e-3


def test_tiny_weights_warn_naming_each_layer_by_its_path(ckpt, tmp_path):
    # x.weight_proj and x.bias_proj have the same sizes: only their paths tell them apart.
    tensors = {n: t.clone() for n, t in tiny_tensors(ckpt).items() if n != "lm_head.weight"}
    for name in ("x.weight_proj.weight", "x.bias_proj.weight", "model.embed_tokens.weight"):
        tensors[name] *= 1e-4
    folder = hand_made(tmp_path, ckpt.model("tiny").config, {"a.safetensors": tensors})
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("default")   # shows each distinct text once
        load(folder)
    text = ("%s with a %d x %d weight: %d of its %d rows have a largest magnitude below about "
            "4.3e-04")
    messages = sorted(str(w.message) for w in caught if w.category is UserWarning)
    expected = sorted([("lm_head: " + text) % ("KVQTrainableLinear", 48, 16, 48, 48),
                       ("model.embed_tokens: " + text) % ("KVQTrainableEmbedding", 48, 16, 48,
                                                          48),
                       ("x.bias_proj: " + text) % ("KVQTrainableLinear", 16, 16, 16, 16),
                       ("x.weight_proj: " + text) % ("KVQTrainableLinear", 16, 16, 16, 16)])
    assert len(messages) == len(expected)
    assert all(m.startswith(e) for m, e in zip(messages, expected)), messages


def one_file(ckpt, folder, arch, changes):
    """A one-file checkpoint of `arch` (without the head GPT-2 ties to its
    embedding) with {name: change} applied; a change of None drops the tensor."""
    tensors = {n: t.clone() for n, t in ckpt.model(arch).state_dict().items()
               if not (arch == "gpt2" and n == "lm_head.weight")}
    for name, change in changes.items():
        if change is None:
            del tensors[name]
        else:
            tensors[name] = change(tensors[name]).contiguous()
    return hand_made(folder, ckpt.model(arch).config, {"a.safetensors": tensors})


def mismatch(name, got, want):
    return (f"size mismatch for {name} in {{file}}: copying a param with shape "
            f"torch.Size({got}) from checkpoint, the shape in current model is "
            f"torch.Size({want}).")


def rank(name, noun, got, shape):
    return (f"{name} in {{file}}: the weight of {noun} must be 2-D, got a {got}-D tensor of "
            f"shape {shape}")


def missing(cls, *names):
    return (f"Error(s) in loading the checkpoint at {{folder}} into {cls}:\n\tMissing key(s) in "
            "state_dict: " + ", ".join(f'"{n}"' for n in names) + ".")


def transposed(t):
    return t.t()


GATE, O_PROJ = "model.layers.0.mlp.gate_proj.weight", "model.layers.1.self_attn.o_proj.weight"
C_ATTN = "transformer.h.0.attn.c_attn.weight"


@pytest.mark.parametrize("arch, changes, message", [
    ("llama", {GATE: transposed}, mismatch(GATE, [64, 128], [128, 64])),
    ("llama", {O_PROJ: lambda t: t.reshape(-1)}, rank(O_PROJ, "a linear layer", 1, "(4096,)")),
    ("llama", {"model.embed_tokens.weight": lambda t: t[None]},
     rank("model.embed_tokens.weight", "an embedding", 3, "(1, 256, 64)")),
    ("llama", {"model.norm.weight": lambda t: t[:-1]}, mismatch("model.norm.weight", [63], [64])),
    ("llama", {GATE: None}, missing("LlamaForCausalLM", GATE)),
    ("llama", {"model.norm.weight": None, "lm_head.weight": None},
     missing("LlamaForCausalLM", "model.norm.weight")),     # the head is rebuilt
    # No embedding to rebuild the head from: both are missing.
    ("llama", {"model.embed_tokens.weight": None, "lm_head.weight": None},
     missing("LlamaForCausalLM", "model.embed_tokens.weight", "lm_head.weight")),
    # An untied model's embedding is not made from its head.
    ("llama", {"model.embed_tokens.weight": None},
     missing("LlamaForCausalLM", "model.embed_tokens.weight")),
    # A layer whose bias the checkpoint lacks would compute without it.
    ("gpt2", {"transformer.h.0.attn.c_attn.bias": None},
     missing("GPT2LMHeadModel", "transformer.h.0.attn.c_attn.bias")),
    ("gpt2", {"transformer.wte.weight": None},
     missing("GPT2LMHeadModel", "transformer.wte.weight", "lm_head.weight")),
    ("gpt2", {"transformer.wpe.weight": lambda t: t[:-1]},
     mismatch("transformer.wpe.weight", [31, 64], [32, 64])),
    ("gpt2", {C_ATTN: transposed}, mismatch(C_ATTN, [192, 64], [64, 192])),
    ("gpt2", {C_ATTN: lambda t: t[None]}, rank(C_ATTN, "a Conv1D layer", 3, "(1, 64, 192)")),
    ("gpt2", {"transformer.h.1.mlp.c_fc.bias": lambda t: t[:-1]},
     mismatch("transformer.h.1.mlp.c_fc.bias", [255], [256])),
    ("gpt2", {"transformer.h.0.ln_1.weight": None, "transformer.h.1.attn.c_proj.weight": None},
     missing("GPT2LMHeadModel", "transformer.h.0.ln_1.weight",
             "transformer.h.1.attn.c_proj.weight")),
])
def test_tensors_that_do_not_fit_the_model_are_refused(ckpt, tmp_path, arch, changes, message):
    folder = one_file(ckpt, tmp_path, arch, changes)
    with pytest.raises(ValueError) as info:
        load(folder)
    assert str(info.value) == message.format(file=folder / "a.safetensors", folder=folder)


def written(folder, config, tensors, form):
    """A checkpoint of `tensors` in one of the four forms: one safetensors or
    .bin file, or three of either kind with their index."""
    names = list(tensors)
    if form in ("single", "bin"):
        file_name = "model.safetensors" if form == "single" else "pytorch_model.bin"
        return hand_made(folder, config, {file_name: tensors}, index=None)
    suffix, index = (".safetensors", INDEX) if form == "sharded" else (".bin", BIN_INDEX)
    return hand_made(folder, config, {f"part-{i}{suffix}": {n: tensors[n] for n in names[i::3]}
                                      for i in range(3)}, index=index)


def converter_refusal(dtype):
    """make_kvq_trainable's words for a weight of `dtype`, after the layer's path."""
    layer = nn.Linear(4, 4)
    layer.weight = nn.Parameter(torch.ones(4, 4).to(dtype), requires_grad=False)
    with pytest.raises(TypeError) as info:
        make_kvq_trainable(nn.Sequential(layer), min_params=1, verbose=False)
    return str(info.value).partition("layer '0': ")[2]


@pytest.mark.parametrize("arch, name, dtype, form", [
    ("llama", GATE, torch.int32, "single"),
    ("llama", "model.embed_tokens.weight", torch.int8, "sharded"),
    ("llama", O_PROJ, torch.complex64, "bin"),
    ("llama", "lm_head.weight", torch.bool, "sharded-bin"),
    ("llama", GATE, torch.float8_e4m3fn, "sharded"),
    ("llama", "lm_head.weight", torch.int32, "sharded"),    # in the last of three shards
    ("gpt2", C_ATTN, torch.int64, "single"),
    ("gpt2", "transformer.wte.weight", torch.uint8, "sharded-bin"),
    # The dtypes the store takes load, whatever the form.
    ("llama", GATE, torch.float64, "sharded-bin"),
    ("gpt2", C_ATTN, torch.bfloat16, "bin"),
])
def test_weights_of_dtypes_the_store_does_not_quantize_are_refused(ckpt, tmp_path, monkeypatch,
                                                                 arch, name, dtype, form):
    """An integer (complex, boolean, float8) layer weight would be quantized
    as if its values were float weights: it is refused with
    make_kvq_trainable's TypeError, naming the tensor and its file, as soon
    as its dtype is known: from the safetensors headers before any shard is
    read, else once its .bin file is read, before anything of it is placed."""
    tensors = {n: t.clone() for n, t in ckpt.model(arch).state_dict().items()
               if not (arch == "gpt2" and n == "lm_head.weight")}
    tensors[name] = (tensors[name] * 20).to(dtype)
    folder = written(tmp_path, ckpt.model(arch).config, tensors, form)
    if dtype in (torch.float64, torch.bfloat16):
        layer = load(folder, error_bits=8).get_submodule(name.rpartition(".")[0])
        weight = tensors[name].t() if arch == "gpt2" else tensors[name]
        assert same_buffers(layer, reference_layer(type(layer), weight, 8))
        return
    file_name = next(f for f in os.listdir(folder) if f.endswith((".bin", ".safetensors"))
                     and name in read_checkpoint_file(folder / f))
    reads, placed = [], []
    read_shard, place = L._read_shard, L._place_quantized
    monkeypatch.setattr(L, "_read_shard", lambda *a: reads.append(a[1]) or read_shard(*a))
    monkeypatch.setattr(L, "_place_quantized", lambda *a: placed.append(a[2]) or place(*a))
    with pytest.raises(TypeError) as info:
        load(folder)
    assert str(info.value) == f"{name} in {folder / file_name}: " + converter_refusal(dtype)
    if form in ("single", "sharded"):
        assert reads == [] and placed == []
    else:
        assert reads[-1] == file_name
        held = read_checkpoint_file(folder / file_name)
        assert not any(weight in held for weight in placed)
    assert "dtype " in str(info.value) and "; only float16, bfloat16" in str(info.value)


GPTQ = {"quant_method": "gptq", "bits": 4, "group_size": 16, "desc_act": False, "sym": True}


def gptq_tensors(ckpt):
    """The tiny model's tensors as a GPTQ checkpoint writes its linear layers."""
    tensors = {}
    for name, t in tiny_tensors(ckpt).items():
        stem, _, last = name.rpartition(".")
        if last == "weight" and "embed" not in stem:
            out_f, in_f = t.shape
            tensors[stem + ".qweight"] = torch.zeros(in_f // 8, out_f, dtype=torch.int32)
            tensors[stem + ".qzeros"] = torch.zeros(1, out_f // 8, dtype=torch.int32)
            tensors[stem + ".scales"] = torch.ones(1, out_f, dtype=torch.float16)
        else:
            tensors[name] = t
    return tensors


@pytest.mark.parametrize("case, form", [
    ("quantized", "single"), ("quantized", "sharded"), ("quantized", "sharded-bin"),
    ("missing shard", "sharded"), ("missing shard", "sharded-bin"),
])
def test_checkpoints_that_cannot_load_are_refused_before_any_read(ckpt, tmp_path, monkeypatch,
                                                                  case, form):
    """A checkpoint another tool quantized is refused naming its method, an
    index naming a shard the folder lacks naming the file, before any
    shard is read."""
    config = copy.deepcopy(ckpt.model("tiny").config)
    if case == "quantized":
        config.quantization_config = GPTQ
        folder = written(tmp_path, config, gptq_tensors(ckpt), form)
        assert json.loads((folder / "config.json").read_text())["quantization_config"] == GPTQ
        error, message = ValueError, (
            f"The checkpoint at {folder} is quantized by gptq (its config.json holds a "
            "quantization_config); load_kvq_model reads float weights and does not load it")
    else:
        folder = written(tmp_path, config, tiny_tensors(ckpt), form)
        missing = "part-1" + (".bin" if form == "sharded-bin" else ".safetensors")
        os.remove(folder / missing)
        error, message = FileNotFoundError, (
            f"The checkpoint index in {folder} names shard files that the folder does not "
            f"hold: {missing}")
    reads = []
    monkeypatch.setattr(L, "_read_shard", lambda *a: reads.append(a[1]))
    with pytest.raises(error) as info:
        load(folder)
    assert str(info.value) == message
    assert reads == []


def test_unexpected_tensors_are_reported_in_one_line(ckpt, tmp_path, capsys, monkeypatch):
    monkeypatch.setattr(torch.cuda, "is_available", lambda: False)
    extra = {"transformer.h.0.attn.bias": None,      # GPT-2's own list expects it unused
             "transformer.h.0.extra": None,          # the module has no such attribute
             "nowhere.weight": None}                 # no module of that name
    folder = one_file(ckpt, tmp_path, "gpt2", {})
    tensors = load_file(folder / "a.safetensors")
    tensors.update({name: torch.ones(2) for name in extra})
    save_file(tensors, str(folder / "a.safetensors"))
    unused = [n for n in load_file(folder / "a.safetensors") if n in extra and ".attn." not in n]
    model, out = transcript(folder, capsys)
    lines = out.splitlines()
    report = (f"  Some weights of the model checkpoint at {folder} were not used when "
              f"initializing GPT2LMHeadModel: {unused}")
    assert len(unused) == 2 and lines.count(report) == 1
    assert lines[lines.index(report) - 1].startswith("  Shard 1/1: ")
    assert relative_error(model, ckpt.model("gpt2")) < 0.2
    load(folder)
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("form, config_dtype, dtype", [
    ("float16", "float16", torch.float16), ("sharded", "float32", torch.float32),
    ("sharded", None, torch.float32),
])
def test_torch_dtype_auto_takes_the_configurations(ckpt, tmp_path, form, config_dtype, dtype):
    folder = tmp_path / "ckpt"
    shutil.copytree(ckpt.folder("llama", form), folder)
    config = json.loads((folder / "config.json").read_text())
    assert config.pop("dtype") == config_dtype or config_dtype is None
    if config_dtype is not None:
        config["dtype"] = config_dtype
    (folder / "config.json").write_text(json.dumps(config))
    model = load(folder, torch_dtype="auto", error_bits=8)
    assert model.config.dtype == dtype
    assert relative_error(model, ckpt.model("llama")) < 5e-3


def test_directory_with_index_and_single_file_loads_the_index(ckpt, tmp_path):
    tensors = tiny_tensors(ckpt)
    folder = hand_made(tmp_path, ckpt.model("tiny").config, {"s.safetensors": tensors})
    save_file({n: torch.zeros_like(t) for n, t in tensors.items()},
              str(folder / "model.safetensors"))
    model = load(folder, error_bits=8)
    assert relative_error(model, ckpt.model("tiny")) < 5e-3


@pytest.mark.skipif(not torch.cuda.is_available(), reason="needs a CUDA device")
def test_gpu_path_against_the_bridge(ckpt):
    if not L._init_cuda_kernel():
        pytest.skip("the GPU quantization library is not usable")
    model = load(ckpt.folder("llama"), device="cuda", error_bits=2)
    assert all(t.is_cuda for t in list(model.parameters()) + list(model.buffers()))
    assert relative_error(model.cpu(), ckpt.model("llama")) < 0.2
