"""Layer and update arguments refused up front: a ValueError or TypeError
that names the argument, worded as torch words its twin, raised before the
layer changes."""

import copy
import inspect
import math
import types

import numpy as np
import pytest
import torch
import torch.nn as nn
from hypothesis import given, strategies as st

from norax import kvq_cuda
from norax.kvq_trainable import (KVQ4Accumulator, KVQEmbeddingFunction, KVQLinearFunction,
                                 KVQQuantizer, KVQTrainableConv1d, KVQTrainableConv2d,
                                 KVQTrainableConvTranspose2d, KVQTrainableEmbedding,
                                 KVQTrainableLinear, _accum_precise, _exact_add,
                                 make_kvq_trainable)

import norax.kvq_trainable as kt
from layer_kinds import (assert_same_state, kind, layer_from,  # noqa: F401 (kind is a fixture)
                         run_backward, update_state)
from test_fuzz import FLOATS, LAYER_CALLS, SETTINGS, new_layer

BAD = "Argument '%s' has incorrect type (expected %s, got %s)"
INT64 = "Tensor, float or an int within the int64 range"

# (quantized class, its torch twin, arguments after the channel counts)
CONVS = [
    (KVQTrainableConv1d, nn.Conv1d, (3,)),
    (KVQTrainableConv2d, nn.Conv2d, (3,)),
    (KVQTrainableConvTranspose2d, nn.ConvTranspose2d, (3,)),
]
CONV_INPUT = {KVQTrainableConv1d: (1, 4, 7), KVQTrainableConv2d: (1, 4, 7, 7),
              KVQTrainableConvTranspose2d: (1, 4, 7, 7)}


# ---- layer arguments ------------------------------------------------------------------

@pytest.mark.parametrize("cls, twin, rest", CONVS)
@pytest.mark.parametrize("in_channels, out_channels, groups", [
    (4, 6, 4), (6, 4, 4), (3, 4, 0), (4, 4, -2)])
def test_conv_groups_are_refused_as_torch_refuses_them(cls, twin, rest, in_channels,
                                                       out_channels, groups):
    with pytest.raises(ValueError) as torch_error:
        twin(in_channels, out_channels, *rest, groups=groups)
    with pytest.raises(ValueError) as error:
        cls(in_channels, out_channels, *rest, groups=groups)
    assert str(error.value) == str(torch_error.value)


@pytest.mark.parametrize("cls, twin, rest", CONVS)
@pytest.mark.parametrize("dtype", [torch.int64, torch.int32, torch.uint8, torch.bool,
                                   torch.complex64])
def test_conv_refuses_an_input_that_is_not_floating(cls, twin, rest, dtype):
    x = torch.ones(CONV_INPUT[cls]).to(dtype)
    with pytest.raises(RuntimeError):
        twin(4, 4, *rest)(x)
    layer = cls(4, 4, *rest)
    with pytest.raises(TypeError, match=r"^Input type \(%s\) should be a floating point type"
                       % dtype):
        layer(x)


@pytest.mark.parametrize("padding_idx", [None, 0, 4, -1, -5, 5, -6, 99])
def test_padding_idx_is_checked_and_normalised_as_nn_embedding_does(padding_idx):
    try:
        expected = nn.Embedding(5, 4, padding_idx=padding_idx).padding_idx
    except AssertionError as torch_error:
        for build in (lambda: KVQTrainableEmbedding(5, 4, padding_idx=padding_idx),
                      lambda: KVQTrainableEmbedding.from_embedding(types.SimpleNamespace(
                          num_embeddings=5, embedding_dim=4, padding_idx=padding_idx,
                          weight=torch.randn(5, 4)))):
            with pytest.raises(ValueError, match="^%s$" % torch_error):
                build()
        return
    layer = KVQTrainableEmbedding(5, 4, padding_idx=padding_idx)
    assert layer.padding_idx == expected
    x = torch.arange(5)
    assert torch.equal(layer(x), nn.functional.embedding(x, layer._dequantize(), expected))


@pytest.mark.parametrize("build, text", [
    (lambda: KVQTrainableLinear(4, 0), "KVQTrainableLinear(in_features=4, out_features=0)"),
    (lambda: KVQTrainableLinear(0, 4), "KVQTrainableLinear(in_features=0, out_features=4)"),
    (lambda: KVQTrainableLinear.from_linear(nn.Linear(4, 0)),
     "KVQTrainableLinear(in_features=4, out_features=0)"),
    (lambda: KVQTrainableEmbedding(0, 4), "KVQTrainableEmbedding(num_embeddings=0, "
                                          "embedding_dim=4)"),
    (lambda: KVQTrainableEmbedding.from_embedding(nn.Embedding(5, 0)),
     "KVQTrainableEmbedding(num_embeddings=5, embedding_dim=0)"),
    (lambda: KVQTrainableConv2d(3, 4, (3, 0)),
     "KVQTrainableConv2d(in_channels=3, out_channels=4, kernel_size=(3, 0))"),
    (lambda: KVQTrainableConv1d(0, 4, 3),
     "KVQTrainableConv1d(in_channels=0, out_channels=4, kernel_size=3)"),
    (lambda: KVQTrainableConvTranspose2d.from_conv_transpose2d(nn.ConvTranspose2d(3, 0, 2)),
     "KVQTrainableConvTranspose2d(in_channels=3, out_channels=0, kernel_size=(2, 2))"),
])
def test_layers_without_weights_are_refused_naming_their_sizes(build, text):
    with pytest.raises(ValueError) as error:
        build()
    assert str(error.value).startswith(text + " has no weights: a quantized layer needs a "
                                       "weight of at least one row and one column, got shape")


# Every way to build a quantized layer from an error width: the constructors,
# the class methods and the converter.
WITH_ERROR_BITS = {
    "KVQTrainableLinear": lambda bits: KVQTrainableLinear(8, 4, error_bits=bits),
    "from_linear": lambda bits: KVQTrainableLinear.from_linear(nn.Linear(8, 4), error_bits=bits),
    "KVQTrainableEmbedding": lambda bits: KVQTrainableEmbedding(8, 4, error_bits=bits),
    "from_embedding": lambda bits: KVQTrainableEmbedding.from_embedding(nn.Embedding(8, 4),
                                                                        error_bits=bits),
    "KVQTrainableConv1d": lambda bits: KVQTrainableConv1d(2, 4, 3, error_bits=bits),
    "from_conv1d": lambda bits: KVQTrainableConv1d.from_conv1d(nn.Conv1d(2, 4, 3),
                                                               error_bits=bits),
    "KVQTrainableConv2d": lambda bits: KVQTrainableConv2d(2, 4, 3, error_bits=bits),
    "from_conv2d": lambda bits: KVQTrainableConv2d.from_conv2d(nn.Conv2d(2, 4, 3),
                                                               error_bits=bits),
    "KVQTrainableConvTranspose2d": lambda bits: KVQTrainableConvTranspose2d(2, 4, 3,
                                                                            error_bits=bits),
    "from_conv_transpose2d": lambda bits: KVQTrainableConvTranspose2d.from_conv_transpose2d(
        nn.ConvTranspose2d(2, 4, 3), error_bits=bits),
    "make_kvq_trainable": lambda bits: make_kvq_trainable(
        nn.Sequential(nn.Linear(8, 4), nn.Embedding(8, 4), nn.Conv2d(2, 4, 3)),
        error_bits=bits, min_params=0, verbose=False)[2],
}


WIDTHS = "error_bits must be 1, 2, 4 or 8 (the width of the error term), got %d"
NOT_FINITE = "Invalid error_bits value: %s (must be finite)"


@pytest.mark.parametrize("build", WITH_ERROR_BITS)
@pytest.mark.parametrize("bits, taken", [
    (1, 1), (2, 2), (4.0, 4), (np.int64(8), 8), (3, WIDTHS % 3), (0, WIDTHS % 0),
    (16, WIDTHS % 16), (-2, WIDTHS % -2),
    # What has no integer value is refused by name, as int() would not.
    (math.nan, NOT_FINITE % "nan"), (math.inf, NOT_FINITE % "inf"),
    (-1e400, NOT_FINITE % "-inf"), (np.float64(math.nan), NOT_FINITE % "nan")])
def test_error_widths_are_checked_naming_the_widths_that_work(build, bits, taken):
    if isinstance(taken, str):
        with pytest.raises(ValueError) as error:
            WITH_ERROR_BITS[build](bits)
        assert str(error.value) == taken
        return
    layer = WITH_ERROR_BITS[build](bits)
    assert type(layer.error_bits) is int and layer.error_bits == taken


@pytest.mark.parametrize("call, message", [
    (lambda layer: layer._dequantize("float32"), BAD % ("dtype", "torch.dtype", "str")),
    (lambda layer: layer._decompress_grad_rows(0, 1, None, torch.zeros(1, dtype=torch.uint8),
                                               "cpu"), BAD % ("scales", "Tensor", "NoneType")),
    (lambda layer: layer._quantize_and_store_chunked(torch.ones(8, 4), None, "cpu"),
     BAD % ("existing_scale", "Tensor", "NoneType")),
    (lambda layer: KVQLinearFunction.apply(None, torch.zeros(1), layer),
     BAD % ("x", "Tensor", "NoneType")),
    (lambda layer: KVQEmbeddingFunction.apply([0, 1], torch.zeros(1), layer),
     BAD % ("indices", "Tensor", "list")),
    (lambda layer: KVQ4Accumulator((2,), "cpu").accumulate([1.0, 2.0]),
     BAD % ("val", "Tensor", "list")),
    (lambda layer: KVQQuantizer.quantize_int4(None), BAD % ("tensor", "Tensor", "NoneType")),
    (lambda layer: kvq_cuda.kvq_quantize("w"), BAD % ("weight", "Tensor", "str")),
    (lambda layer: kvq_cuda.kvq_quantize_cpu(None), BAD % ("weight", "Tensor", "NoneType")),
    (lambda layer: _exact_add(2**70, 1), BAD % ("a", INT64, "int beyond it")),
    (lambda layer: _exact_add(torch.ones(2), -2**63 - 1), BAD % ("b", INT64, "int beyond it")),
    (lambda layer: _accum_precise(1.0, 0.0, 2**64), BAD % ("val", INT64, "int beyond it")),
])
def test_wrong_values_are_named_instead_of_the_extension_signature(call, message):
    layer = KVQTrainableLinear(4, 8)
    with pytest.raises(TypeError) as error:
        call(layer)
    assert str(error.value) == message


def test_the_int64_range_itself_still_adds_exactly():
    assert _exact_add(2**63 - 1, 0) == (2**63 - 1, 0)
    assert _exact_add(-2**63, 0) == (-2**63, 0)


@pytest.mark.parametrize("layer_kind", ["linear", "embedding"])
@pytest.mark.parametrize("method", sorted(m for m, kinds in LAYER_CALLS.items()
                                          if {"T", "D"} & set(kinds.split())))
def test_every_tensor_or_dtype_argument_is_named_when_wrong(layer_kind, method):
    """The methods the fuzz test calls with tensors or dtypes refuse any other value by name."""
    layer, x = new_layer(layer_kind, (4, 8))
    fn = getattr(layer, method)
    names = list(inspect.signature(fn).parameters)
    good = {"T": x, "D": torch.float32, "I": 0}
    kinds = LAYER_CALLS[method].split()
    for position, arg_kind in enumerate(kinds):
        if arg_kind not in ("T", "D"):
            continue
        expected = "Tensor" if arg_kind == "T" else "torch.dtype"
        for wrong in (None, [1.0], "float32"):
            args = [good[k] for k in kinds]
            args[position] = wrong
            with pytest.raises(TypeError) as error:
                fn(*args)
            assert str(error.value) == BAD % (names[position], expected, type(wrong).__name__)


# ---- streaming update settings ----------------------------------------------------------

def pending_layer(kind, seed=0):
    """A streaming layer with one backward pass pending."""
    torch.manual_seed(seed)
    layer = layer_from(kind, torch.randn(6, 10) * 0.1)
    layer.enable_streaming_training()
    run_backward(layer, seed)
    return layer


def snapshot(layer):
    """What an update may change: the buffers, the pending gradient and the update state."""
    state = {name: t.clone() for name, t in layer.state_dict().items()}
    for name in ("_grad_scales", "_grad_packed_signs", "_grad_n", "_last_signs",
                 "_credit_scale", "_lazy_ef_step"):
        value = getattr(layer, name)
        state[name] = value.clone() if isinstance(value, torch.Tensor) else value
    return state


def assert_unchanged(layer, before):
    after = snapshot(layer)
    assert after.keys() == before.keys()
    for name, value in before.items():
        if isinstance(value, torch.Tensor):
            assert torch.equal(after[name], value), name
        else:
            assert after[name] == value, name


@pytest.mark.parametrize("entry, setting", [
    ("update_from_gradient", "lr"), ("update_from_gradient", "weight_decay"),
    ("update_from_gradient", "grad_clip"), ("_update_from_gradient_chunked", "lr"),
    ("_update_from_gradient_chunked", "weight_decay")])
def test_non_finite_settings_are_refused_before_anything_changes(kind, entry, setting):
    layer = pending_layer(kind)
    update = getattr(layer, entry)
    settings = {"lr": 1e-3, "weight_decay": 0.0}

    @SETTINGS
    @given(FLOATS)
    def run(value):
        if math.isfinite(value):
            return
        before = snapshot(layer)
        with pytest.raises(ValueError) as error:
            update(**dict(settings, **{setting: value}))
        assert str(error.value) == "Invalid %s value: %r (must be finite)" % (setting, value)
        assert_unchanged(layer, before)

    run()
    assert layer.has_streaming_gradient()
    assert update(**settings) is True


@pytest.mark.parametrize("loss_decreased, shown", [
    ("False", "str"), ("", "str"), (0, "int"), (1, "int"), (1.0, "float"),
    (np.int64(1), "numpy.int64"), (np.float32(1.0), "numpy.float32"),
    (np.array([True]), "numpy.ndarray"),
    (torch.tensor(1), "torch.Tensor of dtype torch.int64 and shape ()"),
    (torch.tensor([True]), "torch.Tensor of dtype torch.bool and shape (1,)"),
    (torch.tensor(True, device="meta"), "torch.Tensor of dtype torch.bool and shape () on meta"),
])
def test_loss_decreased_takes_only_a_bool_or_none(kind, loss_decreased, shown):
    layer = pending_layer(kind)
    before = snapshot(layer)
    with pytest.raises(TypeError) as error:
        layer.update_from_gradient(1e-3, loss_decreased=loss_decreased)
    assert str(error.value) == BAD % ("loss_decreased", "bool", shown)
    assert_unchanged(layer, before)
    for value in (None, True, False):
        run_backward(layer, 1)
        assert layer.update_from_gradient(1e-3, loss_decreased=value) is True


@pytest.mark.parametrize("loss_decreased, truth", [
    (np.bool_(True), True), (np.False_, False), (torch.tensor(True), True),
    (torch.tensor(0.3) < torch.tensor(0.2), False)])  # as `loss < prev` gives it
def test_loss_decreased_takes_numpy_and_tensor_bools_by_truth_value(kind, monkeypatch,
                                                                     loss_decreased, truth):
    monkeypatch.setattr(kt, "CREDIT_BOOST", 1.5)
    monkeypatch.setattr(kt, "CREDIT_DAMP", 0.5)
    layer = pending_layer(kind)
    twin = copy.deepcopy(layer)
    assert layer.update_from_gradient(1e-3, loss_decreased=loss_decreased) is True
    assert twin.update_from_gradient(1e-3, loss_decreased=truth) is True
    assert layer._credit_scale == (1.5 if truth else 0.5)
    assert_same_state(update_state(layer), update_state(twin))


@pytest.mark.parametrize("settings, message", [
    (dict(grad_clip=-1.0), "Invalid grad_clip value: -1.0 (must not be negative)"),
    (dict(grad_clip=-1e-300), "Invalid grad_clip value: -1e-300 (must not be negative)"),
    (dict(lr=1e30, weight_decay=1e10),
     "update_from_gradient: weight_decay=10000000000.0 at lr=1e+30 (the decay factor "
     "1 - weight_decay * lr is -1e+40) makes the weight non-finite"),
    (dict(lr=1e300), "update_from_gradient: lr=1e+300 makes the weight non-finite"),
    (dict(lr=1e300, weight_decay=0.5),
     "update_from_gradient: lr=1e+300 and weight_decay=0.5 (the decay factor "
     "1 - weight_decay * lr is -5e+299) make the weight non-finite"),
])
def test_settings_that_would_break_the_step_are_refused_by_name(kind, settings, message):
    layer = pending_layer(kind)
    before = update_state(layer)
    with pytest.raises(ValueError) as error:
        layer.update_from_gradient(**dict(dict(lr=1e-3), **settings))
    assert str(error.value).startswith(message)
    assert_same_state(update_state(layer), before)
    assert layer.update_from_gradient(1e-3, grad_clip=0.0) is True  # 0 clips to no step


@given(st.sampled_from(["lr", "weight_decay", "grad_clip"]), FLOATS)
@SETTINGS
def test_finite_settings_still_update(setting, value):
    if not math.isfinite(value) or abs(value) > 1:
        return  # a huge finite rate may push a weight beyond what float16 scales hold
    if setting == "grad_clip" and value < 0:
        return  # a negative clip norm is refused
    layer = pending_layer("linear")
    assert layer.update_from_gradient(**{"lr": 1e-3, setting: value}) is True
    assert not layer.has_streaming_gradient()
