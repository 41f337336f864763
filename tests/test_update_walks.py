"""The one-pass CPU walks of the streaming updates against the passes they replace.

Every comparison is bit for bit: the walks change how the update is
computed, never what it stores.
"""

import pytest
import torch

from norax import _C
from norax.kvq_trainable import KVQTrainableLinear

from test_fused_products import VARIANTS, force_kernels  # noqa: F401 (force_kernels is a fixture)

THREADS = torch.get_num_threads()


def stored_layer(rows, cols, bits, seed):
    """Buffers of a (rows, cols) layer with outliers planted in the first and
    last column and three in one row."""
    torch.manual_seed(seed)
    weight = torch.randn(rows, cols) * 0.02
    planted = [(0, 0), (rows - 1, cols - 1), (rows // 2, 0), (rows // 2, cols // 2),
               (rows // 2, cols - 1)]
    for r, c in planted:
        weight[r, c] = 0.5 * (1 if (r + c) % 2 else -1)
    source = torch.nn.Linear(cols, rows, bias=False)
    source.weight.data.copy_(weight)
    layer = KVQTrainableLinear.from_linear(source, error_bits=bits)
    indices = layer.outlier_indices.long()
    assert all(int(r * cols + c) in indices for r, c in planted)
    return layer


# (rows, cols, chunk_rows): one row; odd columns with the last rows ending
# inside a byte; chunks ending inside a gradient group and a sign byte; wide
# rows; six columns, whose rows start inside bytes of the 1- and 2-bit codes.
SHAPES = [(1, 37, 128), (301, 21, 8), (5, 13, 8), (24, 1031, 8), (33, 6, 4)]


@pytest.mark.parametrize("variant", VARIANTS)
@pytest.mark.parametrize("bits", (1, 2, 4, 8))
@pytest.mark.parametrize("rows,cols,chunk_rows", SHAPES)
@pytest.mark.parametrize("decay", (None, 0.97))
@pytest.mark.parametrize("padding", (False, True))
def test_row_walk_matches_the_per_chunk_passes(force_kernels, variant, bits, rows, cols,
                                               chunk_rows, decay, padding):
    layer = stored_layer(rows, cols, bits, seed=rows + cols)
    grad = torch.randn(rows, cols)
    grad.view(-1)[::7] = 0.0
    scales, signs = _C.grad_encode(grad, 64)
    results = []
    for fused in (False, True):
        if fused:
            force_kernels(variant)
        int4, err = layer.weight_int4.clone(), layer.error_packed.clone()
        values = layer.outlier_values.clone()
        _C.stream_update_rows_(int4, layer.weight_scale, err, layer.error_scale, values,
                               layer.outlier_indices, scales, signs, rows, cols, bits, 64,
                               chunk_rows, decay, 0.01, padding_idx=rows // 2 if padding else None,
                               fused=fused)
        results.append((int4, err, values.view(torch.int16)))
    for a, b in zip(*results):
        assert torch.equal(a, b)


@pytest.mark.parametrize("variant", VARIANTS)
def test_row_walk_refuses_a_step_that_leaves_the_finite_range(force_kernels, variant):
    force_kernels(variant)
    layer = stored_layer(16, 24, 2, seed=3)
    scales, signs = _C.grad_encode(torch.randn(16, 24), 64)
    int4, err = layer.weight_int4.clone(), layer.error_packed.clone()
    with pytest.raises(ValueError, match="non-finite weights"):
        _C.stream_update_rows_(int4, layer.weight_scale, err, layer.error_scale,
                               layer.outlier_values.clone(), layer.outlier_indices, scales, signs,
                               16, 24, 2, 64, 16, None, float("inf"))
    assert torch.equal(int4, layer.weight_int4) and torch.equal(err, layer.error_packed)


def accumulated_limbs(shape, seed):
    """Limbs as lazy error feedback leaves them: float32 residuals added from zero
    (limb 0 mostly takes them exactly; a few carries reach limbs 1-3)."""
    gen = torch.Generator().manual_seed(seed)
    acc = [torch.zeros(shape, dtype=torch.float64) for _ in range(4)]
    for scale in (1e-3, 1e-11, 1e4):
        _C.stream_lazy_accumulate_(*acc, torch.randn(shape, generator=gen) * scale,
                                   torch.zeros(shape))
    return acc


@pytest.mark.parametrize("variant", VARIANTS)
@pytest.mark.parametrize("bits", (1, 2, 4, 8))
@pytest.mark.parametrize("rows,cols", [(1, 37), (301, 21), (24, 1031)])
@pytest.mark.parametrize("correct", (None, 0.95))
def test_lazy_feedback_matches_reconstruction_then_accumulation(force_kernels, variant, bits,
                                                                rows, cols, correct):
    layer = stored_layer(rows, cols, bits, seed=rows * cols)
    weight = layer._dequantize() + torch.randn(rows, cols) * 1e-3
    weight.view(-1)[::5] = layer._dequantize().view(-1)[::5]  # residuals of zero
    for limbs in (accumulated_limbs((rows, cols), bits),
                  [torch.randn(rows, cols, dtype=torch.float64) * s for s in (1, 1e-17, 1e-34, 1e-51)]):
        expected = [limb.clone() for limb in limbs]
        actual = layer._dequantize()
        _C.stream_lazy_accumulate_(*expected, weight, actual, False)
        force_kernels(variant)
        got = [limb.clone() for limb in limbs]
        corrected = _C.stream_lazy_feedback_(
            *got, weight, layer.weight_int4, layer.weight_scale, layer.error_packed,
            layer.error_scale, layer.outlier_values, layer.outlier_indices, bits, 1024, correct)
        _C._force_cpu_kernels("")
        for a, b in zip(got, expected):
            assert torch.equal(a.view(torch.int64), b.view(torch.int64))
        if correct is None:
            assert corrected is None
            with pytest.raises(ValueError, match="keep_limbs forms only the correction"):
                _C.stream_lazy_feedback_(
                    *got, weight, layer.weight_int4, layer.weight_scale, layer.error_packed,
                    layer.error_scale, layer.outlier_values, layer.outlier_indices, bits, 1024,
                    None, keep_limbs=True)
            continue
        reference = _C.stream_lazy_correct(actual, _C.sum4(*expected, False), correct)
        assert torch.equal(corrected.view(torch.int32), reference.view(torch.int32))
        # Only the correction, the limbs left as they were (a correcting update
        # clears them once its store has succeeded).
        for fused in (False, True):
            force_kernels(variant if fused else "default")
            kept = [limb.clone() for limb in limbs]
            only = _C.stream_lazy_feedback_(
                *kept, weight, layer.weight_int4, layer.weight_scale, layer.error_packed,
                layer.error_scale, layer.outlier_values, layer.outlier_indices, bits, 1024,
                correct, fused, keep_limbs=True)
            _C._force_cpu_kernels("")
            assert all(torch.equal(a, b) for a, b in zip(kept, limbs))
            assert torch.equal(only.view(torch.int32), reference.view(torch.int32))


@pytest.mark.parametrize("variant", VARIANTS)
@pytest.mark.parametrize("n,group_size", [(1, 64), (100, 64), (70_001, 64), (200_000, 8),
                                          (99_999, 136)])
@pytest.mark.parametrize("clip", (1e-9, 1e9))
def test_decode_with_clip_norm_matches_the_two_passes(force_kernels, variant, n, group_size, clip):
    grad = torch.randn(n) * torch.linspace(0.1, 10, n)
    grad[1::9] = 0.0
    scales, signs = _C.grad_encode(grad, group_size)
    n_groups = scales.numel()
    force_kernels(variant)
    for threads in (1, 3):
        torch.set_num_threads(threads)
        try:
            expected = _C.grad_decode(scales, signs, n, n_groups, group_size, "cpu")
            factor = _C.stream_clip_factor(expected, clip)
            got, got_factor = _C.stream_decode_clip(scales, signs, n, n_groups, group_size,
                                                    "cpu", clip)
        finally:
            torch.set_num_threads(THREADS)
        assert torch.equal(got.view(torch.int32), expected.view(torch.int32))
        assert got_factor == factor and (factor is None) == (clip == 1e9)


@pytest.mark.parametrize("variant", VARIANTS)
@pytest.mark.parametrize("n", [1, 7, 1000, 70_001])
@pytest.mark.parametrize("with_last,with_buf,with_var,want_mean",
                         [(True, True, True, True), (False, False, False, True),
                          (True, False, True, False), (False, True, False, False)])
def test_every_variant_runs_the_full_rule_passes_bit_for_bit(force_kernels, variant, n, with_last,
                                                             with_buf, with_var, want_mean):
    torch.manual_seed(n)
    g0 = torch.randn(n) * 3
    g0[:3] = torch.tensor([0.0, -0.0, 1e-30])[:n]
    last = (torch.rand(n) < 0.5).to(torch.int8) if with_last else None
    buf0 = torch.randn(n) if with_buf else None
    var = torch.rand(n) * 1e-3 if with_var else None
    w0 = torch.randn(n)

    def run(name):
        force_kernels(name)
        g, buf, w = g0.clone(), None if buf0 is None else buf0.clone(), w0.clone()
        signs, repeated, mean, new_var = _C.stream_sign_condition_(
            g, 0.5, last, 1.3, 0.7, 1.7, buf, 0.9, var, 0.999, 1e-8, want_mean)
        _C.stream_step_(w, g, 0.999, 0.25, 0.5, 3.0, 1e-3)
        return [g, signs, buf, new_var, w], repeated, mean

    # Against the reference variant: torch's own CPU sqrt is not always
    # correctly rounded, every variant's is.
    ref_tensors, ref_repeated, ref_mean = run("default")
    tensors, repeated, mean = run(variant)
    assert repeated == ref_repeated and mean == ref_mean
    for a, b in zip(tensors, ref_tensors):
        assert (a is None and b is None) or torch.equal(a.view(torch.int8), b.view(torch.int8))
