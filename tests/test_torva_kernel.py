"""libtorva_kernel: the fused streaming-update kernels.

The per-value code of the kernels is also built for the host
(build/host_tests/libtorva_reference.so, the same source looped over the grid
on the CPU); these tests check it against worked values and an exact-arithmetic
model, check the kernels' names and parameters in the built CUDA library (its
exports, runtime and architectures: test_cuda_libraries.py), and on a GPU
compare the kernels with the host build bit for bit.
"""

import ctypes
import math
import random
import re
from fractions import Fraction

import numpy as np
import pytest
import torch
from cuda_build import HOST_TESTS, build_info, cuda_library, cuobjdump, run

from norax import _cuda_libs

KERNELS = ["torva_update_kernel", "update_prev_signs_kernel", "grad_compress_kernel",
           "init_variance_kernel"]

F32 = np.float32
P = ctypes.c_void_p
UPDATE_ARGTYPES = [P] * 8 + [ctypes.c_int, ctypes.c_int, ctypes.c_float] + [ctypes.c_int] * 3


def _bind(lib, name, argtypes, restype=None):
    fn = getattr(lib, name)
    fn.argtypes = argtypes
    fn.restype = restype
    return fn


@pytest.fixture(scope="module")
def ref():
    path = HOST_TESTS / "libtorva_reference.so"
    assert path.exists(), f"{path} is missing: run scripts/setup.sh"
    lib = ctypes.CDLL(str(path))
    _bind(lib, "torva_update_reference", UPDATE_ARGTYPES)
    _bind(lib, "torva_grad_compress_reference", [P, P, P, ctypes.c_int])
    _bind(lib, "torva_init_variance_reference", [P, ctypes.c_int, ctypes.c_float])
    _bind(lib, "torva_floats_to_half", [P, P, ctypes.c_int64])
    _bind(lib, "torva_half_to_floats", [P, P, ctypes.c_int64])
    return lib


def ptr(t):
    return None if t is None else P(t.data_ptr())


# ---- test-side packing of the buffers -------------------------------------

def pack_int4(q):
    """4-bit codes q + 8, even element in the high nibble, odd count padded with 8."""
    codes = [v + 8 for v in q] + [8] * (len(q) % 2)
    return torch.tensor([(codes[i] << 4) | codes[i + 1] for i in range(0, len(codes), 2)],
                        dtype=torch.uint8)


def unpack_int4(buf, n):
    return [((int(buf[i // 2]) >> (4 - 4 * (i % 2))) & 0xF) - 8 for i in range(n)]


def pack_error2(e):
    """2-bit fields e + 2, most significant first, padded with 2."""
    fields = [v + 2 for v in e] + [2] * (-len(e) % 4)
    return torch.tensor([sum(fields[i + k] << (6 - 2 * k) for k in range(4))
                         for i in range(0, len(fields), 4)], dtype=torch.uint8)


def unpack_error2(buf, n):
    return [((int(buf[i // 4]) >> (6 - 2 * (i % 4))) & 3) - 2 for i in range(n)]


def pack_signs(bits):
    """One bit per value, least significant first."""
    bits = list(bits) + [0] * (-len(bits) % 8)
    return torch.tensor([sum(bits[i + k] << k for k in range(8)) for i in range(0, len(bits), 8)],
                        dtype=torch.uint8)


def half(values):
    return torch.tensor(values, dtype=torch.float32).to(torch.float16)


def half_bits(t):
    return t.view(torch.int16).numpy().astype(np.uint16)


class Update:
    """Buffers of one torva_update call on the host build."""

    def __init__(self, rows, cols, q, e, weight_scale, error_scale, grad_scales, grad_bits,
                 prev_bits=None, variance=None):
        self.rows, self.cols = rows, cols
        self.weight_int4 = pack_int4(q)
        self.error_packed = pack_error2(e)
        self.weight_scale = half(weight_scale)
        self.error_scale = half(error_scale)
        self.grad_scales = half(grad_scales)
        self.grad_signs = pack_signs(grad_bits)
        self.prev_signs = None if prev_bits is None else pack_signs(prev_bits)
        self.variance = None if variance is None else torch.tensor(variance, dtype=torch.float32)

    def buffers(self):
        return (self.weight_int4, self.weight_scale, self.error_packed, self.error_scale,
                self.grad_scales, self.grad_signs, self.prev_signs, self.variance)

    def run(self, ref, lr, variance_tracking=0, track_signs=0, history_steps=0):
        ref.torva_update_reference(*map(ptr, self.buffers()), self.rows, self.cols, lr,
                                   variance_tracking, track_signs, history_steps)
        n = self.rows * self.cols
        return unpack_int4(self.weight_int4, n), unpack_error2(self.error_packed, n)


def one_value(sw, se, q, e, gs, bit, prev_bit=None, variance=None):
    return Update(1, 1, [q], [e], [sw], [se], [gs], [bit],
                  None if prev_bit is None else [prev_bit],
                  None if variance is None else [variance])


# ---- worked values of the update -------------------------------------------

NAN = float("nan")


@pytest.mark.parametrize("sw, se, q, e, gs, bit, lr, want", [
    # w' = 2.5: q' = 3 (half away from zero), residual -0.5 / 0.25 clamps to -1
    (1.0, 0.25, 0, 0, 2.5, 0, 1.0, (3, -1)),
    (1.0, 0.25, 0, 0, 2.5, 1, 1.0, (-3, 1)),
    # w' = 0.5: q' = 1, residual -0.5 -> -1 (the error code rounds away too)
    (1.0, 1.0, 0, 0, 0.5, 0, 1.0, (1, -1)),
    # quotients beyond the code range clamp
    (1.0, 0.25, 0, 0, 100.0, 0, 1.0, (7, 1)),
    (1.0, 0.25, 0, 0, 100.0, 1, 1.0, (-7, -1)),
    # a zero gradient rebuilds the same codes: w = 0.5 * 3 - 0.125 = 1.375
    (0.5, 0.125, 3, -1, 0.0, 1, 1.0, (3, -1)),
    # w' = 1 - g * lr with g * lr = 1 + about 2^-25: fused, the residue survives
    # and the tiny error scale turns it into -1; rounding the product first
    # would leave exactly 0
    (1.0, 2.0 ** -24, 1, 0, 0.73876953125, 1, 1.3536021709442139, (0, -1)),
    # zero weight scale: the 4-bit code is 0 and the error term takes w'
    (0.0, 0.25, 5, 1, 0.0, 1, 1.0, (0, 1)),
    (0.0, 0.0, 0, 0, 0.0, 1, 1.0, (0, 0)),
    # a NaN step codes as 0 instead of casting NaN to an integer
    (1.0, 0.25, 3, 1, NAN, 1, 1.0, (0, 0)),
    # the weight scale divides as it is: with the smallest half scale 2^-24,
    # w' = 2.5 * 2^-24 gives 3; adding 1e-10 to it would give 2.4958 -> 2
    (2.0 ** -24, 1.0, 0, 0, 1.0, 0, 2.5 * 2.0 ** -24, (3, 0)),
    # the error scale divides with 1e-10 added: a residual of exactly half the
    # error scale 2^-24 falls just short of the half (0.4992 -> 0), and one a
    # little above it (3e-8) still reaches it (0.5025 -> 1), which a larger
    # epsilon such as 1e-8 would not (0.43 -> 0)
    (1.0, 2.0 ** -24, 0, 0, 1.0, 0, 2.0 ** -25, (0, 0)),
    (1.0, 2.0 ** -24, 0, 0, 1.0, 0, 3e-8, (0, 1)),
], ids=["+2.5", "-2.5", "error-half", "clamp+", "clamp-", "zero-grad", "fused-step",
        "zero-scale", "zero-scale-0/0", "nan-grad", "tiny-weight-scale", "error-eps-half",
        "error-eps-above-half"])
def test_update_worked_values(ref, sw, se, q, e, gs, bit, lr, want):
    u = one_value(sw, se, q, e, gs, bit)
    assert u.run(ref, lr=lr) == ([want[0]], [want[1]])


@pytest.mark.parametrize("track_signs, history_steps, prev_bit, gs, want_q, copied", [
    (1, 1, 0, 2.3, 3, True),     # agreement: 2.3 * 1.1 = 2.53 -> 3
    (1, 1, 1, 1.6, 1, True),     # disagreement: 1.6 * 0.9 = 1.44 -> 1 (unscaled: 2)
    (1, 0, 0, 2.3, 2, True),     # no history yet: unscaled, signs still saved
    (0, 1, 0, 2.3, 2, False),    # tracking off: unscaled, nothing saved
    (1, 1, None, 2.3, 2, False), # no previous-signs buffer: treated as no history
], ids=["agree", "disagree", "history-0", "track-off", "prev-null"])
def test_update_sign_history(ref, track_signs, history_steps, prev_bit, gs, want_q, copied):
    u = one_value(1.0, 1.0, 0, 0, gs, 0, prev_bit=prev_bit)
    if prev_bit is not None:
        u.prev_signs[0] = 0xFE | prev_bit  # other bits set, so a copy of 0x00 shows
    q, _ = u.run(ref, lr=1.0, track_signs=track_signs, history_steps=history_steps)
    assert q == [want_q]
    if prev_bit is not None:
        assert int(u.prev_signs[0]) == (0x00 if copied else 0xFE | prev_bit)


def test_update_variance_step(ref):
    # v = (g*g) * (1 - 0.999 in float32) + 0.999 * 0: the gain is 0.00099998713, not 0.001
    u = one_value(1.0, 1.0, 0, 0, 1.0, 0, variance=0.0)
    q, _ = u.run(ref, lr=1.0, variance_tracking=1)
    gain = F32(1) - F32(0.999)
    assert u.variance[0].item() == gain != F32(0.001)
    assert q == [7]  # g = -1 / (sqrt(gain) + 1e-8) = -31.6...
    # tracking asked for without a buffer: plain step
    u = one_value(1.0, 1.0, 0, 0, 1.0, 0)
    assert u.run(ref, lr=1.0, variance_tracking=1) == ([1], [0])
    # tracking off leaves the buffer alone
    u = one_value(1.0, 1.0, 0, 0, 1.0, 0, variance=5.0)
    u.run(ref, lr=1.0)
    assert u.variance[0].item() == 5.0


def test_update_variance_step_rounds_like_single_precision(ref):
    # sqrt(v) + 1e-8 lies a few ulps from the gradient scale, so the step is
    # g = 1 + 166 * 2^-24 and the residual 1 - g is exactly half the error
    # scale 332 * 2^-24, which the 1e-10 in its divisor keeps just below the
    # half: error code 0.  Dividing by sqrt(v) + 1e-8 instead of multiplying by
    # its correctly rounded reciprocal, or leaving out the 1e-8, makes g a few
    # ulps larger and the error code -1.
    gs = 0.01  # 0.010002136 as a half
    u = one_value(1.0, 332 * 2.0 ** -24, 0, 0, gs, 1, variance=0.0001000405172817409)
    assert u.run(ref, lr=1.0, variance_tracking=1) == ([-1], [0])
    assert u.variance[0].item() == 0.00010004052455769852


def test_update_uses_each_values_row_scales(ref):
    # cols = 3: thread 0 owns values 0..3, and value 3 already lies in row 1.
    u = Update(2, 3, [2] * 6, [0] * 6, [1.0, 0.5], [0.25, 0.125], [0.5], [0] * 6)
    q, e = u.run(ref, lr=1.0)
    # row 0: w' = 2 + 0.5 = 2.5 -> 3, residual -0.5 / 0.25 -> -1
    # row 1: w' = 1 + 0.5 = 1.5 -> 3, residual 0
    assert q == [3] * 6
    assert e == [-1, -1, -1, 0, 0, 0]


def test_update_odd_count_writes_only_its_bytes(ref):
    n = 5
    u = Update(1, n, [1] * n, [1] * n, [1.0], [0.25], [0.0], [1] * n)
    # One guard byte after each packed buffer: the last thread owns value 4
    # only and must not touch byte 3 of the 4-bit codes.
    u.weight_int4 = torch.cat([u.weight_int4, torch.tensor([0xAA], dtype=torch.uint8)])
    u.error_packed = torch.cat([u.error_packed, torch.tensor([0xAA], dtype=torch.uint8)])
    u.weight_int4[2] = 0x9F  # junk in the padding positions
    u.error_packed[1] = 0xFF
    u.run(ref, lr=1.0)
    assert u.weight_int4.tolist() == [0x99, 0x99, 0x98, 0xAA]  # padding code 8
    assert u.error_packed.tolist() == [0xFF, 0xEA, 0xAA]       # padding fields 2


def test_update_nothing_to_do(ref):
    u = Update(0, 3, [], [], [], [], [], [], prev_bits=[1] * 8, variance=[])
    u.weight_int4 = torch.tensor([0x11], dtype=torch.uint8)
    u.error_packed = torch.tensor([0x11], dtype=torch.uint8)
    u.run(ref, lr=1.0, variance_tracking=1, track_signs=1, history_steps=1)
    assert u.weight_int4.tolist() == [0x11] and u.error_packed.tolist() == [0x11]
    assert u.prev_signs.tolist() == [0xFF]


# ---- exact-arithmetic model of the update -----------------------------------

def nearest_f32(x):
    """The float32 nearest to the rational x, ties to even."""
    y = F32(float(x))
    candidates = [np.nextafter(y, F32(-np.inf)), y, np.nextafter(y, F32(np.inf))]
    return min(candidates, key=lambda c: (abs(Fraction(float(c)) - x), int(c.view(np.uint32)) & 1))


def fma(a, b, c):
    return nearest_f32(Fraction(float(a)) * Fraction(float(b)) + Fraction(float(c)))


def round_away(x, lim):
    r = math.floor(abs(float(x)) + 0.5)
    return int(max(-lim, min(lim, r if x >= 0 else -r)))


def model_value(q, e, sw, se, gs, bit, prev, v, lr, agreement, variance_step):
    w = fma(sw, F32(q), se * F32(e))
    g = gs if bit else -gs
    if agreement:
        g = g * (F32(1.1) if prev == bit else F32(0.9))
    if variance_step:
        v = fma(g * g, F32(1) - F32(0.999), F32(0.999) * v)
        g = g * (F32(1) / (np.sqrt(v) + F32(1e-8)))
    w_new = fma(-g, lr, w)
    q_new = 0 if sw == 0 else round_away(w_new / sw, 7)
    residual = fma(-sw, F32(q_new), w_new)
    return q_new, round_away(residual / (se + F32(1e-10)), 1), v


def random_update(rng, rows, cols, with_prev=True, with_variance=True):
    n = rows * cols
    groups = (n + 63) // 64
    return Update(
        rows, cols,
        q=[rng.randint(-7, 7) for _ in range(n)], e=[rng.randint(-1, 1) for _ in range(n)],
        weight_scale=[rng.uniform(0.01, 0.1) for _ in range(rows)],
        error_scale=[rng.uniform(0.001, 0.01) for _ in range(rows)],
        grad_scales=[rng.uniform(0.0, 0.05) for _ in range(groups)],
        grad_bits=[rng.randint(0, 1) for _ in range(n)],
        prev_bits=[rng.randint(0, 1) for _ in range(n)] if with_prev else None,
        # as large as the new term (g*g) * 0.001, so that rounding the product
        # separately would show in the stored variance
        variance=[rng.uniform(0.0, 3e-6) for _ in range(n)] if with_variance else None)


@pytest.mark.parametrize("variance_tracking, track_signs, history_steps", [
    (0, 0, 0), (1, 0, 0), (0, 1, 1), (1, 1, 3), (1, 1, 0)])
def test_update_matches_exact_model(ref, variance_tracking, track_signs, history_steps):
    rng = random.Random(1234)
    rows, cols = 7, 29  # odd count, rows ending inside threads, two gradient groups and more
    u = random_update(rng, rows, cols)
    n = rows * cols
    before = (unpack_int4(u.weight_int4, n), unpack_error2(u.error_packed, n),
              u.variance.numpy().copy(), u.prev_signs.clone())
    sw, se, gs = (t.float().numpy() for t in (u.weight_scale, u.error_scale, u.grad_scales))
    lr = F32(0.7)
    q, e = u.run(ref, float(lr), variance_tracking, track_signs, history_steps)
    agreement = track_signs and history_steps > 0
    for i in range(n):
        r = i // cols
        bit = (int(u.grad_signs[i // 8]) >> (i % 8)) & 1
        prev = (int(before[3][i // 8]) >> (i % 8)) & 1
        want = model_value(before[0][i], before[1][i], sw[r], se[r], gs[i // 64], bit, prev,
                           before[2][i], lr, agreement, variance_tracking)
        assert (q[i], e[i], u.variance[i].item()) == want, f"value {i}"
    assert torch.equal(u.prev_signs, u.grad_signs if track_signs else before[3])


# ---- gradient compression -----------------------------------------------------

def compress(ref, values):
    grad = torch.tensor(values, dtype=torch.float32)
    n = grad.numel()
    groups = (n + 63) // 64
    # one guard element after each output
    scales = torch.full((groups + 1,), 7.0, dtype=torch.float16)
    signs = torch.full((8 * groups + 1,), 0xAA, dtype=torch.uint8)
    ref.torva_grad_compress_reference(ptr(grad), ptr(scales), ptr(signs), n)
    return scales, signs


def test_grad_compress_partial_group(ref):
    rng = random.Random(7)
    values = [rng.uniform(-1, 1) for _ in range(100)]
    scales, signs = compress(ref, values)
    tail = F32(0)
    for v in values[64:]:
        tail = F32(tail + abs(F32(v)))
    assert scales[1].item() == float(torch.tensor(tail / F32(64)).to(torch.float16))
    bits = [(int(signs[p // 8]) >> (p % 8)) & 1 for p in range(128)]
    assert bits[:100] == [int(F32(v) >= 0) for v in values]
    assert bits[100:] == [0] * 28
    assert signs[13:16].tolist() == [0, 0, 0]
    assert scales[2].item() == 7.0 and int(signs[16]) == 0xAA  # nothing past the groups


def test_grad_compress_worked_example(ref):
    scales, signs = compress(ref, [0.5, -1.5, 0.0])
    assert scales[0].item() == 0.03125
    assert signs[:8].tolist() == [0x05, 0, 0, 0, 0, 0, 0, 0]  # padding bits 0


def test_grad_compress_signs_of_zero_and_nan(ref):
    scales, signs = compress(ref, [-0.0, NAN, 1.0, -1.0])
    assert int(signs[0]) == 0b0101
    assert math.isnan(scales[0].item())


def test_grad_compress_sums_in_position_order(ref):
    # 64 + 2^-5 absorbs each 2^-19 that follows it, so the sequential sum is
    # 64 + 2^-5 and the scale 1 + 2^-11, a float16 tie that rounds to 1.0;
    # any other order keeps the small values and rounds up to 1 + 2^-10.
    scales, _ = compress(ref, [64 + 2 ** -5] + [2 ** -19] * 63)
    assert scales[0].item() == 1.0


def test_grad_compress_overflows_to_infinity(ref):
    scales, _ = compress(ref, [70000.0] * 64)
    assert scales[0].item() == math.inf


def test_grad_compress_empty(ref):
    scales, signs = compress(ref, [])
    assert scales.tolist() == [7.0] and signs.tolist() == [0xAA]


@pytest.mark.parametrize("n", [0, 5])
def test_init_variance(ref, n):
    v = torch.full((6,), -1.0)
    ref.torva_init_variance_reference(ptr(v), n, 0.25)
    assert v.tolist() == [0.25] * n + [-1.0] * (6 - n)


# ---- half conversion -------------------------------------------------------------

def to_half_bits(ref, values):
    src = torch.tensor(values, dtype=torch.float32) if not torch.is_tensor(values) else values
    dst = torch.empty(src.numel(), dtype=torch.int16)
    ref.torva_floats_to_half(ptr(src), ptr(dst), src.numel())
    return dst.numpy().astype(np.uint16)


@pytest.mark.parametrize("value, bits", [
    (0.0, 0x0000), (-0.0, 0x8000), (1.0, 0x3C00), (-2.0, 0xC000),
    (65504.0, 0x7BFF), (65519.99, 0x7BFF), (65520.0, 0x7C00),  # the tie rounds to infinity
    (math.inf, 0x7C00), (-math.inf, 0xFC00), (NAN, 0x7FFF), (-NAN, 0x7FFF),
    (2.0 ** -14, 0x0400), (2.0 ** -24, 0x0001), (2.0 ** -25, 0x0000),  # ties to even
    (3 * 2.0 ** -25, 0x0002), (2.0 ** -14 - 2.0 ** -25, 0x0400),
    (1 + 2.0 ** -11, 0x3C00), (1 + 3 * 2.0 ** -11, 0x3C02), (1e-10, 0x0000),
])
def test_float_to_half_edges(ref, value, bits):
    assert to_half_bits(ref, [value])[0] == bits


def test_half_conversions_agree_with_torch(ref):
    # Every half, the floats halfway between neighbours and one float ulp
    # either side of those midpoints, plus random floats of all magnitudes.
    every_half = torch.arange(-32768, 32768, dtype=torch.int32).to(torch.int16)
    as_float = torch.empty(65536, dtype=torch.float32)
    ref.torva_half_to_floats(ptr(every_half), ptr(as_float), 65536)
    want = every_half.view(torch.float16).float()
    nan = torch.isnan(want)
    assert torch.equal(torch.isnan(as_float), nan)
    assert torch.equal(as_float[~nan].view(torch.int32), want[~nan].view(torch.int32))

    finite = want[torch.isfinite(want)].double().unique()
    mids = ((finite[1:] + finite[:-1]) / 2).float()
    mid_bits = mids.view(torch.int32)
    gen = torch.Generator().manual_seed(0)
    randoms = torch.randint(-2 ** 31, 2 ** 31, (1 << 20,), generator=gen, dtype=torch.int64)
    samples = torch.cat([want, mids, (mid_bits + 1).view(torch.float32),
                         (mid_bits - 1).view(torch.float32),
                         randoms.to(torch.int32).view(torch.float32)])
    samples = samples[~torch.isnan(samples)]
    assert np.array_equal(to_half_bits(ref, samples), half_bits(samples.to(torch.float16)))


# ---- the built CUDA library ----------------------------------------------------------

def test_float_to_half_matches_cuda_toolkit_on_every_float():
    build_info()  # the check is built where the toolkit headers are
    out = run(str(HOST_TESTS / "half_conversion_check"))
    assert out.strip().endswith(" 0 failed"), out


@pytest.fixture
def kernel_lib():
    """The three entry points of the built CUDA library, returning the CUDA status."""
    path = cuda_library("torva_kernel")
    _cuda_libs.load_cuda_runtime(str(path))
    lib = ctypes.CDLL(str(path))
    _bind(lib, "torva_update", UPDATE_ARGTYPES, ctypes.c_int)
    _bind(lib, "torva_grad_compress", [P, P, P, ctypes.c_int], ctypes.c_int)
    _bind(lib, "torva_init_variance", [P, ctypes.c_int, ctypes.c_float], ctypes.c_int)
    return lib


def test_every_architecture_defines_the_kernels_under_their_plain_names():
    # C linkage: the device-side names are the plain ones in every cubin.
    info = build_info()
    dump = run(cuobjdump(), "--dump-elf-symbols", cuda_library("torva_kernel"))
    entries = {}
    for block in dump.split("Fatbin elf code:")[1:]:
        arch = int(re.search(r"arch = sm_(\d+)", block).group(1))
        entries.setdefault(arch, set()).update(re.findall(r"ENTRY\s+(\S+)", block))
    assert entries == {a: set(KERNELS) for a in info["archs"]}


# Bytes of each kernel parameter, in order: pointers 8, 32-bit ints and floats 4.
KERNEL_PARAM_BYTES = {
    "torva_update_kernel": [8] * 8 + [4] * 6,
    "update_prev_signs_kernel": [8, 8, 4],
    "grad_compress_kernel": [8, 8, 8, 4, 4],
    "init_variance_kernel": [8, 4, 4],
}


def test_kernels_take_their_parameters_and_use_no_shared_or_local_memory():
    info = build_info()
    dump = run(cuobjdump(), "-elf", cuda_library("torva_kernel"))
    found = {}
    for block in dump.split("Fatbin elf code:")[1:]:
        arch = int(re.search(r"arch = sm_(\d+)", block).group(1))
        for name in re.findall(r"^\.nv\.info\.(\w+)$", block, re.M):
            section = block.split(f"\n.nv.info.{name}\n", 1)[1].split("\n.", 1)[0]
            params = sorted((int(ordinal, 16), int(size, 16)) for ordinal, size in re.findall(
                r"Ordinal : (0x[0-9a-f]+)\s+Offset\s*: 0x[0-9a-f]+\s+Size\s*: (0x[0-9a-f]+)",
                section))
            memory = re.search(rf"^\.text\.{name}\n[^\n]*?(lmem=\d+)\s+(smem=\d+)", block, re.M)
            found[arch, name] = ([size for _, size in params], list(memory.groups()))
    assert found == {(arch, name): (sizes, ["lmem=0", "smem=0"])
                     for arch in info["archs"] for name, sizes in KERNEL_PARAM_BYTES.items()}


@pytest.mark.skipif(torch.cuda.is_available(), reason="checks the failure status without a GPU")
def test_entry_points_report_failure_without_gpu(kernel_lib):
    assert kernel_lib.torva_update(*[None] * 8, 2, 3, 0.1, 1, 1, 1) != 0
    assert kernel_lib.torva_grad_compress(None, None, None, 100) != 0
    assert kernel_lib.torva_init_variance(None, 10, 1.0) != 0
    # nothing to launch, yet the synchronisation still fails
    assert kernel_lib.torva_init_variance(None, 0, 1.0) != 0


def test_update_refuses_negative_sizes(kernel_lib):
    cuda_error_invalid_value = 1
    # -2 x -3 would otherwise launch six values' work on rows that do not exist
    for rows, cols in [(-2, -3), (-1, 4), (4, -1)]:
        status = kernel_lib.torva_update(*[None] * 8, rows, cols, 0.1, 0, 0, 0)
        assert status == cuda_error_invalid_value


# ---- GPU: kernels against the host build --------------------------------------------

@pytest.mark.skipif(not torch.cuda.is_available(), reason="needs a CUDA GPU")
def test_kernels_match_host_build_bit_for_bit(ref, kernel_lib):
    update = kernel_lib.torva_update
    compress_fn = kernel_lib.torva_grad_compress
    init = kernel_lib.torva_init_variance
    rng = random.Random(99)
    for rows, cols, switches, buffers in [(37, 101, (1, 1, 2), True), (3, 5, (0, 1, 0), True),
                                          (64, 64, (1, 0, 0), True), (1, 1, (1, 1, 1), True),
                                          (5, 7, (1, 1, 1), False)]:
        host = random_update(rng, rows, cols, with_prev=buffers, with_variance=buffers)
        host.weight_scale[0] = 0.0  # a zero-scale row
        dev = [None if t is None else t.cuda() for t in host.buffers()]
        assert update(*map(ptr, dev), rows, cols, 0.3, *switches) == 0
        host.run(ref, 0.3, *switches)
        for h, d in zip(host.buffers(), dev):
            assert torch.equal(h.view(torch.uint8), d.cpu().view(torch.uint8))

    gen = torch.Generator().manual_seed(3)
    for n in [1, 63, 64, 100, 4096 + 7]:
        grad = torch.randn(n, generator=gen) * 1e3
        grad[::17] = -0.0
        grad[5 % n] = float("nan")
        groups = (n + 63) // 64
        scales = torch.empty(groups, dtype=torch.float16)
        signs = torch.empty(8 * groups, dtype=torch.uint8)
        ref.torva_grad_compress_reference(ptr(grad), ptr(scales), ptr(signs), n)
        d_grad, d_scales, d_signs = grad.cuda(), scales.cuda(), signs.cuda()
        assert compress_fn(ptr(d_grad), ptr(d_scales), ptr(d_signs), n) == 0
        assert torch.equal(scales.view(torch.int16), d_scales.cpu().view(torch.int16))
        assert torch.equal(signs, d_signs.cpu())

    variance = torch.full((1000,), -1.0, device="cuda")
    assert init(ptr(variance), 999, 0.5) == 0
    assert variance.cpu().tolist() == [0.5] * 999 + [-1.0]
