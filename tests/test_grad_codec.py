"""Compressed gradients: encoding rule, decoder, micro-batch accumulation."""

import math

import pytest
import torch

import norax.kvq_trainable as kt
from norax import _C

CPU = torch.device("cpu")


@pytest.mark.parametrize("grad, scale, decoded", [
    ([0.5, -1.0, 0.0], 0.0234375, [0.029296875, -0.029296875, 0.029296875]),
    ([0.5, -1.5, 0.0], 0.03125, [0.0390625, -0.0390625, 0.0390625]),
])
def test_three_values_in_one_group(grad, scale, decoded):
    scales, signs, shape, n, n_groups = kt._compress_torva_grad(torch.tensor(grad))
    assert scales.dtype == torch.float16 and scales.tolist() == [scale]
    assert signs.dtype == torch.uint8 and signs.tolist() == [253] + [255] * 7
    assert (tuple(shape), n, n_groups) == ((3,), 3, 1)
    out = kt._decompress_torva_grad(scales, signs, n, n_groups, "cpu")
    assert out.dtype == torch.float32 and out.tolist() == decoded
    assert scales.tolist() == [scale]  # the decoder leaves its inputs alone
    assert torch.equal(kt._decompress_torva_grad(scales, signs, n, n_groups, CPU), out)


def test_two_rows_of_a_hundred():
    g = torch.ones(2, 100)
    g[1, 0] = -1.0
    scales, signs, shape, n, n_groups = kt._compress_torva_grad(g)
    assert (tuple(shape), n, n_groups, signs.numel()) == ((2, 100), 200, 4, 32)
    assert (signs[12].item() >> 4) & 1 == 0 and signs[12].item() == 0xFF ^ (1 << 4)
    assert scales[3].item() == 8 / 64  # 8 values and 56 padding zeros


@pytest.mark.parametrize("fused", [True, False])
def test_special_values(fused):
    g = torch.zeros(4 * 64)
    g[64:128] = -0.0
    g[130] = math.nan
    g[192:256] = 70000.0          # mean beyond the float16 range
    scales, signs = _C.grad_encode(g, 64, fused)
    assert scales[0].item() == 0.0 and scales[1].item() == 0.0
    assert math.isnan(scales[2].item()) and scales[3].item() == math.inf
    assert signs[:16].tolist() == [0xFF] * 16                 # 0.0 and -0.0 read as >= 0
    assert signs[130 // 8].item() == 0xFF ^ (1 << 130 % 8)           # NaN reads as < 0
    out = _C.grad_decode(scales, signs, 256, 4, 64, CPU, fused)
    assert torch.equal(out[:128], torch.zeros(128)) and not out[:128].signbit().any()
    assert torch.isnan(out[128:192]).all() and torch.equal(out[192:], torch.full((64,), math.inf))


def test_sixty_five_values():
    g = torch.zeros(65)
    g[64] = -3.0
    scales, signs, _, n, n_groups = kt._compress_torva_grad(g)
    assert n_groups == 2 and scales.tolist() == [0.0, 3.0 / 64]
    assert signs[8].item() == 0xFE


def test_group_size_is_read_at_call_time(monkeypatch):
    monkeypatch.setattr(kt, "GROUP_SIZE_KVQ_GRAD", 128)
    scales, signs, _, n, n_groups = kt._compress_torva_grad(torch.ones(200))
    assert (n_groups, signs.numel(), scales.tolist()) == (2, 32, [1.0, 72 / 128])
    out = kt._decompress_torva_grad(scales, signs, n, n_groups, CPU)
    assert torch.equal(out, torch.cat([torch.full((128,), 1.25), torch.full((72,), 1.25 * 72 / 128)]))


@pytest.mark.parametrize("fused", [True, False])
def test_accumulating_zeros_leaves_the_pending_gradient_as_it_was(fused):
    g = torch.linspace(-1, 1, 100)
    scales, signs = _C.grad_encode(g, 64, fused)
    s2, sg2 = _C.grad_accumulate(scales, signs, 100, 2, torch.zeros(100), 64, fused)
    # The partly filled last group too: its scale counts the 28 padding zeros
    # in its mean, and its 36 values enter at the magnitude that records.
    assert torch.equal(s2, scales) and torch.equal(sg2, signs)
    assert torch.equal(_C.grad_expand(scales, signs, 100, 2, 64, CPU)[64:],
                       scales[1].float() * 64 / 36 * torch.linspace(-1, 1, 100)[64:].sign())


def test_accumulation_adds_a_micro_batch():
    first = torch.tensor([[0.5, -1.0], [0.25, 0.0]])
    scales, signs, shape, n, n_groups = kt._compress_torva_grad(first)
    second = torch.tensor([[-2.0, 0.5], [0.0, -0.25]])
    new_scales, new_signs = kt._accumulate_torva_grad(scales, signs, n, n_groups, second)
    # the pending part at the magnitude its scale records, not 1.25 times it:
    # the scale is a mean over 64 values, 60 of them padding
    combined = scales.float() * 64 / 4 * torch.tensor([1.0, -1.0, 1.0, 1.0]) + second.view(-1)
    ref_scales, ref_signs, *_ = kt._compress_torva_grad(combined)
    assert torch.equal(new_scales, ref_scales) and torch.equal(new_signs, ref_signs)


@pytest.mark.parametrize("fused", [True, False])
def test_micro_batches_of_equal_size_count_alike(fused):
    torch.manual_seed(11)
    batches = [torch.randn(64, 64) for _ in range(8)]
    scales, signs = _C.grad_encode(batches[0], 64, fused)
    for batch in batches[1:]:
        scales, signs = _C.grad_accumulate(scales, signs, 4096, 64, batch, 64, fused)
    pending = _C.grad_decode(scales, signs, 4096, 64, 64, CPU, fused)
    total = torch.stack(batches).sum(0).view(-1)
    cosines = [torch.cosine_similarity(pending, b.view(-1), dim=0).item() for b in batches]
    # Each new encoding keeps one sign per value, so the earlier batches blur a
    # little (0.14 to 0.26 here; the float sum gives each 0.34 to 0.39), but
    # none fades away as it would if what is pending grew with every pass.
    # Over 5,000 draws the least of the eight came to 0.28 to 0.9 of the
    # largest; re-entering at the decoded (1.25 times) magnitude gives at
    # most 0.06.
    assert min(cosines) > 0.2 * max(cosines)
    assert torch.cosine_similarity(pending, total, dim=0) > 0.5
    for _ in range(3):   # further passes with nothing to add change nothing
        again = _C.grad_accumulate(scales, signs, 4096, 64, torch.zeros(4096), 64, fused)
        assert torch.equal(again[0], scales) and torch.equal(again[1], signs)


@pytest.mark.parametrize("fused", [True, False])
def test_two_hundred_micro_batches_stay_finite(fused):
    torch.manual_seed(12)
    grad = torch.randn(64, 64)
    scales, signs = _C.grad_encode(grad, 64, fused)
    for _ in range(199):
        scales, signs = _C.grad_accumulate(scales, signs, 4096, 64, grad, 64, fused)
    assert _C.all_finite(scales)
    # equal micro-batches of one sign pattern add up to 200 times the first
    # (within the rounding of each float16 sum)
    first = _C.grad_encode(grad, 64, fused)[0].float()
    torch.testing.assert_close(scales.float(), 200 * first, rtol=0.05, atol=0)


AWKWARD = [1, 7, 63, 64, 65, 129, 1000, 64 * 300 + 5]


@pytest.mark.parametrize("n", AWKWARD)
def test_fused_matches_aten(n):
    g = torch.Generator().manual_seed(n)
    grad = torch.randn(n, generator=g)
    grad[::7] = 0.0
    grad[3::11] = -0.0
    n_groups = (n + 63) // 64
    sa, pa = _C.grad_encode(grad, 64, True)
    sb, pb = _C.grad_encode(grad, 64, False)
    assert torch.equal(pa, pb)
    # group means: the loop sums in double, ATen in float32
    torch.testing.assert_close(sa.float(), sb.float(), rtol=1e-3, atol=0)
    assert torch.equal(_C.grad_decode(sa, pa, n, n_groups, 64, CPU, True),
                       _C.grad_decode(sa, pa, n, n_groups, 64, CPU, False))
    # what the accumulation adds to: the decoded values without the 1.25, and
    # a partly filled last group's values at the magnitude its mean records
    whole = n // 64 * 64
    expanded = _C.grad_expand(sa, pa, n, n_groups, 64, CPU)
    decoded = _C.grad_decode(sa, pa, n, n_groups, 64, CPU, False)
    assert torch.equal(expanded[:whole] * 1.25, decoded[:whole])
    assert torch.equal(expanded[whole:], sa[-1].float() * 64 / (n - whole) * decoded[whole:].sign())
    more = torch.randn(n, generator=g)
    ra = _C.grad_accumulate(sa, pa, n, n_groups, more, 64, True)
    rb = _C.grad_accumulate(sa, pa, n, n_groups, more, 64, False)
    torch.testing.assert_close(ra[0].float(), rb[0].float(), rtol=1e-3, atol=0)
    assert torch.equal(ra[1], rb[1])


@pytest.mark.parametrize("args, match", [
    ((torch.zeros(1).half(), torch.zeros(8, dtype=torch.uint8), 65, 1), "must lie in"),
    ((torch.zeros(1).half(), torch.zeros(16, dtype=torch.uint8), 65, 2), "scales hold 1 groups"),
    ((torch.zeros(2).half(), torch.zeros(8, dtype=torch.uint8), 65, 2), "packed_signs hold 64"),
    ((torch.zeros(2).half(), torch.zeros(16), 65, 2), "packed_signs must be uint8"),
])
def test_decoder_refuses_short_inputs(args, match):
    with pytest.raises(RuntimeError, match=match):
        kt._decompress_torva_grad(*args, CPU)


def test_accumulate_refuses_another_size():
    scales, signs, _, n, n_groups = kt._compress_torva_grad(torch.ones(10))
    with pytest.raises(RuntimeError, match="gradient holds 11 values"):
        kt._accumulate_torva_grad(scales, signs, n, n_groups, torch.ones(11))


def test_group_size_must_be_whole_sign_bytes():
    with pytest.raises(RuntimeError, match="positive multiple of 8"):
        _C.grad_encode(torch.ones(4), 12)
