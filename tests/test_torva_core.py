"""The TORVA optimizer's numeric core in norax._C and the libtorva_v2 stand-in:
the grouped step against a float64 reference, the worked examples, the hook
codec, the sign-history score, and the library through ctypes."""

import ctypes
import pathlib
import shutil
import subprocess

import pytest
import torch

from norax import _C

LIB = pathlib.Path(__file__).resolve().parents[1] / "norax" / "lib" / "libtorva_v2.so"
EXPORTS = {"torva_v2_init", "torva_v2_init_states", "torva_v2_step", "torva_v2_decompress_grad",
           "torva_v2_config_size", "torva_v2_state_size", "torva_v2_group_size",
           "torva_v2_bytes_per_param"}
DEFAULTS = dict(lr=0.001, weight_decay=0.01, streak_boost=1.5, snr_floor=0.5)
# Exactly representable in float32, so the library's float coefficients equal
# the extension's double ones.
EXACT = dict(lr=2.0**-10, weight_decay=2.0**-4, streak_boost=1.5, snr_floor=0.5)


def fresh_state(n_groups):
    return dict(streak=torch.zeros(n_groups, dtype=torch.uint8),
                sign_history=torch.zeros(n_groups, dtype=torch.uint8),
                scale_ema=torch.zeros(n_groups, dtype=torch.float16),
                scale_var_ema=torch.zeros(n_groups, dtype=torch.float16))


def ext_step(param, grad, state, coeffs, fused, group_size=128):
    """One extension step; returns the new state and the float16 scales."""
    scales, streak, history, ema, var = _C.torva_step_(
        param, grad, state["streak"], state["sign_history"], state["scale_ema"],
        state["scale_var_ema"], coeffs["lr"], coeffs["weight_decay"], coeffs["streak_boost"],
        coeffs["snr_floor"], group_size, fused)
    return dict(streak=streak, sign_history=history, scale_ema=ema, scale_var_ema=var), scales


def half(x):
    return x.clamp(-65504, 65504).to(torch.float16).to(torch.float64)


def reference_step(p, g, st, lr, weight_decay, streak_boost, snr_floor):
    """The rule in float64, rounding to float16 where the record stores."""
    n = g.numel()
    n_groups = (n + 127) // 128
    gp = torch.cat([g.reshape(-1).double(), torch.zeros(n_groups * 128 - n, dtype=torch.float64)])
    groups = gp.view(n_groups, 128)
    scales = groups.abs().mean(1)
    signs = torch.where(groups.mean(1) >= 0, 1.0, -1.0).double()
    prev = torch.where(st["sign_history"] & 1 == 1, 1.0, -1.0).double()
    streak = torch.where(signs == prev, (st["streak"] + 1).clamp(max=255), 0)
    streak_mult = 1 + (streak_boost - 1) * (streak / 8.0).clamp(max=1)
    ema = half(0.1 * scales + 0.9 * st["scale_ema"])
    var = half(0.1 * (scales - ema).abs() + 0.9 * st["scale_var_ema"])
    snr = (ema / (var + 1e-8)).clamp(0.1, 10.0)
    snr_mult = snr_floor + (1 - snr_floor) * (snr / 10).clamp(max=1)
    history = ((st["sign_history"] << 1) | (signs > 0).long()) & 255
    update = -lr * scales * signs * streak_mult * snr_mult
    if weight_decay > 0:
        p = p * (1 - lr * weight_decay)
    p = p + update.repeat_interleave(128)[:n].view(p.shape)
    return p, dict(streak=streak, sign_history=history, scale_ema=ema, scale_var_ema=var), scales


def as_reference(state):
    return dict(streak=state["streak"].long(), sign_history=state["sign_history"].long(),
                scale_ema=state["scale_ema"].double(), scale_var_ema=state["scale_var_ema"].double())


# ---- the step ------------------------------------------------------------------

WORKED = [
    # (step, streak, streak_mult-dependent value, scale_ema, scale_var_ema, history)
    (1, 0, 0.99943, 0.099976, 0.090027, 1),
    (2, 1, None, 0.18994, 0.16199, 3),
]


@pytest.mark.parametrize("fused", [True, False])
def test_worked_example_of_128_ones(fused):
    p, g = torch.ones(128), torch.ones(128)
    state = fresh_state(1)
    for step, streak, value, ema, var, history in WORKED:
        before = p.clone()
        state, scales = ext_step(p, g, state, DEFAULTS, fused)
        assert state["streak"].item() == streak and state["sign_history"].item() == history
        assert state["scale_ema"].item() == pytest.approx(ema, abs=1e-5)
        assert state["scale_var_ema"].item() == pytest.approx(var, abs=1e-5)
        assert scales.item() == 1.0
        if value is not None:
            assert p[0].item() == pytest.approx(value, abs=1e-5)
            assert before[0] * 0.99999 - p[0] == pytest.approx(0.00055553, rel=1e-4)
        else:  # second update: streak_mult 1.0625, snr_mult 0.55863
            step2 = before[0].item() * 0.99999 - p[0].item()
            assert step2 == pytest.approx(0.001 * 1.0625 * 0.55863, rel=1e-4)


@pytest.mark.parametrize("fused", [True, False])
def test_130_values_make_two_groups(fused):
    g = torch.zeros(130)
    g[:128] = -1.0
    g[128], g[129] = 2.0, -6.0
    p = torch.zeros(130)
    state, scales = ext_step(p, g, fresh_state(2), dict(DEFAULTS, weight_decay=0.0), fused)
    assert scales.tolist() == [1.0, 8.0 / 128]
    assert (p[:128] == p[0]).all() and p[0] > 0   # negative means: both groups move up
    assert p[128] == p[129] and 0 < p[128] < p[0]  # by their own, smaller scale
    assert all(t.numel() == 2 for t in state.values())


@pytest.mark.parametrize("fused", [True, False])
@pytest.mark.parametrize("steps, streak_mult", [(1, 1.0), (5, 1.25), (9, 1.5), (12, 1.5)])
def test_streak_multiplier(fused, steps, streak_mult):
    # A constant positive gradient: streak k - 1 after k updates.  Compare the
    # last move with the one a 1.0 multiplier gives (boost 1.0).
    moves = []
    for boost in (1.5, 1.0):
        p, state = torch.zeros(128), fresh_state(1)
        for _ in range(steps):
            before = p.clone()
            state, _ = ext_step(p, torch.ones(128), state,
                                dict(DEFAULTS, weight_decay=0.0, streak_boost=boost), fused)
        moves.append((before - p)[0].item())
    assert moves[0] / moves[1] == pytest.approx(streak_mult, rel=1e-6)
    assert state["streak"].item() == steps - 1
    assert state["sign_history"].item() == (2**steps - 1) & 255


@pytest.mark.parametrize("fused", [True, False])
def test_negative_groups_and_zero_gradient(fused):
    p, state = torch.zeros(256), fresh_state(2)
    g = torch.cat([-torch.ones(128), torch.zeros(128)])
    for k in range(1, 4):
        state, _ = ext_step(p, g, state, dict(DEFAULTS, weight_decay=0.0), fused)
        assert state["streak"].tolist() == [k, k - 1]
        assert state["sign_history"].tolist() == [0, 2**k - 1]
    # A zero gradient from the start: ema and var 0, snr 0.1, snr_mult 0.505,
    # and no move but the decay.
    p = torch.full((128,), 2.0)
    state, _ = ext_step(p, torch.zeros(128), fresh_state(1), DEFAULTS, fused)
    assert state["scale_ema"].item() == 0 and state["scale_var_ema"].item() == 0
    assert torch.equal(p, torch.full((128,), 2.0) * (1 - 0.001 * 0.01))
    # snr_mult 0.505 shows in the first move of a group whose scale equals the
    # gradient but whose averages are zero: snr = 0.1 once ema/var is below it.
    p = torch.zeros(128)
    state = fresh_state(1)
    state["scale_var_ema"] = torch.full((1,), 100.0, dtype=torch.float16)
    ext_step(p, torch.ones(128), state, dict(DEFAULTS, weight_decay=0.0), fused)
    assert -p[0].item() == pytest.approx(0.001 * 0.505, rel=1e-6)


SHAPES = [(0,), (1,), (127,), (128,), (130,), (3 * 128 + 5,), (7, 9)]


def make_case(shape, dtype, seed, contiguous=True):
    gen = torch.Generator().manual_seed(seed)
    if contiguous:
        p = torch.randn(shape, generator=gen).to(dtype)
    else:
        p = torch.randn(tuple(reversed(shape)), generator=gen).to(dtype).t()
    return p


@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize("dtype", [torch.float32, torch.float16, torch.bfloat16, torch.float64])
def test_both_paths_follow_the_reference(shape, dtype):
    contiguous = len(shape) == 1
    p0 = make_case(shape, dtype, 1, contiguous)
    params = {fused: p0.clone() if contiguous else p0.t().clone().t() for fused in (True, False)}
    states = {fused: fresh_state((p0.numel() + 127) // 128) for fused in (True, False)}
    ref_p, ref_state = p0.double(), as_reference(states[True])
    gen = torch.Generator().manual_seed(2)
    for step in range(4):
        g = torch.randn(shape, generator=gen) * (1 if step % 2 else -1) + 0.3
        for fused in (True, False):
            states[fused], scales = ext_step(params[fused], g.to(dtype), states[fused],
                                             DEFAULTS, fused)
        ref_p, ref_state, _ = reference_step(ref_p, g.to(dtype).double(), ref_state, **DEFAULTS)
        tol = dict(rtol=0, atol=1e-6) if dtype in (torch.float32, torch.float64) else \
            dict(rtol=1e-2, atol=1e-3)
        for fused in (True, False):
            torch.testing.assert_close(params[fused].double(), ref_p, **tol)
            got = as_reference(states[fused])
            for key in ("streak", "sign_history"):
                assert torch.equal(got[key], ref_state[key])
            for key in ("scale_ema", "scale_var_ema"):
                torch.testing.assert_close(got[key], ref_state[key], rtol=2e-3, atol=1e-7)
        ref_state = as_reference(states[True])
    assert params[True].stride() == p0.stride()


@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize("dtype", [torch.float32, torch.float16, torch.bfloat16])
def test_fused_and_aten_agree_exactly_on_exact_sums(shape, dtype):
    # Gradients in eighths: group sums and means are exact in float32, so the
    # order of the sums cannot matter and both paths must agree bit for bit.
    gen = torch.Generator().manual_seed(3)
    p = {f: make_case(shape, dtype, 4) for f in (True, False)}
    st = {f: fresh_state((p[True].numel() + 127) // 128) for f in (True, False)}
    for step in range(5):
        g = (torch.randint(-16, 17, shape, generator=gen) / 8.0).to(dtype)
        g.view(-1)[::7] = -0.0
        for f in (True, False):
            st[f], scales = ext_step(p[f], g, st[f], DEFAULTS, f)
        assert torch.equal(p[True], p[False])
        for key in st[True]:
            assert torch.equal(st[True][key], st[False][key]), key


@pytest.fixture
def force_step_isa():
    """Forces a build of the float32 step loop for one test (skipping where the CPU lacks it)."""
    def force(name):
        try:
            _C._force_torva_step_isa(name)
        except ValueError:
            pytest.skip(f"this CPU does not run the {name} step")
    yield force
    _C._force_torva_step_isa("")


def test_forcing_an_unknown_step_build_is_refused():
    with pytest.raises(ValueError, match="no TORVA step build 'sse9'"):
        _C._force_torva_step_isa("sse9")


@pytest.mark.parametrize("n, group_size", [(1, 128), (127, 128), (130, 128), (8 * 128, 128),
                                           (9 * 128 + 3, 128), (40 * 128 + 77, 128),
                                           (1003, 100)])
@pytest.mark.parametrize("weight_decay", [0.01, 0.0])
def test_step_builds_agree_bit_for_bit(force_step_isa, n, group_size, weight_decay):
    # Group magnitudes from ordinary through float16 subnormals to beyond the
    # float16 range, zero groups, and a NaN in one step: the builds' float16
    # conversions, sums and updates must give the same bits everywhere (the
    # float16 fields' NaN pattern included; a NaN parameter's payload may differ).
    magnitudes = torch.tensor([1.0, 3e-6, 1e-30, 1e6, 0.0, 0.02])
    n_groups = (n + group_size - 1) // group_size
    per_value = magnitudes.repeat(n_groups)[:n_groups].repeat_interleave(group_size)[:n]
    coeffs = dict(DEFAULTS, weight_decay=weight_decay)
    results = {}
    for isa in ("default", "avx2"):
        force_step_isa(isa)
        p, state = make_case((n,), torch.float32, 7), fresh_state(n_groups)
        gen = torch.Generator().manual_seed(8)
        history = []
        for step in range(6):
            g = (torch.randn(n, generator=gen) + (0.4 if step % 3 else -0.4)) * per_value
            if step == 4:
                g[n // 2] = float("nan")
            state, scales = ext_step(p, g, state, coeffs, True, group_size)
            history.append([p.clone(), scales.view(torch.int16)] +
                           [t.view(torch.int16) if t.dtype == torch.float16 else t
                            for t in state.values()])
        results[isa] = history
    for got, want in zip(results["avx2"], results["default"]):
        torch.testing.assert_close(got[0], want[0], rtol=0, atol=0, equal_nan=True)
        for a, b in zip(got[1:], want[1:]):
            assert torch.equal(a, b)


def test_state_tensors_are_replaced_and_checked():
    p, g, state = torch.ones(128), torch.ones(128), fresh_state(1)
    kept = {k: v.clone() for k, v in state.items()}
    new_state, _ = ext_step(p, g, state, DEFAULTS, True)
    assert all(torch.equal(state[k], kept[k]) for k in state)
    assert all(new_state[k].data_ptr() != state[k].data_ptr() for k in state)
    with pytest.raises(RuntimeError, match="streak holds 2 values"):
        ext_step(p, g, fresh_state(2), DEFAULTS, True)
    with pytest.raises(RuntimeError, match="grad holds 127 values"):
        ext_step(p, g[:127], state, DEFAULTS, True)


@pytest.mark.parametrize("fused", [True, False])
def test_float16_fields_saturate(fused):
    p, state = torch.zeros(128), fresh_state(1)
    state, scales = ext_step(p, torch.full((128,), 1e6), state, DEFAULTS, fused)
    assert scales.item() == 65504 and state["scale_ema"].item() == 65504
    state, _ = ext_step(p, torch.full((128,), 1e6), state, DEFAULTS, fused)
    assert torch.isfinite(p).all() and state["scale_var_ema"].item() == 65504


# ---- hook codec ----------------------------------------------------------------

def hook_case(group_values, group_size=4096, n=None):
    g = torch.cat([torch.full((group_size,), float(v)) for v in group_values])
    return g[:n] if n is not None else g


@pytest.mark.parametrize("fused", [True, False])
def test_hook_worked_example(fused):
    g = hook_case([1.0, -3.0, 0.0], n=10000).view(100, 100)
    scales, signs, finite = _C.torva_hook_encode(g, 4096, True, fused)
    assert finite and scales.dtype == torch.float16 and signs.tolist() == [5]
    assert scales.tolist() == [0.875, 4.875, 0.0]
    out = _C.torva_hook_decode(scales, signs, 10000, 3, 4096, torch.device("cpu"), fused)
    assert out.dtype == torch.float32 and out.numel() == 10000
    assert (out[:4096] == 0.875).all() and (out[4096:8192] == -4.875).all()
    assert (out[8192:] == 0).all()


@pytest.mark.parametrize("fused", [True, False])
@pytest.mark.parametrize("values, scales, sign_bytes", [
    ([0, 0, 0, 12], [0, 0, 0, 24], [15]),
    ([1, -1, 2, -2, 3, -3, 4, -4], None, [0b01010101]),
    ([1e5, 1e-3], [65504, None], [3]),
])
def test_hook_encoder_cases(fused, values, scales, sign_bytes):
    g = hook_case(values)
    got, signs, finite = _C.torva_hook_encode(g, 4096, True, fused)
    assert finite and signs.tolist() == sign_bytes
    if scales is not None:
        assert [s for s, e in zip(got.tolist(), scales) if e is not None] == \
            [e for e in scales if e is not None]
    assert torch.isfinite(_C.torva_hook_decode(got, signs, g.numel(), len(values), 4096,
                                               torch.device("cpu"), fused)).all()


@pytest.mark.parametrize("bad", [float("nan"), float("inf"), -float("inf")])
@pytest.mark.parametrize("fused", [True, False])
def test_hook_encoder_reports_non_finite_values(bad, fused):
    g = torch.ones(5000)
    g[4321] = bad
    assert _C.torva_hook_encode(g, 4096, True, fused)[2] is False
    assert _C.torva_hook_encode(g, 4096, False, fused)[2] is True


@pytest.mark.parametrize("n", [0, 1, 4095, 4096, 4097, 8 * 4096, 9 * 4096 + 3])
@pytest.mark.parametrize("dtype", [torch.float32, torch.float16])
def test_hook_codec_paths_agree(n, dtype):
    g = (torch.randint(-8, 9, (n,), generator=torch.Generator().manual_seed(n)) / 4.0).to(dtype)
    a = _C.torva_hook_encode(g, 4096, True, True)
    b = _C.torva_hook_encode(g, 4096, True, False)
    assert torch.equal(a[0], b[0]) and torch.equal(a[1], b[1]) and a[2] == b[2]
    n_groups = (n + 4095) // 4096
    assert a[1].numel() == (n_groups + 7) // 8
    cpu = torch.device("cpu")
    assert torch.equal(_C.torva_hook_decode(a[0], a[1], n, n_groups, 4096, cpu, True),
                       _C.torva_hook_decode(a[0], a[1], n, n_groups, 4096, cpu, False))


def test_hook_decoder_checks_its_entry():
    scales, signs, _ = _C.torva_hook_encode(torch.ones(5000), 4096, True)
    with pytest.raises(RuntimeError, match="n_groups"):
        _C.torva_hook_decode(scales, signs, 5000, 1, 4096, torch.device("cpu"))
    with pytest.raises(RuntimeError, match="decoding was asked on meta"):
        _C.torva_hook_decode(scales, signs, 5000, 2, 4096, torch.device("meta"))


@pytest.mark.parametrize("fused", [True, False])
@pytest.mark.parametrize("dtype", [torch.uint8, torch.int32, torch.int64])
def test_sign_consistency(fused, dtype):
    h = torch.tensor([0, 255, 15, 1, 3, 7, 256 + 1, -1], dtype=dtype) if dtype != torch.uint8 \
        else torch.tensor([0, 255, 15, 1, 3, 7], dtype=dtype)
    want = torch.tensor([1.0, 1.0, 0.7, 0.925, 0.85, 0.775, 0.925, 1.0][:h.numel()])
    got = _C.torva_sign_consistency(h, fused)
    assert got.dtype == torch.float32
    torch.testing.assert_close(got, want)
    assert torch.equal(got, _C.torva_sign_consistency(h, not fused))


def test_sign_consistency_refuses_floats():
    with pytest.raises(RuntimeError):
        _C.torva_sign_consistency(torch.zeros(3))


# ---- the stand-in library ------------------------------------------------------

@pytest.fixture(scope="module")
def lib():
    lib = ctypes.CDLL(str(LIB))
    ptr, c_int, c_float = ctypes.c_void_p, ctypes.c_int, ctypes.c_float
    lib.torva_v2_init.argtypes = [ptr, c_float, c_float, c_float, c_float, c_float, ptr]
    lib.torva_v2_init_states.argtypes = [ptr, c_int, ptr]
    lib.torva_v2_step.argtypes = [ptr, ptr, ptr, ptr, c_float, c_int, c_int, ptr]
    lib.torva_v2_decompress_grad.argtypes = [ptr, ptr, ptr, c_int, c_int, ptr]
    lib.torva_v2_bytes_per_param.restype = c_float
    return lib


def lib_config(lib, coeffs=EXACT):
    config = torch.zeros(lib.torva_v2_config_size() // 4 + 1)
    assert lib.torva_v2_init(config.data_ptr(), coeffs["lr"], coeffs["weight_decay"],
                             coeffs["streak_boost"], coeffs["snr_floor"], 2.0, None) == 0
    return config


def lib_state(lib, n_groups):
    buffer = torch.zeros(n_groups * lib.torva_v2_state_size() // 4 + 1)
    assert lib.torva_v2_init_states(buffer.data_ptr(), n_groups, None) == 0
    return buffer


@pytest.mark.skipif(shutil.which("nm") is None, reason="nm is not installed")
def test_library_exports_exactly_the_eight_functions():
    out = subprocess.run(["nm", "-D", "--defined-only", str(LIB)], capture_output=True,
                         text=True, check=True).stdout
    assert {line.split()[-1] for line in out.splitlines() if line.strip()} == EXPORTS


def test_library_sizes_and_initial_state(lib):
    assert (lib.torva_v2_config_size(), lib.torva_v2_state_size(),
            lib.torva_v2_group_size()) == (24, 10, 128)
    assert lib.torva_v2_bytes_per_param() == pytest.approx(10 / 128)
    record = _C.torva_state_export(lib_state(lib, 3), 3)
    assert [t.tolist() for t in record] == [[1.0] * 3] + [[0] * 3] * 5
    assert [t.dtype for t in record] == [torch.float16, torch.uint8, torch.uint8] + \
        [torch.float16] * 3


@pytest.mark.parametrize("shape", [(0,), (1,), (127,), (128,), (130,), (3 * 128 + 5,),
                                   (300, 70)])
def test_library_step_equals_the_fused_step(lib, shape):
    n = torch.Size(shape).numel()
    n_groups, n_padded = (n + 127) // 128, (n + 127) // 128 * 128
    p = make_case(shape, torch.float32, 5)
    p_lib = torch.cat([p.reshape(-1), torch.zeros(n_padded - n)])
    config, buffer = lib_config(lib), lib_state(lib, n_groups)
    state = fresh_state(n_groups)
    gen = torch.Generator().manual_seed(6)
    for step in range(4):
        g = torch.randn(shape, generator=gen) + (0.5 if step % 2 else -0.5)
        g_lib = torch.cat([g.reshape(-1), torch.zeros(n_padded - n)])
        assert lib.torva_v2_step(p_lib.data_ptr(), g_lib.data_ptr(), buffer.data_ptr(),
                                 config.data_ptr(), 1.0, n, n_groups, None) == 0
        state, scales = ext_step(p, g, state, EXACT, True)
        assert torch.equal(p_lib[:n], p.reshape(-1))
        exported = dict(zip(["group_scale", "streak", "sign_history", "scale_ema",
                             "scale_var_ema", "prev_scale"], _C.torva_state_export(buffer, n_groups)))
        for key in state:
            assert torch.equal(exported[key], state[key]), key
        assert torch.equal(exported["group_scale"], scales)
        assert torch.equal(exported["prev_scale"], scales)


def test_library_errors_write_nothing(lib):
    n, n_groups = 130, 2
    p, g = torch.randn(256), torch.randn(256)
    config, buffer = lib_config(lib), lib_state(lib, n_groups)
    kept = (p.clone(), buffer.clone(), config.clone())
    bad_config = torch.zeros_like(config)
    calls = [
        (p.data_ptr(), g.data_ptr(), buffer.data_ptr(), config.data_ptr(), 1.0, n, 3),
        (p.data_ptr(), g.data_ptr(), buffer.data_ptr(), config.data_ptr(), 1.0, -1, 0),
        (None, g.data_ptr(), buffer.data_ptr(), config.data_ptr(), 1.0, n, n_groups),
        (p.data_ptr(), None, buffer.data_ptr(), config.data_ptr(), 1.0, n, n_groups),
        (p.data_ptr(), g.data_ptr(), None, config.data_ptr(), 1.0, n, n_groups),
        (p.data_ptr(), g.data_ptr(), buffer.data_ptr(), None, 1.0, n, n_groups),
        (p.data_ptr(), g.data_ptr(), buffer.data_ptr(), bad_config.data_ptr(), 1.0, n, n_groups),
    ]
    for args in calls:
        assert lib.torva_v2_step(*args, None) != 0
    assert lib.torva_v2_init(None, 1, 1, 1, 1, 2.0, None) != 0
    assert lib.torva_v2_init_states(None, 2, None) != 0
    assert lib.torva_v2_init_states(buffer.data_ptr(), -1, None) != 0
    out = torch.full((10,), 7.0)
    assert lib.torva_v2_decompress_grad(None, None, out.data_ptr(), 10, 1, None) != 0
    assert lib.torva_v2_decompress_grad(out.data_ptr(), out.data_ptr(), out.data_ptr(),
                                        10, 2, None) != 0
    assert torch.equal(p, kept[0]) and torch.equal(buffer, kept[1])
    assert torch.equal(config, kept[2]) and (out == 7.0).all()
    # Null buffers are fine with nothing to do.
    assert lib.torva_v2_step(None, None, None, config.data_ptr(), 1.0, 0, 0, None) == 0
    assert lib.torva_v2_init_states(None, 0, None) == 0


@pytest.mark.parametrize("n", [0, 1, 10000, 8 * 4096])
def test_library_decodes_hook_entries(lib, n):
    g = torch.randn(n, generator=torch.Generator().manual_seed(7))
    scales, signs, _ = _C.torva_hook_encode(g, 4096, True)
    n_groups = (n + 4095) // 4096
    out = torch.zeros(n)
    assert lib.torva_v2_decompress_grad(scales.data_ptr(), signs.data_ptr(), out.data_ptr(),
                                        n, n_groups, None) == 0
    assert torch.equal(out, _C.torva_hook_decode(scales, signs, n, n_groups, 4096,
                                                 torch.device("cpu")))


def test_state_records_round_trip_through_a_buffer():
    n_groups = 5
    buffer = torch.zeros(n_groups * 10 // 4 + 1)
    record = [torch.arange(n_groups, dtype=torch.float16) / 3,
              torch.arange(n_groups, dtype=torch.uint8) + 7,
              torch.arange(n_groups, dtype=torch.uint8) * 31,
              torch.full((n_groups,), 0.5, dtype=torch.float16),
              torch.full((n_groups,), 65504.0, dtype=torch.float16),
              -torch.arange(n_groups, dtype=torch.float16)]
    _C.torva_state_import_(buffer, n_groups, *record)
    assert all(torch.equal(a, b) for a, b in zip(_C.torva_state_export(buffer, n_groups), record))
    with pytest.raises(RuntimeError, match="buffer holds"):
        _C.torva_state_export(buffer, 6)
    with pytest.raises(RuntimeError, match="streak must be Byte"):
        _C.torva_state_import_(buffer, n_groups, record[0], record[0], *record[2:])
