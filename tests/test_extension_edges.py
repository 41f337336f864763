"""Edge inputs of the extension's entry points: sizes whose products overflow,
empty tensors, norms beyond float32, rows outside a table, and inputs that
must stay unchanged."""

import re

import pytest
import torch

from norax import _C
from norax.kvq_trainable import KVQ4Accumulator, KVQTrainableLinear

HUGE_ROW = 2**62 - 2**40
W4 = torch.zeros(8, dtype=torch.uint8)
E2 = torch.zeros(4, dtype=torch.uint8)
ONE = torch.ones(1)
HALF = torch.ones(1).half()


@pytest.mark.parametrize("fused", [True, False])
@pytest.mark.parametrize("call", [
    lambda f: _C.kvq_decode_rows(W4, ONE, E2, ONE, 2**62 - 1, 2**62, 4, 2, f),
    lambda f: _C.kvq_decode_rows(W4, ONE, E2, ONE, HUGE_ROW, HUGE_ROW + 1, 4, 2, f),
    lambda f: _C.kvq_decode_rows(W4, ONE, E2, ONE, 0, 2**40, 2**40, 2, f),
    lambda f: _C.kvq_reconstruct(W4, ONE, E2, ONE, None, None, 2**33, 2**33, 2, torch.float32,
                                 1024, f),
    lambda f: _C.kvq_encode_rows(torch.zeros(1, 4), ONE, ONE, W4.clone(), E2.clone(), HUGE_ROW,
                                 2, f),
    lambda f: _C.kvq_encode_rows(torch.zeros(1, 4), ONE, ONE, W4.clone(), E2.clone(),
                                 2**61 + 2**60, 2, f),
    lambda f: _C.kvq_decode_grad_rows(HALF, torch.zeros(8, dtype=torch.uint8), 2**62 - 1, 2**62,
                                      4, 64, torch.device("cpu"), fused=f),
    lambda f: _C.grad_decode(HALF, torch.zeros(8, dtype=torch.uint8), 8, 2**60, 64,
                             torch.device("cpu"), f),
    lambda f: _C.grad_encode(torch.zeros(9), 2**62, f),
    lambda f: _C.grad_accumulate(HALF, torch.zeros(8, dtype=torch.uint8), 3, 1, torch.zeros(3),
                                 2**62, f),
    lambda f: _C.dequantize_int4(W4, ONE, (2**32, 2**32), f),
    lambda f: _C.dequantize_error(E2, ONE, (2**40, -2**40), 2, f),
    lambda f: _C.kvq_outliers_load_(torch.zeros(4), HALF, torch.tensor([1]), 2**63 - 2),
    lambda f: _C.kvq_outliers_refresh_(HALF.clone(), torch.tensor([1]), torch.zeros(4), -3),
    lambda f: _C.unpack_codes(E2, -5, 2),
])
def test_size_products_that_overflow_are_refused(call, fused):
    with pytest.raises((ValueError, RuntimeError, IndexError)):
        call(fused)


def test_encode_rows_never_writes_before_its_buffer():
    # row_start * cols wraps to a negative offset here; narrow() would count
    # it from the end and overwrite the last row.
    w4, e2 = W4.clone(), E2.clone()
    with pytest.raises(ValueError, match="does not fit in 64 bits"):
        _C.kvq_encode_rows(torch.ones(1, 4), ONE, ONE, w4, e2, 2**62, 2, False)
    assert not w4.any() and not e2.any()


@pytest.mark.parametrize("fused", [True, False])
def test_huge_sizes_with_nothing_to_do_return_at_once(fused):
    out = _C.kvq_reconstruct(W4, ONE, E2, ONE, None, None, 2**61, 0, 2, torch.float32, 1024,
                             fused)
    assert out.shape == (2**61, 0)
    assert _C.kvq_decode_rows(W4, ONE, E2, ONE, 5, 2**61, 0, 2, fused).shape == (2**61 - 5, 0)
    weight = torch.randn(9, 9)
    assert all(torch.equal(a, b) for a, b in zip(
        _C.kvq_quantize_locked(weight, HALF, None, 8, 2**63 - 1, fused),
        _C.kvq_quantize_locked(weight, HALF, None, 8, 128, True)))


@pytest.mark.parametrize("method", ["_dequantize_rows", "_quantize_rows"])
@pytest.mark.parametrize("start, end", [(HUGE_ROW, HUGE_ROW + 1), (8, 9), (-8, 0), (4, 2)])
def test_layer_row_methods_stay_within_the_layer(method, start, end):
    layer = KVQTrainableLinear(4, 8, bias=False)
    args = (start, end) if method == "_dequantize_rows" else (torch.zeros(1, 4), start, end)
    with pytest.raises(ValueError, match="within the layer's 8 rows"):
        getattr(layer, method)(*args)


@pytest.mark.parametrize("fused", [True, False])
def test_gradient_decoders_leave_their_inputs_unchanged(fused):
    scales = torch.tensor([0.5, 2.0])
    signs = torch.tensor([0x0F] * 16, dtype=torch.uint8)
    out = _C.grad_decode(scales, signs, 100, 2, 64, torch.device("cpu"), fused)
    assert torch.equal(scales, torch.tensor([0.5, 2.0]))
    assert out[0] == 0.625 and out[4] == -0.625 and out[99] == 2.5
    _C.grad_accumulate(scales, signs, 100, 2, torch.zeros(100), 64, fused)
    _C.kvq_decode_grad_rows(scales, signs, 0, 10, 10, 64, torch.device("cpu"), fused=fused)
    assert torch.equal(scales, torch.tensor([0.5, 2.0]))


def test_update_passes_agree_on_empty_tensors():
    results = []
    for fused in (True, False):
        signs, repeated = _C.stream_sign_pass_(torch.empty(0), 0.5,
                                               torch.empty(0, dtype=torch.int8), 1.3, 0.7, 1.0,
                                               fused)
        _, new_var = _C.stream_condition_(torch.empty(0), torch.empty(0), 0.9, torch.empty(0),
                                          0.999, 1e-8, False, fused)
        results.append((signs.shape, repeated, new_var.shape))
    assert results[0] == results[1] == ((0,), 0, (0,))


@pytest.mark.parametrize("values, factor", [
    ([2e19, 2e19], 1.0 / (2e19 * 2**0.5)),
    ([3e38, 3e38, -3e38], 1.0 / (3e38 * 3**0.5)),
    ([3.0, 4.0], 1.0 / 5.0),
])
def test_clip_factor_of_large_norms_on_both_paths(values, factor):
    grad = torch.tensor(values)
    got = [_C.stream_clip_factor(grad, 1.0, fused) for fused in (True, False)]
    assert got[0] == pytest.approx(factor, rel=1e-6)
    assert got[1] == pytest.approx(factor, rel=1e-6)


@pytest.mark.parametrize("value", [torch.ones(3, 4), torch.ones(2, 1, 4), torch.ones(5)])
def test_accumulator_refuses_a_value_of_another_shape(value):
    acc = KVQ4Accumulator((1, 4), "cpu")
    with pytest.raises((ValueError, RuntimeError), match="shape"):
        acc.accumulate(value)
    assert acc.limb0.shape == (1, 4) and not acc.get().any()
    acc.accumulate(torch.ones(4))  # broadcasting into the limbs' own shape is fine
    assert torch.equal(acc.get(), torch.ones(1, 4, dtype=torch.float64))


# ---- one row taken out of a stored table and put back ---------------------------

ROWS, COLS = 5, 37


@pytest.fixture
def row_buffers():
    """The buffers of a ROWS x COLS table with an outlier in every row, and its row 2."""
    torch.manual_seed(0)
    weight = torch.randn(ROWS, COLS)
    weight[:, 3] = 40.0
    packed, scale, err, err_scale, values, indices = _C.quantize_store(weight, None, 2, 3.0)
    buffers = [packed, scale.half(), err, err_scale.half(), values, indices]
    return buffers, _C.kvq_take_row(*buffers, 2, ROWS, COLS, 2)


def bad_row(row):
    return ((row, ROWS, COLS, 2), IndexError,
            re.escape("row must lie in [0, rows) for a table of 5 rows, got %d" % row))


# (row, rows, cols, error_bits), the error and its message
BAD_ROW_ARGUMENTS = [
    bad_row(2**63 - 1), bad_row(-1), bad_row(ROWS), bad_row(-2**63),
    ((0, 0, COLS, 2), ValueError, "rows and cols must be positive, got 0 and 37"),
    ((0, -2**63, COLS, 2), ValueError, "rows and cols must be positive"),
    ((0, ROWS, 0, 2), ValueError, "rows and cols must be positive, got 5 and 0"),
    ((0, ROWS, -1, 2), ValueError, "rows and cols must be positive"),
    ((0, 2**63 - 1, COLS, 2), ValueError, re.escape("rows * cols (9223372036854775807 x 37)")),
    ((0, 2, 2**62, 2), ValueError, "does not fit in 64 bits"),
    ((0, ROWS + 1, COLS, 2), RuntimeError, "weight_scale holds 5 scales, fewer than the 6 rows"),
    ((0, ROWS, COLS + 1, 2), RuntimeError, "weight_int4 holds 93 bytes, fewer than the table.s 190 codes need"),
    ((0, ROWS, COLS, 3), ValueError, "Unsupported bits: 3"),
    ((0, ROWS, COLS, 2**63 - 1), ValueError, "Unsupported bits: 9223372036854775807"),
    ((0, ROWS, COLS, -2**63), ValueError, "Unsupported bits: -9223372036854775808"),
]


@pytest.mark.parametrize("entry", ["kvq_take_row", "kvq_put_row_"])
@pytest.mark.parametrize("arguments, error, message", BAD_ROW_ARGUMENTS)
def test_row_entries_refuse_a_row_or_size_outside_the_table_and_change_nothing(
        row_buffers, entry, arguments, error, message):
    # Each integer is checked before any arithmetic on it: a sum or product
    # would wrap and the message show a number the caller never gave.
    buffers, kept = row_buffers
    put = entry == "kvq_put_row_"
    # A put that would write: the row is wanted at zero, halved.
    extra, wanted = (kept, dict(target=torch.zeros(COLS), decay=0.5)) if put else ((), {})
    before = [(t.clone(), t._version) for t in buffers]
    with pytest.raises(error, match=message):
        getattr(_C, entry)(*buffers, *arguments, *extra, **wanted)
    assert all(torch.equal(t, old) and t._version == version
               for t, (old, version) in zip(buffers, before))
    if put:  # what the refusal kept from happening
        _C.kvq_put_row_(*buffers, 2, ROWS, COLS, 2, *extra, **wanted)
        # The row, wanted at zero, decodes to zero: its outlier (40) among
        # the rest.  Its 4-bit codes need not change: a row whose values all
        # lie within half the step (the outlier band sets it near 2.9) has
        # only error codes to clear.
        codes, errors, scale, error_scale, positions, values = _C.kvq_take_row(
            *buffers, 2, ROWS, COLS, 2)
        decoded = codes.float() * scale.float() + errors.float() * error_scale.float()
        decoded[positions - 2 * COLS] = values.float()  # an outlier's codes are not read
        assert positions.tolist() == [2 * COLS + 3] and not decoded.any()
