"""Streaming loader pieces that need no load: checkpoint discovery, layer
mapping, the shard loop's helpers, the GPU helper's binding, the estimate."""

import itertools
import json
import types

import pytest
import torch
import torch.nn as nn
import transformers
from transformers.pytorch_utils import Conv1D

import norax.kvq_cuda
import norax.kvq_loader as L
from norax.kvq_cuda import kvq_quantize_cpu
from norax.kvq_trainable import KVQTrainableEmbedding, KVQTrainableLinear

CPU = L._Target(torch.device("cpu"), 2, False)
BUFFERS = ["weight_int4", "weight_scale", "error_packed", "error_scale", "outlier_values",
           "outlier_indices"]


def assert_same_buffers(layer, reference):
    for name in BUFFERS:
        a, b = getattr(layer, name), getattr(reference, name)
        assert (a is None and b is None) or torch.equal(a, b), name


def quantized_reference(weight, error_bits=2):
    ref = KVQTrainableLinear(weight.shape[1], weight.shape[0], bias=False, error_bits=error_bits)
    ref._quantize_and_store(weight.float())
    return ref


# ---- checkpoint discovery ----------------------------------------------------

def write_folder(folder, files):
    for name, content in files.items():
        path = folder / name
        if isinstance(content, bytes):
            path.write_bytes(content)
        else:
            path.write_text(json.dumps(content))
    return folder


INDEX = "model.safetensors.index.json"
BIN_INDEX = "pytorch_model.bin.index.json"


@pytest.mark.parametrize("files, shard_files, printed", [
    ({INDEX: {"weight_map": {"x": "b.safetensors", "y": "a.safetensors",
                             "z": "b.safetensors"}}},
     ["a.safetensors", "b.safetensors"], "  Shards: 2\n"),
    ({INDEX: {"weight_map": {}}}, [], "  Shards: 0\n"),
    ({INDEX: {"weight_map": {"x": "s.safetensors"}, "metadata": {}}, "model.safetensors": b"",
      "pytorch_model.bin": b""}, ["s.safetensors"], "  Shards: 1\n"),
    ({"model.safetensors": b"", "pytorch_model.bin": b""}, ["model.safetensors"], ""),
    ({"pytorch_model.bin": b"", "config.json": {}}, ["pytorch_model.bin"], ""),
    # Sharded .bin checkpoints: after the single safetensors file, before the single .bin.
    ({BIN_INDEX: {"weight_map": {"x": "b.bin", "y": "a.bin", "z": "b.bin"}},
      "pytorch_model.bin": b""}, ["a.bin", "b.bin"], "  Shards: 2\n"),
    ({BIN_INDEX: {"weight_map": {"x": "b.bin"}}, "model.safetensors": b""},
     ["model.safetensors"], ""),
    # Names that stay inside the folder, hub snapshot style included.
    ({INDEX: {"weight_map": {"x": "sub/a.safetensors", "y": "a..b.safetensors"}}},
     ["a..b.safetensors", "sub/a.safetensors"], "  Shards: 2\n"),
])
def test_shard_files(tmp_path, capsys, files, shard_files, printed):
    write_folder(tmp_path, files)
    # The index's names come with the files it lists ("Shards" is printed
    # exactly when an index is taken; no row holds both kinds).
    index = files.get(INDEX) or files.get(BIN_INDEX)
    weight_map = index["weight_map"] if printed else None
    assert L._shard_files(tmp_path, True) == (shard_files, weight_map)
    assert capsys.readouterr().out == printed
    assert L._shard_files(tmp_path, False) == (shard_files, weight_map)
    assert capsys.readouterr().out == ""


def test_no_weight_file(tmp_path):
    write_folder(tmp_path, {"config.json": {}})
    with pytest.raises(FileNotFoundError) as info:
        L._shard_files(tmp_path, True)
    assert str(info.value) == f"No model weights found in {tmp_path}"


@pytest.mark.parametrize("weight_map, error, message", [
    ({"a": "ok.safetensors", "b.weight": "../x.safetensors"}, ValueError,
     "entry 'b.weight' -> '../x.safetensors'"),
    ({"b.weight": "/etc/x.safetensors"}, ValueError, "'/etc/x.safetensors'"),
    ({"b.weight": "a/../../x.safetensors"}, ValueError, "'a/../../x.safetensors'"),
    ({"b.weight": "..\\x.safetensors"}, ValueError, "'..\\\\x.safetensors'"),
    ({"b.weight": "C:x.safetensors"}, ValueError, "'C:x.safetensors'"),
    ({"b.weight": ""}, ValueError, "entry 'b.weight' -> ''"),
    ({"b.weight": 5}, ValueError, "entry 'b.weight' -> 5"),
    ({"b.weight": ["a.safetensors"]}, ValueError, "entry 'b.weight'"),
    (["a.safetensors"], ValueError, '"weight_map" must be an object'),
    ("a.safetensors", ValueError, '"weight_map" must be an object'),
])
def test_index_entries_must_stay_inside_the_folder(tmp_path, weight_map, error, message):
    for index in (INDEX, BIN_INDEX):
        folder = tmp_path / index
        folder.mkdir()
        write_folder(folder, {index: {"weight_map": weight_map}})
        with pytest.raises(error) as info:
            L._shard_files(folder, False)
        assert message in str(info.value)


@pytest.mark.parametrize("index, error", [({"metadata": {}}, KeyError), ([], ValueError)])
def test_malformed_index(tmp_path, index, error):
    write_folder(tmp_path, {INDEX: index})
    with pytest.raises(error):
        L._shard_files(tmp_path, False)


# ---- layer mapping ---------------------------------------------------------------

def tree(**children):
    module = nn.Module()
    for name, child in children.items():
        setattr(module, name, child)
    return module


def lin():
    return nn.Linear(4, 4, device="meta")


class LinearWithChildren(nn.Linear):
    def __init__(self):
        super().__init__(4, 4, device="meta")
        self.inner = nn.Linear(4, 4, device="meta")


def gpt2_like():
    return tree(h=nn.ModuleList([tree(mlp=tree(c_fc=Conv1D(8, 4)))]), lm_head=lin())


def decoder_like():
    return tree(model=tree(decoder=tree(layers=nn.ModuleList([tree(fc1=lin())]))))


def mapping_of(model, conv1d=Conv1D):
    mapping = L._LayerMapping(conv1d)
    mapping.map_layers(model)
    mapping.index_normalized()
    return mapping


@pytest.mark.parametrize("build, name, key", [
    (gpt2_like, "h.0.mlp.c_fc.weight", "h.0.mlp.c_fc.weight"),
    (gpt2_like, "transformer.h.0.mlp.c_fc.weight", "h.0.mlp.c_fc.weight"),
    (gpt2_like, "lm_head.weight", "lm_head.weight"),
    (gpt2_like, "h.0.mlp.c_fc.bias", None),
    (gpt2_like, "model.h.0.mlp.c_fc.bias", None),
    (decoder_like, "decoder.layers.0.fc1.weight", "model.decoder.layers.0.fc1.weight"),
    (decoder_like, "layers.0.fc1.weight", None),
    (decoder_like, "encoder.model.decoder.layers.0.fc1.weight", None),
])
def test_find_layer_mapping(build, name, key):
    mapping = mapping_of(build())
    entry = mapping.find_layer_mapping(name)
    assert entry is (None if key is None else mapping.layer_mapping[key])


def test_mapping_entries_record_parent_name_type_and_layer():
    shared = lin()
    model = tree(emb=nn.Embedding(8, 4, device="meta"), a=tree(p=shared), b=tree(q=shared),
                 sub=LinearWithChildren(), h=nn.ModuleList([tree(c=Conv1D(8, 4))]))
    mapping = mapping_of(model)
    # The shared layer is recorded under both parents; the children of a
    # recorded layer are not visited.
    assert mapping.kvq_layers == ["emb", "a.p", "b.q", "sub", "h.0.c"]
    assert mapping.layer_mapping["emb.weight"] == (model, "emb", "embedding", model.emb)
    assert mapping.layer_mapping["a.p.weight"] == (model.a, "p", "linear", shared)
    assert mapping.layer_mapping["b.q.weight"] == (model.b, "q", "linear", shared)
    assert mapping.layer_mapping["h.0.c.weight"] == (model.h[0], "c", "conv1d", model.h[0].c)
    # Without the Conv1D class its layers are not recorded.
    assert mapping_of(model, conv1d=None).kvq_layers == ["emb", "a.p", "b.q", "sub"]


def test_names_normalizing_alike_resolve_to_the_later_layer():
    model = tree(model=tree(x=lin()), decoder=tree(x=lin()))
    mapping = mapping_of(model)
    assert mapping.find_layer_mapping("transformer.x.weight")[3] is model.decoder.x
    assert mapping.find_layer_mapping("model.x.weight")[3] is model.model.x
    assert mapping.find_layer_mapping("decoder.x.weight")[3] is model.decoder.x


def test_tensor_names_must_be_strings():
    with pytest.raises(TypeError, match="must be str, got int"):
        mapping_of(gpt2_like()).find_layer_mapping(3)


@pytest.mark.parametrize("name, normalized", [
    ("model.decoder.layers.0.fc1.weight", "decoder.layers.0.fc1.weight"),
    ("base_model.x", "x"), ("encoder.x", "x"), ("model.", ""), ("models.x", "models.x"),
])
def test_normalize_weight_name(name, normalized):
    assert L._normalize_weight_name(name) == normalized


@pytest.mark.parametrize("name, bias", [
    ("x.weight_proj.weight", "x.weight_proj.bias"),
    ("transformer.h.0.attn.c_attn.weight", "transformer.h.0.attn.c_attn.bias"),
    ("weight", "bias"),
    ("x.weights", None),
])
def test_bias_name(name, bias):
    assert L._bias_name(name) == bias


# ---- the shard loop's helpers ------------------------------------------------------

def llama_like():
    model = tree(model=tree(norm=tree(weight=nn.Parameter(torch.empty(4, device="meta"))),
                            layers=nn.ModuleList([tree(q=lin())])),
                 lm_head=lin())
    model.model.norm.register_buffer("scale", torch.zeros(4, dtype=torch.float64))
    model.model.norm.register_buffer("steps", torch.zeros(4, dtype=torch.int64))
    model.model.norm.register_buffer("mask", torch.zeros(4, dtype=torch.bool))
    model.model.norm.register_buffer("table", torch.zeros(4), persistent=False)
    model.model.norm.eps = 1e-5
    model.register_buffer("offset", torch.zeros(4, device="meta"))
    return model


def tensors_of(model):
    return dict(itertools.chain(model.named_parameters(), model.named_buffers()))


@pytest.mark.parametrize("name, where", [
    ("norm.weight", "model.norm.weight"),            # third candidate: model.norm
    ("model.norm.weight", "model.norm.weight"),
    ("layers.0.q.bias", "model.layers.0.q.bias"),
    ("lm_head.bias", "lm_head.bias"),                # a parameter registered as None
    ("model.norm.missing", None),                    # no such attribute: dropped
    ("nowhere.weight", None),                        # no module resolves: dropped
    # Buffers: each takes the value in its own dtype and stays a buffer.
    ("norm.scale", "model.norm.scale"),
    ("model.norm.steps", "model.norm.steps"),
    ("norm.mask", "model.norm.mask"),
    ("offset", "offset"),                            # no dot: the model itself, on meta
    # Not in the state dict: dropped, as transformers drops it.
    ("model.norm.table", None),                      # a non-persistent buffer
    ("norm.eps", None),                              # a plain attribute
    ("training", None),
])
def test_unmapped_tensor(name, where):
    model = llama_like()
    value = torch.arange(4, dtype=torch.float16)
    before = tensors_of(model)
    buffers = dict(model.named_buffers())
    assert L._set_unmapped(model, name, value, torch.device("cpu"), "a.bin") is (where is not None)
    after = tensors_of(model)
    changed = {k for k in after if k not in before or after[k] is not before[k]}
    assert changed == ({where} if where else set())
    assert set(dict(model.named_buffers())) == set(buffers)
    assert model.model.norm.eps == 1e-5 and model.training is True
    if where in buffers:
        tensor = after[where]
        assert not isinstance(tensor, nn.Parameter) and tensor.dtype == buffers[where].dtype
        assert tensor.device.type == "cpu" and torch.equal(tensor, value.to(tensor.dtype))
    elif where:
        param = after[where]
        assert isinstance(param, nn.Parameter)
        assert param.dtype == torch.float32 and param.requires_grad
        assert torch.equal(param, value.float())


@pytest.mark.parametrize("name, shape", [("norm.weight", (5,)), ("norm.weight", (4, 1)),
                                         ("layers.0.q.bias", (3,)), ("norm.steps", (2, 2))])
def test_unmapped_tensor_of_another_shape_is_refused(name, shape):
    model = llama_like()
    before = tensors_of(model)
    with pytest.raises(ValueError) as info:
        L._set_unmapped(model, name, torch.ones(shape), torch.device("cpu"), "dir/a.bin")
    assert str(info.value) == (
        f"size mismatch for {name} in dir/a.bin: copying a param with shape "
        f"{torch.Size(shape)} from checkpoint, the shape in current model is torch.Size([4]).")
    assert tensors_of(model) == before


NOT_NAMED_TENSORS = "{} does not hold a dictionary of named tensors and is not loaded"


@pytest.mark.parametrize("content, message", [
    ([torch.ones(2)], NOT_NAMED_TENSORS),
    ({"a": torch.ones(2), "n": 3}, NOT_NAMED_TENSORS),
    ({1: torch.ones(2)}, NOT_NAMED_TENSORS),
    (b"\x80\x02garbage", "{} cannot be read by torch.load(weights_only=True) and is not loaded"),
])
def test_bin_shards_must_hold_named_tensors(tmp_path, content, message):
    path = tmp_path / "a.bin"
    if isinstance(content, bytes):
        path.write_bytes(content)
    else:
        torch.save(content, path)
    with pytest.raises(ValueError) as info:
        L._read_shard(path, "a.bin", None)
    assert str(info.value) == message.format(path)


def test_kept_tensors_do_not_share_the_shards_storage():
    value = torch.ones(4)
    param = L._as_parameter(value, torch.device("cpu"))
    assert torch.equal(param, value) and param.data_ptr() != value.data_ptr()


@pytest.mark.parametrize("conv1d, shape, in_f, out_f", [
    (False, (256, 512), 512, 256),
    (True, (128, 384), 128, 384),
])
def test_linear_and_conv1d_weights(conv1d, shape, in_f, out_f):
    weight = torch.randn(shape, dtype=torch.float16)
    layer = L._quantized_linear("a.weight", weight, {"a.weight": weight}, lin(), CPU, conv1d)
    assert (layer.in_features, layer.out_features, layer.bias) == (in_f, out_f, None)
    assert_same_buffers(layer, quantized_reference(weight.t() if conv1d else weight))


@pytest.mark.parametrize("shard_has_bias, placeholder_bias, expected", [
    (True, None, "shard"),
    (False, "loaded", "placeholder"),     # read from an earlier shard
    (False, "meta", None),
    (False, None, None),
])
def test_linear_bias_sources(shard_has_bias, placeholder_bias, expected):
    weight = torch.randn(6, 8)
    shard = {"a.weight": weight}
    if shard_has_bias:
        shard["a.bias"] = torch.arange(6, dtype=torch.bfloat16)
    old = nn.Linear(8, 6, device="meta")
    if placeholder_bias == "loaded":
        old.bias = nn.Parameter(torch.arange(6.0) + 10)
    elif placeholder_bias is None:
        old.bias = None
    layer = L._quantized_linear("a.weight", weight, shard, old, CPU, False)
    if expected is None:
        assert layer.bias is None
        return
    source = shard["a.bias"] if expected == "shard" else old.bias
    assert layer.bias.dtype == torch.float32 and isinstance(layer.bias, nn.Parameter)
    assert torch.equal(layer.bias, source.float())
    assert torch.equal(layer(torch.eye(8)), torch.eye(8) @ layer._dequantize().t() + layer.bias)


@pytest.mark.parametrize("placeholder, padding_idx", [
    (nn.Embedding(16, 8, padding_idx=3, device="meta"), 3),
    (nn.Embedding(16, 8, device="meta"), None),
    (object(), None),
])
def test_embedding_padding_index(placeholder, padding_idx):
    table = torch.randn(16, 8, dtype=torch.bfloat16)
    layer = L._quantized_embedding(table, placeholder, CPU)
    assert isinstance(layer, KVQTrainableEmbedding)
    assert (layer.num_embeddings, layer.embedding_dim, layer.padding_idx) == (16, 8, padding_idx)
    ref = KVQTrainableEmbedding(16, 8, error_bits=2)
    ref._quantize_and_store(table.float())
    assert_same_buffers(layer, ref)


def fake_quantize_on_gpu(calls):
    """The bridge's reference packer in place of the GPU library."""
    def quantize(weight, error_bits=2):
        calls.append(tuple(weight.shape))
        packed, scale, error_packed, error_scale = kvq_quantize_cpu(weight.float())
        return {"int4_packed": packed.flatten(), "int4_scale": scale.half(),
                "error_packed": error_packed.flatten(), "error_scale": error_scale.half()}
    return quantize


@pytest.mark.parametrize("shape, error_bits, gpu", [
    ((8, 16), 2, True),
    ((8, 18), 2, False),     # rows not a multiple of 4: the flat layout differs
    ((8, 16), 4, False),     # only the 2-bit error term is made on the GPU
])
def test_gpu_path_choice(monkeypatch, shape, error_bits, gpu):
    calls = []
    monkeypatch.setattr(L, "quantize_on_gpu", fake_quantize_on_gpu(calls))
    target = L._Target(torch.device("cpu"), error_bits, True)
    weight = torch.randn(shape)
    layers = [L._quantized_linear("a.weight", weight, {"a.weight": weight}, lin(), target, False),
              L._quantized_embedding(weight, nn.Embedding(*shape, device="meta"), target)]
    assert calls == ([shape, shape] if gpu else [])
    for layer in layers:
        assert layer.error_bits == error_bits
        if gpu:
            assert layer.outlier_values is None and layer.outlier_indices is None
            assert layer.weight_scale.dtype == torch.float16
            # The row-by-row codes read back through the flat layout.
            error = (layer._dequantize() - weight).norm() / weight.norm()
            assert error < 0.05
        else:
            assert_same_buffers(layer, quantized_reference(weight, error_bits))


# ---- placement report ------------------------------------------------------------

def test_placement_of_an_empty_model(capsys, monkeypatch):
    monkeypatch.setattr(torch.cuda, "is_available", lambda: False)
    L._report_placement(nn.Module(), 0, 0)
    assert capsys.readouterr().out == ("\n4. Verifying GPU placement...\n"
                                       "  On GPU: 0 (0.0%)\n  CPU offload: NONE \u2713\n")


@pytest.mark.parametrize("device", ["cpu", "meta"])
def test_buffers_follow_the_model_to_its_device(device):
    """Every buffer outside the quantized layers goes to the load's device, a
    half one widened to float32 with its value; one two modules share stays
    one tensor; the quantized layers' buffers (their format) are not touched."""
    table = torch.linspace(-1, 1, 6)
    model = tree(a=tree(), b=tree(), layer=KVQTrainableLinear(8, 4))
    model.a.register_buffer("halved", table.half())
    model.a.register_buffer("steps", torch.arange(3))
    model.a.register_buffer("shared", table)
    model.b.register_buffer("shared", model.a.shared)
    kept = {name: b for name, b in model.layer.named_buffers()}
    L._place_buffers(model, torch.device(device))
    assert {b.device.type for b in (model.a.halved, model.a.steps, model.b.shared)} == {device}
    assert (model.a.halved.dtype, model.a.steps.dtype) == (torch.float32, torch.int64)
    assert model.b.shared is model.a.shared
    assert all(b is kept[name] for name, b in model.layer.named_buffers())
    if device == "cpu":
        assert torch.equal(model.a.halved, table.half().float())
        assert torch.equal(model.a.steps, torch.arange(3))


# ---- GPU helper --------------------------------------------------------------------

@pytest.fixture
def fresh_probe(monkeypatch):
    monkeypatch.setattr(L, "_HAS_CUDA_KERNEL", False)
    monkeypatch.setattr(L, "_kvq_cuda", None)


def test_quantize_on_gpu_needs_the_probe(fresh_probe):
    with pytest.raises(RuntimeError, match="^CUDA kernel not available$"):
        L.quantize_on_gpu(torch.ones(4, 4))
    with pytest.raises(TypeError, match="Argument 'error_bits' has incorrect type"):
        L.quantize_on_gpu(torch.ones(4, 4), "2")


@pytest.mark.parametrize("answers, results, probes", [
    ([False, False], [False, False], 2),           # a failed probe is repeated
    ([0, "yes"], [False, True], 2),
    ([RuntimeError("driver"), False], [False, False], 2),
    ([True], [True, True, True], 1),               # a good one is remembered
])
def test_init_cuda_kernel_probes(monkeypatch, capsys, fresh_probe, answers, results, probes):
    asked = []

    def has_cuda_kernel():
        answer = answers[len(asked)]
        asked.append(answer)
        if isinstance(answer, Exception):
            raise answer
        return answer

    monkeypatch.setattr(norax.kvq_cuda, "has_cuda_kernel", has_cuda_kernel)
    assert [L._init_cuda_kernel() for _ in results] == results
    assert len(asked) == probes and capsys.readouterr().out == ""
    assert L._kvq_cuda is (norax.kvq_cuda if results[-1] else None)


@pytest.mark.skipif(not torch.cuda.is_available(), reason="needs a CUDA device")
@pytest.mark.parametrize("error_bits", [2, 4, 2.0])
def test_quantize_on_gpu_matches_the_reference_packer(error_bits):
    if not L._init_cuda_kernel():
        pytest.skip("the GPU quantization library is not usable")
    weight = torch.randn(33, 40, dtype=torch.float16)
    q = L.quantize_on_gpu(weight, error_bits)
    assert list(q) == ["int4_packed", "int4_scale", "error_packed", "error_scale"]
    ref = kvq_quantize_cpu(weight.float())
    for got, want in zip(q.values(), ref):
        assert got.is_cuda
        assert torch.equal(got.cpu(), want.flatten().half() if want.is_floating_point()
                           else want.flatten())


# ---- memory estimate ---------------------------------------------------------------

def estimate(monkeypatch, error_bits=2, **config):
    seen = []

    def from_pretrained(*args, **kwargs):
        seen.append((args, kwargs))
        return types.SimpleNamespace(**config)

    monkeypatch.setattr(transformers.AutoConfig, "from_pretrained", from_pretrained)
    result = L.estimate_kvq_memory("some/model", error_bits=error_bits)
    assert seen == [(("some/model",), {})]
    return result


def test_estimate_with_default_sizes(monkeypatch):
    result = estimate(monkeypatch)
    assert result == {
        "total_params": 8_721_006_592,
        "params_billions": 8.721006592,
        "kvq_bytes_per_param": 0.625,
        "kvq_memory_gb": 5.45062912,
        "fp16_memory_gb": 17.442013184,
        "fp32_memory_gb": 34.884026368,
        "compression_vs_fp32": 6.4,
        "compression_vs_fp16": 3.2,
    }
    assert list(result) == ["total_params", "params_billions", "kvq_bytes_per_param",
                            "kvq_memory_gb", "fp16_memory_gb", "fp32_memory_gb",
                            "compression_vs_fp32", "compression_vs_fp16"]


@pytest.mark.parametrize("error_bits, per_param, vs_fp32, vs_fp16", [
    (4, 0.75, 4.0 / 0.75, 2.0 / 0.75), (8, 1.0, 4.0, 2.0), (1, 0.5625, 4.0 / 0.5625, 2.0 / 0.5625),
    (4.9, 0.75, 4.0 / 0.75, 2.0 / 0.75),
])
def test_estimate_bytes_per_param(monkeypatch, error_bits, per_param, vs_fp32, vs_fp16):
    result = estimate(monkeypatch, error_bits=error_bits)
    assert (result["kvq_bytes_per_param"], result["compression_vs_fp32"],
            result["compression_vs_fp16"]) == (per_param, vs_fp32, vs_fp16)


@pytest.mark.parametrize("config, total", [
    ({"hidden_size": 64}, 32000 * 64 + 32 * (4 * 64 * 64 + 3 * 64 * 256)),
    ({"hidden_size": 4096, "num_hidden_layers": 32, "vocab_size": 32000,
      "intermediate_size": 11008}, 6_607_077_376),
    ({"num_parameters": 1234, "hidden_size": None}, 1234),
])
def test_estimate_parameter_count(monkeypatch, config, total):
    result = estimate(monkeypatch, **config)
    assert result["total_params"] == total
    assert result["fp16_memory_gb"] == total * 2 / 1e9


def test_estimate_takes_a_path_object(monkeypatch, tmp_path):
    seen = []
    monkeypatch.setattr(transformers.AutoConfig, "from_pretrained",
                        lambda *args: seen.append(args) or types.SimpleNamespace())
    L.estimate_kvq_memory(tmp_path)
    assert seen == [(str(tmp_path),)]


@pytest.mark.parametrize("args, error, message", [
    ((1,), TypeError, "Argument 'model_name_or_path' has incorrect type (expected str, got int)"),
    ((b"m",), TypeError,
     "Argument 'model_name_or_path' has incorrect type (expected str, got bytes)"),
    (("m", "2"), TypeError, "Argument 'error_bits' has incorrect type (expected int, got str)"),
    (("m", 3), ValueError, "error_bits must be 1, 2, 4 or 8 (the width of the error term), got 3"),
    (("m", 0), ValueError, "error_bits must be 1, 2, 4 or 8 (the width of the error term), got 0"),
])
def test_estimate_binding(monkeypatch, args, error, message):
    monkeypatch.setattr(transformers.AutoConfig, "from_pretrained",
                        lambda *args: pytest.fail("configuration read"))
    with pytest.raises(error) as info:
        L.estimate_kvq_memory(*args)
    assert str(info.value) == message
