"""Convolution layers as nn.Modules: state dictionaries, dtype moves, copies."""

import copy
import pickle

import pytest
import torch
import torch.nn as nn

from norax.kvq_trainable import (KVQTrainableConv1d, KVQTrainableConv2d,
                                 KVQTrainableConvTranspose2d, KVQTrainableLinear)
from test_layer_state import round_trip

BUFFERS = ("weight_int4", "weight_scale", "error_packed", "error_scale", "outlier_values",
           "outlier_indices")
# (class, converter, source layer, input shape)
KINDS = {
    "conv2d": (KVQTrainableConv2d, KVQTrainableConv2d.from_conv2d,
               lambda: nn.Conv2d(4, 6, 3, padding=1), (2, 4, 5, 5)),
    "conv1d": (KVQTrainableConv1d, KVQTrainableConv1d.from_conv1d,
               lambda: nn.Conv1d(4, 6, 3, padding=1), (2, 4, 9)),
    "conv_transpose2d": (KVQTrainableConvTranspose2d,
                         KVQTrainableConvTranspose2d.from_conv_transpose2d,
                         lambda: nn.ConvTranspose2d(4, 6, 3, stride=2), (2, 4, 5, 5)),
}


def converted(kind, n_outliers, error_bits=2, seed=0):
    """A converted layer whose weight has `n_outliers` values far outside the rest."""
    torch.manual_seed(seed)
    _, convert, make, _ = KINDS[kind]
    source = make()
    flat = source.weight.data.view(-1)
    flat[torch.randperm(flat.numel())[:n_outliers]] = 40.0
    nn.init.normal_(source.bias)
    layer = convert(source, error_bits=error_bits)
    assert (layer.outlier_values is None) == (n_outliers == 0)
    return layer


def assert_same_layer(a, b, x):
    for name in BUFFERS:
        p, q = getattr(a, name), getattr(b, name)
        assert (p is None) == (q is None), name
        if p is not None:
            assert p.dtype == q.dtype and torch.equal(p, q), name
    assert torch.equal(a.bias, b.bias)
    with torch.no_grad():
        assert torch.equal(a(x), b(x))


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("src_outliers, dst_outliers", [(2, 0), (0, 3), (1, 4)])
@pytest.mark.parametrize("error_bits", (1, 2, 8))
def test_state_dict_round_trip_into_a_layer_of_the_same_size(kind, src_outliers, dst_outliers,
                                                             error_bits):
    src = converted(kind, src_outliers, error_bits, seed=1)
    dst = converted(kind, dst_outliers, error_bits, seed=2)
    dst.load_state_dict(round_trip(src.state_dict()))
    assert_same_layer(src, dst, torch.randn(KINDS[kind][3]))


@pytest.mark.parametrize("kind", KINDS)
def test_constructed_layer_takes_a_converted_layers_state(kind):
    cls, _, make, xshape = KINDS[kind]
    src = converted(kind, 2)
    source = make()
    dst = cls(source.in_channels, source.out_channels, source.kernel_size[0],
              stride=source.stride, padding=source.padding)
    if kind == "conv_transpose2d":
        dst.output_padding = src.output_padding
    dst.load_state_dict(src.state_dict())
    assert_same_layer(src, dst, torch.randn(xshape))


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("dtype", (torch.float16, torch.bfloat16, torch.float64))
def test_dtype_moves_keep_the_format_and_move_the_bias(kind, dtype):
    layer = converted(kind, 2)
    before = {name: getattr(layer, name).clone() for name in BUFFERS}
    weight = layer._dequantize()
    layer.to(dtype)
    for name, tensor in before.items():
        assert getattr(layer, name).dtype == tensor.dtype
        assert torch.equal(getattr(layer, name), tensor), name
    assert layer.bias.dtype == dtype
    assert torch.equal(layer._dequantize(), weight)
    assert layer(torch.randn(KINDS[kind][3], dtype=dtype)).dtype == dtype


@pytest.mark.parametrize("kind", KINDS)
def test_deepcopy_and_pickle(kind):
    layer = converted(kind, 2)
    x = torch.randn(KINDS[kind][3])
    for copied in (copy.deepcopy(layer), pickle.loads(pickle.dumps(layer))):
        assert copied.weight_int4 is not layer.weight_int4
        assert copied._weight_shape == layer._weight_shape
        assert_same_layer(layer, copied, x)


def conv_3x3_on_3_channels():
    torch.manual_seed(3)
    return KVQTrainableConv2d(3, 8, 3)


@pytest.mark.parametrize("make_dst", [
    pytest.param(lambda: KVQTrainableConv2d(1, 8, (3, 9)), id="other kernel"),
    pytest.param(lambda: KVQTrainableConv1d(3, 8, 9), id="conv1d"),
])
def test_state_of_another_kernel_shape_is_refused(make_dst):
    # both code their weight as 8 rows of 27 columns
    src = conv_3x3_on_3_channels()
    torch.manual_seed(4)
    dst = make_dst()
    before = {name: tensor.clone() for name, tensor in dst.state_dict().items()}
    with pytest.raises(RuntimeError, match=r"weight_shape' must be the layer's weight shape "):
        dst.load_state_dict(round_trip(src.state_dict()))
    after = dst.state_dict()
    assert after.keys() == before.keys()
    assert all(torch.equal(after[name], tensor) for name, tensor in before.items())


def test_a_linear_layer_reports_a_kernel_shape_as_an_unexpected_key():
    # A linear layer of the same 8 x 27 matrix records no kernel shape, so
    # the entry is one it never saves, reported as torch reports those.
    src = conv_3x3_on_3_channels()
    state = round_trip(src.state_dict())
    with pytest.raises(RuntimeError, match=r'Unexpected key\(s\) in state_dict: "weight_shape"\.'):
        KVQTrainableLinear(27, 8).load_state_dict(state)
    dst = KVQTrainableLinear(27, 8)
    assert dst.load_state_dict(state, strict=False) == ([], ["weight_shape"])
    assert torch.equal(dst.weight, src.weight.reshape(8, 27))


@pytest.mark.parametrize("entry", [torch.tensor([8.0, 3.0, 3.0, 3.0]), torch.tensor(8), 3])
def test_malformed_weight_shape_is_refused(entry):
    state = conv_3x3_on_3_channels().state_dict()
    state["weight_shape"] = entry
    with pytest.raises(RuntimeError, match="weight_shape' must be the layer's weight shape"):
        KVQTrainableConv2d(3, 8, 3).load_state_dict(state)


def test_state_saved_without_its_weight_shape_still_loads():
    # what the layers saved before they recorded their weight's shape
    src = conv_3x3_on_3_channels()
    state = src.state_dict()
    assert state["weight_shape"].tolist() == [8, 3, 3, 3]
    del state["weight_shape"]
    dst = KVQTrainableConv2d(3, 8, 3)
    dst.load_state_dict(round_trip(state))
    assert_same_layer(src, dst, torch.randn(1, 3, 5, 5))
