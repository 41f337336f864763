"""KVQ codecs: bit layouts, quantizer rules, fused loop vs ATen path, faults."""

import math

import pytest
import torch

from draws import normal_draws
from norax import _C
from norax.kvq_trainable import KVQQuantizer as Q

drawn = normal_draws(0)


def reconstruct(packed, scale, err_packed, err_scale, shape, bits):
    return Q.dequantize_int4(packed, scale, shape) + Q.dequantize_error(
        err_packed, err_scale, shape, bits)


# ---- byte layouts ----------------------------------------------------------

def test_int4_bytes_of_one_row_with_padding_code():
    packed, scale, err, ov, oi = Q.quantize_int4(
        torch.tensor([[1.0, -2.0, 3.0]]), mse_refine=False, fixed_scale=torch.tensor([1.0]))
    assert packed.tolist() == [0x96, 0xB8]
    assert scale.dim() == 0 and ov is None and oi is None
    assert torch.equal(err, torch.zeros(1, 3))


def test_rows_do_not_start_fresh_bytes():
    w = torch.tensor([[1.0, 2.0, 3.0], [-1.0, -2.0, -3.0]])
    packed, *_ = Q.quantize_int4(w, mse_refine=False, fixed_scale=torch.ones(2))
    # codes 9 10 11 | 7 6 5: row 1 begins in the low nibble of byte 1
    assert packed.tolist() == [0x9A, 0xB7, 0x65]


@pytest.mark.parametrize("bits, codes, expected", [
    (2, [1, 0, -1, 1, -1], [0xE7, 0x6A]),
    (1, [1, -1, 0], [0x80]),
    (4, [1, -2, 7], [0x96, 0xF8]),
    (8, [1, -2, 127], [1, -2, 127]),
])
def test_error_code_bytes(bits, codes, expected):
    # max |e| is the largest code: one global step of 1 (+1e-10)
    packed, scale = Q.quantize_error(torch.tensor(codes, dtype=torch.float32), bits)
    assert packed.tolist() == expected
    assert packed.dtype == (torch.int8 if bits == 8 else torch.uint8)
    assert scale.shape == (len(codes),)
    assert torch.equal(_C.pack_codes(torch.tensor(codes), bits), packed)


@pytest.mark.parametrize("bits, expected", [
    (2, [1.0, 0.0, -1.0, 1.0, -1.0]),
    (4, [1.0, 0.0, -1.0, 1.0, -1.0]),
    (8, [1.0, 0.0, -1.0, 1.0, -1.0]),
    (1, [1.0, -1.0, -1.0, 1.0, -1.0]),  # 1-bit keeps only "q > 0"
])
def test_error_decoder_drops_padding(bits, expected):
    packed = _C.pack_codes(torch.tensor([1, 0, -1, 1, -1]), bits)
    out = Q.dequantize_error(packed, torch.tensor(1.0), (5,), bits)
    assert out.tolist() == expected and out.dtype == torch.float32


def test_int4_decoder_values_and_surplus():
    out = Q.dequantize_int4(torch.tensor([0x00, 0x8F, 0x12], dtype=torch.uint8),
                            torch.tensor([1.0]), (5,))
    assert out.tolist() == [-8.0, -8.0, 0.0, 7.0, -7.0]  # code 2 of byte 3 kept, 1 dropped
    with pytest.raises(RuntimeError, match="packed codes hold 6 values"):
        Q.dequantize_int4(torch.tensor([0x00, 0x8F, 0x12], dtype=torch.uint8),
                          torch.tensor([1.0]), (7,))


@pytest.mark.parametrize("fused", [True, False])
def test_decoder_scales_per_row_or_one(fused):
    packed = _C.pack_codes(torch.tensor([1, 2, 3, 4, 5, 6]), 4)
    per_row = _C.dequantize_int4(packed, torch.tensor([1.0, 10.0], dtype=torch.float16), (2, 3), fused)
    assert per_row.tolist() == [[1, 2, 3], [40, 50, 60]]
    one = _C.dequantize_int4(packed, torch.tensor([2.0]), (2, 3), fused)
    assert one.tolist() == [[2, 4, 6], [8, 10, 12]]
    with pytest.raises(RuntimeError, match="scale holds 3 entries"):
        _C.dequantize_int4(packed, torch.ones(3), (2, 3), fused)


# The largest magnitude is the largest code, so the step is 1.0 exactly (the
# 1e-10 floor vanishes in float32) and the ratios below are exact halves.
@pytest.mark.parametrize("bits, errors, codes", [
    (2, [1.0, 0.5, -0.5, -1.0], [1, 0, 0, -1]),
    (4, [7.0, 2.5, -3.5, 0.5, 6.5], [7, 2, -4, 0, 6]),
    (8, [127.0, 0.5, 1.5, -2.5, 126.5], [127, 0, 2, -2, 126]),
])
@pytest.mark.parametrize("fused", [True, False])
def test_error_codes_round_half_to_even(bits, errors, codes, fused):
    packed, scale = _C.quantize_error(torch.tensor([errors]), bits, True, fused)
    assert scale.item() == 1.0
    assert _C.unpack_codes(packed, len(errors), bits).tolist() == codes


# Exact binary errors: the row means 0.75 / 4 and 0.875 / 4 keep their value
# beside the 1e-10 floor in float32 and float16.  Each writer of 1-bit codes
# keeps only the sign (the 0.0625 of row 1 is no half step, yet positive) and
# takes the mean magnitude as the step, unless the step is locked.
ONE_BIT_ERRORS = torch.tensor([[0.25, -0.125, 0.375, 0.0], [-0.25, 0.0625, 0.4375, -0.125]])
ONE_BIT_WEIGHT = ONE_BIT_ERRORS + torch.tensor([[2.0, 0.0, 1.0, 3.0], [-1.0, 0.0, 0.0, -2.0]])
UNIT_SCALE = torch.ones(2, dtype=torch.float16)


def one_bit_writer(writer, fused):
    """(packed 1-bit error codes, error scale) of ONE_BIT_WEIGHT by `writer`."""
    if writer == "codec":
        return _C.quantize_error(ONE_BIT_ERRORS, 1, True, fused)
    if writer == "codec, global step":
        return _C.quantize_error(ONE_BIT_ERRORS, 1, False, fused)
    if writer == "store":
        return _C.quantize_store(ONE_BIT_WEIGHT, UNIT_SCALE, 1, 3.0, fused)[2:4]
    if writer == "locked-scale store":
        return _C.kvq_quantize_locked(ONE_BIT_WEIGHT, UNIT_SCALE, None, 1, 128, fused)[1:]
    locked = torch.full((2,), 4.0, dtype=torch.float16)
    packed = torch.zeros(1, dtype=torch.uint8)
    _C.kvq_encode_rows(ONE_BIT_WEIGHT, UNIT_SCALE, locked, torch.zeros(4, dtype=torch.uint8),
                       packed, 0, 1, fused)
    return packed, locked


@pytest.mark.parametrize("writer, scale", [
    ("codec", [0.1875, 0.21875]),
    ("codec, global step", [0.203125, 0.203125]),
    ("store", [0.1875, 0.21875]),
    ("locked-scale store", [0.1875, 0.21875]),
    ("row encoder", [4.0, 4.0]),  # the locked error scale stays; the bits follow the errors
])
@pytest.mark.parametrize("fused", [True, False])
def test_one_bit_codes_keep_the_sign_and_the_mean_magnitude(writer, scale, fused):
    packed, got = one_bit_writer(writer, fused)
    assert packed.tolist() == [0b1010_0110]
    assert got.float().tolist() == scale


@pytest.mark.parametrize("fused", [True, False])
def test_one_bit_error_term_halves_the_four_bit_error(fused):
    torch.manual_seed(0)
    w = torch.randn(64, 256)
    packed, scale, err_packed, err_scale, values, indices = _C.quantize_store(w, None, 1, 3.0,
                                                                              fused)
    four_bit = Q.dequantize_int4(packed, scale.half(), w.shape)
    with_error = four_bit + Q.dequantize_error(err_packed, err_scale.half(), w.shape, 1)
    for r in (four_bit, with_error):
        r.view(-1)[indices.long()] = values.float()
    rel = [((r - w).norm() / w.norm()).item() for r in (four_bit, with_error)]
    assert rel[1] < 0.065 and rel[1] < 0.55 * rel[0]


@pytest.mark.parametrize("kept", [[3, 3], [3, 3, 3, 3], [9, 3, 0, 3], [2**40, 7, 2**40]])
@pytest.mark.parametrize("fused", [True, False])
def test_locked_store_refuses_a_kept_position_given_twice(kept, fused):
    # At 1 bit a row's error step is its mean error over the positions not
    # kept: a repeated position would count twice among the kept ones.
    w = torch.randn(2, 8)
    scale = (w.abs().amax(1) / 7).half()
    once = _C.kvq_quantize_locked(w, scale, torch.tensor(sorted(set(kept))), 1, 128, fused)
    assert once[2].shape == (2,)
    repeated = max(set(kept), key=kept.count)
    with pytest.raises(ValueError, match="kept_outliers lists position %d more than once"
                       % repeated):
        _C.kvq_quantize_locked(w, scale, torch.tensor(kept), 1, 128, fused)


@pytest.mark.parametrize("bits, decoded", [(1, -1e-10), (2, 0.0), (4, 0.0), (8, 0.0)])
@pytest.mark.parametrize("fused", [True, False])
def test_all_zero_error(bits, decoded, fused):
    packed, scale = _C.quantize_error(torch.zeros(3, 5), bits, True, fused)
    assert torch.equal(scale, torch.full((3,), 1e-10))
    assert torch.equal(_C.unpack_codes(packed, 15, bits),
                       torch.full((15,), -1.0 if bits == 1 else 0.0))
    out = Q.dequantize_error(packed, scale, (3, 5), bits)
    assert torch.equal(out, torch.full((3, 5), decoded, dtype=torch.float32))


# scale shape of each mode, and whether its entries all share one step
@pytest.mark.parametrize("shape, per_channel, scale_shape, one_step", [
    ((1, 6), True, (), True),        # one row: the global step, 0-dim
    ((3, 4), False, (3,), True),     # global step repeated per row
    ((5,), True, (5,), True),        # 1-D: one entry per element
    ((3, 4), True, (3,), False),     # per row
])
@pytest.mark.parametrize("fused", [True, False])
def test_error_scale_modes(shape, per_channel, scale_shape, one_step, fused):
    e = torch.tensor([0.3, -0.9, 0.1, 2.0, -0.05, 0.7, -1.4, 0.2, 0.6, -0.25, 0.05, 1.1])
    e = e[:torch.Size(shape).numel()].reshape(shape)
    _, scale = _C.quantize_error(e, 2, per_channel, fused)
    assert scale.shape == scale_shape
    assert (len(set(scale.reshape(-1).tolist())) == 1) == one_step


def test_vector_shape_decodes_one_scale_per_element():
    packed = _C.pack_codes(torch.tensor([1, -1, 1, 1]), 2)
    out = Q.dequantize_error(packed, torch.tensor([1.0, 2.0, 3.0, 4.0]), (4,))
    assert out.tolist() == [1.0, -2.0, 3.0, 4.0]


@pytest.mark.parametrize("call", [
    lambda: Q.dequantize_error(torch.zeros(2, dtype=torch.uint8), torch.tensor(1.0), (5,), 3),
    lambda: Q.quantize_error(torch.zeros(4), 0),
])
def test_unsupported_bits(call):
    with pytest.raises(ValueError, match=r"^Unsupported bits: [03]$"):
        call()


def test_block_of_rows_decodes_by_byte_ranges():
    torch.manual_seed(0)
    rows, cols = 2049, 3
    w = torch.randn(rows, cols)
    packed, scale, err, _, _ = Q.quantize_int4(w)
    ep, es = Q.quantize_error(err, 2)
    full = reconstruct(packed, scale, ep, es, (rows, cols), 2)
    s, e = 1024, 2048
    block = (Q.dequantize_int4(packed[s * cols // 2:(e * cols + 1) // 2], scale[s:e], (e - s, cols))
             + Q.dequantize_error(ep[s * cols // 4:(e * cols + 3) // 4], es[s:e], (e - s, cols), 2))
    assert torch.equal(block, full[s:e])


# ---- quantizer rules -------------------------------------------------------

def test_zero_matrix():
    packed, scale, err, ov, oi = Q.quantize_int4(torch.zeros(3, 5), outlier_sigma=3.0)
    assert torch.all(scale == torch.tensor(1e-10, dtype=torch.float32))
    assert torch.all(packed == 0x88) and torch.equal(err, torch.zeros(3, 5))
    assert ov is None and oi is None


def test_single_row_uses_one_step_and_zero_dim_scale():
    w = torch.tensor([[0.5, -1.0, 2.0, 7.0]])
    packed, scale, *_ = Q.quantize_int4(w, mse_refine=False)
    assert scale.dim() == 0 and scale.item() == pytest.approx(1.0 + 1e-10)
    assert torch.equal(Q.dequantize_int4(packed, scale, (1, 4)), torch.tensor([[0.0, -1.0, 2.0, 7.0]]) * scale)


@pytest.mark.parametrize("refine", [True, False])
def test_global_step_over_rows(refine):
    torch.manual_seed(1)
    _, scale, *_ = Q.quantize_int4(torch.randn(3, 4), per_channel=False, mse_refine=refine)
    assert scale.shape == (3,)
    assert (len(set(scale.tolist())) > 1) == refine


def test_vector_input_gets_one_scale_per_element():
    v = torch.tensor([0.1, -0.7, 0.35, 0.0])
    packed, scale, err, _, _ = Q.quantize_int4(v, mse_refine=False)
    assert scale.shape == (4,) and len(set(scale.tolist())) == 1
    assert torch.allclose(Q.dequantize_int4(packed, scale, (4,)) + err, v)


@pytest.mark.parametrize("fused", [True, False])
def test_ties_to_even_and_saturation(fused):
    w = torch.tensor([[2.5, -3.5, -0.5, 9.0, -20.0, 6.5]])
    packed, _, err, _, _ = _C.quantize_int4(w, True, False, 0.0, torch.tensor([1.0]), 256, fused)
    codes = Q.dequantize_int4(packed, torch.tensor(1.0), (1, 6))
    assert codes.tolist() == [[2.0, -4.0, -0.0, 7.0, -7.0, 6.0]]
    assert err.tolist() == [[0.5, 0.5, -0.5, 2.0, -13.0, 0.5]]


@pytest.mark.parametrize("fused", [True, False])
def test_outlier_extraction(fused):
    w = torch.linspace(-1, 1, 64).reshape(4, 16).contiguous()
    w[2, 5] = 50.0
    before = w.clone()
    packed, scale, err, ov, oi = _C.quantize_int4(w, True, True, 3.0, None, 256, fused)
    assert torch.equal(w, before)
    assert ov.dtype == torch.float16 and ov.tolist() == [50.0]
    assert oi.dtype == torch.int32 and oi.tolist() == [2 * 16 + 5]
    flat = w.view(-1)
    clip_max = (flat.mean() + 3.0 * flat.std()).item()
    coded = Q.dequantize_int4(packed, scale, (4, 16)) + err
    assert coded[2, 5].item() == pytest.approx(clip_max, rel=1e-6)
    assert torch.allclose(coded.view(-1)[:37], flat[:37]) and torch.allclose(coded.view(-1)[38:], flat[38:])


# An int beyond every float is the infinity of its sign, as 1e400 is.
@pytest.mark.parametrize("sigma", [0.0, -1.0, math.nan, math.inf, 10**400, -10**400])
def test_no_outlier_search(sigma):
    w = torch.zeros(4, 16)
    w[0, 0] = 1000.0
    *_, ov, oi = Q.quantize_int4(w, outlier_sigma=sigma)
    assert ov is None and oi is None


def test_one_element_has_no_outliers():
    *_, ov, oi = Q.quantize_int4(torch.tensor([[3.0]]), outlier_sigma=3.0)
    assert ov is None and oi is None


def test_outlier_index_width():
    # int32 names every position below 2**31; larger weights get int64 indices
    assert _C.outlier_index_dtype(2 ** 31) == torch.int32
    assert _C.outlier_index_dtype(2 ** 31 + 1) == torch.int64


def test_fixed_scale_values_beyond_range_stay_in_error():
    w = torch.tensor([[1.0, 8.0], [-0.2, -0.9]])
    packed, scale, err, _, _ = Q.quantize_int4(w, mse_refine=False, fixed_scale=torch.tensor([1.0, 0.1]))
    assert Q.dequantize_int4(packed, torch.ones(2), (2, 2)).tolist() == [[1, 7], [-2, -7]]
    assert torch.allclose(err, torch.tensor([[0.0, 1.0], [0.0, -0.2]]), atol=1e-7)
    assert torch.equal(scale, torch.tensor([1.0, 0.1]))


# The hand-over to the chunked path shows in the outliers: only the full path
# extracts them.
@pytest.mark.parametrize("shape, chunked", [
    ((250, 40000), False),     # exactly 10,000,000 elements
    ((256, 39063), False),     # rows == chunk_size
    ((257, 38911), True),      # 10,000,127 elements, 257 rows
])
def test_chunked_hand_over_thresholds(shape, chunked):
    w = torch.zeros(shape)
    w[0, 0] = 1.0
    *_, ov, oi = Q.quantize_int4(w, mse_refine=False, outlier_sigma=3.0,
                                 fixed_scale=torch.full((shape[0],), 0.1))
    assert (ov is None) == chunked


def test_chunked_hand_over_needs_a_fixed_scale():
    w = torch.zeros(257, 38911)
    w[0, 0] = 1.0
    *_, ov, _ = Q.quantize_int4(w, mse_refine=False, outlier_sigma=3.0)
    assert ov is not None


@pytest.mark.parametrize("fused", [True, False])
@pytest.mark.parametrize("chunk_size", [1, 3, 4, 256])
def test_chunked_equals_full_path(fused, chunk_size):
    torch.manual_seed(2)
    w = torch.randn(9, 7)
    fixed = torch.rand(9) * 0.3 + 0.05
    full = _C.quantize_int4(w, True, False, 0.0, fixed, 256, fused)
    packed, scale, err, ov, oi = _C.quantize_int4_chunked(w, fixed, chunk_size, fused)
    assert packed.numel() == 32 and packed[-1].item() & 0xF == 8
    assert torch.equal(packed, full[0]) and torch.equal(scale, full[1]) and torch.equal(err, full[2])
    assert ov is None and oi is None


@pytest.mark.parametrize("args, match", [
    ((drawn(4), torch.ones(4), 2), "2-dimensional"),
    ((drawn(4, 2), torch.tensor(1.0), 2), "one scale per row"),
    ((drawn(4, 2), torch.ones(4), 0), "chunk_size must be at least 1"),
])
def test_chunked_argument_checks(args, match):
    with pytest.raises(RuntimeError, match=match):
        Q._quantize_int4_chunked(*args, "cpu")


# ---- fused CPU loop against the ATen path ----------------------------------

def awkward_matrix(rows, cols, seed):
    g = torch.Generator().manual_seed(seed)
    w = torch.randn(rows, cols, generator=g)
    if rows > 2:
        w[1] = 0.0            # a zero row
        w[2, ::2] = -0.0      # negative zeros
    return w


# (131, 257) crosses the parallel chunks and code blocks of the loops mid-row.
SHAPES = [(1, 1), (1, 7), (3, 5), (7, 1), (33, 129), (130, 3), (131, 257)]


@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize("dtype", [torch.float32, torch.float64])
@pytest.mark.parametrize("per_channel, refine, sigma", [
    (True, True, 3.0), (True, False, 0.0), (False, True, 0.0), (False, False, 2.0)])
def test_quantize_int4_fused_matches_aten(shape, dtype, per_channel, refine, sigma):
    w = awkward_matrix(*shape, seed=shape[0] * 100 + shape[1]).to(dtype)
    a = _C.quantize_int4(w, per_channel, refine, sigma, None, 256, True)
    b = _C.quantize_int4(w, per_channel, refine, sigma, None, 256, False)
    assert torch.equal(a[0], b[0])
    assert a[1].dtype == b[1].dtype == dtype and a[2].dtype == dtype
    # refinement sums: the loop accumulates in double, ATen in the input type
    torch.testing.assert_close(a[1], b[1], rtol=1e-6, atol=0)
    torch.testing.assert_close(a[2], b[2], rtol=0, atol=1e-6)
    for x, y in zip(a[3:], b[3:]):
        assert (x is None and y is None) or torch.equal(x, y)
    if not refine:
        assert torch.equal(a[1], b[1]) and torch.equal(a[2], b[2])


@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize("dtype", [torch.float32, torch.float64])
def test_fixed_scale_fused_matches_aten_bitwise(shape, dtype):
    w = awkward_matrix(*shape, seed=7).to(dtype)
    fixed = (torch.rand(shape[0]) * 0.5).to(torch.float16)
    fixed[0] = 0.0  # an underflowed float16 scale
    a = _C.quantize_int4(w, True, False, 0.0, fixed, 256, True)
    b = _C.quantize_int4(w, True, False, 0.0, fixed, 256, False)
    for x, y in zip(a[:3], b[:3]):
        assert torch.equal(x, y)
    assert a[2].dtype == dtype  # float32 scale promoted to the input's type


# A layer's store codes the weight and its error in one pass over row bands;
# its buffers equal quantize_int4 followed by quantize_error bit for bit.
# (700, 33) spans two row bands, (3, 20001) has bands of single rows whose
# bytes are shared with the next row.
@pytest.mark.parametrize("shape", SHAPES + [(700, 33), (3, 20001)])
@pytest.mark.parametrize("dtype", [torch.float32, torch.float64, torch.float16, torch.bfloat16])
@pytest.mark.parametrize("bits", [1, 2, 4, 8])
@pytest.mark.parametrize("locked", [False, True])
def test_store_equals_quantizer_then_error_codec(shape, dtype, bits, locked):
    w = awkward_matrix(*shape, seed=shape[1] + bits)
    w.view(-1)[0] = 9.0   # outliers in the first and the last position
    w.view(-1)[-1] = -7.5
    w = w.to(dtype)
    fixed = None
    if locked:
        fixed = (torch.rand(shape[0]) * 0.5).to(torch.float16)
        fixed[0] = 0.0
    for fused in (True, False):
        want = list(_C.quantize_int4(w, True, not locked, 3.0, fixed, 256, fused))
        want[2:3] = _C.quantize_error(want[2], bits, True, fused)
        got = _C.quantize_store(w, fixed, bits, 3.0, fused)
        for x, y in zip(got, want):
            assert (x is None and y is None) or (x.dtype == y.dtype and torch.equal(x, y))
    if w.numel() >= 100:
        assert want[5][0] == 0 and want[5][-1] == w.numel() - 1


@pytest.mark.parametrize("value", [math.inf, math.nan])
@pytest.mark.parametrize("fixed, sigma", [(None, 3.0), (torch.full((4,), 0.1), 0.0)])
def test_store_refuses_non_finite_weights(value, fixed, sigma):
    w = torch.randn(4, 8)
    w[3, 7] = value
    with pytest.raises(ValueError, match="NaN or infinite"):
        _C.quantize_store(w.half(), fixed, 2, sigma)
    with pytest.raises(ValueError, match="NaN or infinite"):
        _C.quantize_int4(w, True, fixed is None, sigma, fixed, 256, True)


@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize("bits", [1, 2, 4, 8])
@pytest.mark.parametrize("per_channel", [True, False])
def test_error_codec_fused_matches_aten(shape, bits, per_channel):
    e = awkward_matrix(*shape, seed=bits) * 0.01
    pa, sa = _C.quantize_error(e, bits, per_channel, True)
    pb, sb = _C.quantize_error(e, bits, per_channel, False)
    assert torch.equal(pa, pb) and torch.equal(sa, sb)
    da = _C.dequantize_error(pa, sa, shape, bits, True)
    db = _C.dequantize_error(pa, sa, shape, bits, False)
    assert torch.equal(da, db)
    if bits > 1:
        assert (da - e).abs().max() <= sa.max() / 2 + 1e-9


@pytest.mark.parametrize("shape", SHAPES + [(4,), ()])
def test_int4_decoder_fused_matches_aten(shape):
    n = math.prod(shape)
    packed = torch.randint(0, 256, ((n + 1) // 2 + 1,), dtype=torch.uint8)
    scale = torch.rand(shape[0]).half() if len(shape) and shape[0] > 1 else torch.tensor(0.3)
    a = _C.dequantize_int4(packed, scale, shape, True)
    b = _C.dequantize_int4(packed, scale, shape, False)
    assert a.shape == torch.Size(shape) and torch.equal(a, b)


def test_full_round_trip_error_is_small():
    torch.manual_seed(3)
    w = torch.randn(64, 96)
    packed, scale, err, ov, oi = Q.quantize_int4(w, outlier_sigma=3.0)
    ep, es = Q.quantize_error(err, 2)
    r = reconstruct(packed, scale.half(), ep, es.half(), (64, 96), 2)
    if ov is not None:
        r.view(-1)[oi.long()] = ov.float()
    rel = (r - w).norm() / w.norm()
    assert rel < 0.08


# ---- faults mended ---------------------------------------------------------

@pytest.mark.parametrize("fused", [True, False])
def test_zero_float16_scale_codes_zero_and_keeps_value_in_error(fused):
    w = torch.tensor([[0.0, 0.0, 0.0], [1e-9, -3e-9, 0.0]])
    fixed = torch.zeros(2, dtype=torch.float16)
    packed, scale, err, _, _ = _C.quantize_int4(w, True, False, 0.0, fixed, 256, fused)
    assert packed.tolist() == [0x88, 0x88, 0x88]
    assert torch.equal(err, w) and not torch.isnan(err).any()
    chunked = _C.quantize_int4_chunked(w, fixed, 1, fused)
    assert torch.equal(chunked[0], packed) and torch.equal(chunked[2], w)


@pytest.mark.parametrize("bits", [1, 2, 4, 8])
def test_zero_row_stays_zero_under_locked_requantization(bits):
    w = torch.zeros(3, 5)
    w[1] = torch.tensor([1.0, -2.0, 0.5, 0.0, 3.0])
    packed, scale, err, _, _ = Q.quantize_int4(w)
    scale = scale.half()
    assert scale[0].item() == 0.0  # 1e-10 underflows in float16
    for _ in range(3):
        ep, es = Q.quantize_error(err, bits)
        r = reconstruct(packed, scale, ep, es.half(), (3, 5), bits)
        assert not torch.isnan(r).any()
        assert torch.equal(r[0], torch.zeros(5)) and torch.equal(r[2], torch.zeros(5))
        packed, _, err, _, _ = Q.quantize_int4(r, mse_refine=False, fixed_scale=scale)


@pytest.mark.parametrize("dtype", [torch.float16, torch.bfloat16])
def test_half_input_zero_rows_get_finite_codes(dtype):
    w = torch.zeros(3, 4, dtype=dtype)
    w[1] = torch.tensor([0.5, -1.0, 0.25, 2.0], dtype=dtype)
    packed, scale, err, _, _ = Q.quantize_int4(w)
    assert scale.dtype == torch.float32 and torch.isfinite(scale).all() and (scale > 0).all()
    assert torch.isfinite(err).all()
    ep, es = Q.quantize_error(err.to(dtype), 2)
    assert torch.isfinite(es).all() and (es > 0).all()


BAD = [math.nan, math.inf, -math.inf]


@pytest.mark.parametrize("bad", BAD)
@pytest.mark.parametrize("fused", [True, False])
@pytest.mark.parametrize("mode", ["refine", "fixed", "chunked", "error"])
def test_non_finite_weights_are_refused(bad, fused, mode):
    w = torch.randn(5, 7)
    w[3, 2] = bad
    fixed = torch.ones(5)
    with pytest.raises(ValueError, match="NaN or infinite"):
        if mode == "refine":
            _C.quantize_int4(w, True, True, 3.0, None, 256, fused)
        elif mode == "fixed":
            _C.quantize_int4(w, True, False, 3.0, fixed, 256, fused)
        elif mode == "chunked":
            _C.quantize_int4_chunked(w, fixed, 2, fused)
        else:
            _C.quantize_error(w, 2, True, fused)


@pytest.mark.parametrize("bad", BAD)
def test_non_finite_fixed_scale_is_refused(bad):
    with pytest.raises(ValueError, match="fixed_scale holds NaN or infinite"):
        Q.quantize_int4(torch.ones(2, 2), fixed_scale=torch.tensor([1.0, bad]))


@pytest.mark.parametrize("fused", [True, False])
def test_weight_requiring_grad_gives_plain_tensors(fused):
    w = torch.randn(4, 6, requires_grad=True)
    packed, scale, err, _, _ = _C.quantize_int4(w, True, True, 3.0, None, 256, fused)
    ep, es = _C.quantize_error(err, 2, True, fused)
    assert not any(t.requires_grad for t in (packed, scale, err, ep, es))


@pytest.mark.parametrize("kwargs", [{"outlier_sigma": "3"}, {"chunk_size": "8"}])
def test_arguments_are_bound(kwargs):
    with pytest.raises(TypeError, match="has incorrect type"):
        Q.quantize_int4(torch.ones(2, 2), **kwargs)
