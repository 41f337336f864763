"""Two-sum, the two-limb step and the four-limb accumulator."""

import pytest
import torch

from norax import _C
from norax.kvq_trainable import KVQ4Accumulator, _accum_precise, _exact_add


@pytest.mark.parametrize("a, b, expected", [
    (0.1, 0.2, (0.30000000000000004, -2.7755575615628914e-17)),
    (1e16, 1.0, (1e16, 1.0)),
    (1.0, 1e16, (1e16, 1.0)),
])
def test_exact_add_of_numbers(a, b, expected):
    assert _exact_add(a, b) == expected
    assert _exact_add(b=b, a=a) == expected


def test_exact_add_number_takes_tensor_dtype():
    s, e = _exact_add(torch.tensor([0.1], dtype=torch.float32), 0.2)
    assert s.dtype == e.dtype == torch.float32
    exact = torch.tensor(0.1, dtype=torch.float32).item() + torch.tensor(0.2, dtype=torch.float32).item()
    assert s.item() + e.item() == exact


def test_accum_precise():
    assert _accum_precise(1e16, 0.0, 1.0) == (1e16, 1.0)
    f64 = dict(dtype=torch.float64)
    acc, err = _accum_precise(torch.tensor([1e16], **f64), torch.tensor([0.0], **f64),
                              torch.tensor([1.0], **f64))
    assert acc.tolist() == [1e16] and err.tolist() == [1.0]


def test_cancellation_keeps_the_small_term():
    acc = KVQ4Accumulator((1,), "cpu")
    for v in (1e16, 1.0, -1e16):
        acc.accumulate(torch.tensor([v]))
    assert [t.item() for t in (acc.limb0, acc.limb1, acc.limb2, acc.limb3)] == [0.0, 1.0, 0.0, 0.0]
    assert acc.get().item() == 1.0
    plain = torch.tensor([1e16], dtype=torch.float64) + 1.0 - 1e16
    assert plain.item() == 0.0


def test_defaults_slots_and_float32_widening():
    acc = KVQ4Accumulator(shape=(2, 3), device=torch.device("cpu"))
    assert all(getattr(acc, n).dtype == torch.float64 for n in KVQ4Accumulator.__slots__)
    assert len({id(getattr(acc, n)) for n in KVQ4Accumulator.__slots__}) == 4
    with pytest.raises(AttributeError):
        acc.other = 1
    v = torch.full((2, 3), 0.1, dtype=torch.float32)
    acc.accumulate(v)
    assert torch.equal(acc.get(), v.double())


def test_limbs_replaced_by_accumulate_cleared_in_place_by_reset():
    acc = KVQ4Accumulator((3,), "cpu")
    before = acc.limb0
    acc.accumulate(torch.ones(3))
    assert torch.equal(before, torch.zeros(3, dtype=torch.float64))
    total = acc.get()
    current = acc.limb0
    acc.reset()
    assert torch.equal(current, torch.zeros(3, dtype=torch.float64))
    assert torch.equal(total, torch.ones(3, dtype=torch.float64))
    assert torch.equal(acc.get(), torch.zeros(3, dtype=torch.float64))


def test_broadcast_and_failed_add():
    acc = KVQ4Accumulator((2, 2), "cpu")
    acc.accumulate(torch.tensor(2.0))
    assert torch.equal(acc.get(), torch.full((2, 2), 2.0, dtype=torch.float64))
    limbs = [acc.limb0, acc.limb1, acc.limb2, acc.limb3]
    with pytest.raises(ValueError, match="accumulator's shape"):
        acc.accumulate(torch.ones(3))
    assert all(a is b for a, b in zip(limbs, [acc.limb0, acc.limb1, acc.limb2, acc.limb3]))


@pytest.mark.parametrize("dtype", [torch.float32, torch.float64])
def test_fused_matches_aten_bitwise(dtype):
    g = torch.Generator().manual_seed(0)
    shape = (37, 41)
    vals = [torch.randn(shape, generator=g, dtype=dtype) * 10.0 ** e for e in (8, 0, -8, 8)]
    vals[1][0, :5] = torch.tensor([-0.0, 0.0, 1e-300 if dtype == torch.float64 else 1e-40, -1.0, 1.0])
    limbs = {True: [torch.zeros(shape, dtype=dtype) for _ in range(4)],
             False: [torch.zeros(shape, dtype=dtype) for _ in range(4)]}
    for v in vals:
        for fused in (True, False):
            limbs[fused] = list(_C.accumulate4(*limbs[fused], v, fused))
    for a, b in zip(limbs[True], limbs[False]):
        assert torch.equal(a, b) and torch.equal(a.signbit(), b.signbit())
    assert torch.equal(_C.sum4(*limbs[True], True), _C.sum4(*limbs[True], False))
    s1, e1 = _C.two_sum(vals[0], vals[2], True)
    s2, e2 = _C.two_sum(vals[0], vals[2], False)
    assert torch.equal(s1, s2) and torch.equal(e1, e2)
    # the pair is exact: s + e == a + b in higher precision
    if dtype == torch.float32:
        assert torch.equal(s1.double() + e1.double(), vals[0].double() + vals[2].double())
