"""The streaming update of the KVQ layers: full rule, passes and row-chunked path."""

import copy
import itertools
import math

import pytest
import torch

import norax.kvq_trainable as kt
from norax import _C
from norax.kvq_trainable import _decompress_torva_grad

from layer_kinds import (assert_same_state, dims, kind, layer_from,  # noqa: F401 (kind is a fixture)
                         run_backward, update_state)

PLAIN = dict(LR_ACCUM_ENABLED=False, GRAD_MOMENTUM_ENABLED=False, VARIANCE_TRACKING=False,
             GRAD_PRESCALE_ENABLED=False, LAZY_EF_ENABLED=False)


def streaming_layer(kind, rows=6, cols=10, bits=2, seed=0, **constants):
    """A streaming layer; `constants` are set on the module before entering the mode."""
    torch.manual_seed(seed)
    weight = torch.nn.Linear(cols, rows).weight.data
    for name, value in constants.items():
        setattr(kt, name, value)
    layer = layer_from(kind, weight, bits)
    layer.enable_streaming_training()
    return layer


@pytest.fixture
def constants(monkeypatch):
    """Set module constants for one test (restored afterwards)."""
    def apply(**values):
        for name, value in values.items():
            monkeypatch.setattr(kt, name, value)
    return apply


def backward(layer, seed):
    run_backward(layer, seed)


def pending_gradient(layer):
    return _decompress_torva_grad(layer._grad_scales, layer._grad_packed_signs, layer._grad_n,
                                  layer._grad_n_groups, "cpu").view(layer._grad_shape)


def capture_stores(monkeypatch, layer):
    """Record (weight handed to _quantize_and_store, weight the buffers then hold)."""
    stored = []
    store = layer._quantize_and_store

    def recording(weight):
        given = weight.clone()
        store(weight)
        stored.append((given, layer._dequantize()))
    monkeypatch.setattr(layer, "_quantize_and_store", recording)
    return stored


def test_nothing_pending_returns_false_and_changes_nothing(kind):
    layer = streaming_layer(kind)
    before = {k: v.clone() for k, v in layer.state_dict().items()}
    assert layer.update_from_gradient() is False
    assert all(torch.equal(v, before[k]) for k, v in layer.state_dict().items())


def test_first_second_and_eighth_steps(kind, monkeypatch, constants):
    constants(**PLAIN)
    layer = streaming_layer(kind)
    stored = capture_stores(monkeypatch, layer)
    lr = 0.01
    # first update: no sign history, the decoded gradient moves the weight as it is
    backward(layer, 1)
    w0, g1 = layer._dequantize(), pending_gradient(layer)
    assert layer.update_from_gradient(lr, grad_clip=1e9) is True
    assert torch.equal(stored[-1][0], w0 - g1 * lr)
    assert torch.equal(layer._last_signs, (g1.view(-1) >= 0).to(torch.int8))
    # second update: 1.3 where the sign repeats, 0.7 elsewhere
    backward(layer, 2)
    w1, g2 = layer._dequantize(), pending_gradient(layer)
    same = (g2 >= 0) == (g1 >= 0)
    momentum = torch.where(same, torch.tensor(1.3), torch.tensor(0.7))
    assert layer.update_from_gradient(lr, grad_clip=1e9)
    assert torch.equal(stored[-1][0], w1 - (g2 * momentum) * lr)
    assert not layer.has_streaming_gradient() and layer._grad_n is None

    # lazy error feedback: updates 1-7 store once; the 8th stores again with
    # 0.95 times the residuals of all eight added back, and restarts the count
    constants(LAZY_EF_ENABLED=True)
    layer = streaming_layer(kind, seed=3)
    stored = capture_stores(monkeypatch, layer)
    residual = torch.zeros(6, 10, dtype=torch.float64)
    for step in range(1, 9):
        backward(layer, 10 + step)
        count = len(stored)
        layer.update_from_gradient(lr)
        given, actual = stored[count]
        residual += (given - actual).double()
        assert layer._lazy_ef_step == step % 8
        assert len(stored) == count + (2 if step == 8 else 1)
    corrected = stored[-1][0]
    assert torch.allclose(corrected, actual + residual.float() * 0.95, rtol=0, atol=1e-7)
    assert layer._lazy_ef_kvq.get().abs().max() == 0


def reference_rule(state, weight, grad, lr, weight_decay, clip, loss_decreased):
    """The update rule written out in plain torch operations, for comparison."""
    weight = weight.clone()
    if weight_decay > 0:
        weight *= 1 - weight_decay * lr
    g = grad.clone().view(-1)
    norm = g.norm()
    if norm > clip:
        g *= clip / (norm + 1e-6)
    if loss_decreased is not None:
        state["credit"] = min(max(state["credit"] * (kt.CREDIT_BOOST if loss_decreased
                                                     else kt.CREDIT_DAMP), 0.1), 10.0)
    signs = (g >= 0).to(torch.int8)
    same = None
    if state["last"] is not None:
        same = signs == state["last"]
        g *= torch.where(same, kt.SIGN_MOMENTUM_BOOST, kt.SIGN_MOMENTUM_BRAKE)
    state["last"] = signs
    g *= state["credit"]
    g = g.view(grad.shape)
    if lr > state["peak"]:
        state["peak"] = lr
    elif lr < state["peak"] * 0.95:
        state["warm"] = True
    if state["warm"] and same is not None:
        if same.float().mean().item() > 0.5:
            state["mult"] = min(state["mult"] * kt.LR_ACCUM_BOOST, kt.LR_ACCUM_MAX)
        else:
            state["mult"] = max(state["mult"] * kt.LR_ACCUM_REDUCE, kt.LR_ACCUM_MIN)
    state["ema"] = kt.LR_ACCUM_EMA * state["ema"] + (1 - kt.LR_ACCUM_EMA) * state["mult"]
    lr_eff = lr * state["ema"]
    raw = g.clone()
    g += (kt.GRAD_MOMENTUM * 1.0) * state["buf"]
    state["buf"] = g.clone()
    state["var"] = kt.VARIANCE_BETA * state["var"] + (1 - kt.VARIANCE_BETA) * raw ** 2
    g *= 1.0 / (state["var"].sqrt() + kt.VARIANCE_EPS)
    mag = g.abs()
    normalized = (mag / (2 * (mag.mean() + 1e-8))).clamp(0, 1)
    g *= kt.GRAD_PRESCALE_MIN + (kt.GRAD_PRESCALE_MAX - kt.GRAD_PRESCALE_MIN) * (1 - normalized)
    g *= lr_eff
    return weight - g


def test_full_rule_matches_the_written_out_reference(kind, monkeypatch, constants):
    constants(CREDIT_BOOST=1.5, CREDIT_DAMP=0.5)
    layer = streaming_layer(kind, rows=7, cols=19)
    stored = capture_stores(monkeypatch, layer)
    state = dict(credit=1.0, last=None, peak=0.0, warm=False, mult=1.0, ema=1.0,
                 buf=torch.zeros(7, 19), var=torch.full((7, 19), 0.001))
    schedule = [(0.02, 0.1, 0.5, True), (0.03, 0.0, 1e9, None), (0.01, 0.0, 1e9, False),
                (0.01, 0.2, 1e9, True), (0.005, 0.0, 0.05, None)]
    for step, (lr, decay, clip, decreased) in enumerate(schedule):
        backward(layer, 40 + step)
        weight, grad = layer._dequantize(), pending_gradient(layer)
        expected = reference_rule(state, weight, grad, lr, decay, clip, decreased)
        layer.update_from_gradient(lr, decay, clip, decreased)
        assert torch.allclose(stored[-1][0], expected, rtol=1e-5, atol=1e-7), step
        assert layer._credit_scale == pytest.approx(state["credit"])
        assert layer._lr_mult == pytest.approx(state["mult"])
    assert state["warm"] and layer._warmup_done


@pytest.mark.parametrize("grad_clip", [0.0, None])
def test_clipping(kind, monkeypatch, constants, grad_clip):
    constants(**PLAIN)
    layer = streaming_layer(kind)
    stored = capture_stores(monkeypatch, layer)
    backward(layer, 5)
    weight, grad = layer._dequantize(), pending_gradient(layer)
    layer.update_from_gradient(0.1, grad_clip=grad_clip)
    norm = grad.norm()
    factor = 0.0 if grad_clip == 0.0 else (1.0 / (norm + 1e-6) if norm > 1.0 else 1.0)
    assert torch.allclose(stored[-1][0], weight - grad * factor * 0.1, rtol=1e-6, atol=1e-8)


def test_credit_is_clamped_and_nan_becomes_ten(kind, constants):
    constants(CREDIT_BOOST=4.0, CREDIT_DAMP=float("nan"), **PLAIN)
    layer = streaming_layer(kind)
    for decreased, credit in ((True, 4.0), (True, 10.0), (None, 10.0), (False, 10.0)):
        backward(layer, 6)
        layer.update_from_gradient(1e-3, loss_decreased=decreased)
        assert layer._credit_scale == credit
    constants(CREDIT_DAMP=0.01)
    backward(layer, 7)
    layer.update_from_gradient(1e-3, loss_decreased=False)
    assert layer._credit_scale == 0.1


def test_adaptive_magnitude_only_when_enabled(kind, constants):
    layer = streaming_layer(kind)
    backward(layer, 8)
    layer.update_from_gradient(1e-3)
    assert layer._grad_mag_normalized is None
    constants(SCALE_ADAPTIVE_ENABLED=True)
    backward(layer, 9)
    layer.update_from_gradient(1e-3)
    mag = layer._grad_mag_normalized
    assert mag.shape == (6, 10) and mag.mean().item() == pytest.approx(1.0, rel=1e-4)


@pytest.mark.parametrize("n,path", [(10_000_000, "full"), (10_000_001, "chunked")])
def test_update_switches_to_the_row_chunked_path_above_ten_million(kind, monkeypatch, n, path):
    layer = streaming_layer(kind)
    backward(layer, 1)
    layer._grad_n = n
    taken = []
    monkeypatch.setattr(layer, "_update_from_gradient_chunked",
                        lambda lr, wd: taken.append("chunked") or True)

    def full(*a, **k):
        taken.append("full")
        raise StopIteration
    monkeypatch.setattr(layer, "_dequantize", full)
    try:
        assert layer.update_from_gradient(1e-3, grad_clip=5.0, loss_decreased=True)
    except StopIteration:
        pass
    assert taken == [path]


@pytest.mark.parametrize("lazy_ef,start_step,stores,end_step", [
    (True, 6, 0, 7),       # counts the update
    (True, 7, 1, 0),       # reaches the interval: quantizes the buffers' weight again
    (True, None, 0, 1),    # a missing counter starts from 0
    (False, 7, 0, 7),      # no lazy error feedback: the counter is left alone
])
def test_fused_kernel_path(monkeypatch, lazy_ef, start_step, stores, end_step):
    layer = streaming_layer("linear")
    backward(layer, 1)
    calls = []
    monkeypatch.setattr(kt, "kvq_fused_update_v2_cuda", lambda *args: calls.append(args),
                        raising=False)
    stored = capture_stores(monkeypatch, layer)
    layer._cuda_fused, layer._cuda_state = True, object()
    layer._lazy_ef_enabled = lazy_ef
    if start_step is None:
        del layer._lazy_ef_step
    else:
        layer._lazy_ef_step = start_step
    scales, signs, n = layer._grad_scales, layer._grad_packed_signs, layer._grad_n
    weight = layer._dequantize()
    expected = (layer.weight_int4, layer.weight_scale, layer.error_packed, layer.error_scale,
                scales, signs, layer._cuda_state, 0.25, 6, 10)
    assert layer.update_from_gradient(0.25, 0.5, 1.0, True) is True
    assert len(calls) == 1 and len(calls[0]) == 10
    assert all(a is b for a, b in zip(calls[0][:7], expected)) and calls[0][7:] == expected[7:]
    assert len(stored) == stores and all(torch.equal(given, weight) for given, _ in stored)
    assert getattr(layer, "_lazy_ef_step", None) == end_step
    # only the two tensors are dropped; nothing of the full rule ran
    assert layer._grad_scales is None and layer._grad_packed_signs is None
    assert layer._grad_n == n and layer._last_signs is None and layer._credit_scale == 1.0


# ---- the fused passes against their ATen path ---------------------------------

def awkward_gradient(n, seed):
    torch.manual_seed(seed)
    g = torch.randn(n) * 0.01
    special = torch.tensor([0.0, -0.0, 1e-30, -1e-30, 3.0])
    g[:5] = special[:n]
    return g


@pytest.mark.parametrize("n", [1, 7, 1000, 70001])
def test_update_passes_agree_between_paths(n):
    g0 = awkward_gradient(n, n)
    last = (torch.rand(n) > 0.5).to(torch.int8)
    torch.manual_seed(1)
    weight0, buf0, var0 = torch.randn(n), torch.randn(n) * 0.01, torch.rand(n) * 1e-3
    runs = []
    for fused in (True, False):
        g, buf, var, weight = g0.clone(), buf0.clone(), var0.clone(), weight0.clone()
        clip = _C.stream_clip_factor(g, 0.05, fused)
        # the element-wise passes get the same factor and mean on both paths
        signs, repeated = _C.stream_sign_pass_(g, 0.5, last, 1.3, 0.7, 1.7, fused)
        mean, new_var = _C.stream_condition_(g, buf, 0.9, var, 0.999, 1e-8, True, fused)
        assert torch.equal(var, var0)  # the estimate is replaced, not overwritten
        var = new_var
        _C.stream_step_(weight, g, 0.99, 0.004, 0.5, 3.0, 0.01, fused)
        runs.append(dict(clip=clip, repeated=repeated, mean=mean,
                         tensors=(g, buf, var, weight, signs)))
    fused, aten = runs
    assert (fused["clip"] is None) == (aten["clip"] is None)
    if fused["clip"] is not None:
        assert fused["clip"] == pytest.approx(aten["clip"], rel=1e-5)
    assert fused["mean"] == pytest.approx(aten["mean"], rel=1e-5)
    assert fused["repeated"] == aten["repeated"]
    # element-wise passes, the variance factor's root included: bit for bit
    for a, b in zip(fused["tensors"], aten["tensors"]):
        assert torch.equal(a, b)
    first = _C.stream_sign_pass_(g0.clone(), None, None, 1.3, 0.7, 1.0)
    assert first[1] is None


@pytest.mark.parametrize("shape", [(1,), (7, 3), (300, 257)])
def test_lazy_accumulation_agrees_with_the_accumulator(shape):
    torch.manual_seed(shape[0])
    weight = torch.randn(shape)
    actual = weight + torch.randn(shape) * 1e-3
    actual.view(-1)[0] = weight.view(-1)[0]  # a zero residual
    limbs = [torch.randn(shape, dtype=torch.float64) * scale for scale in (1e3, 1e-13, 1e-29, 1e-45)]
    before = [limb.clone() for limb in limbs]
    reference = kt.KVQ4Accumulator(shape, "cpu")
    reference.limb0, reference.limb1, reference.limb2, reference.limb3 = (
        limb.clone() for limb in limbs)
    reference.accumulate(weight - actual)
    expected = (reference.limb0, reference.limb1, reference.limb2, reference.limb3)
    for fused in (True, False):
        new = _C.stream_lazy_accumulate(*limbs, weight, actual, fused)
        assert all(torch.equal(a, b) for a, b in zip(new, expected))
        assert all(torch.equal(a, b) for a, b in zip(limbs, before))


@pytest.mark.parametrize("fused", [True, False])
@pytest.mark.parametrize("with_last,with_buf,with_var,want_mean",
                         list(itertools.product([True, False], repeat=4)))
def test_sign_and_conditioning_in_one_pass_match_the_two(fused, with_last, with_buf, with_var,
                                                         want_mean):
    torch.manual_seed(5)
    g0 = torch.randn(300 * 257) * 3
    g0[:3] = torch.tensor([0.0, -0.0, 1e-30])
    last = (torch.rand(g0.numel()) < 0.5).to(torch.int8) if with_last else None
    buf0 = torch.randn_like(g0) if with_buf else None
    var0 = torch.rand_like(g0) * 1e-3 if with_var else None
    kept = [t.clone() for t in (last, var0) if t is not None]
    g, buf = g0.clone(), None if buf0 is None else buf0.clone()
    signs, repeated = _C.stream_sign_pass_(g, 0.5, last, 1.3, 0.7, 1.7, fused)
    mean, new_var = _C.stream_condition_(g, buf, 0.9, var0, 0.999, 1e-8, want_mean, fused)
    g1, buf1 = g0.clone(), None if buf0 is None else buf0.clone()
    signs1, repeated1, mean1, new_var1 = _C.stream_sign_condition_(
        g1, 0.5, last, 1.3, 0.7, 1.7, buf1, 0.9, var0, 0.999, 1e-8, want_mean, fused)
    assert repeated1 == repeated and mean1 == mean
    for a, b in [(g1, g), (signs1, signs), (buf1, buf), (new_var1, new_var)]:
        assert (a is None and b is None) or torch.equal(a.view(torch.int8), b.view(torch.int8))
    # the last signs and the variance estimate held are left as they were
    assert all(torch.equal(a, b) for a, b in zip([t for t in (last, var0) if t is not None], kept))
    if buf0 is None:
        return
    # The new momentum into a tensor of its own: the values of the step in
    # place, the buffer only read; the buffer itself as that tensor is a step
    # in place.
    one_pass = (lambda g, buf, **out: _C.stream_sign_condition_(
        g, 0.5, last, 1.3, 0.7, 1.7, buf, 0.9, var0, 0.999, 1e-8, want_mean, fused, **out))
    conditioning = (lambda g, buf, **out: _C.stream_condition_(
        g, buf, 0.9, var0, 0.999, 1e-8, want_mean, fused, **out))
    kept_buf = buf0.clone()
    for run in (one_pass, conditioning):
        g_in, buf_in = g0.clone(), buf0.clone()
        expected = run(g_in, buf_in)
        g_out, out = g0.clone(), torch.full_like(g0, float("nan"))
        got = run(g_out, buf0, momentum_out=out)
        assert torch.equal(buf0, kept_buf) and torch.equal(out, buf_in)
        assert torch.equal(g_out, g_in)
        for a, b in zip(got, expected):
            assert torch.equal(a, b) if torch.is_tensor(a) else a == b
        g_same, same = g0.clone(), buf0.clone()
        run(g_same, same, momentum_out=same)
        assert torch.equal(same, buf_in) and torch.equal(g_same, g_in)
    g = g0.clone()
    with pytest.raises(ValueError, match="momentum_out must not overlap the gradient"):
        one_pass(g, buf0, momentum_out=g)
    with pytest.raises(ValueError, match="momentum_out needs a momentum_buffer"):
        one_pass(g, None, momentum_out=torch.empty_like(g0))


@pytest.mark.parametrize("limbs_of", ["random", "exact sums", "negative zeros"])
@pytest.mark.parametrize("shape", [(1,), (7, 3), (300, 257)])
def test_lazy_accumulation_in_place_gives_the_same_limbs(shape, limbs_of):
    # "exact sums": limbs 1-3 zero and a residual limb 0 takes exactly, so
    # the in-place loop leaves them unwritten; "negative zeros": limb 1 at
    # -0.0 turns +0.0 on adding a zero error, a change of bits only.
    torch.manual_seed(shape[-1])
    weight = torch.randn(shape)
    actual = weight + torch.randn(shape) * 1e-3
    if limbs_of == "random":
        limbs = [torch.randn(shape, dtype=torch.float64) * scale
                 for scale in (1e3, 1e-13, 1e-29, 1e-45)]
        limbs[1].view(-1)[-1] = 0.0  # one element of a block keeps its bits
    else:
        limbs = [torch.randn(shape).double()] + [torch.zeros(shape, dtype=torch.float64)
                                                  for _ in range(3)]
        if limbs_of == "negative zeros":
            limbs[1].view(-1)[-1] = -0.0
    expected = _C.stream_lazy_accumulate(*limbs, weight, actual)
    for fused in (True, False):
        inplace = [limb.clone() for limb in limbs]
        _C.stream_lazy_accumulate_(*inplace, weight, actual, fused)
        for a, b in zip(inplace, expected):
            assert torch.equal(a.view(torch.int64), b.view(torch.int64))


def test_lazy_accumulation_in_place_refuses_mismatched_limbs():
    weight = torch.randn(4, 3)
    limbs = [torch.zeros(4, 3, dtype=torch.float64) for _ in range(4)]
    limbs[2] = torch.zeros(3, dtype=torch.float64)
    kept = [limb.clone() for limb in limbs]
    for fused in (True, False):
        with pytest.raises(ValueError, match="shape"):
            _C.stream_lazy_accumulate_(*limbs, weight, weight + 1, fused)
        assert all(torch.equal(a, b) for a, b in zip(limbs, kept))


# ---- adaptive conditioning -------------------------------------------------------------

ALL_OFF = dict(LR_ACCUM_ENABLED=False, GRAD_MOMENTUM_ENABLED=False, VARIANCE_TRACKING=False,
               GRAD_PRESCALE_ENABLED=False, LAZY_EF_ENABLED=False)


def step_taken(monkeypatch, layer, lr, seed, **kwargs):
    """(decoded gradient, weight step actually taken / lr) of one update."""
    stored = capture_stores(monkeypatch, layer)
    backward(layer, seed)
    weight, grad = layer._dequantize(), pending_gradient(layer)
    layer.update_from_gradient(lr, grad_clip=1e9, **kwargs)
    return grad, (weight - stored[-1][0]) / lr


@pytest.mark.parametrize("stage,constants_on,expected", [
    # momentum: the buffer holds g(t) + 0.9 b(t-1); two equal gradients move by g, then 1.9 g
    ("momentum", dict(GRAD_MOMENTUM_ENABLED=True), lambda g, step: g * (1.0 if step == 0 else 1.9)),
    # variance: the first estimate is 0.999e-3 + 1e-3 g^2, the second decays from it
    ("variance", dict(VARIANCE_TRACKING=True),
     lambda g, step: g / ((0.999 * (0.999e-3 + 1e-3 * g * g) + 1e-3 * g * g if step else
                           0.999e-3 + 1e-3 * g * g).sqrt() + 1e-8)),
    # prescale: 3.0 at magnitude 0, 0.5 from twice the mean magnitude on
    ("prescale", dict(GRAD_PRESCALE_ENABLED=True),
     lambda g, step: g * (0.5 + 2.5 * (1 - (g.abs() / (2 * (g.abs().mean() + 1e-8))).clamp(0, 1)))),
])
def test_conditioning_stage_alone(kind, monkeypatch, constants, stage, constants_on, expected):
    # the same decoded gradient twice, with sign factors of 1.0
    constants(SIGN_MOMENTUM_BOOST=1.0, SIGN_MOMENTUM_BRAKE=1.0, **ALL_OFF)
    constants(**constants_on)
    layer = streaming_layer(kind, rows=5, cols=13)
    for step in range(2):
        grad, taken = step_taken(monkeypatch, layer, 0.01, 77)
        assert torch.allclose(taken, expected(grad, step), rtol=1e-4, atol=1e-6), (stage, step)
    old_var = getattr(layer, "_var_estimate", None)
    if old_var is not None:
        kept = old_var.clone()
        grad, _ = step_taken(monkeypatch, layer, 0.01, 78)
        # a new estimate each update; one held from before keeps its values
        assert layer._var_estimate is not old_var and torch.equal(old_var, kept)


@pytest.mark.parametrize("name", ["_grad_momentum_buffer", "_var_estimate"])
@pytest.mark.parametrize("shape", [(60,), (10, 6), (6, 11)])
def test_state_of_another_shape_fails_and_leaves_the_gradient_pending(kind, name, shape):
    layer = streaming_layer(kind)  # 6 x 10
    setattr(layer, name, torch.zeros(shape))
    layer._peak_lr = 1e-3  # the momentum buffer's companion
    backward(layer, 1)
    with pytest.raises(RuntimeError, match="has shape"):
        layer.update_from_gradient(1e-3)
    assert layer.has_streaming_gradient()


def test_zero_gradient_stays_zero_through_the_prescale(kind, monkeypatch, constants):
    constants(**ALL_OFF)
    constants(GRAD_PRESCALE_ENABLED=True)
    layer = streaming_layer(kind)
    backward(layer, 1)
    layer._grad_scales = torch.zeros_like(layer._grad_scales)
    stored = capture_stores(monkeypatch, layer)
    weight = layer._dequantize()
    layer.update_from_gradient(0.1)
    assert torch.equal(stored[-1][0], weight)


@pytest.mark.parametrize("lrs,scaled,coefs", [
    ((0.02, 0.01), False, (0.9, 0.9)),    # the coefficient ignores the rate
    ((0.02, 0.01), True, (0.9, 0.45)),    # and shrinks with it when scaled
    ((0.01, 0.02), True, (0.9, 0.9)),     # a rising rate raises the peak
])
def test_momentum_coefficient(kind, monkeypatch, constants, lrs, scaled, coefs):
    constants(**ALL_OFF)
    constants(GRAD_MOMENTUM_ENABLED=True, LR_SCALED_MOMENTUM=scaled,
              SIGN_MOMENTUM_BOOST=1.0, SIGN_MOMENTUM_BRAKE=1.0)
    layer = streaming_layer(kind)
    buffer = None
    for lr, coef in zip(lrs, coefs):
        grad, taken = step_taken(monkeypatch, layer, lr, 5)
        expected = grad if buffer is None else grad + coef * buffer
        assert torch.allclose(taken, expected, rtol=1e-4, atol=1e-6)
        buffer = layer._grad_momentum_buffer.clone()
    assert layer._peak_lr == max(lrs)


@pytest.mark.parametrize("lrs,agree,mults", [
    # a constant rate never ends the warm-up: the multiplier stays at 1
    ((0.01, 0.01, 0.01), True, (1.0, 1.0, 1.0)),
    # the first rate below 0.95 x peak ends it and already moves the multiplier
    ((0.01, 0.02, 0.0189, 0.0189), True, (1.0, 1.0, 1.02, 1.02 ** 2)),
    ((0.01, 0.02, 0.0189), False, (1.0, 1.0, 0.99)),
])
def test_learning_rate_accumulation(kind, monkeypatch, constants, lrs, agree, mults):
    constants(**ALL_OFF)
    constants(LR_ACCUM_ENABLED=True)
    layer = streaming_layer(kind)
    ema = 1.0
    for step, (lr, mult) in enumerate(zip(lrs, mults)):
        backward(layer, 1)
        if step and not agree:
            layer._last_signs = 1 - layer._last_signs  # every sign flips
        layer.update_from_gradient(lr)
        ema = 0.9 * ema + 0.1 * mult
        assert layer._lr_mult == pytest.approx(mult) and layer._lr_mult_ema == pytest.approx(ema)
    assert layer._peak_lr_accum == max(lrs)


@pytest.mark.parametrize("preset", [{}, dict(_lr_mult=None)])
def test_learning_rate_state_is_created_when_missing_or_none(kind, constants, preset):
    constants(**ALL_OFF)
    constants(LR_ACCUM_ENABLED=True)
    layer = streaming_layer(kind)
    for name, value in preset.items():
        setattr(layer, name, value)
    backward(layer, 1)
    layer.update_from_gradient(0.01)
    assert (layer._lr_mult, layer._lr_mult_ema, layer._warmup_done, layer._peak_lr_accum) == (
        1.0, 1.0, False, 0.01)


def test_rate_multiplier_left_by_earlier_updates_still_applies(kind, monkeypatch, constants):
    constants(**ALL_OFF)
    layer = streaming_layer(kind)
    layer._lr_mult_ema = 1.5
    grad, taken = step_taken(monkeypatch, layer, 0.01, 3)
    assert torch.allclose(taken, grad * 1.5, rtol=1e-4, atol=1e-6)


# ---- row-chunked update ------------------------------------------------------------

def test_decompress_grad_rows_worked_example(kind):
    layer = streaming_layer(kind, rows=2, cols=3)
    scales = torch.tensor([0.5], dtype=torch.float16)
    signs = torch.tensor([0x2D] + [0xFF] * 7, dtype=torch.uint8)
    assert layer._decompress_grad_rows(1, 2, scales, signs, "cpu").tolist() == [
        [0.625, -0.625, 0.625]]
    assert layer._decompress_grad_rows(1, 1, scales, signs, "cpu").shape == (0, 3)


@pytest.mark.parametrize("cols", [1, 3, 7, 64, 100])
def test_decompress_grad_rows_equals_the_whole_decoder(kind, cols):
    layer = streaming_layer(kind, rows=50, cols=cols)
    backward(layer, cols)
    whole = pending_gradient(layer)
    for a, b in ((0, 50), (3, 17), (17, 18), (49, 50), (10, 10)):
        for fused in (True, False):
            rows = _C.kvq_decode_grad_rows(layer._grad_scales, layer._grad_packed_signs, a, b,
                                           cols, 64, torch.device("cpu"), fused=fused)
            assert torch.equal(rows, whole[a:b])


@pytest.mark.parametrize("groups,sign_bytes,error,match", [
    (2, 8, RuntimeError, "packed_signs holds"),  # rows 4-7 are group 1, sign bytes 8-15
    (1, 16, IndexError, "scales hold no group"),  # not one group of the range present
])
def test_decompress_grad_rows_refuses_missing_gradient_data(kind, groups, sign_bytes, error, match):
    layer = streaming_layer(kind, rows=8, cols=16)
    backward(layer, 1)
    scales, signs = layer._grad_scales[:groups], layer._grad_packed_signs[:sign_bytes]
    with pytest.raises(error, match=match):
        layer._decompress_grad_rows(4, 8, scales, signs, "cpu")


def expected_chunked(layer, lr, weight_decay, lr_mult):
    """Buffers the row-chunked update must leave: the whole step, encoded at once."""
    rows, cols = dims(layer)
    weight = _C.kvq_decode_rows(layer.weight_int4, layer.weight_scale, layer.error_packed,
                                layer.error_scale, 0, rows, cols, layer.error_bits)
    if layer.outlier_values is not None:
        flat = weight.view(-1)
        flat[layer.outlier_indices.long()] = layer.outlier_values.float()
    if weight_decay > 0:
        weight = weight * (1.0 - lr * weight_decay)
    weight = weight - pending_gradient(layer) * (lr * lr_mult)
    int4, err = layer.weight_int4.clone(), layer.error_packed.clone()
    _C.kvq_encode_rows(weight, layer.weight_scale, layer.error_scale, int4, err, 0,
                       layer.error_bits)
    values = None
    if layer.outlier_values is not None:
        values = weight.view(-1)[layer.outlier_indices.long()].half()
    return int4, err, values


@pytest.mark.parametrize("bits", (1, 2, 4, 8))
@pytest.mark.parametrize("weight_decay,lr_mult", [(0.5, None), (0.0, 2.0)])
def test_row_chunked_update(kind, bits, weight_decay, lr_mult):
    layer = streaming_layer(kind, rows=300, cols=21, bits=bits, seed=bits)
    with torch.no_grad():
        layer.update_weight(layer.weight + (torch.arange(300 * 21).view(300, 21) == 4000) * 3.0)
    layer._scales_locked = True
    assert layer.outlier_values is not None
    backward(layer, 2)
    if lr_mult is not None:
        layer._lr_mult_ema = lr_mult
    expected = expected_chunked(layer, 0.1, weight_decay, lr_mult or 1.0)
    scales = (layer.weight_scale, layer.error_scale)
    # 300 rows: two whole 128-row chunks and a partial one
    assert layer._update_from_gradient_chunked(0.1, weight_decay) is True
    assert torch.equal(layer.weight_int4, expected[0])
    assert torch.equal(layer.error_packed, expected[1])
    assert torch.equal(layer.outlier_values, expected[2])
    assert (layer.weight_scale, layer.error_scale) == scales
    assert not layer.has_streaming_gradient() and layer._grad_n_groups is None


# Bands of 7-value rows: one row ends inside a byte of the 4-bit codes, three
# inside a byte of the 1-bit codes; the update is the same whatever the band.
@pytest.mark.parametrize("bits, chunk_rows", [(4, 1), (8, 1), (1, 3), (2, 5), (2, 2**63 - 1)])
def test_row_chunked_update_takes_any_band_size(kind, bits, chunk_rows):
    layer = streaming_layer(kind, rows=37, cols=7, bits=bits, seed=bits)
    backward(layer, 2)
    int4, err, _ = expected_chunked(layer, 0.1, 0.5, 1.0)
    assert layer._update_from_gradient_chunked(0.1, 0.5, chunk_rows) is True
    assert torch.equal(layer.weight_int4, int4) and torch.equal(layer.error_packed, err)
    assert not layer.has_streaming_gradient()


def gradient_and_buffers(layer):
    names = kt._KVQ_BUFFERS + ("_grad_scales", "_grad_packed_signs", "_grad_shape", "_grad_n",
                               "_grad_n_groups")
    return {name: getattr(layer, name) for name in names}


# An outlier in the last rows: the bands before it would be written first.
@pytest.mark.parametrize("lr, weight_decay, match", [
    (1e6, 0.0, "outliers of rows 32 to 37 beyond float16"),
    (math.nan, 0.0, "Invalid lr value: nan"),  # refused before the walk
    (0.1, 1e40, "non-finite weights"),  # a decay factor beyond float32
])
def test_row_chunked_update_refused_for_its_values_changes_nothing(kind, lr, weight_decay, match):
    layer = streaming_layer(kind, rows=37, cols=7)
    with torch.no_grad():
        weight = layer.weight
        weight[35, 2] = 3.0
        layer.update_weight(weight)
    assert layer.outlier_indices.tolist() == [35 * 7 + 2]
    backward(layer, 2)
    before = {name: value.clone() if torch.is_tensor(value) else value
              for name, value in gradient_and_buffers(layer).items()}
    with pytest.raises(ValueError, match=match):
        layer._update_from_gradient_chunked(lr, weight_decay, 8)
    after = gradient_and_buffers(layer)
    for name, value in before.items():
        assert torch.equal(after[name], value) if torch.is_tensor(value) else after[name] == value


def test_a_refused_row_chunked_update_names_the_first_band_in_row_order(kind):
    # Every band holds an outlier the step moves beyond float16; the bands
    # are checked side by side, and whichever thread meets one first, the
    # refusal names the first.
    layer = streaming_layer(kind, rows=96, cols=7)
    with torch.no_grad():
        weight = layer.weight
        weight[::8, 2] = 3.0
        layer.update_weight(weight)
    assert len(layer.outlier_indices) == 12
    backward(layer, 2)
    threads = torch.get_num_threads()
    torch.set_num_threads(4)
    try:
        for _ in range(20):
            with pytest.raises(ValueError, match="outliers of rows 0 to 8 beyond float16"):
                layer._update_from_gradient_chunked(1e6, 0.0, 8)
    finally:
        torch.set_num_threads(threads)


@pytest.mark.parametrize("chunk_rows", [0, -4])
def test_row_chunked_update_refuses_a_non_positive_range(kind, chunk_rows):
    layer = streaming_layer(kind)
    backward(layer, 3)
    before = layer.weight_int4.clone()
    with pytest.raises(ValueError, match="chunk_rows must be positive"):
        layer._update_from_gradient_chunked(0.1, 0.0, chunk_rows)
    assert layer.has_streaming_gradient() and torch.equal(layer.weight_int4, before)


# ---- a refused full-rule update is no update at all ---------------------------------

# Thresholds read at call time bring a small layer into the bands of larger
# ones: no variance estimate or prescale, and stores in locked row chunks
# (the band of 5,000,001 to 10,000,000 weights); or the row-chunked update.
BANDS = {
    "per-weight state": {},
    "locked chunks": dict(_PER_WEIGHT_STATE_MAX_NUMEL=10, _CHUNKED_STORE_MIN_NUMEL=10),
    "row chunks": dict(_PER_WEIGHT_STATE_MAX_NUMEL=10, _CHUNKED_STORE_MIN_NUMEL=10,
                       _CHUNKED_UPDATE_MIN_NUMEL=10),
}


def banded_layer(kind, monkeypatch, band, bits=2):
    """A streaming 37 x 7 layer in `band`, with outliers (Student-t weights).

    Drawn tails alone give no outlier on some draws.  The draw is clipped to
    4 x 0.05 and every ninth row gets a value of 2: the weight's mean then
    lies within 0.25 of zero and its standard deviation below
    sqrt(5 x 4 / 259) + 0.2 = 0.48, so each planted value lies beyond
    mean + 3 std and is an outlier.
    """
    for name, value in BANDS[band].items():
        monkeypatch.setattr(kt, name, value)
    torch.manual_seed(11)
    weight = torch.distributions.StudentT(3.0).sample((37, 7)).clamp(-4, 4) * 0.05
    weight[::9, 3] = 2.0
    layer = layer_from(kind, weight, bits)
    layer.enable_streaming_training()
    assert layer.outlier_values is not None
    assert layer._variance_tracking_enabled == (band == "per-weight state")
    return layer


def train(layers, steps, first_seed=0):
    for seed in range(first_seed, first_seed + steps):
        for layer in layers:
            backward(layer, seed)
            assert layer.update_from_gradient(0.02, 0.01, loss_decreased=bool(seed % 2))


def store_refused_at(monkeypatch, layer, call):
    """Make the layer's `call`-th store (counted from 1) of the next update refuse."""
    store, calls = layer._quantize_and_store, []

    def refusing(weight):
        calls.append(weight)
        if len(calls) == call:
            raise RuntimeError("store refused")
        store(weight)
    monkeypatch.setattr(layer, "_quantize_and_store", refusing)
    return lambda: monkeypatch.setattr(layer, "_quantize_and_store", store)


@pytest.mark.parametrize("band", ["per-weight state", "locked chunks"])
@pytest.mark.parametrize("earlier, refusal", [
    (0, "lr"), (1, "lr"), (7, "lr"), (1, "first store"),
    # after 7 updates the next one corrects: a second store follows the lazy feedback
    (7, "first store"), (7, "correcting store")])
def test_refused_full_update_changes_nothing_and_a_retry_is_uninterrupted(
        kind, monkeypatch, band, earlier, refusal):
    layer = banded_layer(kind, monkeypatch, band)
    chunked_stores = []
    monkeypatch.setattr(kt.layers, "_store_chunked",
                        lambda *a, store=kt._store_chunked: chunked_stores.append(1) or store(*a))
    train([layer], earlier)
    backward(layer, 99)
    uninterrupted = copy.deepcopy(layer)
    before = update_state(layer)
    if refusal == "lr":
        with pytest.raises(ValueError, match=r"lr=1e\+300 makes the weight non-finite"):
            layer.update_from_gradient(1e300, 0.0, loss_decreased=True)
    else:
        restore = store_refused_at(monkeypatch, layer, 1 if refusal == "first store" else 2)
        with pytest.raises(RuntimeError, match="store refused"):
            layer.update_from_gradient(0.02, 0.01, loss_decreased=True)
        restore()
    assert_same_state(update_state(layer), before)
    assert layer.has_streaming_gradient()
    for twin in (layer, uninterrupted):
        assert twin.update_from_gradient(0.02, 0.01, loss_decreased=True)
    assert_same_state(update_state(layer), update_state(uninterrupted))
    assert bool(chunked_stores) == (band == "locked chunks")


def held_state(layer):
    """A state_dict() as a caller keeps it (references to the buffers) and a
    copy of its values."""
    held = layer.state_dict()
    return held, {name: t.clone() for name, t in held.items()}


def same_values(state, other):
    return state.keys() == other.keys() and all(
        state[name].shape == other[name].shape and torch.equal(state[name], other[name])
        for name in other)


def assert_whole_state(held, old, layer):
    """`held`, taken before an update, holds after it the whole new state, in
    the layer's own storage (shared where it was), when no buffer changed
    size, and else the whole old one.  Returns whether the update wrote in place."""
    new = layer.state_dict()
    in_place = {k: t.shape for k, t in old.items()} == {k: t.shape for k, t in new.items()}
    if in_place:
        assert same_values(held, new)
        assert all(new[name].data_ptr() == held[name].data_ptr()
                   and new[name].is_shared() == held[name].is_shared() for name in new)
    else:
        assert same_values(held, old)
    return in_place


@pytest.mark.parametrize("band", list(BANDS))
def test_a_state_dict_held_through_updates_is_one_whole_state(kind, monkeypatch, band):
    """A state_dict() taken before an update (or another process sharing the
    buffers after share_memory()) sees one whole weight after it: the new one
    where the update could write every buffer in place, else the old one.
    Values as an unshared layer's; a refused update leaves the storage as it is."""
    layer = banded_layer(kind, monkeypatch, band)
    unshared = copy.deepcopy(layer)
    layer.share_memory()
    in_place = set()
    for seed in range(9):  # the eighth update stores a second time
        held, old = held_state(layer)
        train([layer, unshared], 1, first_seed=seed)
        in_place.add(assert_whole_state(held, old, layer))
        assert_same_state(update_state(layer), update_state(unshared))
    if band != "per-weight state":
        # Outlier positions stay with the locked stores: every update writes in place.
        assert in_place == {True}
    held, old = held_state(layer)
    backward(layer, 50)
    with pytest.raises(ValueError):
        layer.update_from_gradient(1e300)
    assert same_values(held, old) and same_values(layer.state_dict(), old)
    assert all(layer.state_dict()[name].data_ptr() == t.data_ptr() for name, t in held.items())


@pytest.mark.parametrize("weights, stored, in_place", [
    ("heavy tails", lambda w: torch.full_like(w, 0.01), False),  # drops every outlier
    ("gaussian", lambda w: w.index_put((torch.tensor([1]), torch.tensor([2])),
                                       40 * w.abs().max()), False),  # adds one
    ("gaussian", lambda w: w, True),  # no outliers before or after
])
def test_a_store_that_adds_or_drops_outliers_leaves_held_state_whole(
        kind, monkeypatch, weights, stored, in_place):
    """Loaded into a fresh layer, a state held from before an update gives the
    weight from before it, or the one after where the update wrote in place."""
    if weights == "gaussian":
        layer = streaming_layer(kind, rows=6, cols=10)
        assert layer.outlier_values is None
    else:
        layer = banded_layer(kind, monkeypatch, "per-weight state")
    store = layer._quantize_and_store
    monkeypatch.setattr(layer, "_quantize_and_store", lambda weight: store(stored(weight)))
    fresh = copy.deepcopy(layer)
    # The second update stores as many outliers as the first one left.
    for seed, expected_in_place in enumerate((in_place, True)):
        held, old = held_state(layer)
        weight_before = layer._dequantize()
        backward(layer, seed)
        assert layer.update_from_gradient(0.02, 0.01)
        assert assert_whole_state(held, old, layer) == expected_in_place
        in_place = expected_in_place
        fresh.load_state_dict(held)
        expected = layer._dequantize() if in_place else weight_before
        assert torch.equal(fresh._dequantize(), expected)


@pytest.mark.parametrize("dtype", [torch.float32, torch.float16, torch.bfloat16])
def test_backward_passes_before_an_update_add_up_without_growing(kind, dtype):
    layer = streaming_layer(kind, rows=64, cols=64).to(dtype)   # whole groups of 64
    x = torch.arange(64).view(1, 64) if kind == "embedding" else torch.randn(1, 64, dtype=dtype)
    layer(x).float().square().sum().backward()
    first = layer._grad_scales.clone(), layer._grad_packed_signs.clone()
    for _ in range(3):   # a pass that adds nothing leaves what is pending as it was
        (layer(x) * 0).sum().backward()
    assert torch.equal(layer._grad_scales, first[0])
    assert torch.equal(layer._grad_packed_signs, first[1])
    for _ in range(196):   # 200 micro-batches (float16 scales overflowed after about 72)
        layer(x).float().square().sum().backward()
    assert _C.all_finite(layer._grad_scales)
    torch.testing.assert_close(layer._grad_scales.float(), 197 * first[0].float(),
                               rtol=0.05, atol=0)
    assert layer.update_from_gradient(1e-3)
