"""Convolution layers: KVQ storage, construction, forward."""

import copy

import pytest
import torch
import torch.nn as nn
import torch.nn.functional as F

from norax.kvq_trainable import (KVQTrainableConv1d, KVQTrainableConv2d,
                                 KVQTrainableConvTranspose2d, make_kvq_trainable)

BUFFERS = ("weight_int4", "weight_scale", "error_packed", "error_scale", "outlier_values",
           "outlier_indices")


def stored(layer):
    return {name: getattr(layer, name) for name in BUFFERS}


def assert_same_buffers(a, b):
    for name in BUFFERS:
        x, y = a[name], b[name]
        assert (x is None) == (y is None), name
        if x is not None:
            assert x.dtype == y.dtype and torch.equal(x, y), name


def unpack(packed, n, bits):
    """Signed codes of the flat KVQ layouts, first element most significant."""
    if bits == 8:
        return packed.view(torch.int8).to(torch.int64)[:n]
    p = packed.to(torch.int64)
    if bits == 4:
        fields = torch.stack([p >> 4, p & 15], 1).reshape(-1) - 8
    elif bits == 2:
        fields = torch.stack([(p >> s) & 3 for s in (6, 4, 2, 0)], 1).reshape(-1) - 2
    else:
        fields = torch.stack([(p >> s) & 1 for s in range(7, -1, -1)], 1).reshape(-1) * 2 - 1
    return fields[:n]


def format_weight(layer):
    """The stored weight by the format: codes x scale + error x scale, outliers written over."""
    shape = layer._weight_shape
    rows = shape[0]
    n = torch.Size(shape).numel()
    cols = n // rows
    w4 = unpack(layer.weight_int4, n, 4).double().view(rows, cols)
    err = unpack(layer.error_packed, n, layer.error_bits).double().view(rows, cols)
    s4 = layer.weight_scale.double().reshape(-1, 1)
    s2 = layer.error_scale.double().reshape(-1, 1)
    w = (w4 * s4).float() + (err * s2).float()
    if layer.outlier_values is not None:
        w.view(-1)[layer.outlier_indices.long()] = layer.outlier_values.float()
    return w.view(shape)


def store_into(cls, weight, error_bits=2):
    """A layer of `cls` holding `weight`, built without drawing a starting weight."""
    layer = cls.__new__(cls)
    nn.Module.__init__(layer)
    layer.error_bits = error_bits
    layer._quantize_and_store(weight)
    return layer


# ---- storage ---------------------------------------------------------------

@pytest.mark.parametrize("cls, shape", [
    (KVQTrainableConv2d, (16, 3, 3, 3)),
    (KVQTrainableConv2d, (1, 3, 3, 3)),
    (KVQTrainableConv1d, (3, 1, 3)),
    (KVQTrainableConv1d, (7, 5, 5)),
    (KVQTrainableConvTranspose2d, (4, 2, 3, 3)),
    (KVQTrainableConvTranspose2d, (1, 6, 2, 2)),
])
@pytest.mark.parametrize("bits", (1, 2, 4, 8))
def test_dequantize_follows_the_format(cls, shape, bits):
    torch.manual_seed(bits)
    weight = torch.randn(shape)
    weight.view(-1)[::11] *= 30  # outliers wherever the weight is large enough to have them
    layer = store_into(cls, weight, bits)
    rows = shape[0]
    n = weight.numel()
    assert layer._weight_shape == weight.shape
    assert layer.weight_int4.dtype == torch.uint8 and layer.weight_int4.numel() == (n + 1) // 2
    for name in ("weight_scale", "error_scale"):
        scale = getattr(layer, name)
        assert scale.dtype == torch.float16
        assert scale.shape == ((rows,) if rows > 1 else ())
    assert layer.error_packed.dtype == (torch.int8 if bits == 8 else torch.uint8)
    rebuilt = layer._dequantize()
    assert rebuilt.dtype == torch.float32 and rebuilt.shape == weight.shape
    assert torch.equal(rebuilt, format_weight(layer))


def test_worked_storage_examples():
    # A Conv1d weight of 9 values: 5 code bytes, 9 values back.
    layer = store_into(KVQTrainableConv1d, torch.randn(3, 1, 3))
    assert layer.weight_int4.numel() == 5 and layer._dequantize().shape == (3, 1, 3)
    # One scale of each kind per input channel of a transposed weight.
    layer = store_into(KVQTrainableConvTranspose2d, torch.randn(4, 2, 3, 3))
    assert layer.weight_scale.shape == (4,) and layer.error_scale.shape == (4,)
    # A constant weight has no outliers.
    layer = store_into(KVQTrainableConv2d, torch.full((8, 4, 3, 3), 0.25))
    assert layer.outlier_values is None and layer.outlier_indices is None
    assert torch.allclose(layer._dequantize(), torch.full((8, 4, 3, 3), 0.25), atol=1e-3)


def test_one_far_outlier_is_kept_exactly_and_does_not_inflate_its_row_scale():
    torch.manual_seed(3)
    weight = torch.randn(8, 4, 3, 3) * 0.1
    weight[2, 1, 1, 2] = 40.0
    before = weight.clone()
    layer = store_into(KVQTrainableConv2d, weight)
    assert torch.equal(weight, before)  # the caller's tensor is not clamped
    assert layer.outlier_values.numel() == 1 and layer.outlier_indices.dtype == torch.int32
    flat = 2 * 36 + 1 * 9 + 1 * 3 + 2
    assert layer.outlier_indices.tolist() == [flat]
    rebuilt = layer._dequantize()
    assert rebuilt[2, 1, 1, 2] == torch.tensor(40.0).half().float()
    # The row is quantized with the outlier clamped to mean + 3 std, not at 40.
    band = weight.mean() + 3 * weight.std()
    assert layer.weight_scale[2] <= 1.1 * band / 7 < 40 / 7 / 4
    assert (rebuilt - weight)[torch.arange(8) != 2].abs().max() < 0.02
    # A later store without outliers drops both outlier buffers.
    layer._quantize_and_store(torch.full((8, 4, 3, 3), 0.5))
    assert layer.outlier_values is None and layer.outlier_indices is None


def test_float16_weight_is_quantized_as_given_and_rebuilt_as_float32():
    torch.manual_seed(4)
    weight = (torch.randn(6, 3, 3, 3) * 0.1).half()
    before = weight.clone()
    layer = store_into(KVQTrainableConv2d, weight)
    assert torch.equal(weight, before)
    rebuilt = layer._dequantize()
    assert rebuilt.dtype == torch.float32 and rebuilt.shape == weight.shape
    assert (rebuilt - weight.float()).abs().max() < 0.02


def test_dequantize_takes_no_dtype():
    layer = KVQTrainableConv2d(3, 4, 3)
    for call in (lambda: layer._dequantize(torch.float16),
                 lambda: layer._dequantize(dtype=torch.float16)):
        with pytest.raises(TypeError):
            call()


def test_failed_store_changes_nothing():
    layer = KVQTrainableConv2d(3, 8, 3)
    before, shape = stored(layer), layer._weight_shape
    x = torch.randn(2, 3, 8, 8)
    out = layer(x)
    layer.error_bits = 3
    with pytest.raises(ValueError, match="^Unsupported bits: 3$"):
        layer._quantize_and_store(torch.randn(5, 3, 1, 1))
    layer.error_bits = 2
    assert layer._weight_shape == shape
    for make in (lambda: KVQTrainableConv2d(3, 8, 3, error_bits=3),
                 lambda: KVQTrainableConv1d.from_conv1d(nn.Conv1d(3, 8, 3), error_bits=3)):
        with pytest.raises(ValueError, match=r"^error_bits must be 1, 2, 4 or 8 \(the width "):
            make()
    assert_same_buffers(stored(layer), before)
    assert torch.equal(layer(x), out)


@pytest.mark.parametrize("cls", (KVQTrainableConv2d, KVQTrainableConvTranspose2d))
def test_channels_last_weight_stores_the_row_major_matrix(cls):
    torch.manual_seed(5)
    weight = torch.randn(8, 6, 3, 3)
    layer = store_into(cls, weight.contiguous(memory_format=torch.channels_last))
    assert_same_buffers(stored(layer), stored(store_into(cls, weight)))


def test_channels_last_model_converts_and_computes_as_before():
    torch.manual_seed(6)
    model = nn.Sequential(nn.Conv2d(3, 16, 3, padding=1), nn.ReLU(), nn.Conv2d(16, 16, 3))
    plain = copy.deepcopy(model)
    model = model.to(memory_format=torch.channels_last)
    x = torch.randn(2, 3, 10, 10)
    for each in (model, plain):
        make_kvq_trainable(each, min_params=0, verbose=False)
    assert isinstance(model[2], KVQTrainableConv2d)
    # Stored as the same weights in the default memory format are: every
    # code and scale alike.
    for layer, same in zip(model, plain):
        if isinstance(layer, KVQTrainableConv2d):
            assert_same_buffers(stored(layer), stored(same))
            assert torch.equal(layer.bias, same.bias)
    got = model(x.contiguous(memory_format=torch.channels_last))
    # The forward is torch's convolution with the rebuilt weight (see
    # test_forward_is_torch_convolution_with_the_rebuilt_weight), here of a
    # channels-last input.
    hidden = F.relu(F.conv2d(x.contiguous(memory_format=torch.channels_last),
                             model[0]._dequantize(), model[0].bias, padding=1))
    assert torch.equal(got, F.conv2d(hidden, model[2]._dequantize(), model[2].bias))


# ---- construction ------------------------------------------------------------

def test_conv2d_defaults():
    layer = KVQTrainableConv2d(3, 64, 3)
    # A plain module (no candidate of the converter) on the convolutions' shared base.
    assert not isinstance(layer, nn.Conv2d) and type(layer).__mro__[2:] == (nn.Module, object)
    assert (layer.kernel_size, layer.stride, layer.padding, layer.dilation, layer.groups) == (
        (3, 3), (1, 1), (0, 0), (1, 1), 1)
    assert layer._weight_shape == (64, 3, 3, 3)
    assert torch.equal(layer.bias, torch.zeros(64)) and layer.bias.requires_grad
    assert layer.extra_repr() == "3, 64, kernel=(3, 3), error_bits=2"
    assert [n for n, _ in layer.named_parameters()] == ["bias"]
    # `weight` is the decoded weight, read-only, and no parameter
    assert torch.equal(layer.weight, layer._dequantize()) and not layer.weight.requires_grad
    with pytest.raises(AttributeError):
        layer.weight = torch.zeros(64, 3, 3, 3)
    # the starting weight has a standard deviation of about 0.02
    assert 0.015 < layer._dequantize().std() < 0.025


def test_conv1d_keeps_its_values_unpaired():
    layer = KVQTrainableConv1d(16, 32, 5, stride=2)
    assert layer.kernel_size == 5 and layer.stride == 2 and layer.padding == 0
    assert layer._weight_shape == (32, 16, 5)
    assert layer.extra_repr() == "16, 32, kernel=5, error_bits=2"
    converted = KVQTrainableConv1d.from_conv1d(nn.Conv1d(16, 32, 5))
    assert converted.extra_repr() == "16, 32, kernel=(5,), error_bits=2"
    assert KVQTrainableConv1d(4, 4, 3, stride=(2,)).stride == (2,)
    with pytest.raises(TypeError, match="^Argument 'kernel_size' has incorrect type "
                                        r"\(expected int, got tuple\)$"):
        KVQTrainableConv1d(16, 32, (5,))


def test_kernel_tuple_is_kept_and_list_is_paired_into_a_failure():
    assert KVQTrainableConv2d(3, 4, (3, 5))._weight_shape == (4, 3, 3, 5)
    with pytest.raises(TypeError):
        KVQTrainableConv2d(3, 4, [3, 5])


@pytest.mark.parametrize("kwargs, attr, value", [
    (dict(in_channels=3.9), "in_channels", 3),
    (dict(error_bits=4.7), "error_bits", 4),
    (dict(out_channels=True), "out_channels", 1),
])
def test_int_arguments_are_truncated(kwargs, attr, value):
    args = dict(in_channels=3, out_channels=4, kernel_size=3)
    args.update(kwargs)
    layer = KVQTrainableConv2d(**args)
    assert getattr(layer, attr) == value and type(getattr(layer, attr)) is int


@pytest.mark.parametrize("cls", (KVQTrainableConv2d, KVQTrainableConv1d,
                                 KVQTrainableConvTranspose2d))
def test_non_numbers_are_refused_by_name(cls):
    with pytest.raises(TypeError, match="^Argument 'error_bits' has incorrect type "
                                        r"\(expected int, got str\)$"):
        cls(3, 4, 3, error_bits="2")
    with pytest.raises(TypeError, match="'in_channels'"):
        cls(None, 4, 3)


@pytest.mark.parametrize("bias", (False, None, 0))
def test_bias_off(bias):
    layer = KVQTrainableConv2d(3, 4, 3, bias=bias)
    assert layer.bias is None and list(layer.parameters()) == []
    x = torch.randn(1, 3, 5, 5)
    assert torch.equal(layer(x), F.conv2d(x, layer._dequantize()))


def test_conv_transpose2d_shapes():
    layer = KVQTrainableConvTranspose2d(64, 32, 4, stride=2, padding=1, groups=2)
    assert layer._weight_shape == (64, 16, 4, 4) and layer.bias.shape == (32,)
    assert layer.output_padding == (0, 0) and layer.dilation == (1, 1)
    assert layer(torch.randn(1, 64, 5, 5)).shape == (1, 32, 10, 10)


@pytest.mark.parametrize("make, method", [
    (lambda: nn.Conv2d(4, 6, (3, 2), stride=(2, 1), padding=1, dilation=2, groups=2),
     "from_conv2d"),
    (lambda: nn.Conv1d(4, 6, 3, stride=2, padding="valid"), "from_conv1d"),
    (lambda: nn.ConvTranspose2d(4, 6, 3, stride=2, padding=1, output_padding=1, groups=2),
     "from_conv_transpose2d"),
])
def test_class_methods_copy_the_source(make, method):
    source = make()
    cls = {"from_conv2d": KVQTrainableConv2d, "from_conv1d": KVQTrainableConv1d,
           "from_conv_transpose2d": KVQTrainableConvTranspose2d}[method]
    layer = getattr(cls, method)(source, error_bits=4.0)
    names = ["in_channels", "out_channels", "kernel_size", "stride", "padding", "dilation",
             "groups"] + (["output_padding"] if "transpose" in method else [])
    for name in names:
        assert getattr(layer, name) is getattr(source, name), name
    assert layer.error_bits == 4 and layer._weight_shape == source.weight.shape
    assert torch.equal(layer.bias, source.bias) and layer.bias is not source.bias
    source.bias.data.add_(1.0)
    assert not torch.equal(layer.bias, source.bias)


def test_class_method_keeps_a_half_source_in_half():
    source = nn.Conv2d(3, 4, 3).half()
    layer = KVQTrainableConv2d.from_conv2d(source)
    assert layer.bias.dtype == torch.float16 and layer._dequantize().dtype == torch.float32
    without = KVQTrainableConv2d.from_conv2d(nn.Conv2d(3, 4, 3, bias=False))
    assert without.bias is None


# ---- forward ------------------------------------------------------------------

CASES = [
    (lambda: nn.Conv2d(4, 8, 3, stride=2, padding=1, dilation=1, groups=2),
     KVQTrainableConv2d.from_conv2d, F.conv2d, (2, 4, 9, 9)),
    (lambda: nn.Conv1d(4, 8, 5, padding=2, dilation=2), KVQTrainableConv1d.from_conv1d,
     F.conv1d, (2, 4, 17)),
    (lambda: nn.ConvTranspose2d(8, 4, 4, stride=2, padding=1, output_padding=1, groups=2),
     KVQTrainableConvTranspose2d.from_conv_transpose2d, F.conv_transpose2d, (2, 8, 5, 5)),
]


def functional(fn, layer, x, weight, bias):
    if fn is F.conv_transpose2d:
        return fn(x, weight, bias, layer.stride, layer.padding, layer.output_padding,
                  layer.groups, layer.dilation)
    return fn(x, weight, bias, layer.stride, layer.padding, layer.dilation, layer.groups)


@pytest.mark.parametrize("make, convert, fn, xshape", CASES)
def test_forward_is_torch_convolution_with_the_rebuilt_weight(make, convert, fn, xshape):
    torch.manual_seed(7)
    source = make()
    layer = convert(source)
    x = torch.randn(xshape)
    out = layer(x)
    assert torch.equal(out, functional(fn, layer, x, layer._dequantize(), layer.bias))
    expected = source(x)
    assert (out - expected).norm() / expected.norm() < 0.05
    out.square().sum().backward()
    assert layer.bias.grad is not None
    assert all(not b.requires_grad and b.grad is None for b in layer.buffers())


@pytest.mark.parametrize("dtype", (torch.float16, torch.bfloat16, torch.float64))
@pytest.mark.parametrize("make, convert, fn, xshape", CASES)
def test_forward_casts_weight_and_bias_to_the_input_dtype(make, convert, fn, xshape, dtype):
    torch.manual_seed(8)
    source = make()
    layer = convert(source)
    x = torch.randn(xshape).to(dtype)
    out = layer(x)
    assert out.dtype == dtype
    assert torch.equal(out, functional(fn, layer, x, layer._dequantize().to(dtype),
                                       layer.bias.to(dtype)))
    expected = source.to(dtype)(x).double()
    assert (out.double() - expected).norm() / expected.norm() < 0.06
    out.float().sum().backward()
    assert layer.bias.dtype == torch.float32 and layer.bias.grad.dtype == torch.float32


@pytest.mark.parametrize("mode", ["reflect", "replicate", "circular", "zeros"])
@pytest.mark.parametrize("make, convert, xshape", [
    pytest.param(lambda mode: nn.Conv2d(2, 3, 3, padding=1, padding_mode=mode),
                 KVQTrainableConv2d.from_conv2d, (1, 2, 6, 6), id="conv2d"),
    pytest.param(lambda mode: nn.Conv2d(2, 3, (3, 5), padding=(2, 1), dilation=(2, 1),
                                        stride=2, padding_mode=mode),
                 KVQTrainableConv2d.from_conv2d, (1, 2, 9, 7), id="conv2d uneven"),
    pytest.param(lambda mode: nn.Conv2d(2, 3, (2, 3), padding="same", padding_mode=mode),
                 KVQTrainableConv2d.from_conv2d, (1, 2, 6, 6), id="conv2d same"),
    pytest.param(lambda mode: nn.Conv1d(2, 3, 4, padding="same", dilation=3,
                                        padding_mode=mode),
                 KVQTrainableConv1d.from_conv1d, (2, 2, 12), id="conv1d same"),
    pytest.param(lambda mode: nn.Conv1d(2, 3, 3, padding=2, padding_mode=mode),
                 KVQTrainableConv1d.from_conv1d, (2, 2, 8), id="conv1d"),
])
def test_converted_layer_pads_in_its_source_mode(make, convert, xshape, mode):
    torch.manual_seed(9)
    source = make(mode)
    layer = convert(source)
    x = torch.randn(xshape)
    # the source's own forward with the rebuilt weight in place of its own
    with torch.no_grad():
        source.weight.copy_(layer._dequantize())
        expected = source(x)
    assert torch.equal(layer(x), expected)
    model = make_kvq_trainable(nn.Sequential(make(mode)), min_params=0, verbose=False)
    assert model[0].padding_mode == mode


def test_transposed_layer_refuses_a_source_that_torch_cannot_run():
    source = nn.ConvTranspose2d(2, 3, 3)
    source.padding_mode = "reflect"
    with pytest.raises(ValueError, match='Only "zeros" padding mode'):
        KVQTrainableConvTranspose2d.from_conv_transpose2d(source)


@pytest.mark.parametrize("make", [
    lambda: KVQTrainableConv2d(3, 4, 3, device="meta"),
    lambda: KVQTrainableConv1d(3, 4, 3, device="meta"),
    lambda: KVQTrainableConvTranspose2d.from_conv_transpose2d(
        nn.ConvTranspose2d(3, 4, 3, device="meta")),
])
def test_meta_device_is_refused(make):
    with pytest.raises(ValueError, match="meta device"):
        make()
