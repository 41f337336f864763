"""Quantized storage of the KVQ layers: reconstruction, stores, row codec."""

import types

import pytest
import torch

import norax.kvq_trainable as kt
from norax import _C
from norax.kvq_trainable import KVQQuantizer, KVQTrainableLinear

from layer_kinds import dims, kind, layer_from, run_backward, set_dims  # noqa: F401 (kind is a fixture)

WIDTHS = (1, 2, 4, 8)
# Awkward shapes: odd columns, one row, one column, rows across 8-row groups.
SHAPES = ((37, 13), (1, 7), (9, 1), (16, 4), (131, 3), (300, 129))




def set_buffers(layer, int4, wscale, err, escale, outlier_values=None, outlier_indices=None):
    for name, value in (("weight_int4", int4), ("weight_scale", wscale), ("error_packed", err),
                        ("error_scale", escale), ("outlier_values", outlier_values),
                        ("outlier_indices", outlier_indices)):
        layer.register_buffer(name, value)


def reference_weight(layer, dtype=torch.float32):
    """The format's reconstruction through the core decoders, whole buffers at once."""
    shape = dims(layer)
    w = (KVQQuantizer.dequantize_int4(layer.weight_int4, layer.weight_scale, shape)
         + KVQQuantizer.dequantize_error(layer.error_packed, layer.error_scale, shape,
                                         layer.error_bits)).to(dtype)
    if layer.outlier_values is not None:
        w.view(-1)[layer.outlier_indices.long()] = layer.outlier_values.to(dtype)
    return w


def reconstruct(layer, dtype, fused, block_rows=1024):
    return _C.kvq_reconstruct(layer.weight_int4, layer.weight_scale, layer.error_packed,
                              layer.error_scale, layer.outlier_values, layer.outlier_indices,
                              *dims(layer), layer.error_bits, dtype,
                              block_rows, fused)


# ---- reconstruction ------------------------------------------------------------

@pytest.mark.parametrize("bits", WIDTHS)
@pytest.mark.parametrize("shape", SHAPES)
def test_dequantize_matches_the_format_on_both_paths(kind, shape, bits):
    torch.manual_seed(sum(shape) + bits)
    weight = torch.randn(shape)
    weight.view(-1)[::97] *= 40  # outliers
    layer = layer_from(kind, weight, bits)
    for dtype in (torch.float32, torch.float16, torch.bfloat16, torch.float64):
        expected = reference_weight(layer, dtype)
        assert torch.equal(layer._dequantize(dtype), expected)
        # small blocks make the ATen path cross byte-sharing block borders
        assert torch.equal(reconstruct(layer, dtype, fused=False, block_rows=3), expected)


def test_dequantize_applies_outliers_and_any_width(kind):
    weight = torch.randn(64, 33)
    weight[5, 7] = 50.0
    for bits in WIDTHS:
        layer = layer_from(kind, weight, bits)
        assert layer.outlier_values is not None
        rebuilt = layer._dequantize()
        assert rebuilt[5, 7] == torch.tensor(50.0).half().float()
        assert (rebuilt - weight).abs().max() < 0.5


def test_dequantize_blocks_of_2049_rows_read_the_flat_byte_ranges(kind):
    """2049 x 3: blocks of 1024, 1024 and 1 rows at byte boundaries of both streams."""
    torch.manual_seed(1)
    layer = layer_from(kind, torch.randn(2049, 3))
    assert layer.weight_int4.numel() == 3074 and layer.error_packed.numel() == 1537
    rebuilt = layer._dequantize()
    blocks = [((0, 1024), (0, 1536), (0, 768)),
              ((1024, 2048), (1536, 3072), (768, 1536)),
              ((2048, 2049), (3072, 3074), (1536, 1537))]
    for (start, end), (a0, a1), (e0, e1) in blocks:
        shape = (end - start, 3)
        part = (KVQQuantizer.dequantize_int4(layer.weight_int4[a0:a1],
                                             layer.weight_scale[start:end], shape)
                + KVQQuantizer.dequantize_error(layer.error_packed[e0:e1],
                                                layer.error_scale[start:end], shape, 2))
        if layer.outlier_values is not None:
            flat = layer.outlier_indices.long()
            inside = (flat >= start * 3) & (flat < end * 3)
            part.view(-1)[flat[inside] - start * 3] = layer.outlier_values[inside].float()
        assert torch.equal(rebuilt[start:end], part)


def test_dequantize_single_row_scale_without_dimensions(kind):
    layer = layer_from(kind, torch.tensor([[0.5, -1.0, 0.25, 2.0, -0.75]]))
    assert layer.weight_scale.dim() == 0
    assert torch.equal(layer._dequantize(), reference_weight(layer))


@pytest.mark.parametrize("call,error", [
    (lambda l: l._dequantize(), AttributeError),
    (lambda l: l._dequantize_rows(0, 2), AttributeError),
    (lambda l: l._quantize_rows(torch.zeros(2, 8), 0, 2), TypeError),
])
def test_coding_freed_buffers_raises(kind, call, error):
    layer = layer_from(kind, torch.randn(4, 8))
    layer.enable_training()
    with pytest.raises(error, match="freed"):
        call(layer)


@pytest.mark.parametrize("case,message", [
    (dict(error_bits=3), "Unsupported bits: 3"),
    (dict(rows=9), "weight_int4 holds"),
    (dict(outlier_indices=torch.tensor([99], dtype=torch.int32)), "outlier_indices must lie"),
])
def test_reconstruct_refuses_bad_buffers(case, message):
    layer = layer_from("linear", torch.randn(8, 6))
    args = dict(weight_int4=layer.weight_int4, weight_scale=layer.weight_scale,
                error_packed=layer.error_packed, error_scale=layer.error_scale,
                outlier_values=torch.ones(1, dtype=torch.float16), outlier_indices=None,
                rows=8, cols=6, error_bits=2, dtype=torch.float32, block_rows=1024)
    args.update(case)
    if args["outlier_indices"] is None:
        args["outlier_values"] = None
    with pytest.raises((ValueError, RuntimeError), match=message):
        _C.kvq_reconstruct(**args)


# ---- row-range codec ---------------------------------------------------------

def row_layer(kind, int4, wscale, err, escale, cols):
    layer = layer_from(kind, torch.randn(len(wscale) if wscale.dim() else 1, cols))
    set_buffers(layer, int4, wscale, err, escale)
    return layer


def test_quantize_rows_worked_example(kind):
    layer = layer_from(kind, torch.randn(1, 4))
    set_buffers(layer, torch.zeros(2, dtype=torch.uint8), torch.tensor([0.5]).half(),
                torch.zeros(1, dtype=torch.uint8), torch.tensor([0.125]).half())
    layer._quantize_rows(torch.tensor([[1.0, -0.3, 3.6, 0.05]]), 0, 1)
    assert layer.weight_int4.tolist() == [0xA7, 0xF8]
    assert layer.error_packed.tolist() == [0xBE]


def test_quantize_rows_byte_ranges_of_131_by_3_with_zero_fill(kind):
    torch.manual_seed(2)
    layer = layer_from(kind, torch.randn(131, 3))
    assert layer.weight_int4.numel() == 197 and layer.error_packed.numel() == 99
    int4_before, err_before = layer.weight_int4.clone(), layer.error_packed.clone()
    int4_buffer, err_buffer = layer.weight_int4, layer.error_packed
    rows = torch.zeros(3, 3)
    layer._quantize_rows(rows, 128, 131)
    assert layer.weight_int4 is int4_buffer and layer.error_packed is err_buffer
    assert torch.equal(layer.weight_int4[:192], int4_before[:192])
    assert torch.equal(layer.error_packed[:96], err_before[:96])
    # nine zero codes (8) and the fill nibble 0; nine zero fields (2) and three fill fields 0
    assert layer.weight_int4[192:].tolist() == [0x88, 0x88, 0x88, 0x88, 0x80]
    assert layer.error_packed[96:].tolist() == [0xAA, 0xAA, 0x80]


def test_dequantize_rows_worked_examples(kind):
    layer = row_layer(kind, torch.tensor([0x9F, 0x81], dtype=torch.uint8), torch.tensor([0.5]).half(),
                      torch.tensor([0xE4], dtype=torch.uint8), torch.tensor([0.125]).half(), 4)
    assert layer._dequantize_rows(0, 1).tolist() == [[0.625, 3.5, -0.125, -3.75]]
    assert layer._dequantize_rows(1, 1).shape == (0, 4)
    torch.manual_seed(3)
    layer = layer_from(kind, torch.randn(9, 5))
    with_errors = layer._dequantize_rows(0, 3)
    layer.error_packed = None
    assert torch.equal(layer._dequantize_rows(0, 3), KVQQuantizer.dequantize_int4(
        layer.weight_int4[:8], layer.weight_scale[:3], (3, 5)))
    assert not torch.equal(with_errors, layer._dequantize_rows(0, 3))


@pytest.mark.parametrize("bits", WIDTHS)
@pytest.mark.parametrize("shape", SHAPES)
def test_row_codec_paths_agree_and_round_trip(kind, shape, bits):
    torch.manual_seed(7 * bits + shape[1])
    weight = torch.randn(shape)
    layer = layer_from(kind, weight, bits)
    rows, cols = shape
    start = 8 if rows > 8 else 0
    full = reconstruct(layer, torch.float32, fused=True)
    no_outliers = _C.kvq_decode_rows(layer.weight_int4, layer.weight_scale, layer.error_packed,
                                     layer.error_scale, 0, rows, cols, bits)
    if layer.outlier_values is None:
        assert torch.equal(no_outliers, full)
    for a, b in ((start, rows), (1, rows), (0, min(rows, 3))):
        band = layer._dequantize_rows(a, b)
        assert torch.equal(band, no_outliers[a:b])
        assert torch.equal(band, _C.kvq_decode_rows(layer.weight_int4, layer.weight_scale,
                                                    layer.error_packed, layer.error_scale, a, b,
                                                    cols, bits, False))
    # encoding the decoded rows against the same scales gives the same band back
    new = no_outliers[start:] * 0.9 + 0.01
    results = []
    for fused in (True, False):
        int4, err = layer.weight_int4.clone(), layer.error_packed.clone()
        _C.kvq_encode_rows(new, layer.weight_scale, layer.error_scale, int4, err, start, bits,
                           fused)
        results.append((int4, err))
    assert torch.equal(results[0][0], results[1][0]) and torch.equal(results[0][1], results[1][1])
    layer.weight_int4, layer.error_packed = results[0]
    assert (layer._dequantize_rows(start, rows) - new).abs().max() <= (
        layer.weight_scale.float().max() * 8)


@pytest.mark.parametrize("row", [0, 5, 12])  # 5 * 3 elements start inside a byte
def test_quantize_rows_of_an_empty_range_changes_nothing(kind, row):
    layer = layer_from(kind, torch.randn(12, 3))
    before = {k: v.clone() for k, v in layer.state_dict().items()}
    layer._quantize_rows(torch.zeros(0, 3), row, row)
    assert all(torch.equal(v, before[k]) for k, v in layer.state_dict().items())


@pytest.mark.parametrize("bits", WIDTHS)
def test_quantize_rows_keeps_everything_outside_its_rows(kind, bits):
    torch.manual_seed(4)
    layer = layer_from(kind, torch.randn(24, 10), bits)
    snapshot = {k: v.clone() for k, v in layer.state_dict().items()}
    layer._quantize_rows(torch.randn(8, 10), 8, 16)
    int4_start, err_start = 80 // 2, 80 // (8 // bits)
    int4_end, err_end = 160 // 2, 160 // (8 // bits)
    now = layer.state_dict()
    for name in ("weight_scale", "error_scale", "outlier_values", "outlier_indices"):
        if name in snapshot:
            assert torch.equal(now[name], snapshot[name])
    for name, (a, b) in (("weight_int4", (int4_start, int4_end)),
                         ("error_packed", (err_start, err_end))):
        assert torch.equal(now[name][:a], snapshot[name][:a])
        assert torch.equal(now[name][b:], snapshot[name][b:])


@pytest.mark.parametrize("call,message", [
    (lambda l: l._quantize_rows(torch.zeros(2, 3), 1, 3), "byte boundary"),
    (lambda l: l._quantize_rows(torch.zeros(1, 3), 4, 5), "shared with the next row"),
    (lambda l: l._quantize_rows(torch.zeros(2, 3), 4, 5), "does not hold rows"),
    (lambda l: l._quantize_rows(torch.zeros(4, 6), 0, 4), "of 3 columns"),
    (lambda l: l._quantize_rows(torch.full((4, 3), float("nan")), 4, 8), "non-finite"),
    (lambda l: l._quantize_rows(torch.zeros(4, 3), 12, 16), "within the layer's 12 rows"),
])
def test_quantize_rows_refuses_what_would_corrupt_the_buffers(kind, call, message):
    layer = layer_from(kind, torch.randn(12, 3))
    before = {k: v.clone() for k, v in layer.state_dict().items()}
    with pytest.raises((ValueError, RuntimeError), match=message):
        call(layer)
    for k, v in layer.state_dict().items():
        assert torch.equal(v, before[k])


@pytest.mark.parametrize("dtype", [torch.float32, torch.float64])
@pytest.mark.parametrize("fused", [True, False])
def test_encode_rows_error_tie_against_the_float32_error_scale(dtype, fused):
    """A residual of exactly 1.5 error scales rounds to 2 (ties to even).

    The epsilon added to the stored float16 error scale vanishes in float32;
    added in float64 it would pull the quotient below 1.5 and give code 1.
    """
    int4 = torch.zeros(2, dtype=torch.uint8)
    err = torch.zeros(2, dtype=torch.uint8)
    _C.kvq_encode_rows(torch.tensor([[1.1875, 0.0, 0.0, 0.0]], dtype=dtype),
                       torch.tensor([0.5]).half(), torch.tensor([0.125]).half(), int4, err, 0, 4,
                       fused)
    assert int4.tolist() == [0xA8, 0x88]
    assert err.tolist() == [0xA8, 0x88]


def test_zero_scale_rows_code_as_zero(kind):
    layer = layer_from(kind, torch.cat([torch.zeros(4, 6), torch.randn(4, 6)]))
    assert (layer.weight_scale[:4] == 0).all()  # 1e-10 underflows in float16
    rows = torch.zeros(4, 6)
    layer._quantize_rows(rows, 0, 4)
    assert torch.equal(layer._dequantize_rows(0, 4), rows)
    assert set(layer.weight_int4[:12].tolist()) == {0x88}


# ---- whole-weight stores -------------------------------------------------------

def test_fresh_store_and_update_weight_use_the_core_quantizer(kind):
    torch.manual_seed(5)
    weight = torch.randn(32, 20)
    weight[3, 3] = 30.0
    for bits in WIDTHS:
        layer = layer_from(kind, torch.zeros(32, 20), bits)
        layer.update_weight(weight)
        packed, scale, error, values, indices = KVQQuantizer.quantize_int4(
            weight, mse_refine=True, outlier_sigma=3.0)
        err_codes, err_scale = KVQQuantizer.quantize_error(error, bits)
        assert torch.equal(layer.weight_int4, packed)
        assert torch.equal(layer.weight_scale, scale.half())
        assert torch.equal(layer.error_packed, err_codes)
        assert torch.equal(layer.error_scale, err_scale.half())
        assert torch.equal(layer.outlier_values, values)
        assert torch.equal(layer.outlier_indices, indices)


def test_store_without_outliers_registers_both_as_none(kind):
    layer = layer_from(kind, torch.ones(4, 8))
    assert layer.outlier_values is None and layer.outlier_indices is None
    assert "outlier_values" in layer._buffers and "outlier_values" not in layer.state_dict()


@pytest.mark.parametrize("bits", WIDTHS)
@pytest.mark.parametrize("shape", ((300, 20), (129, 7), (1, 50)))
def test_chunked_store_equals_the_whole_weight_encoding(kind, shape, bits):
    torch.manual_seed(bits)
    layer = layer_from(kind, torch.randn(shape), bits)
    layer.outlier_values = layer.outlier_indices = None
    locked = layer.weight_scale
    weight = torch.randn(shape) * 0.5
    layer._quantize_and_store_chunked(weight, locked, weight.device)
    packed, _, error, _, _ = KVQQuantizer.quantize_int4(weight, mse_refine=False,
                                                        fixed_scale=locked)
    err_codes, err_scale = KVQQuantizer.quantize_error(error, bits)
    assert layer.weight_scale is locked
    assert torch.equal(layer.weight_int4, packed)
    assert torch.equal(layer.error_packed, err_codes)
    assert torch.equal(layer.error_scale, err_scale.half().reshape(-1))
    aten = _C.kvq_quantize_locked(weight, locked, None, bits, 128, False)
    assert all(torch.equal(a, b) for a, b in zip(aten, (layer.weight_int4, layer.error_packed,
                                                        layer.error_scale)))


def test_chunked_store_refreshes_kept_outliers(kind):
    torch.manual_seed(6)
    weight = torch.randn(40, 16)
    weight[2, 5] = 25.0
    layer = layer_from(kind, weight)
    position = 2 * 16 + 5
    assert position in layer.outlier_indices.tolist()
    weight[2, 5] = 19.0
    weight[0, 0] += 0.1
    layer._quantize_and_store_chunked(weight, layer.weight_scale, weight.device)
    assert layer._dequantize()[2, 5] == 19.0
    fresh = layer_from(kind, torch.randn(8, 8))
    del fresh._buffers["outlier_values"], fresh._buffers["outlier_indices"]
    fresh._quantize_and_store_chunked(torch.randn(8, 8), fresh.weight_scale, "cpu")
    assert fresh.outlier_values is None and "outlier_indices" in fresh._buffers


# At 4 and 8 bits the first store against the locked scale re-rounds codes
# of the refined fresh store (with or without outliers), so only the widths
# whose re-encoding is exact are held to the bound.
@pytest.mark.parametrize("bits", (1, 2))
def test_chunked_store_keeps_a_weight_its_update_does_not_move(kind, monkeypatch, bits):
    # A short, wide weight with heavy tails: most rows hold kept outliers,
    # whose remainders must set neither the rows' error scales nor, at 1 bit,
    # their mean.
    monkeypatch.setattr(kt, "_CHUNKED_STORE_MIN_NUMEL", 1000)
    torch.manual_seed(bits)
    weight = torch.distributions.StudentT(3.0).sample((8, 512)) * 0.02
    layer = layer_from(kind, weight, bits)
    assert layer.outlier_indices.div(512, rounding_mode="floor").unique().numel() >= 6
    layer.enable_streaming_training()
    before = layer._dequantize()
    for step in range(3):  # a drift of each update would add up
        run_backward(layer, seed=step)
        assert layer.update_from_gradient(lr=0.0)
    drift = (layer._dequantize() - before).norm()
    assert drift <= 0.05 * (before - weight).norm()
    for width in WIDTHS:
        fused, aten = (_C.kvq_quantize_locked(before, layer.weight_scale, layer.outlier_indices,
                                              width, 3, path) for path in (True, False))
        assert all(torch.equal(a, b) for a, b in zip(fused, aten))


def test_chunked_store_refuses_a_weight_that_is_not_two_dimensional(kind):
    layer = layer_from(kind, torch.randn(4, 4))
    before = {k: v.clone() for k, v in layer.state_dict().items()}
    with pytest.raises(ValueError, match="2-D"):
        layer._quantize_and_store_chunked(torch.randn(4, 2, 2), layer.weight_scale, "cpu")
    assert all(torch.equal(v, before[k]) for k, v in layer.state_dict().items())


class FakeWeight:
    """Enough of a tensor for the store's path decisions, without its memory."""

    def __init__(self, *shape, device="cpu"):
        self.shape = shape
        self.device = torch.device(device)

    def dim(self):
        return len(self.shape)

    def numel(self):
        n = 1
        for size in self.shape:
            n *= size
        return n


@pytest.mark.parametrize("shape,locked,taken", [
    ((5_000_000, 1), True, ("tensor", False)),
    ((5_000_001, 1), True, ("chunked",)),
    ((5_000_001, 1, 1), True, ("tensor", False)),  # three dimensions: never chunked
    ((5_000_001, 1), False, ("tensor", True)),     # locked flag without a stored scale
])
def test_store_path_decision(kind, monkeypatch, shape, locked, taken):
    layer = layer_from(kind, torch.randn(4, 4))
    # The store takes only weights of the layer's shape; a three-dimensional
    # one stands for a layer that views its weight as a matrix.
    set_dims(layer, *shape[:2])
    if len(shape) > 2:
        layer._weight_shape = shape
    layer._scales_locked = True
    if not locked:
        layer.weight_scale = None
    scale = layer.weight_scale
    calls = []

    def chunked(weight, existing_scale, device):
        assert existing_scale is scale and device == weight.device
        calls.append(("chunked",))

    def tensor_path(weight, fixed_scale, error_bits, outlier_sigma):
        assert outlier_sigma == 3.0 and fixed_scale is scale
        calls.append(("tensor", fixed_scale is None))
        raise StopIteration

    monkeypatch.setattr(layer, "_quantize_and_store_chunked", chunked)
    monkeypatch.setattr(kt._C, "quantize_store", tensor_path)
    try:
        layer._quantize_and_store(torch.empty(shape, device="meta"))  # no memory behind it
    except StopIteration:
        pass
    assert calls == [taken]


def test_locked_tensor_path_keeps_the_scale_tensor(kind):
    torch.manual_seed(9)
    layer = layer_from(kind, torch.randn(16, 12))
    layer._scales_locked = True
    locked = layer.weight_scale
    weight = torch.randn(16, 12) * 0.8
    weight[1, 1] = 20.0
    layer._quantize_and_store(weight)
    packed, _, error, values, indices = KVQQuantizer.quantize_int4(
        weight, mse_refine=False, outlier_sigma=3.0, fixed_scale=locked)
    err_codes, err_scale = KVQQuantizer.quantize_error(error, 2)
    assert layer.weight_scale is locked
    for name, want in (("weight_int4", packed), ("error_packed", err_codes),
                       ("error_scale", err_scale.half()), ("outlier_values", values),
                       ("outlier_indices", indices)):
        assert torch.equal(getattr(layer, name), want), name


@pytest.mark.parametrize("device,cols,bits,locked,bound,takes", [
    ("cuda", 8, 2, False, True, True),
    ("cuda", 6, 2, False, True, False),   # per-row layout differs from the flat one
    ("cuda", 7, 2, False, True, False),
    ("cuda", 8, 4, False, True, False),
    ("cuda", 8, 2, True, True, False),
    ("cuda", 8, 2, False, False, False),
    ("cpu", 8, 2, False, True, False),
])
def test_gpu_quantizer_decision(monkeypatch, device, cols, bits, locked, bound, takes):
    probes = []
    monkeypatch.setattr(kt.layers, "_init_cuda_quant", lambda: probes.append(1) or bound)
    layer = layer_from("linear", torch.randn(4, cols), bits)
    existing = layer.weight_scale if locked else None
    assert layer._takes_gpu_quantizer(FakeWeight(4, cols, device=device), existing) is takes
    assert len(probes) == (1 if device == "cuda" else 0)


def test_gpu_path_stores_the_quantizer_result(monkeypatch):
    weight = torch.randn(3, 8)
    # per-row results of a 3 x 8 weight coincide with the flat layout
    result = (torch.arange(12, dtype=torch.uint8), torch.tensor([0.1, 0.2, 0.3]),
              torch.arange(6, dtype=torch.uint8), torch.tensor([0.01, 0.02, 0.03]))
    monkeypatch.setattr(kt, "_cuda_quantize", lambda w: result)
    monkeypatch.setattr(KVQTrainableLinear, "_takes_gpu_quantizer", lambda self, w, s: True)
    layer = layer_from("linear", weight)
    assert torch.equal(layer.weight_int4, result[0])
    assert torch.equal(layer.weight_scale, result[1].half())
    assert torch.equal(layer.error_packed, result[2])
    assert torch.equal(layer.error_scale, result[3].half())
    assert layer.outlier_values is None and layer.outlier_indices is None


def test_adaptive_scale_is_stored_with_its_codes(monkeypatch):
    torch.manual_seed(8)
    weight = torch.randn(16, 12)
    layer = layer_from("linear", weight)
    layer._scales_locked = True
    locked = layer.weight_scale.clone()
    layer._grad_mag_normalized = torch.rand(16, 12) * 3
    monkeypatch.setattr(kt, "SCALE_ADAPTIVE_ENABLED", True)
    layer._quantize_and_store(weight)
    mult = (0.5 + 1.0 * layer._grad_mag_normalized.clamp(0, 2) / 2).mean(1)
    assert torch.allclose(layer.weight_scale.float(), (locked.float() * mult), rtol=1e-3)
    assert (layer._dequantize() - weight).abs().max() < layer.weight_scale.float().max()
