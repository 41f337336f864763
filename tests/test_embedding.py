"""KVQTrainableEmbedding and KVQEmbeddingFunction: what differs from the linear layer.

Storage, row codecs and the update rule are shared with the linear layer and
tested for both kinds in test_linear_storage.py and test_linear_update.py.
"""

import copy as copy_module
import pickle

import pytest
import torch
import torch.nn.functional as F

import norax.kvq_trainable as kt
from norax import _C
from norax.kvq_trainable import (KVQEmbeddingFunction, KVQQuantizer, KVQTrainableEmbedding,
                                 _accumulate_torva_grad, _compress_torva_grad,
                                 _decompress_torva_grad)

from layer_kinds import assert_same_state, set_dims

WIDTHS = (1, 2, 4, 8)
BUFFERS = ("weight_int4", "weight_scale", "error_packed", "error_scale", "outlier_values",
           "outlier_indices")


def embedding_from(weight, error_bits=2, padding_idx=None):
    source = torch.nn.Embedding(*weight.shape, padding_idx=padding_idx, _weight=weight)
    return KVQTrainableEmbedding.from_embedding(source, error_bits=error_bits)


def rebuilt_table(layer):
    """The table rebuilt independently through the core decoders, outliers applied."""
    shape = (layer.num_embeddings, layer.embedding_dim)
    table = (KVQQuantizer.dequantize_int4(layer.weight_int4, layer.weight_scale, shape)
             + KVQQuantizer.dequantize_error(layer.error_packed, layer.error_scale, shape,
                                             layer.error_bits))
    if layer.outlier_values is not None:
        table.view(-1)[layer.outlier_indices.long()] = layer.outlier_values.float()
    return table


def lookup(layer, x, fused):
    return _C.kvq_embedding_lookup(x, layer.weight_int4, layer.weight_scale, layer.error_packed,
                                   layer.error_scale, layer.outlier_values,
                                   layer.outlier_indices, layer.num_embeddings,
                                   layer.embedding_dim, layer.error_bits, fused)


# ---- construction and storage ---------------------------------------------------

def test_new_layer_of_1000_by_256():
    torch.manual_seed(0)
    layer = KVQTrainableEmbedding(1000, 256, padding_idx=3)
    assert (layer.num_embeddings, layer.embedding_dim, layer.padding_idx, layer.error_bits) == (
        1000, 256, 3, 2)
    assert list(layer.parameters()) == [] and not hasattr(layer, "_streaming_mode")
    assert set(BUFFERS) <= set(layer._buffers)
    assert layer.weight_int4.numel() == 128_000 and layer.error_packed.numel() == 64_000
    for name in ("weight_scale", "error_scale"):
        assert getattr(layer, name).dtype == torch.float16 and getattr(layer, name).numel() == 1000
    assert layer.weight[3].abs().sum() > 0  # the padding row keeps its random values


def test_all_zero_table_stores_no_outliers():
    layer = embedding_from(torch.zeros(16, 8))
    assert layer.outlier_values is None and layer.outlier_indices is None
    assert torch.equal(layer.weight, torch.zeros(16, 8))


@pytest.mark.parametrize("build", [
    lambda: KVQTrainableEmbedding(8, 4, error_bits=3),
    lambda: KVQTrainableEmbedding.from_embedding(torch.nn.Embedding(8, 4), error_bits=3),
])
def test_unsupported_error_width(build):
    with pytest.raises(ValueError, match=r"^error_bits must be 1, 2, 4 or 8 \(the width of the "
                                         r"error term\), got 3$"):
        build()


def test_arguments_are_bound():
    layer = KVQTrainableEmbedding(8.7, 4, padding_idx=2.0, error_bits=4.0)
    assert (layer.num_embeddings, layer.padding_idx, layer.error_bits) == (8, 2, 4)
    assert type(layer.padding_idx) is int
    for args in (("8", 4), (8, 4, "1")):
        with pytest.raises(TypeError, match="has incorrect type"):
            KVQTrainableEmbedding(*args)


def test_from_embedding_draws_nothing_and_drops_the_renormalisation():
    source = torch.nn.Embedding(32, 8, padding_idx=1, max_norm=1.0)
    state = torch.get_rng_state()
    layer = KVQTrainableEmbedding.from_embedding(source, error_bits=4)
    assert torch.equal(torch.get_rng_state(), state)
    assert (layer.padding_idx, layer.error_bits) == (1, 4)
    assert not hasattr(layer, "max_norm")
    x = torch.tensor([0, 5, 31])
    assert torch.equal(layer(x), F.embedding(x, layer._dequantize()))


@pytest.mark.parametrize("dtype", [torch.float16, torch.bfloat16])
def test_half_precision_source_quantizes_as_its_float32_widening(dtype):
    torch.manual_seed(1)
    source = torch.nn.Embedding(40, 24, padding_idx=0).to(dtype)
    layer = KVQTrainableEmbedding.from_embedding(source)
    widened = embedding_from(source.weight.data.float())
    for name in BUFFERS:
        got, want = getattr(layer, name), getattr(widened, name)
        assert (got is None and want is None) or torch.equal(got, want), name


def chunk_counts(rows):
    return (rows + 127) // 128, rows - (rows - 1) // 128 * 128


@pytest.mark.parametrize("rows,cols,bits,chunks,last_rows", [
    (40_001, 1_024, 2, 313, 65),
    (39_169, 512, 2, 307, 1),
    (5_003, 1_001, 2, 40, 11),
    (1_001, 33, 8, 8, 105),
])
def test_chunked_store_worked_examples(rows, cols, bits, chunks, last_rows):
    assert chunk_counts(rows) == (chunks, last_rows)
    torch.manual_seed(rows)
    layer = embedding_from(torch.randn(64, 8), bits)
    set_dims(layer, rows, cols)
    layer.outlier_values = layer.outlier_indices = None
    locked = (torch.rand(rows) * 0.5 + 0.1).half()
    table = torch.randn(rows, cols)
    layer._quantize_and_store_chunked(table, locked, table.device)
    n = rows * cols
    assert layer.weight_int4.numel() == (n + 1) // 2
    assert layer.error_scale.shape == (rows,) and layer.error_scale.dtype == torch.float16
    if bits == 2:
        assert layer.error_packed.numel() == (n + 3) // 4
    if (rows, cols) == (5_003, 1_001):
        assert layer.weight_int4.numel() == 2_504_002 and layer.error_packed.numel() == 1_252_001
    if n % 2:
        assert layer.weight_int4[-1].item() & 0xF == 8
    if bits == 8:
        assert layer.error_packed.dtype == torch.int8
        assert -127 <= layer.error_packed.min() and layer.error_packed.max() <= 127
    packed, _, error, _, _ = KVQQuantizer.quantize_int4(table, mse_refine=False,
                                                        fixed_scale=locked)
    assert torch.equal(layer.weight_int4, packed)
    assert torch.equal(layer.error_packed, KVQQuantizer.quantize_error(error, bits)[0])
    if n < 100_000:  # the ATen path walks the 128-row chunks themselves (slowly)
        aten = _C.kvq_quantize_locked(table, locked, None, bits, 128, False)
        for got, want in zip((layer.weight_int4, layer.error_packed, layer.error_scale), aten):
            assert torch.equal(got, want)


@pytest.mark.parametrize("source_dtype", [torch.float32, torch.float16, torch.bfloat16])
def test_padding_row_stays_finite_on_every_path(monkeypatch, source_dtype):
    torch.manual_seed(2)
    source = torch.nn.Embedding(48, 12, padding_idx=0).to(source_dtype)
    layer = KVQTrainableEmbedding.from_embedding(source)
    assert layer.weight_scale[0] == 0 and torch.equal(layer.weight[0], torch.zeros(12))
    layer.enable_streaming_training()
    x = torch.arange(1, 48)
    # chunked store, as a table of 5,000,001 to 10,000,000 elements takes it
    layer._quantize_and_store_chunked(layer.weight, layer.weight_scale, "cpu")
    assert torch.equal(layer.weight[0], torch.zeros(12))
    for gate in (10_000_000, 0):  # full update, then the row-chunked one
        monkeypatch.setattr(kt, "_CHUNKED_UPDATE_MIN_NUMEL", gate)
        layer(x).sum().backward()
        assert layer.update_from_gradient(1e-3)
        assert torch.isfinite(layer.weight).all()
        assert torch.isfinite(layer(torch.tensor([0]))).all()


# ---- lookups ---------------------------------------------------------------------

@pytest.mark.parametrize("bits", WIDTHS)
@pytest.mark.parametrize("rows,cols", [(37, 13), (1, 7), (9, 1), (300, 129), (2049, 3)])
def test_lookup_is_the_rebuilt_table_indexed(rows, cols, bits):
    torch.manual_seed(rows + cols + bits)
    table = torch.randn(rows, cols)
    table.view(-1)[::53] *= 30  # outliers
    table[rows // 2] = 0.0
    layer = embedding_from(table, bits, padding_idx=rows - 1)
    reference = rebuilt_table(layer)
    assert torch.equal(layer._dequantize(), reference)
    x = torch.randint(0, rows, (3, 2 * rows + 1))
    x[0, :3] = torch.tensor([rows // 2, rows - 1, 0])
    expected = F.embedding(x, reference, rows - 1)
    for index_dtype in (torch.int64, torch.int32):
        assert torch.equal(layer(x.to(index_dtype)), expected)
        for fused in (True, False):
            assert torch.equal(lookup(layer, x.to(index_dtype), fused), expected)
    for empty in (torch.zeros(0, dtype=torch.long), torch.zeros(2, 0, dtype=torch.long)):
        assert layer(empty).shape == empty.shape + (cols,)


@pytest.mark.parametrize("positions,dtype", [
    ([7, 2, 7, 29], torch.int32),   # out of order, one position twice
    ([2, 7, 8, 29], torch.int64),   # in order, 64-bit
    ([2, 7, 8, 29], torch.int32),
])
def test_lookup_reads_outliers_as_the_reconstruction_does(positions, dtype):
    layer = embedding_from(torch.randn(6, 5))
    layer.outlier_indices = torch.tensor(positions, dtype=dtype)
    layer.outlier_values = torch.tensor([9.0, -4.0, 9.0, 3.0]).half()
    x = torch.tensor([[1, 0, 5, 1]])
    expected = F.embedding(x, layer._dequantize())
    for fused in (True, False):
        assert torch.equal(lookup(layer, x, fused), expected)


@pytest.mark.parametrize("padding_idx,x,error,message", [
    (None, torch.tensor([0, 8]), IndexError, "index out of range in self"),
    (None, torch.tensor([-1]), IndexError, "index out of range in self"),
    (8, torch.tensor([0]), AssertionError, "Padding_idx must be within num_embeddings"),
    (-9, torch.tensor([0]), AssertionError, "Padding_idx must be within num_embeddings"),
    (None, torch.tensor([0.0]), RuntimeError, "Long, Int"),
])
def test_lookup_refuses_what_the_dense_lookup_refuses(padding_idx, x, error, message):
    layer = KVQTrainableEmbedding(8, 4)
    layer.padding_idx = padding_idx  # the constructor refuses one out of range
    with pytest.raises(error, match=message):
        F.embedding(x, layer._dequantize(), padding_idx)
    calls = [lambda: layer(x)]
    if error is not AssertionError:  # the padding index is the layer's to check
        calls += [lambda: lookup(layer, x, True), lambda: lookup(layer, x, False)]
    for call in calls:
        with pytest.raises(error, match=message):
            call()
    layer.padding_idx = None
    layer.enable_streaming_training()
    if error is not AssertionError:
        with pytest.raises(error, match=message):
            layer(x)


def test_negative_padding_index_is_accepted_like_the_dense_lookup():
    layer = KVQTrainableEmbedding(8, 4, padding_idx=-1)
    assert layer.padding_idx == 7  # counted from the end, as nn.Embedding stores it
    x = torch.tensor([7, 3])
    assert torch.equal(layer(x), F.embedding(x, layer._dequantize(), -1))


def test_freed_buffers_refuse_the_frozen_lookup():
    layer = KVQTrainableEmbedding(8, 4)
    layer.enable_training()
    layer._shadow_weight = None  # a shadow that went missing
    with pytest.raises(AttributeError, match="freed"):
        layer(torch.tensor([1]))


# ---- modes -------------------------------------------------------------------------

def test_mode_dispatch_tests_streaming_first():
    torch.manual_seed(3)
    layer = KVQTrainableEmbedding(16, 8)
    x = torch.tensor([[1, 2], [3, 15]])
    frozen = layer(x)
    assert frozen.dtype == torch.float32 and not frozen.requires_grad
    layer.enable_training(free_quantized=False)
    with torch.no_grad():
        layer._shadow_weight.mul_(2)
    assert torch.equal(layer(x), F.embedding(x, layer._shadow_weight.float()))
    layer.enable_streaming_training()
    out = layer(x)
    assert out.grad_fn is not None and type(out.grad_fn).__name__.startswith("KVQEmbedding")
    assert torch.equal(out, frozen)
    layer.disable_streaming_training()
    assert torch.equal(layer(x), F.embedding(x, layer._shadow_weight.float()))


def test_shadow_mode_cycle():
    torch.manual_seed(4)
    layer = KVQTrainableEmbedding(20, 6, padding_idx=2)
    stored, half = layer._dequantize(), layer._dequantize(torch.float16)
    layer.enable_training()
    assert [n for n, _ in layer.named_parameters()] == ["_shadow_weight"]
    shadow = layer._shadow_weight
    assert shadow.dtype == torch.float16 and shadow.shape == (20, 6) and torch.equal(shadow, half)
    assert all(getattr(layer, name) is None for name in BUFFERS)
    # Modules that read `weight` get it in float32, its gradient reaching the shadow.
    assert layer.weight.dtype == torch.float32 and torch.equal(layer.weight, shadow.float())
    layer.enable_training(free_quantized=False)
    assert layer._shadow_weight is shadow
    with pytest.raises(RuntimeError) as info:
        layer.enable_streaming_training()
    assert str(info.value) == "Cannot enable streaming mode: KVQ buffers are empty."
    assert not hasattr(layer, "_streaming_mode") and "_grad_marker" not in layer._parameters
    out = layer(torch.tensor([[2, 5, 2], [7, 5, 1]]))
    assert out.dtype == torch.float32
    out.sum().backward()
    assert shadow.grad.dtype == torch.float16
    assert torch.equal(shadow.grad[2], torch.zeros(6, dtype=torch.float16))
    assert torch.equal(shadow.grad[5], torch.full((6,), 2.0, dtype=torch.float16))
    layer.disable_training()
    assert list(layer.parameters()) == [] and layer._shadow_weight is None
    reference = KVQTrainableEmbedding(20, 6)
    reference.update_weight(shadow.data)
    rest = torch.arange(20) != 2
    for name in ("weight_scale", "error_scale"):
        assert torch.equal(getattr(layer, name)[rest], getattr(reference, name)[rest]), name
    assert torch.equal(layer._dequantize()[rest], reference._dequantize()[rest])
    assert torch.equal(layer._dequantize()[2], stored[2])  # the padding row got no gradient
    layer.disable_training()  # frozen: nothing to do
    layer.enable_training()
    assert layer._shadow_weight is not shadow


def test_printed_form_names_sizes_padding_width_and_mode():
    layer = KVQTrainableEmbedding(10, 4, padding_idx=-1, error_bits=4)
    assert repr(layer) == ("KVQTrainableEmbedding(num_embeddings=10, embedding_dim=4, "
                           "padding_idx=9, error_bits=4, mode=shadow)")
    layer.enable_streaming_training()
    assert layer.extra_repr().endswith("error_bits=4, mode=streaming")
    assert KVQTrainableEmbedding(3, 2).extra_repr() == (
        "num_embeddings=3, embedding_dim=2, error_bits=2, mode=shadow")


def test_shadow_with_kept_buffers_requantizes_even_when_untouched():
    layer = KVQTrainableEmbedding(20, 6)
    layer._scales_locked = True
    layer.enable_training(False)
    kept = {name: getattr(layer, name) for name in BUFFERS}
    assert all(getattr(layer, name) is kept[name] for name in BUFFERS)
    layer.disable_training()
    assert layer.weight_scale is not kept["weight_scale"]


@pytest.mark.parametrize("rows,cols,lazy,variance,prescale", [
    (1_000, 5_000, True, True, True),
    (1_000, 5_001, True, False, False),
    (10_000, 5_001, False, False, False),
])
def test_streaming_size_gates(rows, cols, lazy, variance, prescale):
    layer = KVQTrainableEmbedding(4, 4)
    set_dims(layer, rows, cols)
    layer.enable_streaming_training()
    assert (layer._lazy_ef_enabled, layer._variance_tracking_enabled,
            layer._grad_prescale_enabled) == (lazy, variance, prescale)


def test_streaming_entry_and_exit():
    layer = KVQTrainableEmbedding(16, 8)
    states = []
    for fused in (True, False):
        layer.enable_streaming_training(cuda_fused=fused)
        states.append({k: v for k, v in vars(layer).items()
                       if not k.startswith("_") or k in ("_streaming_mode", "_cuda_fused",
                                                         "_credit_scale", "_lazy_ef_interval")})
    assert states[0] == states[1] and layer._cuda_fused is False
    assert not hasattr(layer, "_cuda_state")
    marker = layer._grad_marker
    assert marker.shape == (1,) and marker.dtype == torch.get_default_dtype()
    assert marker.requires_grad and dict(layer.named_parameters())["_grad_marker"] is marker
    layer(torch.tensor([1, 2])).sum().backward()
    assert layer.has_streaming_gradient()
    layer._lr_mult_ema = 1.7
    layer.enable_streaming_training()
    assert not layer.has_streaming_gradient() and layer._grad_marker is not marker
    assert (layer._lazy_ef_step, layer._credit_scale, layer._last_signs, layer._lazy_ef_kvq) == (
        0, 1.0, None, None)
    assert layer._lr_mult_ema == 1.7
    layer(torch.tensor([1, 2])).sum().backward()
    layer.disable_streaming_training()
    assert not layer.has_streaming_gradient() and layer._scales_locked
    assert "_grad_marker" in dict(layer.named_parameters())
    fresh = KVQTrainableEmbedding(4, 4)
    fresh.disable_streaming_training()
    assert fresh._streaming_mode is False and not fresh.has_streaming_gradient()


def test_scale_headroom_enlarges_the_scales_and_reencodes(monkeypatch):
    torch.manual_seed(5)
    layer = KVQTrainableEmbedding(64, 32)
    scale, before = layer.weight_scale, layer._dequantize()
    layer.enable_streaming_training()
    assert layer.weight_scale is scale
    monkeypatch.setattr(kt, "SCALE_HEADROOM", 1.5)
    layer.enable_streaming_training()
    layer.enable_streaming_training()
    ratio = layer.weight_scale.float() / scale.float()
    assert torch.allclose(ratio, torch.full_like(ratio, 2.25), rtol=2e-3)
    # the stored table stays put up to re-encoding noise; scaling the codes
    # alone would move every value by 125 %
    after = layer._dequantize()
    assert (after - before).abs().mean() < 0.1 * before.abs().mean()


# ---- backward pass ---------------------------------------------------------------

def test_backward_worked_example():
    layer = KVQTrainableEmbedding(8, 64)
    layer.enable_streaming_training()
    x = torch.tensor([2, 2, 5])
    dense = _C.kvq_embedding_scatter(x, torch.ones(3, 64), 8)
    expected = torch.zeros(8, 64)
    expected[2], expected[5] = 2.0, 1.0
    assert torch.equal(dense, expected)
    out = layer(x)
    out.backward(torch.ones_like(out))
    assert (layer._grad_n, layer._grad_n_groups, tuple(layer._grad_shape)) == (512, 8, (8, 64))
    assert layer._grad_scales.tolist() == [0, 0, 2.0, 0, 0, 1.0, 0, 0]
    assert set(layer._grad_packed_signs.tolist()) == {255}
    assert torch.equal(layer._grad_marker.grad, torch.zeros(1))


def test_backward_accumulates_micro_batches():
    torch.manual_seed(6)
    layer = KVQTrainableEmbedding(10, 7, padding_idx=0)
    layer.enable_streaming_training()
    xs = [torch.tensor([[0, 3, 0], [9, 3, 1]]), torch.tensor([[0, 4]])]
    ws = [torch.randn(2, 3, 7), torch.randn(1, 2, 7)]
    dense = [_C.kvq_embedding_scatter(x, w.reshape(-1, 7), 10, 0) for x, w in zip(xs, ws)]
    for x, w in zip(xs, ws):
        (layer(x) * w).sum().backward()
    first = _compress_torva_grad(dense[0])
    expected = _accumulate_torva_grad(first[0], first[1], 70, 2, dense[1])
    assert torch.equal(layer._grad_scales, expected[0])
    assert torch.equal(layer._grad_packed_signs, expected[1])
    assert layer._grad_n == 70


def test_transposed_use_gives_a_non_contiguous_gradient():
    torch.manual_seed(7)
    layer = KVQTrainableEmbedding(12, 6)
    layer.enable_streaming_training()
    conv = torch.nn.Conv1d(6, 4, 3)
    x = torch.randint(0, 12, (2, 9))
    conv(layer(x).transpose(1, 2)).sum().backward()
    out = layer(x).detach().requires_grad_()
    conv(out.transpose(1, 2)).sum().backward()
    dense = _C.kvq_embedding_scatter(x, out.grad.reshape(-1, 6), 12)
    assert torch.equal(layer._grad_scales, _compress_torva_grad(dense)[0])


@pytest.mark.parametrize("rows,cols,n", [(1, 1, 5), (7, 3, 50), (300, 129, 4000), (5, 1000, 9)])
def test_scatter_paths_agree(rows, cols, n):
    torch.manual_seed(n)
    idx = torch.randint(0, rows, (n,))
    grad = torch.randn(n, cols)
    grad[0, 0], grad[-1, -1] = -0.0, float("nan")
    expected = torch.zeros(rows, cols).index_add_(0, idx, grad)
    for index_dtype in (torch.int64, torch.int32):
        for fused in (True, False):
            got = _C.kvq_embedding_scatter(idx.to(index_dtype), grad, rows, fused=fused)
            assert torch.equal(got.nan_to_num(7.0), expected.nan_to_num(7.0))
    # position order: a large value cancelled by its negative keeps the small one
    idx = torch.zeros(3, dtype=torch.long)
    grad = torch.tensor([[1e8], [1.0], [-1e8]])
    for fused in (True, False):
        assert _C.kvq_embedding_scatter(idx, grad, 1, fused=fused).item() == 0.0
    with pytest.raises(IndexError, match="index out of range"):
        _C.kvq_embedding_scatter(torch.tensor([3]), torch.ones(1, 2), 3)


def test_autograd_function_returns_no_index_gradient():
    layer = KVQTrainableEmbedding(6, 4)
    layer.enable_streaming_training()
    x = torch.tensor([1, 4])
    out = KVQEmbeddingFunction.apply(x, layer._grad_marker, layer)
    assert torch.equal(out, F.embedding(x, layer._dequantize()))
    out.sum().backward()
    assert layer._grad_marker.grad.shape == (1,) and layer.has_streaming_gradient()


@pytest.mark.parametrize("cols", [4, 64])  # the padding row shares compression groups, or not
@pytest.mark.parametrize("padding_idx", [3, -37])
@pytest.mark.parametrize("row_chunked", [False, True])
def test_streaming_gives_the_padding_row_no_gradient(monkeypatch, cols, padding_idx,
                                                     row_chunked):
    torch.manual_seed(8)
    x = torch.tensor([3, 1, 2, 3, 4])
    grad = torch.randn(5, cols)
    grad[0, 0] = float("nan")  # at a padding position: still no gradient
    dense = torch.nn.Embedding(40, cols, padding_idx=padding_idx)
    dense(x).backward(grad)
    for fused in (True, False):
        scattered = _C.kvq_embedding_scatter(x, grad, 40, padding_idx, fused=fused)
        assert torch.equal(scattered, dense.weight.grad)

    layer = KVQTrainableEmbedding.from_embedding(dense)
    assert torch.equal(layer.weight[3], torch.zeros(cols))
    layer.enable_streaming_training()
    monkeypatch.setattr(kt, "_CHUNKED_UPDATE_MIN_NUMEL", 0 if row_chunked else 10_000_000)
    before = layer.weight
    # The row-chunked update keeps no error feedback: a step below half its
    # row's code step is rounded away, and at lr 0.1 a row stayed put on
    # some draws.  At lr 1 the decay alone moves each row's largest value by
    # a tenth of it and the gradient's part by 2.5 / 64 more, beyond half
    # the row's step (at most 1.34 / 7 of that value, refinement included).
    for _ in range(9):  # momentum, variance and one lazy error-feedback correction
        layer(x).pow(2).sum().backward()
        assert layer.update_from_gradient(1.0, weight_decay=0.1)
    after = layer.weight
    assert torch.equal(after[3], torch.zeros(cols))
    assert (after[[1, 2, 4]] != before[[1, 2, 4]]).any(dim=1).all()


def table_with_padding_row(rows, cols, padding_idx, seed=0):
    """nn.Embedding's table with a padding row that is not zero: heavy-tailed values,
    some far enough out to be stored as outliers, some near the outlier threshold."""
    torch.manual_seed(seed)
    table = torch.randn(rows, cols)
    table[padding_idx] = torch.distributions.StudentT(1.0).sample((cols,))
    table[padding_idx, :3] = torch.tensor([3.0, -2.9, 0.0])
    return table


@pytest.mark.parametrize("bits", WIDTHS)
@pytest.mark.parametrize("padding_idx", [0, 101, 199])
@pytest.mark.parametrize("row_chunked", [False, True])
@pytest.mark.parametrize("weight_decay", [0.0, 0.1])
def test_padding_row_only_ever_shrinks_in_streaming_updates(monkeypatch, bits, padding_idx,
                                                            row_chunked, weight_decay):
    monkeypatch.setattr(kt, "_CHUNKED_UPDATE_MIN_NUMEL", 0 if row_chunked else 10_000_000)
    layer = embedding_from(table_with_padding_row(200, 37, padding_idx), bits, padding_idx)
    layer.enable_streaming_training()
    before = layer.weight
    x = torch.randint(0, 200, (64,))
    x[::5] = padding_idx
    for _ in range(12):  # one lazy error-feedback correction on the full path
        layer(x).pow(2).sum().backward()
        assert layer.update_from_gradient(lr=0.05, weight_decay=weight_decay)
    after = layer.weight
    others = torch.arange(200) != padding_idx
    assert (after[others] != before[others]).any()
    if weight_decay == 0:
        assert torch.equal(after[padding_idx], before[padding_idx])
    else:
        assert (after[padding_idx].abs() <= before[padding_idx].abs()).all()
        assert (after[padding_idx] * before[padding_idx] >= 0).all()


def test_padding_row_of_one_large_value_stays_at_one_bit():
    table = torch.randn(50, 37) * 0.1
    table[0] = 0.0
    table[0, 0] = 3.0  # its error scale is 0: a fresh one would not be
    layer = embedding_from(table, 1, padding_idx=0)
    layer.enable_streaming_training()
    before = layer.weight
    layer(torch.arange(50)).sum().backward()
    assert layer.update_from_gradient(lr=0.05)
    assert torch.equal(layer.weight[0], before[0])


# name: what makes the float16 shadow of enable_training() a shadow of that dtype,
# directly or through bfloat16, which rounds the row again
SHADOW_CASTS = {"float16": lambda layer: layer, "bfloat16": lambda layer: layer.bfloat16(),
                "float32": lambda layer: layer.float(),
                "bfloat16, then float32": lambda layer: layer.bfloat16().float(),
                "bfloat16, then float16": lambda layer: layer.bfloat16().half()}


@pytest.mark.parametrize("shadow", SHADOW_CASTS)
@pytest.mark.parametrize("free_quantized", [True, False])
@pytest.mark.parametrize("bits", WIDTHS)
def test_padding_row_survives_a_shadow_round_trip(free_quantized, bits, shadow):
    layer = embedding_from(table_with_padding_row(60, 37, 30), bits, padding_idx=30)
    before = layer._dequantize()
    x = torch.arange(60)
    # no step, steps whose loss never reads the row, then such steps with a
    # decay below float16's rounding of the row and with a larger one
    for weight_decay, steps in ((0.0, 0), (0.0, 3), (1e-3, 3), (0.05, 3)):
        layer.enable_training(free_quantized)
        SHADOW_CASTS[shadow](layer)
        optimizer = torch.optim.AdamW(layer.parameters(), lr=0.01, eps=1e-4,
                                      weight_decay=weight_decay)
        for _ in range(steps):
            optimizer.zero_grad()
            layer(x).float().pow(2).sum().backward()
            optimizer.step()
        layer.disable_training()
        after = layer._dequantize()
        if steps:
            assert (after[:30] != before[:30]).any()
        if weight_decay == 0:
            assert torch.equal(after[30], before[30])
        else:
            assert (after[30].abs() <= before[30].abs()).all()
            assert (after[30] * before[30] >= 0).all()


def scaled(factor):
    return lambda layer: layer._shadow_weight.data[30].mul_(factor)


def flip_one(layer):
    # The 3.0 table_with_padding_row puts there: a drawn value may be stored
    # as zero, and a zero flipped (to -0.0) is no move at all.
    layer._shadow_weight.data[30, 0].neg_()


def step_through_weight(layer):
    # a loss reading `weight` (the docs' tied logits) whose SGD step takes the row to -0.5 x
    row = layer._shadow_weight.detach()[30].float()
    (layer.weight[30].float() + 0.5 * row).square().sum().backward()
    torch.optim.SGD([layer._shadow_weight], lr=0.5).step()


# name: what a write or a step does to the shadow's padding row (row 30), and
# whether that is a move decay cannot make (decay: a factor below 1, rounded
# in the shadow's dtype, as an optimizer's weight decay applies it)
PADDING_ROW_MOVES = {"unchanged": (lambda layer: None, False), "decayed": (scaled(0.9), False),
                     "halved and flipped": (scaled(-0.5), True),
                     "one value flipped": (flip_one, True), "scaled up": (scaled(1.5), True),
                     "a step through weight to -0.5 x": (step_through_weight, True)}

# name: the conversions the shadow goes through before the move
SHADOW_HISTORIES = {
    "float16": (), "bfloat16": (torch.bfloat16,), "float64": (torch.float64,),
    "bfloat16, then float16": (torch.bfloat16, torch.float16),
    "bfloat16 and float16 in turn, then float32":
        (torch.bfloat16, torch.float16) * 20 + (torch.float32,),
    "float32 and float16 in turn, then bfloat16":
        (torch.float32, torch.float16) * 20 + (torch.bfloat16,)}


@pytest.mark.parametrize("history", SHADOW_HISTORIES)
@pytest.mark.parametrize("move", PADDING_ROW_MOVES)
def test_disable_training_stores_a_padding_row_that_decay_could_not_have_moved(move, history):
    table = table_with_padding_row(60, 37, 30)
    layer, twin = embedding_from(table, padding_idx=30), embedding_from(table)
    before = layer._dequantize()[30]
    for each in (layer, twin):
        each.enable_training()
        for dtype in SHADOW_HISTORIES[history]:
            each.to(dtype)
    act, moved = PADDING_ROW_MOVES[move]
    act(layer)
    twin._shadow_weight.data.copy_(layer._shadow_weight.data)
    for each in (layer, twin):
        each.disable_training()
    after = layer._dequantize()[30]
    if moved:   # stored as every other row is: as a table without a padding row stores it
        assert_same_state({name: getattr(layer, name) for name in BUFFERS},
                          {name: getattr(twin, name) for name in BUFFERS})
        assert not torch.equal(after, before)
    elif move == "unchanged":
        assert torch.equal(after, before)
    else:   # each value only toward zero, and the largest ones do move
        assert (after.abs() <= before.abs()).all() and (after * before >= 0).all()
        assert (after != before).any()


NARROW_AND_WIDE = (torch.float16, torch.bfloat16, torch.float32, torch.float64)


def test_the_record_of_shadow_dtypes_rounds_a_row_as_its_whole_history():
    # Every value a float16 shadow can take of its row (NaN aside: the row is
    # finite), and the dtypes its conversions go through.  Each step from a
    # record the conversions can reach gives the rounding of the whole
    # history bit for bit, so every history of any length does; some long
    # random ones are checked whole as well.
    values = torch.arange(-2 ** 15, 2 ** 15).to(torch.int16).view(torch.float16)
    values = values[~values.isnan()].float()

    def rounded(dtypes):
        out = values
        for dtype in dtypes:
            out = out.to(dtype)
        return out.double().view(torch.int64)

    reached, todo = {(torch.float16,)}, [(torch.float16,)]
    while todo:
        held = todo.pop()
        for dtype in NARROW_AND_WIDE:
            history = held + (dtype,)
            record = kt._held_dtypes(history)
            assert len(record) <= 3 and torch.equal(rounded(record), rounded(history)), history
            if record not in reached:
                reached.add(record)
                todo.append(record)
    assert max(map(len, reached)) == 3
    generator = torch.Generator().manual_seed(0)
    for _ in range(20):
        picks = torch.randint(0, 4, (int(torch.randint(1, 40, (1,), generator=generator)),),
                              generator=generator)
        history = (torch.float16,) + tuple(NARROW_AND_WIDE[i] for i in picks)
        assert torch.equal(rounded(kt._held_dtypes(history)), rounded(history)), history


def test_the_record_of_shadow_dtypes_stays_bounded_and_pickles_bounded():
    layer = embedding_from(table_with_padding_row(60, 37, 30), padding_idx=30)
    layer.enable_training()
    for _ in range(500):
        layer.float().half().bfloat16().double()
    bounded = (torch.float16, torch.bfloat16, torch.float16)
    assert layer._padding_row_dtypes == bounded
    twin = pickle.loads(pickle.dumps(layer))
    assert twin._padding_row_dtypes == bounded
    # A pickle made before the record was bounded holds every conversion; it
    # loads, and its row is judged as the bounded record judges it.
    layer._padding_row_dtypes = (torch.float16,) + (
        torch.float32, torch.float16, torch.bfloat16, torch.float64) * 500
    old = pickle.loads(pickle.dumps(layer))
    for each in (twin, old):
        scaled(0.9)(each)
        each.disable_training()
    assert_same_state({name: getattr(old, name) for name in BUFFERS},
                      {name: getattr(twin, name) for name in BUFFERS})


def test_padding_row_needs_no_scale_headroom(monkeypatch):
    layer = embedding_from(table_with_padding_row(40, 37, 7), padding_idx=7)
    before = layer.weight
    monkeypatch.setattr(kt, "SCALE_HEADROOM", 1.5)
    layer.enable_streaming_training()
    assert torch.equal(layer.weight[7], before[7])


@pytest.mark.parametrize("bits", WIDTHS)
@pytest.mark.parametrize("row", [0, 3, 8])
def test_putting_a_row_back_writes_only_its_own_fields(bits, row):
    # 37 columns: rows begin inside bytes shared with their neighbours
    layer = embedding_from(table_with_padding_row(9, 37, row), bits)
    original = layer._dequantize()
    kept = _C.kvq_take_row(*(getattr(layer, name) for name in BUFFERS), row, 9, 37, bits)
    torch.manual_seed(1)
    for name in ("weight_int4", "error_packed"):
        buffer = getattr(layer, name)
        buffer.copy_(torch.randint(0, 256, buffer.shape, dtype=torch.uint8).view(buffer.dtype))
    layer.weight_scale.mul_(2)
    layer.error_scale.mul_(3)
    layer.outlier_values = layer.outlier_indices = None
    scrambled = layer._dequantize()
    values, indices = _C.kvq_put_row_(*(getattr(layer, name) for name in BUFFERS), row, 9,
                                      37, bits, *kept)
    layer.outlier_values, layer.outlier_indices = values, indices
    restored = layer._dequantize()
    assert torch.equal(restored[row], original[row])
    others = torch.arange(9) != row
    assert torch.equal(restored[others], scrambled[others])


# ---- update rule: worked examples ------------------------------------------------

PLAIN = dict(LR_ACCUM_ENABLED=False, GRAD_MOMENTUM_ENABLED=False, VARIANCE_TRACKING=False,
             GRAD_PRESCALE_ENABLED=False, LAZY_EF_ENABLED=False)


@pytest.fixture
def rule(monkeypatch):
    """A streaming 2 x 5 embedding whose pending gradient decodes to a chosen tensor."""
    def make(**constants):
        for name, value in {**PLAIN, **constants}.items():
            monkeypatch.setattr(kt, name, value)
        torch.manual_seed(8)
        layer = KVQTrainableEmbedding(2, 5)
        layer.enable_streaming_training()
        stored = []
        store = layer._quantize_and_store
        monkeypatch.setattr(layer, "_quantize_and_store",
                            lambda w: stored.append(w.clone()) or store(w))

        def step(grad, lr, **kwargs):
            layer(torch.tensor([0])).sum().backward()
            monkeypatch.setattr(kt, "_decompress_torva_grad",
                                lambda *args: grad.reshape(-1).clone())
            weight = layer._dequantize()
            assert layer.update_from_gradient(lr, **kwargs)
            return weight, stored[-1]
        return layer, step
    return make


def test_decay_of_0_1_at_lr_1e_4(rule):
    layer, step = rule()
    weight, stored = step(torch.zeros(2, 5), 1e-4, weight_decay=0.1)
    assert torch.allclose(stored, weight * 0.99999, rtol=0, atol=1e-9)
    weight, stored = step(torch.zeros(2, 5), 1e-4, weight_decay=-0.1)
    assert torch.equal(stored, weight)


@pytest.mark.parametrize("first,factor", [(4.0, 1.0 / (4.0 + 1e-6)), (1.0, 1.0)])
def test_default_clip(rule, first, factor):
    layer, step = rule()
    grad = torch.zeros(2, 5)
    grad[0, 0] = first
    weight, stored = step(grad, 1.0)
    assert torch.allclose(stored, weight - grad * factor, rtol=0, atol=1e-7)


def test_credit_boost_saturates_at_ten(rule):
    layer, step = rule(CREDIT_BOOST=2.0)
    for _ in range(8):
        step(torch.full((2, 5), 0.01), 1e-3, loss_decreased=True)
    assert layer._credit_scale == 10.0


def test_sign_momentum_and_momentum_make_the_second_step_2_2_g(rule):
    layer, step = rule(GRAD_MOMENTUM_ENABLED=True, LR_ACCUM_ENABLED=True)
    g = torch.tensor([[0.01, -0.02, 0.03, -0.01, 0.02], [0.0, 0.01, -0.03, 0.02, 0.01]])
    weight, stored = step(g, 0.1, grad_clip=1e9)
    assert torch.allclose(weight - stored, 0.1 * g, rtol=1e-5, atol=1e-9)
    weight, stored = step(g, 0.1, grad_clip=1e9)
    assert torch.allclose(weight - stored, 0.1 * 2.2 * g, rtol=1e-5, atol=1e-9)
    assert layer._lr_mult == 1.0 and layer._lr_mult_ema == 1.0


def test_first_variance_estimate(rule):
    layer, step = rule(VARIANCE_TRACKING=True)
    g = torch.tensor([[0.5, -0.25, 0.0, 1.0, -2.0], [0.1, 0.2, 0.3, 0.4, 0.5]])
    weight, stored = step(g, 0.01, grad_clip=1e9)
    var = 0.999 * 0.001 + 0.001 * g * g
    assert torch.allclose(layer._var_estimate, var, rtol=1e-6)
    assert torch.allclose(weight - stored, 0.01 * g / (var.sqrt() + 1e-8), rtol=1e-5, atol=1e-8)


@pytest.mark.parametrize("repeated,start,expected", [
    (6, 1.0, 1.02), (5, 1.0, 0.99), (10, 9.99, 10.0), (0, 0.501, 0.5)])
def test_rate_multiplier_follows_sign_consistency(rule, repeated, start, expected):
    layer, step = rule(LR_ACCUM_ENABLED=True)
    g = torch.full((2, 5), 0.01)
    step(g, 0.01)
    layer._warmup_done, layer._lr_mult, layer._lr_mult_ema = True, start, 1.0
    layer._last_signs = torch.tensor([1] * repeated + [0] * (10 - repeated), dtype=torch.int8)
    step(g, 0.01)
    assert layer._lr_mult == pytest.approx(expected)
    assert layer._lr_mult_ema == pytest.approx(0.9 + 0.1 * expected)


# ---- row-chunked update --------------------------------------------------------

def test_decompress_grad_rows_inside_a_sign_byte_and_a_group():
    layer = KVQTrainableEmbedding(6, 3)
    scales = torch.tensor([0.5], dtype=torch.float16)
    signs = torch.tensor([5, 0x2D, 0, 0, 0, 0, 0, 0], dtype=torch.uint8)
    whole = _decompress_torva_grad(scales, signs, 18, 1, "cpu").view(6, 3)
    assert torch.equal(layer._decompress_grad_rows(1, 4, scales, signs, "cpu"), whole[1:4])
    first_eight = layer._decompress_grad_rows(0, 3, scales, signs, "cpu").view(-1)[:8]
    assert (first_eight.sign().tolist()) == [1, -1, 1, -1, -1, -1, -1, -1]
    assert layer._decompress_grad_rows(2, 2, scales, signs, "cpu").shape == (0, 3)


def test_row_chunked_walk_of_100000_by_128(monkeypatch):
    layer = KVQTrainableEmbedding(4, 4)
    layer.enable_streaming_training()
    layer(torch.tensor([1])).sum().backward()
    set_dims(layer, 100_000, 128)
    walks = []
    monkeypatch.setattr(kt._C, "stream_update_rows_", lambda *args: walks.append(args[8:]))
    layer.outlier_values = layer.outlier_indices = None
    layer._lr_mult_ema = 2.0
    assert layer._update_from_gradient_chunked(0.01, 0.1) is True
    # one walk over 100,000 rows of 128 in bands of 128; decay 1 - 0.01 * 0.1
    # from the plain rate, the step scaled by the multiplier average
    assert walks == [(100_000, 128, layer.error_bits, kt.GROUP_SIZE_KVQ_GRAD, 128, 0.999, 0.02,
                      None)]
    assert layer._lr_mult_ema == 2.0
    assert not layer.has_streaming_gradient()


# ---- training --------------------------------------------------------------------

def lookup_task():
    torch.manual_seed(0)
    # targets within the range the table's initial (locked) scales hold
    target = torch.randn(64, 16) * 0.01
    x = torch.arange(64).repeat(2)
    return x, target[x]


@pytest.mark.parametrize("row_chunked,lr", [(False, 3e-4), (True, 0.2)])
@pytest.mark.parametrize("error_bits", WIDTHS)
def test_streaming_embedding_learns_target_rows(monkeypatch, error_bits, row_chunked, lr):
    if row_chunked:
        monkeypatch.setattr(kt, "_CHUNKED_UPDATE_MIN_NUMEL", 0)
    x, y = lookup_task()
    torch.manual_seed(1)
    layer = KVQTrainableEmbedding(64, 16, padding_idx=0, error_bits=error_bits)
    layer.enable_streaming_training()
    start = F.mse_loss(layer(x), y, reduction="sum").item()
    for _ in range(100):
        F.mse_loss(layer(x), y, reduction="sum").backward()
        assert layer.update_from_gradient(lr=lr)
    layer.disable_streaming_training()
    assert F.mse_loss(layer(x), y, reduction="sum").item() < 0.2 * start


def test_shadow_mode_learns_with_a_torch_optimizer():
    x, y = lookup_task()
    torch.manual_seed(1)
    layer = KVQTrainableEmbedding(64, 16)
    layer.enable_training()
    optimizer = torch.optim.SGD(layer.parameters(), lr=0.5, momentum=0.9)
    start = F.mse_loss(layer(x), y, reduction="sum").item()
    for _ in range(100):
        optimizer.zero_grad()
        F.mse_loss(layer(x), y, reduction="sum").backward()
        optimizer.step()
    layer.disable_training()
    assert F.mse_loss(layer(x), y, reduction="sum").item() < 0.05 * start


def test_row_chunked_update_with_outliers_listed_out_of_order(monkeypatch):
    monkeypatch.setattr(kt, "_CHUNKED_UPDATE_MIN_NUMEL", 0)
    torch.manual_seed(9)
    table = torch.randn(300, 10)
    table.view(-1)[::37] *= 40
    layers = [embedding_from(table) for _ in range(2)]
    order = torch.randperm(layers[1].outlier_indices.numel())
    layers[1].outlier_indices = layers[1].outlier_indices[order]
    layers[1].outlier_values = layers[1].outlier_values[order]
    assert _C.kvq_outlier_bands(layers[1].outlier_indices, [0, 1280, 2560]) is None
    assert _C.kvq_outlier_bands(torch.tensor([1, 5, 130, 131, 700]), [0, 128, 256]) == [
        0, 2, 4, 5]
    x = torch.randint(0, 300, (50,))
    for layer in layers:
        layer.enable_streaming_training()
        layer(x).sum().backward()
        assert layer.update_from_gradient(0.5)
    assert torch.equal(layers[0].weight_int4, layers[1].weight_int4)
    assert torch.equal(layers[0]._dequantize(), layers[1]._dequantize())
    assert torch.equal(layers[0].outlier_values, layers[1].outlier_values[order.argsort()])


# ---- nn.Module behaviour shared with the other layers ----------------------------

def test_state_dict_round_trip_between_tables_of_other_outliers():
    import io
    torch.manual_seed(10)
    table = torch.randn(30, 12)
    table.view(-1)[::41] = 25.0
    source = embedding_from(table, padding_idx=0)
    source.enable_streaming_training()
    target = KVQTrainableEmbedding(30, 12, padding_idx=0)
    assert target.outlier_values is None or target.outlier_values.numel() != (
        source.outlier_values.numel())
    buffer = io.BytesIO()
    torch.save(source.state_dict(), buffer)
    buffer.seek(0)
    target.load_state_dict(torch.load(buffer, weights_only=True))
    x = torch.arange(30)
    assert torch.equal(target(x), source(x))


def test_dtype_moves_keep_the_format():
    layer = KVQTrainableEmbedding(20, 8)
    before = {name: getattr(layer, name).clone() for name in BUFFERS
              if getattr(layer, name) is not None}
    layer.half()
    layer.to(torch.bfloat16)
    for name, tensor in before.items():
        assert getattr(layer, name).dtype == tensor.dtype and torch.equal(getattr(layer, name),
                                                                          tensor)


def gpt2_layout(mode):
    """Quantized embedding, LayerNorm, quantized linear, the embedding in `mode`."""
    model = torch.nn.Sequential(
        KVQTrainableEmbedding.from_embedding(torch.nn.Embedding(50, 8, padding_idx=0)),
        torch.nn.LayerNorm(8), kt.KVQTrainableLinear.from_linear(torch.nn.Linear(8, 4)))
    if mode == "shadow":
        model[0].enable_training()
    elif mode == "streaming":
        model[0].enable_streaming_training()
    return model


CONVERSIONS = {
    "none": (lambda m: m, torch.float32),
    "half": (lambda m: m.half(), torch.float16),
    "bfloat16": (lambda m: m.bfloat16(), torch.bfloat16),
    "double": (lambda m: m.double(), torch.float64),
    "to dtype": (lambda m: m.to(torch.float16), torch.float16),
    "to device and dtype": (lambda m: m.to("cpu", torch.bfloat16), torch.bfloat16),
    "half, then a move": (lambda m: m.half().to("cpu"), torch.float16),
    "half, then float": (lambda m: m.half().float(), torch.float32),
}


@pytest.mark.parametrize("mode", ["frozen", "shadow", "streaming"])
@pytest.mark.parametrize("dtype", [torch.float64, torch.float32, torch.float16, torch.bfloat16])
def test_lookups_return_the_source_tables_dtype(dtype, mode):
    torch.manual_seed(12)
    source = torch.nn.Embedding(30, 6, padding_idx=2).to(dtype)
    layer = KVQTrainableEmbedding.from_embedding(source)
    if mode == "shadow":
        layer.enable_training()
    elif mode == "streaming":
        layer.enable_streaming_training()
    rows = layer.weight.detach().float()
    x = torch.tensor([[0, 2, 29]])
    out = layer(x)
    assert out.dtype == source(x).dtype == dtype
    assert torch.equal(out, rows.to(dtype)[x])


@pytest.mark.parametrize("mode", ["frozen", "shadow", "streaming"])
@pytest.mark.parametrize("conversion", CONVERSIONS)
def test_lookups_follow_the_model_dtype(mode, conversion):
    convert, dtype = CONVERSIONS[conversion]
    torch.manual_seed(11)
    model = gpt2_layout(mode)
    x = torch.tensor([[1, 0, 7], [49, 3, 3]])
    rows = model[0](x).detach()
    convert(model)
    fresh = convert(gpt2_layout(mode))
    fresh.load_state_dict(model.state_dict())
    for copy in (model, fresh, copy_module.deepcopy(model), pickle.loads(pickle.dumps(model))):
        assert torch.equal(copy[0](x), rows.to(dtype))
        out = copy(x)
        assert out.dtype == dtype
        out.float().sum().backward()


@pytest.mark.parametrize("row_chunked", [False, True])
def test_non_finite_gradient_is_refused_and_training_continues(monkeypatch, row_chunked):
    if row_chunked:
        monkeypatch.setattr(kt, "_CHUNKED_UPDATE_MIN_NUMEL", 0)
    layer = KVQTrainableEmbedding(16, 8)
    layer.enable_streaming_training()
    before = layer._dequantize()
    out = layer(torch.tensor([1, 2]))
    (out * torch.tensor(float("nan"))).sum().backward()
    with pytest.raises(ValueError, match="not finite"):
        layer.update_from_gradient(1e-3)
    assert torch.equal(layer._dequantize(), before)
    layer(torch.tensor([1, 2])).sum().backward()
    assert layer.update_from_gradient(1e-3)


@pytest.mark.parametrize("store", ["_quantize_and_store", "update_weight"])
def test_store_of_another_shape_is_refused(store):
    layer = KVQTrainableEmbedding(16, 8)
    before = layer._dequantize()
    with pytest.raises(ValueError, match="does not match the layer's weight shape"):
        getattr(layer, store)(torch.randn(8, 16))
    assert torch.equal(layer._dequantize(), before)
