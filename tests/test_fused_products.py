"""Fused 4-bit products of the linear layer and the per-instruction-set CPU kernels."""

import pytest
import torch
import torch.nn.functional as F

from norax import _C
from norax.kvq_trainable import KVQTrainableLinear

VARIANTS = ["default", "avx2", "avx512"]
DTYPES = [torch.float32, torch.float16, torch.bfloat16]


@pytest.fixture
def force_kernels():
    """Forces a kernel variant for one test (skipping where the CPU lacks it)."""
    def force(name):
        try:
            _C._force_cpu_kernels(name)
        except ValueError:
            pytest.skip(f"this CPU does not run the {name} kernels")
    yield force
    _C._force_cpu_kernels("")


def layer_with_edge_outliers(rows, cols, error_bits, seed=0):
    """A frozen layer whose outliers include the first and last column of two rows."""
    torch.manual_seed(seed)
    lin = torch.nn.Linear(cols, rows)
    lin.weight.data.normal_()
    layer = KVQTrainableLinear.from_linear(lin, error_bits=error_bits)
    last = rows * cols - 1
    positions = torch.tensor([0, cols - 1, last - cols + 1, last])
    indices, values = layer.outlier_indices, layer.outlier_values
    if indices is None:
        indices, values = positions[:0], torch.empty(0, dtype=torch.float16)
    keep = ~torch.isin(indices.long(), positions)
    layer.outlier_indices = torch.cat([indices[keep], positions.to(indices.dtype)])
    layer.outlier_values = torch.cat(
        [values[keep], torch.tensor([5.0, -6.0, 7.0, -8.0], dtype=torch.float16)])
    with torch.no_grad():
        layer.bias.uniform_(-1, 1)
    return layer


def assert_product_close(got, a, b, bias=None):
    """got == a @ b (+ bias) up to rounding: float32 sums and one rounding to got's dtype.

    b may be a decoded weight rounded to got's dtype from the float32 one the
    products read.  Below a dtype's normal range a rounding errs by up to half
    the subnormal spacing, whatever the value (2^-25 in float16): once in
    got and once in each value of b, so that much of sum |a| is allowed too.
    """
    exact = a.double() @ b.double()
    size = a.double().abs() @ b.double().abs()
    if bias is not None:
        exact = exact + bias.double()
        size = size + bias.double().abs()
    eps = torch.finfo(got.dtype).eps
    subnormal = torch.finfo(got.dtype).smallest_normal * eps
    bound = (2 * eps * size + (a.shape[-1] + 1) * torch.finfo(torch.float32).eps * size
             + subnormal * (1 + a.double().abs().sum(-1, keepdim=True)) + 1e-30)
    assert got.shape == exact.shape and got.dtype == a.dtype
    assert ((got.double() - exact).abs() <= bound).all()


# Odd and other column counts (rows starting inside a byte), and ones that
# are whole multiples of 8, which the kernels decode in their column order
# (264 = 2 x 128 + 8 and 4 x 64 + 8: whole blocks of both vector widths and
# a tail).
SHAPES = [(1, 7), (3, 33), (37, 300), (1, 136), (4, 264)]


@pytest.mark.parametrize("rows,cols", SHAPES)
@pytest.mark.parametrize("error_bits", [1, 2, 4, 8])
@pytest.mark.parametrize("dtype", DTYPES)
def test_forward_and_input_gradient_match_the_rebuilt_weight(rows, cols, error_bits, dtype):
    layer = layer_with_edge_outliers(rows, cols, error_bits)
    weight = layer._dequantize(dtype)
    bias = layer.bias.detach().to(dtype)
    for lead in [(1,), (3,), (7,), (65,), (), (2, 3, 4), (0,)]:
        x = torch.randn(lead + (cols,)).to(dtype).requires_grad_()
        out = layer(x)
        assert_product_close(out.detach(), x.detach(), weight.t(), bias)
        c = torch.randn(out.shape).to(dtype)
        out.backward(c)
        assert_product_close(x.grad, c, weight)
        tol = 1e-5 if dtype == torch.float32 else 2e-2
        torch.testing.assert_close(layer.bias.grad, c.reshape(-1, rows).float().sum(0),
                                   rtol=tol, atol=tol)
        layer.bias.grad = None


@pytest.mark.parametrize("dtype", DTYPES)
def test_streaming_products_and_skipped_input_gradient(dtype):
    layer = layer_with_edge_outliers(37, 300, 2)
    layer.enable_streaming_training()
    weight = layer._dequantize(dtype)
    for batch in (3, 65):
        x = torch.randn(batch, 300).to(dtype).requires_grad_()
        out = layer(x)
        assert_product_close(out.detach(), x.detach(), weight.t(), layer.bias.detach().to(dtype))
        out.float().sum().backward()
        assert_product_close(x.grad, torch.ones(batch, 37, dtype=dtype), weight)
    # Without an input that wants a gradient only the weight gradient is made.
    layer = layer_with_edge_outliers(37, 300, 2)
    layer.enable_streaming_training()
    layer(torch.randn(4, 300).to(dtype)).float().sum().backward()
    assert layer.has_streaming_gradient()


def test_product_refuses_a_wrong_input_width():
    layer = layer_with_edge_outliers(3, 33, 2)
    with pytest.raises(RuntimeError):
        layer(torch.randn(2, 32))


def special_layer(rows, cols, error_bits):
    """A layer with a NaN, an infinite and a float16-overflowing row scale."""
    layer = layer_with_edge_outliers(rows, cols, error_bits, seed=1)
    layer.weight_scale = layer.weight_scale.clone()
    layer.weight_scale[0] = float("nan")
    layer.weight_scale[1] = float("inf")
    layer.weight_scale[2] = 60000.0
    return layer


@pytest.mark.parametrize("variant", VARIANTS[1:])
@pytest.mark.parametrize("rows,cols", [(5, 7), (6, 33), (9, 300)])
@pytest.mark.parametrize("error_bits", [1, 2, 4, 8])
def test_every_variant_reconstructs_bit_for_bit(force_kernels, variant, rows, cols, error_bits):
    layer = special_layer(rows, cols, error_bits)
    force_kernels("default")
    expected = {dtype: layer._dequantize(dtype) for dtype in DTYPES + [torch.float64]}
    rows_expected = layer._dequantize_rows(1, rows)
    force_kernels(variant)
    for dtype, want in expected.items():
        got = layer._dequantize(dtype)
        bits = {8: torch.int64, 4: torch.int32, 2: torch.int16}[want.element_size()]
        assert torch.equal(got.view(bits), want.view(bits)), dtype
    assert torch.equal(layer._dequantize_rows(1, rows).view(torch.int32),
                       rows_expected.view(torch.int32))


@pytest.mark.parametrize("variant", VARIANTS)
@pytest.mark.parametrize("cols", [300, 264])
@pytest.mark.parametrize("dtype", DTYPES)
def test_every_variant_computes_the_products(force_kernels, variant, cols, dtype):
    force_kernels(variant)
    layer = layer_with_edge_outliers(37, cols, 2)
    weight = layer._dequantize(dtype)
    for batch in (1, 3, 7, 65):
        x = torch.randn(batch, cols).to(dtype).requires_grad_()
        out = layer(x)
        assert_product_close(out.detach(), x.detach(), weight.t(), layer.bias.detach().to(dtype))
        out.backward(torch.ones_like(out))
        assert_product_close(x.grad, torch.ones(batch, 37, dtype=dtype), weight)


@pytest.mark.parametrize("variant", VARIANTS)
@pytest.mark.parametrize("rows,cols", [(3, 136), (1, 264), (5, 64), (4, 33)])
@pytest.mark.parametrize("error_bits", [1, 2, 4, 8])
@pytest.mark.parametrize("dtype", DTYPES)
def test_every_variant_multiplies_the_exact_weights(force_kernels, variant, rows, cols,
                                                    error_bits, dtype):
    # One-hot activations pick single weights out of every product path
    # (decoded into the sums, into a row buffer, into the GEMM's blocks), so
    # each must reproduce the reconstruction bit for bit, whatever column
    # order the kernels decode in.
    force_kernels(variant)
    torch.manual_seed(cols)
    layer = KVQTrainableLinear.from_linear(torch.nn.Linear(cols, rows, bias=False),
                                           error_bits=error_bits)
    assert layer.outlier_values is None  # an outlier would add its own correction
    picked = layer._dequantize(dtype).t()
    eye = torch.eye(cols, dtype=dtype)
    with torch.no_grad():
        for first, batch in [(0, 1), (cols - 1, 1), (5, 3), (2, 9), (0, cols)]:
            got = layer(eye[first:first + batch])
            assert torch.equal(got, picked[first:first + batch]), (first, batch)


@pytest.mark.parametrize("variant", VARIANTS[1:])
@pytest.mark.parametrize("locked", [False, True])
def test_every_variant_quantizes_bit_for_bit(force_kernels, variant, locked):
    torch.manual_seed(5)
    w = torch.randn(37, 131)
    w[1] = 0.0
    w[2, ::2] = -0.0
    w[3] = torch.arange(131) * 0.5 - 32.0  # exact halves: ties round to even
    w[4, 0], w[5, -1] = 40.0, -40.0        # outliers
    fixed = None
    if locked:
        fixed = torch.rand(37) * 0.5
        fixed[0], fixed[3] = 0.0, 1.0
    results = []
    for name in ("default", variant):
        force_kernels(name)
        results.append(list(_C.quantize_int4(w, True, not locked, 3.0, fixed, 256, True))
                       + list(_C.quantize_store(w, fixed, 2, 3.0)))
    for x, y in zip(*results):
        assert (x is None and y is None) or torch.equal(x, y)


@pytest.mark.parametrize("variant", VARIANTS[1:])
@pytest.mark.parametrize("n", [64 * 5, 64 * 5 + 13, 7])
def test_every_variant_encodes_gradients_bit_for_bit(force_kernels, variant, n):
    torch.manual_seed(n)
    grad = torch.randn(n) * 1e3
    grad[:4] = torch.tensor([-0.0, 0.0, float("nan"), float("-inf")])
    force_kernels("default")
    want_scales, want_signs = _C.grad_encode(grad, 64)
    force_kernels(variant)
    scales, signs = _C.grad_encode(grad, 64)
    assert torch.equal(scales.view(torch.int16), want_scales.view(torch.int16))
    assert torch.equal(signs, want_signs)


def test_forcing_an_unknown_variant_is_refused(force_kernels):
    before = _C._cpu_kernels()
    with pytest.raises(ValueError):
        _C._force_cpu_kernels("sse9")
    assert _C._cpu_kernels() == before


def test_large_batch_forward_with_a_trainable_bias_on_every_thread():
    # The GEMM path runs on worker threads; a bias that wants a gradient must
    # not reach an out= call there.
    layer = layer_with_edge_outliers(300, 40, 2)
    x = torch.randn(65, 40, requires_grad=True)
    out = layer(x)
    assert_product_close(out.detach(), x.detach(), layer._dequantize().t(), layer.bias.detach())
    out.sum().backward()
    assert layer.bias.grad.shape == (300,)


@pytest.mark.parametrize("variant", VARIANTS[1:])
def test_every_variant_decodes_gradients_bit_for_bit(force_kernels, variant):
    torch.manual_seed(5)
    n = 64 * 300 + 13
    scales = torch.randn(301).half()
    scales[:3] = torch.tensor([float("nan"), float("-inf"), -0.0])
    signs = torch.randint(0, 256, (301 * 8,), dtype=torch.uint8)
    force_kernels("default")
    want = _C.grad_decode(scales, signs, n, 301, 64, torch.device("cpu"))
    force_kernels(variant)
    got = _C.grad_decode(scales, signs, n, 301, 64, torch.device("cpu"))
    assert torch.equal(got.view(torch.int32), want.view(torch.int32))


@pytest.mark.parametrize("variant", VARIANTS)
@pytest.mark.parametrize("row_start, row_end, cols, group_size, n_scales, padding_idx", [
    (0, 50, 100, 64, 79, None),  # the whole gradient
    (3, 17, 7, 64, 6, 16),  # both ends inside groups; the padding row last
    (1, 2, 100, 64, 79, 1),  # one row, the padding row
    (2, 40, 33, 24, 55, None),  # groups of three sign bytes
    (2, 40, 33, 12, 110, 2),  # groups that end inside a sign byte: value by value
    (0, 50, 100, 64, 60, None),  # fewer scales than groups: the last one serves the rest
])
def test_gradient_rows_decode_as_the_tensor_path(force_kernels, variant, row_start, row_end,
                                                 cols, group_size, n_scales, padding_idx):
    torch.manual_seed(6)
    scales = torch.randn(n_scales).half()
    scales[:3] = torch.tensor([float("nan"), float("-inf"), -0.0])
    signs = torch.randint(0, 256, (50 * 100 // 8 + 8,), dtype=torch.uint8)
    force_kernels(variant)
    got, want = (_C.kvq_decode_grad_rows(scales, signs, row_start, row_end, cols, group_size,
                                         "cpu", padding_idx, fused=fused)
                 for fused in (True, False))
    # Bit for bit, but for the sign of NaN (a sign flip or a product by -1)
    assert torch.equal(got.isnan(), want.isnan())
    assert torch.equal(got.nan_to_num(0.5).view(torch.int32), want.nan_to_num(0.5).view(torch.int32))
    if padding_idx is not None:
        assert not got[padding_idx - row_start].any()
