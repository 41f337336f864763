"""A quantized layer as an nn.Module: state dictionaries, dtype moves,
inference mode, and refusals that leave the layer as it was (bad gradients,
wrong weight shapes, weights beyond the float16 scales)."""

import copy
import io
import pickle
import re
import warnings

import pytest
import torch

import norax.kvq_trainable as kt
from norax.kvq_trainable import (KVQTrainableConv1d, KVQTrainableConv2d,
                                 KVQTrainableConvTranspose2d, KVQTrainableEmbedding,
                                 KVQTrainableLinear, _compress_torva_grad)

import layer_kinds
from layer_kinds import in_mode, in_streaming_mode, kind  # noqa: F401 (kind is a fixture)

ROWS, COLS = 6, 10
BUFFERS = ("weight_int4", "weight_scale", "error_packed", "error_scale", "outlier_values",
           "outlier_indices")


def layer_with(weight, bits=2, bias=True, seed=0):
    torch.manual_seed(seed)
    lin = torch.nn.Linear(weight.shape[1], weight.shape[0], bias=bias)
    with torch.no_grad():
        lin.weight.copy_(weight)
        if bias:
            lin.bias.normal_()
    return KVQTrainableLinear.from_linear(lin, error_bits=bits)


def spiky(n_outliers, seed=0):
    """A weight with `n_outliers` values far outside the others' band."""
    g = torch.Generator().manual_seed(seed)
    w = torch.rand(ROWS, COLS, generator=g) * 2 - 1
    w.view(-1)[torch.randperm(ROWS * COLS, generator=g)[:n_outliers]] = 40.0
    return w


def round_trip(state):
    buffer = io.BytesIO()
    torch.save(state, buffer)
    buffer.seek(0)
    return torch.load(buffer, weights_only=True)


def snapshot(layer):
    state = {name: getattr(layer, name) for name in BUFFERS}
    state.update({name: p for name, p in layer.named_parameters()})
    return {name: None if t is None else t.detach().clone() for name, t in state.items()}


def assert_same(a, b):
    assert a.keys() == b.keys()
    for name in a:
        if a[name] is None or b[name] is None:
            assert a[name] is None and b[name] is None, name
        else:
            assert a[name].dtype == b[name].dtype and torch.equal(a[name], b[name]), name


def outputs(layer, x):
    with torch.no_grad():
        return layer(x)


SOURCES = {
    "no outliers": lambda: layer_with(spiky(0)),
    "one outlier": lambda: layer_with(spiky(1)),
    "three outliers": lambda: layer_with(spiky(3)),
    "1-bit error": lambda: layer_with(spiky(2), bits=1),
    "4-bit error": lambda: layer_with(spiky(2), bits=4),
    "8-bit error": lambda: layer_with(spiky(2), bits=8),
}


def receiver(kind, source):
    fresh = KVQTrainableLinear(COLS, ROWS, error_bits=source.error_bits)
    if kind == "fresh":
        return fresh
    if kind == "other outliers":
        return layer_with(spiky(5, seed=3), bits=source.error_bits, seed=3)
    if kind == "streaming":
        fresh.enable_streaming_training()
        return fresh
    raise AssertionError(kind)


@pytest.mark.parametrize("target", ["fresh", "other outliers", "streaming"])
@pytest.mark.parametrize("source", SOURCES)
def test_state_dict_round_trip_reproduces_the_forward(source, target):
    src = SOURCES[source]()
    dst = receiver(target, src)
    dst.load_state_dict(round_trip(src.state_dict()))
    x = torch.randn(3, COLS)
    assert torch.equal(outputs(dst, x), outputs(src, x))
    for name in BUFFERS:
        a, b = getattr(src, name), getattr(dst, name)
        assert (a is None and b is None) or torch.equal(a, b), name
    # The loaded buffers are the layer's own: rewriting them leaves the source.
    if dst.outlier_values is not None:
        dst.outlier_values.zero_()
        assert src.outlier_values.abs().sum() > 0


def test_streaming_dictionary_loads_into_a_frozen_layer_and_back():
    src = layer_with(spiky(2))
    src.enable_streaming_training()
    state = round_trip(src.state_dict())
    assert "_grad_marker" in state
    frozen = KVQTrainableLinear(COLS, ROWS)
    frozen.load_state_dict(state)
    assert "_grad_marker" not in frozen.state_dict()
    streaming = KVQTrainableLinear(COLS, ROWS)
    streaming.enable_streaming_training()
    streaming.load_state_dict(round_trip(frozen.state_dict()))
    x = torch.randn(2, COLS)
    assert torch.equal(outputs(streaming, x), outputs(src, x))


def test_shadow_mode_dictionary_carries_the_shadow_weight():
    src = layer_with(spiky(2))
    src.enable_training()
    with torch.no_grad():
        src._shadow_weight.add_(0.25)
    dst = KVQTrainableLinear(COLS, ROWS)
    dst.enable_training()
    dst.load_state_dict(round_trip(src.state_dict()))
    x = torch.randn(2, COLS)
    assert torch.equal(outputs(dst, x), outputs(src, x))
    assert dst.weight_int4 is None and dst._shadow_weight.dtype == torch.float16
    # The other way, the quantized weight is decoded into the receiver's shadow weight.
    frozen = layer_with(spiky(1))
    dst.load_state_dict(frozen.state_dict())
    assert torch.equal(dst._shadow_weight, frozen._dequantize(torch.float16))


def test_whole_model_round_trip():
    torch.manual_seed(1)
    src = torch.nn.Sequential(KVQTrainableLinear.from_linear(torch.nn.Linear(COLS, 8)),
                              torch.nn.ReLU(), layer_with(torch.randn(4, 8) * 0.1))
    dst = torch.nn.Sequential(KVQTrainableLinear(COLS, 8), torch.nn.ReLU(),
                              KVQTrainableLinear(8, 4))
    dst.load_state_dict(round_trip(src.state_dict()))
    x = torch.randn(5, COLS)
    assert torch.equal(outputs(dst, x), outputs(src, x))


def test_deepcopy_and_pickle_keep_the_layer():
    src = layer_with(spiky(2))
    x = torch.randn(2, COLS)
    for copied in (copy.deepcopy(src), pickle.loads(pickle.dumps(src))):
        assert torch.equal(outputs(copied, x), outputs(src, x))


def _set(name, value):
    return lambda state: state.__setitem__(name, value)


def _drop(name):
    return lambda state: state.pop(name)


BAD_ENTRIES = [
    ("weight_int4", _set("weight_int4", torch.zeros(30, dtype=torch.int64))),
    ("weight_int4", _set("weight_int4", torch.zeros(29, dtype=torch.uint8))),
    ("error_packed", _set("error_packed", torch.zeros(15, dtype=torch.int8))),
    ("weight_scale", _set("weight_scale", torch.ones(ROWS))),
    ("error_scale", _set("error_scale", torch.ones(ROWS + 1, dtype=torch.float16))),
    ("error_scale", _drop("error_scale")),
    ("outlier_indices", _set("outlier_indices", torch.tensor([3, 60], dtype=torch.int32))),
    ("outlier_indices", _set("outlier_indices", torch.tensor([3.0, 4.0]))),
    ("outlier_indices", _drop("outlier_indices")),
    ("outlier_indices", lambda state: state.update(
        outlier_values=torch.ones(3, dtype=torch.float16),
        outlier_indices=torch.tensor([7, 3, 7], dtype=torch.int32))),
    ("outlier_values", _set("outlier_values", [1.0, 2.0])),
    ("bias", _set("bias", torch.zeros(ROWS + 1))),
]


@pytest.mark.parametrize("strict", [True, False])
@pytest.mark.parametrize("key, spoil", BAD_ENTRIES)
def test_refused_load_names_the_key_and_changes_nothing(key, spoil, strict):
    state = layer_with(spiky(2)).state_dict()
    spoil(state)
    dst = layer_with(spiky(4, seed=5), seed=5)
    before = snapshot(dst)
    with pytest.raises(RuntimeError, match="'?%s'?" % key):
        dst.load_state_dict(state, strict=strict)
    assert_same(snapshot(dst), before)


def test_missing_weight_is_reported_and_kept_without_strict():
    src = layer_with(spiky(2))
    dst = layer_with(spiky(1), seed=4)
    before = snapshot(dst)
    state = {"bias": src.bias.detach().clone()}
    with pytest.raises(RuntimeError, match="Missing key.*weight_int4"):
        dst.load_state_dict(state)
    result = dst.load_state_dict(state, strict=False)
    assert "weight_int4" in result.missing_keys
    assert torch.equal(dst.bias, src.bias)
    assert torch.equal(dst.weight_int4, before["weight_int4"])




# ---- inference mode ------------------------------------------------------------

@pytest.fixture
def four_threads(torch_threads):
    torch_threads(4)


# Each builds a layer and an input large enough to be split across threads.
INFERENCE_CASES = {
    "linear": (lambda: KVQTrainableLinear.from_linear(torch.nn.Linear(256, 512)),
               lambda: torch.randn(64, 256)),
    "linear streaming": (lambda: in_streaming_mode(KVQTrainableLinear(256, 512)),
                         lambda: torch.randn(64, 256)),
    "linear half input": (lambda: KVQTrainableLinear(256, 512).half(),
                          lambda: torch.randn(64, 256).half()),
    "embedding": (lambda: KVQTrainableEmbedding(3000, 64),
                  lambda: torch.randint(0, 3000, (64, 40))),
    "embedding streaming": (lambda: in_streaming_mode(KVQTrainableEmbedding(3000, 64)),
                            lambda: torch.randint(0, 3000, (64, 40))),
    "conv2d": (lambda: KVQTrainableConv2d(16, 32, 3), lambda: torch.randn(8, 16, 20, 20)),
    "conv1d": (lambda: KVQTrainableConv1d(16, 32, 3), lambda: torch.randn(8, 16, 50)),
    "conv_transpose2d": (lambda: KVQTrainableConvTranspose2d(16, 32, 3),
                         lambda: torch.randn(8, 16, 20, 20)),
}


@pytest.mark.parametrize("case", INFERENCE_CASES)
def test_forward_under_inference_mode_on_several_threads(four_threads, case):
    torch.manual_seed(4)
    build, make_input = INFERENCE_CASES[case]
    layer, x = build().eval(), make_input()
    with torch.no_grad():
        expected = layer(x)
    with torch.inference_mode():
        got = layer(x)
    assert got.is_inference() and torch.equal(got, expected)


def test_row_chunked_update_of_an_inference_made_layer_on_several_threads(four_threads):
    # Every tensor of the layer is an inference tensor; each band of rows of
    # the update writes its outliers' values in place.
    torch.manual_seed(4)
    with torch.inference_mode():
        source = torch.nn.Linear(40, 600)
        source.weight[::7, 3] = 30.0
        layer = KVQTrainableLinear.from_linear(source)
        assert layer.outlier_values is not None
        layer.enable_streaming_training()
        (layer._grad_scales, layer._grad_packed_signs, layer._grad_shape, layer._grad_n,
         layer._grad_n_groups) = _compress_torva_grad(torch.randn(600, 40))
        before = layer._dequantize()
        assert layer._update_from_gradient_chunked(0.01, 0.0)
        assert not torch.equal(layer._dequantize(), before)


# ---- switching between the training modes ------------------------------------

# name: (the mode the layer is in, the call entering the other mode, its refusal).
# A switch that would free the buffers a mode trains goes through the frozen
# mode: each training mode's state belongs to the weight it trains.
MODE_SWITCHES = {
    "shadow to streaming": (
        "shadow", lambda layer: layer.enable_streaming_training(),
        r"^Cannot enable streaming mode: KVQ buffers are empty\."),
    "streaming to shadow": (
        "streaming", lambda layer: layer.enable_training(),
        r"^Cannot enable shadow training: the layer is in streaming mode\. Call "
        r"disable_streaming_training\(\) first"),
}


@pytest.mark.parametrize("switch", MODE_SWITCHES)
def test_entering_a_training_mode_from_the_other_is_refused_and_changes_nothing(kind, switch):
    mode, enter_other, message = MODE_SWITCHES[switch]
    layer = in_mode(layer_kinds.layer_from(kind, spiky(3)), mode)
    layer_kinds.run_backward(layer, seed=1)   # a pending gradient, or the shadow's .grad
    before, printed = layer_kinds.update_state(layer), repr(layer)
    grad = None if mode == "streaming" else layer._shadow_weight.grad.clone()
    with pytest.raises(RuntimeError, match=message):
        enter_other(layer)
    layer_kinds.assert_same_state(layer_kinds.update_state(layer), before)
    assert repr(layer) == printed
    if mode == "streaming":
        # The pending gradient is the one the backward pass left, and applies.
        assert layer.update_from_gradient(lr=1e-2)
        layer.disable_streaming_training()
    else:
        assert torch.equal(layer._shadow_weight.grad, grad)
        layer.disable_training()
    # Through the frozen mode, the other mode is entered.
    enter_other(layer)
    assert layer.extra_repr().endswith("mode=" + ("streaming" if mode == "shadow" else "shadow"))
    assert (layer._parameters.get("_shadow_weight") is None) == (mode == "shadow")


# ---- bad gradients ------------------------------------------------------------

def streaming(chunked, seed=0):
    torch.manual_seed(seed)
    layer = KVQTrainableLinear.from_linear(torch.nn.Linear(COLS, ROWS))
    layer.enable_streaming_training()
    return layer


def update_state(layer):
    names = ("_grad_momentum_buffer", "_var_estimate", "_last_signs", "_lr_mult", "_lr_mult_ema",
             "_credit_scale", "_lazy_ef_step", "_peak_lr", "_peak_lr_accum")
    state = snapshot(layer)
    for name in names:
        value = getattr(layer, name, None)
        state[name] = value.clone() if isinstance(value, torch.Tensor) else value
    acc = layer._lazy_ef_kvq
    state["limbs"] = None if acc is None else torch.stack(
        [acc.limb0, acc.limb1, acc.limb2, acc.limb3])
    return state


def step(layer, x, chunked, loss_decreased=None):
    (layer(x) ** 2).sum().backward()
    if chunked:
        return layer._update_from_gradient_chunked(1e-2, 0.01, chunk_rows=4)
    return layer.update_from_gradient(lr=1e-2, loss_decreased=loss_decreased)


@pytest.mark.parametrize("chunked", [False, True])
@pytest.mark.parametrize("bad", [float("nan"), float("inf")])
def test_non_finite_gradient_is_refused_and_training_continues(chunked, bad):
    layer = streaming(chunked)
    for i in range(3):
        step(layer, torch.randn(4, COLS), chunked, loss_decreased=bool(i % 2))
    before = update_state(layer)
    x = torch.randn(4, COLS)
    x[1, 2] = bad
    with pytest.raises(ValueError, match="gradient is not finite"):
        step(layer, x, chunked, loss_decreased=True)
    after = update_state(layer)
    assert after.keys() == before.keys()
    for name in before:
        a, b = before[name], after[name]
        assert (torch.equal(a, b) if isinstance(a, torch.Tensor) else a == b), name
    assert not layer.has_streaming_gradient()
    # The next steps train on as if the refused one had not happened.
    for _ in range(2):
        assert step(layer, torch.randn(4, COLS), chunked)
    assert torch.isfinite(layer.weight).all()
    assert torch.isfinite(layer._grad_momentum_buffer).all() if not chunked else True


# ---- stores refuse what they cannot keep --------------------------------------

@pytest.mark.parametrize("method", ["update_weight", "_quantize_and_store"])
@pytest.mark.parametrize("shape", [(COLS, ROWS), (ROWS * COLS,), (ROWS, COLS + 1), (1, ROWS, COLS)])
def test_store_of_another_shape_is_refused(method, shape):
    layer = layer_with(spiky(2))
    before = snapshot(layer)
    message = "shape %s does not match the layer's weight shape (6, 10)" % (tuple(shape),)
    with pytest.raises(ValueError, match=re.escape(message)):
        getattr(layer, method)(torch.randn(*shape))
    assert_same(snapshot(layer), before)


@pytest.mark.parametrize("magnitude, stored", [(4.58e5, True), (4.6e5, False), (1e30, False)])
def test_weights_beyond_the_float16_scales_are_refused(magnitude, stored):
    layer = layer_with(spiky(0))
    before = snapshot(layer)
    # Values of one magnitude and random signs: no outliers, one scale per row.
    weight = (torch.randint(0, 2, (ROWS, COLS)) * 2 - 1) * magnitude
    if stored:
        layer.update_weight(weight)
        assert torch.isfinite(layer.weight).all()
        return
    with pytest.raises(ValueError, match="weights up to about 458528"):
        layer.update_weight(weight)
    assert_same(snapshot(layer), before)
    with pytest.raises(ValueError, match="458528"):
        lin = torch.nn.Linear(COLS, ROWS).requires_grad_(False)
        lin.weight.copy_(weight)
        KVQTrainableLinear.from_linear(lin)


def small_rows_weight(magnitude, zero_rows=0):
    """Rows of random signs whose largest magnitude is `magnitude`, then zero rows."""
    g = torch.Generator().manual_seed(0)
    weight = (torch.rand(ROWS, COLS, generator=g) * 2 - 1) * magnitude
    weight[:, 0] = magnitude
    weight[ROWS - zero_rows:] = 0.0
    return weight


def from_dense(kind, weight):
    """(a `kind` layer converted from a dense one of `weight`, that weight in the layer's shape)."""
    if kind == "KVQTrainableLinear":
        lin = torch.nn.Linear(COLS, ROWS).requires_grad_(False)
        lin.weight.copy_(weight)
        return KVQTrainableLinear.from_linear(lin), weight
    if kind == "KVQTrainableEmbedding":
        return (KVQTrainableEmbedding.from_embedding(torch.nn.Embedding.from_pretrained(weight)),
                weight)
    conv = torch.nn.Conv2d(5, ROWS, (1, 2)).requires_grad_(False)
    conv.weight.copy_(weight.view(ROWS, 5, 1, 2))
    return KVQTrainableConv2d.from_conv2d(conv), conv.weight


@pytest.mark.parametrize("kind", ["KVQTrainableLinear", "KVQTrainableEmbedding",
                                  "KVQTrainableConv2d"])
# A row's four-bit step is its largest magnitude / 7 moved by refinement by a
# factor within [0.72, 1.34], so rows below about 4.3e-4 are below float16's
# normal range (2^-14) for sure only under 2^-14 x 7 / 1.34 (3.2e-4), and
# above it for sure only from 2^-14 x 7 / 0.72 (5.9e-4); between, it depends
# on the rest of the row.
@pytest.mark.parametrize("magnitude, zero_rows, warned", [
    (1e-6, 2, 4), (1e-7, 0, 6), (3e-4, 1, 5), (6e-4, 0, 0), (1.0, 3, 0), (0.0, 0, 0)])
def test_rows_below_the_float16_scale_range_are_stored_with_one_warning(kind, magnitude,
                                                                        zero_rows, warned):
    weight = small_rows_weight(magnitude, zero_rows)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        layer, dense = from_dense(kind, weight)
        layer._quantize_and_store(dense.clone())
    messages = [str(w.message) for w in caught if w.category is UserWarning]
    if not warned:
        assert messages == []
        return
    # Once per layer, naming it and the rows that lost precision (not the zero rows).
    assert len(messages) == 1
    assert messages[0].startswith("%s with a %d x %d weight: %d of its %d rows have a largest "
                                  "magnitude below about 4.3e-04" % (kind, ROWS, COLS, warned,
                                                                     ROWS))
    # Stored as the quantizer codes them, warning or not.
    codes = kt._C.quantize_store(weight, None, 2, 3.0)
    with pytest.warns(UserWarning, match="%d of its %d rows" % (warned, ROWS)):
        layer, _ = from_dense(kind, weight)
    assert torch.equal(layer.weight_int4, codes[0])
    assert torch.equal(layer.weight_scale, codes[1].half())
    assert torch.equal(layer.error_packed, codes[2])


def test_outliers_beyond_float16_are_refused():
    layer = layer_with(spiky(0))
    before = snapshot(layer)
    weight = spiky(0)
    weight[2, 3] = 7e4  # an outlier, kept as its float16 value
    with pytest.raises(ValueError, match="outlier.*65504"):
        layer.update_weight(weight)
    assert_same(snapshot(layer), before)
    weight[2, 3] = 6e4
    layer.update_weight(weight)
    assert layer.weight[2, 3] == torch.tensor(6e4).half().float()


def test_locked_store_refuses_an_error_scale_beyond_float16():
    layer = layer_with(spiky(0))
    layer.enable_streaming_training()
    before = snapshot(layer)
    with pytest.raises(ValueError, match="error_scale does not fit float16"):
        layer._quantize_and_store(torch.full((ROWS, COLS), 1e6))
    assert_same(snapshot(layer), before)
    with pytest.raises(ValueError, match="error_scale does not fit float16"):
        kt._C.kvq_quantize_locked(torch.full((ROWS, COLS), 1e6), layer.weight_scale, None, 2,
                                    128)


# ---- meta skeletons ------------------------------------------------------------

# (source layer, converter, input) of every quantized layer kind.  The embedding
# comes from a float16 table, so its lookups return float16.
META_KINDS = {
    "linear": (lambda: torch.nn.Linear(COLS, ROWS), KVQTrainableLinear.from_linear,
               lambda: torch.randn(3, COLS)),
    "embedding": (lambda: torch.nn.Embedding(ROWS, COLS, padding_idx=1, dtype=torch.float16),
                  KVQTrainableEmbedding.from_embedding, lambda: torch.randint(0, ROWS, (3, 4))),
    "conv1d": (lambda: torch.nn.Conv1d(4, ROWS, 3, padding=1), KVQTrainableConv1d.from_conv1d,
               lambda: torch.randn(2, 4, 9)),
    "conv2d": (lambda: torch.nn.Conv2d(4, ROWS, 3, padding=1), KVQTrainableConv2d.from_conv2d,
               lambda: torch.randn(2, 4, 5, 5)),
    "conv_transpose2d": (lambda: torch.nn.ConvTranspose2d(4, ROWS, 3, stride=2),
                         KVQTrainableConvTranspose2d.from_conv_transpose2d,
                         lambda: torch.randn(2, 4, 5, 5)),
}
# The ways nn.Module turns a layer into a skeleton on the meta device.
SKELETONS = {
    "to": lambda layer: layer.to("meta"),
    "to_empty": lambda layer: layer.to_empty(device="meta"),
}


def converted_kind(kind, seed, outliers):
    """A quantized layer of `kind` whose weight has `outliers` values far outside the rest."""
    torch.manual_seed(seed)
    make, convert, _ = META_KINDS[kind]
    source = make()
    with torch.no_grad():
        flat = source.weight.view(-1)
        flat[torch.randperm(flat.numel())[:outliers]] = 40.0
        if getattr(source, "bias", None) is not None:
            source.bias.normal_()
    return convert(source)


# ---- dtype moves --------------------------------------------------------------

# Every dtype conversion torch offers a module, and the dtype it gives floating tensors.
DTYPE_MOVES = {
    "half()": (lambda m: m.half(), torch.float16),
    "bfloat16()": (lambda m: m.bfloat16(), torch.bfloat16),
    "double()": (lambda m: m.double(), torch.float64),
    "to(float64)": (lambda m: m.to(torch.float64), torch.float64),
    "to(cpu, bfloat16)": (lambda m: m.to("cpu", torch.bfloat16), torch.bfloat16),
    # Module.type converts every tensor, integer ones too.
    "type(float16)": (lambda m: m.type(torch.float16), torch.float16),
    "type(HalfTensor)": (lambda m: m.type(torch.HalfTensor), torch.float16),
    "type(bfloat16)": (lambda m: m.type(torch.bfloat16), torch.bfloat16),
    "type(FloatTensor)": (lambda m: m.type(torch.FloatTensor), torch.float32),
}


@pytest.mark.parametrize("move", DTYPE_MOVES)
@pytest.mark.parametrize("kind", META_KINDS)
def test_dtype_moves_keep_the_format(kind, move):
    convert, dtype = DTYPE_MOVES[move]
    layer = converted_kind(kind, seed=0, outliers=3)
    assert layer.outlier_indices is not None
    state = {name: t.clone() for name, t in layer.state_dict().items()}
    weight = layer._dequantize()
    convert(layer)
    if getattr(layer, "bias", None) is not None:
        assert layer.bias.dtype == dtype
    for name in BUFFERS:   # the codes, scales and outliers, bit for bit in their dtypes
        assert getattr(layer, name).dtype == state[name].dtype, name
        assert torch.equal(getattr(layer, name), state[name]), name
    assert layer.weight.dtype == dtype and torch.equal(layer.weight, weight.to(dtype))
    x = META_KINDS[kind][2]()
    assert layer(x.to(dtype) if x.is_floating_point() else x).dtype == dtype
    # Back to float32 the state is the one the layer had (its bias rounded by
    # the move); the embedding's lookups keep their float16 source's dtype
    # only until a move.
    layer.type(torch.float32)
    assert torch.equal(layer.weight, weight)
    moved = layer.state_dict()
    assert (state.pop("_output_dtype", None) is not None) == (kind == "embedding")
    assert moved.keys() == state.keys()
    for name, tensor in state.items():
        if name == "bias":
            tensor = tensor.to(dtype).float()
        assert moved[name].dtype == tensor.dtype and torch.equal(moved[name], tensor), name
    # Shadow weights follow the move as parameters do.
    if hasattr(layer, "enable_training"):
        layer.enable_training()
        convert(layer)
        assert layer._shadow_weight.dtype == dtype


def layer_tensors(layer):
    return list(layer.buffers()) + list(layer.parameters())


def torch_meta_warning(key):
    """What torch warns when a load without assign copies into its meta parameter `key`."""
    dense = torch.nn.Linear(1, 1, bias=False, device="meta")
    with pytest.warns(UserWarning) as record:
        dense.load_state_dict({"weight": torch.zeros(1, 1)})
    (message,) = {str(w.message) for w in record}
    assert message.startswith("for weight: ")
    return "for %s: %s" % (key, message[len("for weight: "):])


def computed(layer, x):
    """The layer's output on `x`, and the gradients a weighted sum of it gives a
    floating input and each of the layer's parameters."""
    layer.zero_grad(set_to_none=True)
    x = x.clone().requires_grad_(x.is_floating_point())
    out = layer(x)
    if out.requires_grad:
        weighting = torch.linspace(-1, 1, out.numel(), dtype=out.dtype).view(out.shape)
        (out * weighting).sum().backward()
    results = {"output": out.detach(), "input grad": x.grad}
    results.update(("grad " + name, p.grad) for name, p in layer.named_parameters())
    return results


def assert_computes_the_same(layer, src, x):
    got, expected = computed(layer, x), computed(src, x)
    assert got.keys() == expected.keys()
    for name, value in expected.items():
        if value is None:
            assert got[name] is None, name
        else:
            assert got[name].dtype == value.dtype and torch.equal(got[name], value), name


@pytest.mark.parametrize("assign", [True, False])
@pytest.mark.parametrize("skeleton", SKELETONS)
@pytest.mark.parametrize("kind", META_KINDS)
def test_load_into_a_meta_skeleton(kind, skeleton, assign):
    src = converted_kind(kind, seed=0, outliers=3)
    # The skeleton's own weight had no outliers: the state's must come with the load.
    layer = SKELETONS[skeleton](converted_kind(kind, seed=1, outliers=0))
    state = round_trip(src.state_dict())
    if not assign:
        # As for torch's own meta parameters: every copy into the skeleton is
        # a no-op, and is said to be one.
        with pytest.warns(UserWarning) as record:
            layer.load_state_dict(state)
        assert ({str(w.message) for w in record}
                == {torch_meta_warning(key) for key in state
                    if key not in ("weight_shape", "_output_dtype")})
        assert all(t.is_meta for t in layer_tensors(layer))
        assert ({key: t.shape for key, t in layer.state_dict().items()}
                == {key: t.shape for key, t in state.items()})
        return
    layer.load_state_dict(state, assign=True)
    # The layer holds the state's tensors themselves, on their device.
    for name in BUFFERS:
        assert getattr(layer, name) is state[name], name
    if "bias" in state:
        assert isinstance(layer.bias, torch.nn.Parameter) and layer.bias.requires_grad
        assert layer.bias.data_ptr() == state["bias"].data_ptr()
    assert getattr(layer, "_weight_shape", None) == getattr(src, "_weight_shape", None)
    assert_computes_the_same(layer, src, META_KINDS[kind][2]())


def train_through_every_mode(layer, src, x):
    """The same steps on both layers, from the mode they are in through every other,
    comparing what they compute at each."""
    for each in (layer, src):
        each.disable_training()
    for each in (layer, src):
        each.enable_streaming_training()
    assert_computes_the_same(layer, src, x)
    for each in (layer, src):
        assert each.update_from_gradient(lr=1e-2)
        each.disable_streaming_training()
    for each in (layer, src):
        each.enable_training()
    assert_computes_the_same(layer, src, x)
    for each in (layer, src):
        torch.optim.SGD([each._shadow_weight], lr=0.5).step()
        each.disable_training()
    assert_computes_the_same(layer, src, x)


@pytest.mark.parametrize("state_mode, mode", [("frozen", "frozen"), ("shadow", "shadow"),
                                              ("streaming", "streaming"),
                                              ("frozen", "streaming")])
@pytest.mark.parametrize("kind", ["linear", "embedding"])
def test_meta_skeleton_loaded_with_assign_trains_as_its_source(kind, state_mode, mode):
    src = in_mode(converted_kind(kind, seed=0, outliers=3), state_mode)
    layer = in_mode(converted_kind(kind, seed=1, outliers=0), mode).to("meta")
    layer.load_state_dict(round_trip(src.state_dict()), assign=True)
    in_mode(src, mode if mode != state_mode else None)
    # The shadow weight and the streaming marker come from the state as well,
    # or, a marker the state lacks, follow the weight.
    assert not any(t.is_meta for t in layer_tensors(layer))
    x = META_KINDS[kind][2]()
    assert_computes_the_same(layer, src, x)
    if mode == "streaming":
        for each in (layer, src):
            assert each.update_from_gradient(lr=1e-2)
        assert_computes_the_same(layer, src, x)
    train_through_every_mode(layer, src, x)


def small_model(seed):
    """An embedding, a convolution, a norm and a linear layer; the linear
    layer's weight has a few outliers."""
    torch.manual_seed(seed)
    model = torch.nn.ModuleDict({"emb": torch.nn.Embedding(16, 8),
                                 "conv": torch.nn.Conv1d(8, 8, 3, padding=1),
                                 "norm": torch.nn.LayerNorm(8),
                                 "fc": torch.nn.Linear(8, 6)})
    with torch.no_grad():
        model["fc"].weight[2, 3] = 40.0
        model["norm"].weight.normal_()
    kt.make_kvq_trainable(model, min_params=1, verbose=False)
    return model


def run_small_model(model, ids):
    h = model["emb"](ids)
    h = model["conv"](h.transpose(1, 2)).transpose(1, 2)
    out = model["fc"](model["norm"](h))
    out.pow(2).sum().backward()
    return [out.detach()] + [p.grad for p in model.parameters()]


def test_converted_model_loads_into_its_meta_skeleton_with_assign():
    src = small_model(0)
    skeleton = small_model(1).to("meta")
    skeleton.load_state_dict(round_trip(src.state_dict()), assign=True)
    assert not any(t.is_meta for t in list(skeleton.parameters()) + list(skeleton.buffers()))
    ids = torch.randint(0, 16, (3, 5))
    got, expected = run_small_model(skeleton, ids), run_small_model(src, ids)
    assert len(got) == len(expected)
    for a, b in zip(got, expected):
        assert a.dtype == b.dtype and torch.equal(a, b)


@pytest.mark.parametrize("assign", [True, False])
def test_meta_state_into_a_layer_with_values(assign):
    state = {name: t.to("meta") for name, t in layer_with(spiky(2)).state_dict().items()}
    layer = layer_with(spiky(3, seed=4), seed=4)
    if assign:
        # Taken as it is, as torch takes a meta state into its own modules.
        layer.load_state_dict(state, assign=True)
        assert all(getattr(layer, name) is state[name] for name in BUFFERS)
        assert all(t.is_meta for t in layer_tensors(layer))
        return
    before = snapshot(layer)
    with pytest.raises(RuntimeError, match="'weight_int4' is a meta tensor"):
        layer.load_state_dict(state)
    assert_same(snapshot(layer), before)


def test_refused_load_with_assign_leaves_the_layer_and_the_state_as_they_were():
    layer = layer_with(spiky(4, seed=5), seed=5)
    layer.register_buffer("extra", torch.zeros(3))
    state = round_trip(layer_with(spiky(2)).state_dict())
    state["extra"] = torch.zeros(4)  # refused by nn.Module after it assigned the bias
    given = {name: t.clone() for name, t in state.items()}
    bias, before = layer.bias, snapshot(layer)
    with pytest.raises(RuntimeError, match="size mismatch for extra"):
        layer.load_state_dict(state, assign=True)
    assert layer.bias is bias
    assert_same(snapshot(layer), before)
    assert_same(state, given)


def test_load_without_assign_copies_into_the_layer():
    src = layer_with(spiky(2))
    src.enable_training(free_quantized=False)
    src.enable_streaming_training()
    layer = layer_with(spiky(3, seed=4), seed=4)
    layer.enable_training(free_quantized=False)
    layer.enable_streaming_training()
    kept = dict(layer.named_parameters())
    state = round_trip(src.state_dict())
    layer.load_state_dict(state)
    # The parameters are written in place and the buffers are copies.
    assert all(layer._parameters[name] is p for name, p in kept.items())
    for name in BUFFERS:
        assert getattr(layer, name) is not state[name]
        assert getattr(layer, name).untyped_storage().data_ptr() != state[name].data_ptr()
    assert_same(snapshot(layer), snapshot(src))
