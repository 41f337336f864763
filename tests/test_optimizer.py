"""norax.optimizer: construction, the step entry, hooks, the native step
through libtorva_v2 (with its mends), loading and exit, state dictionaries,
the memory report and training."""

import copy
import decimal
import fractions
import io
import json
import math
import pathlib
import pickle
import shutil
import subprocess
import sys
import textwrap

import numpy as np
import pytest
import torch
import torch.nn as nn
from torch.optim import Optimizer

import norax.optimizer as optimizer
from norax.kvq_trainable import KVQTrainableLinear
from norax.optimizer import TORVA

ROOT = pathlib.Path(__file__).resolve().parents[1]
HOST_TESTS = ROOT / "build" / "host_tests"
BAD = "Argument '%s' has incorrect type (expected %s, got %s)"
LR, WD = 2.0**-8, 2.0**-6   # exact in float32: both paths agree bit for bit


def params_of(*shapes, dtype=torch.float32, seed=0):
    gen = torch.Generator().manual_seed(seed)
    return [nn.Parameter(torch.randn(s, generator=gen).to(dtype)) for s in shapes]


def set_grads(params, seed):
    gen = torch.Generator().manual_seed(seed)
    for p in params:
        p.grad = torch.randn(p.shape, generator=gen).to(p.dtype)


class FakeLib:
    """A library double that records calls and answers with given statuses."""

    def __init__(self, config_size=24, state_size=10, status=None):
        self.config_size, self.state_size = config_size, state_size
        self.status = status or {}
        self.calls = []

    def __getattr__(self, name):
        def call(*args):
            self.calls.append((name,) + args)
            return self.status.get(name, 0)
        return call

    def torva_v2_config_size(self):
        return self.config_size

    def torva_v2_state_size(self):
        return self.state_size


def with_fake(opt, lib):
    opt._cuda_lib, opt._cuda_available = lib, True
    return opt


# ---- construction --------------------------------------------------------------

def test_construction_defaults():
    p = params_of(4)
    n_refs = len(optimizer._active_optimizers)
    opt = TORVA(p, use_cuda_kernel=False)
    assert list(opt.defaults.items()) == [("lr", 0.001), ("weight_decay", 0.01)]
    assert (opt.initial_lr, opt._step_count, opt._max_grad_norm, opt._detect_anomaly,
            opt._streak_boost, opt._snr_floor, opt._lr_scale, opt._warmup_steps,
            opt._compression_active) == (0.001, 0, None, True, 1.5, 0.5, 1.0, 0, False)
    assert opt._hooks == [] and opt._compressed_grads == {} and opt._v2_states == {}
    assert opt._cuda_states == {} and opt._cuda_config is None and opt._cuda_lib is None
    assert not opt._cuda_available
    assert len(optimizer._active_optimizers) == n_refs + 1
    assert optimizer._active_optimizers[-1]() is opt
    with pytest.raises(ValueError):
        TORVA([])
    assert len(optimizer._active_optimizers) == n_refs + 1


@pytest.mark.parametrize("kwargs, check", [
    (dict(max_grad_norm=1), lambda o: type(o._max_grad_norm) is float and o._max_grad_norm == 1.0),
    (dict(max_grad_norm=None), lambda o: o._max_grad_norm is None),
    (dict(max_grad_norm=0), lambda o: o._max_grad_norm == 0.0),
    (dict(max_grad_norm=-0.0), lambda o: o._max_grad_norm == 0.0),
    (dict(lr=1), lambda o: o.initial_lr == 1.0 and o.param_groups[0]["lr"] == 1.0),
    (dict(lr=-1.0), lambda o: o.get_lr() == -1.0),
    (dict(detect_anomaly=[]), lambda o: o._detect_anomaly is False),
    (dict(use_cuda_kernel=0), lambda o: o._cuda_lib is None and not o._cuda_available),
    (dict(lr="0.1"), BAD % ("lr", "float", "str")),
    (dict(max_grad_norm="1"), BAD % ("max_grad_norm", "float", "str")),
])
def test_construction_arguments(kwargs, check):
    if isinstance(check, str):
        with pytest.raises(TypeError, match=check.replace("(", r"\(").replace(")", r"\)")):
            TORVA(params_of(3), **kwargs)
    else:
        assert check(TORVA(params_of(3), **kwargs))


NAN, INF = float("nan"), float("inf")
# Finite Python floats that float32, which both step paths compute in, holds
# only as infinities; and the largest that still round to its largest value.
BEYOND_F32 = 1e39
F32_EDGE = 3.4028235677973362e38
BEYOND = "(infinite in float32)"
DECAY_BEYOND = "(the decay factor 1 - lr * weight_decay is infinite in float32)"


@pytest.mark.parametrize("kwargs, message", [
    (dict(lr=NAN), "Invalid learning rate: nan"),
    (dict(lr=-INF), "Invalid learning rate: -inf"),
    (dict(weight_decay=INF), "Invalid weight_decay value: inf"),
    (dict(streak_boost=NAN), "Invalid streak_boost value: nan"),
    (dict(snr_floor=-INF), "Invalid snr_floor value: -inf"),
    (dict(max_grad_norm=NAN), "Invalid max_grad_norm value: nan"),
    (dict(max_grad_norm=INF), "Invalid max_grad_norm value: inf"),
    (dict(max_grad_norm=-INF), "Invalid max_grad_norm value: -inf"),
    (dict(max_grad_norm=-1.0), "Invalid max_grad_norm value: -1.0 (must not be negative)"),
    (dict(max_grad_norm=-1), "Invalid max_grad_norm value: -1.0 (must not be negative)"),
    (dict(max_grad_norm=-5e-324), "Invalid max_grad_norm value: -5e-324 (must not be negative)"),
    (dict(lr=BEYOND_F32), "Invalid learning rate: 1e+39 " + BEYOND),
    (dict(lr=-BEYOND_F32), "Invalid learning rate: -1e+39 " + BEYOND),
    (dict(weight_decay=BEYOND_F32), "Invalid weight_decay value: 1e+39 " + BEYOND),
    (dict(weight_decay=-BEYOND_F32), "Invalid weight_decay value: -1e+39 " + BEYOND),
    (dict(streak_boost=BEYOND_F32), "Invalid streak_boost value: 1e+39 " + BEYOND),
    (dict(snr_floor=-BEYOND_F32), "Invalid snr_floor value: -1e+39 " + BEYOND),
    (dict(lr=1e20, weight_decay=1e20),
     "Invalid learning rate and weight_decay: 1e+20 and 1e+20 " + DECAY_BEYOND),
    (dict(lr=-F32_EDGE, weight_decay=2.0),
     "Invalid learning rate and weight_decay: -3.4028235677973362e+38 and 2.0 " + DECAY_BEYOND),
])
def test_non_finite_or_negative_hyperparameters_are_refused(kwargs, message):
    n_refs = len(optimizer._active_optimizers)
    with pytest.raises(ValueError) as info:
        TORVA(params_of(3), **kwargs)
    assert str(info.value) == message
    assert len(optimizer._active_optimizers) == n_refs


@pytest.mark.parametrize("native", [False, True])
@pytest.mark.parametrize("max_grad_norm", [0, -0.0])
def test_a_zero_clip_norm_zeroes_every_gradient(max_grad_norm, native):
    # The clip's coefficient is 0: the step sees zero gradients, and only the
    # decay moves the parameters.
    clipped, zeroed = params_of(300, 4), params_of(300, 4)
    opts = [TORVA(clipped, lr=LR, weight_decay=WD, max_grad_norm=max_grad_norm,
                  use_cuda_kernel=native),
            TORVA(zeroed, lr=LR, weight_decay=WD, use_cuda_kernel=native)]
    for step in range(3):
        set_grads(clipped, step)
        for p in zeroed:
            p.grad = torch.zeros_like(p)
        for opt in opts:
            opt.step(1.0)
        assert all(torch.equal(p.grad, torch.zeros_like(p)) for p in clipped)
    for a, b in zip(clipped, zeroed):
        assert torch.equal(a, b)
    assert not torch.equal(clipped[0], params_of(300)[0])


@pytest.mark.parametrize("kwargs", [
    dict(lr=F32_EDGE, weight_decay=0.0), dict(lr=-F32_EDGE), dict(streak_boost=F32_EDGE),
    dict(snr_floor=-F32_EDGE), dict(weight_decay=F32_EDGE, lr=1e-38),
    # No decay is applied below a weight decay of 0, whatever lr times it is.
    dict(lr=1e20, weight_decay=-1e20),
    dict(max_grad_norm=BEYOND_F32),
])
def test_settings_float32_holds_are_taken(kwargs):
    opt = TORVA(params_of(3), use_cuda_kernel=False, **kwargs)
    assert all(opt.defaults.get(k, v) == v for k, v in kwargs.items())


@pytest.mark.parametrize("native", [False, True])
def test_a_clip_norm_beyond_float32_clips_nothing(native):
    # The clip's coefficient is the norm over the gradients' norm clamped to
    # 1, so a norm float32 takes as infinite leaves every gradient as it is.
    runs = [params_of(300, 4), params_of(300, 4)]
    opts = [TORVA(runs[0], lr=LR, weight_decay=WD, max_grad_norm=BEYOND_F32,
                  use_cuda_kernel=native),
            TORVA(runs[1], lr=LR, weight_decay=WD, use_cuda_kernel=native)]
    for step in range(3):
        for params, opt in zip(runs, opts):
            set_grads(params, step)
            opt.step(1.0)
    for a, b in zip(*runs):
        assert torch.equal(a, b)


@pytest.mark.parametrize("lr_scale, message", [
    (-1.0, "Invalid lr_scale value: -1.0"), (NAN, "Invalid lr_scale value: nan"),
    (INF, "Invalid lr_scale value: inf"), (0, None),
    # The default learning rate 0.001 scaled beyond float32, and not.
    (1e42, "Invalid lr_scale value: 1e+42 (it scales the learning rate 0.001 to "
           "1.0000000000000001e+39, which the step cannot take in float32)"),
    (BEYOND_F32, None),
])
def test_register_hooks_refuses_a_negative_or_non_finite_scale(lr_scale, message):
    opt = TORVA(params_of(3), use_cuda_kernel=False)
    if message is None:
        assert opt.register_hooks(lr_scale, 7) is opt and opt._lr_scale == lr_scale
        return
    with pytest.raises(ValueError) as info:
        opt.register_hooks(lr_scale, 7)
    assert str(info.value) == message
    assert (opt._hooks, opt._lr_scale, opt._warmup_steps) == ([], 1.0, 0)


SCALE_BEYOND = "which the step cannot take in float32)"


def test_the_scaling_is_refused_where_it_would_take_the_step_beyond_float32():
    # Checked by register_hooks, and again by the step that applies it: the
    # rates may change in between.  A refused step changes nothing.
    p = params_of(300)
    opt = TORVA(p, lr=LR, weight_decay=WD, use_cuda_kernel=False).register_hooks(1e30, 2)
    set_grads(p, 0)
    opt.step()
    opt.set_lr(1e10)
    set_grads(p, 1)
    before = (p[0].detach().clone(), p[0].grad.clone())
    with pytest.raises(ValueError) as info:
        opt.step()
    assert str(info.value) == ("Invalid lr_scale value: 1e+30 (it scales the learning rate "
                               "10000000000.0 to 1e+40, " + SCALE_BEYOND)
    assert (opt._step_count, opt._compression_active, opt.get_lr()) == (1, False, 1e10)
    assert torch.equal(p[0], before[0]) and torch.equal(p[0].grad, before[1])
    opt.set_lr(LR)
    opt.step()
    assert opt._compression_active and opt.get_lr() == LR * 1e30
    # A registration arms the scaling once more: the scaled rate is checked.
    with pytest.raises(ValueError, match=r"rate 3\.90625e\+27 to 3\.90625000*5e\+57, which"):
        opt.register_hooks(1e30, 0)
    # The decay factor at the scaled rate (1 - 1e11 * 1e30) is checked too.
    decaying = TORVA(params_of(3), lr=10.0, weight_decay=1e30, use_cuda_kernel=False)
    with pytest.raises(ValueError, match="it scales the learning rate 10.0 to 100000000000.0, "):
        decaying.register_hooks(1e10, 0)
    assert decaying._hooks == [] and not decaying._hooks_registered


def test_a_first_registration_after_a_load_with_the_scaling_applied_is_not_checked():
    # The loaded rate is already scaled, and the registration keeps it.
    opt = TORVA(params_of(3), lr=1e30, use_cuda_kernel=False)
    sd = opt.state_dict()
    sd["torva_v2"]["compression_active"] = True
    fresh = TORVA(params_of(3), use_cuda_kernel=False)
    fresh.load_state_dict(sd)
    fresh.register_hooks(1e30, 0)
    set_grads(fresh.param_groups[0]["params"], 0)
    fresh.step()
    assert fresh.get_lr() == 1e30


def complex_param():
    return nn.Parameter(torch.randn(3, dtype=torch.complex64))


COMPLEX = "TORVA does not support complex parameters (got torch.complex64)"
INTEGER = "TORVA does not support non-floating-point parameters (got torch.int64)"


@pytest.mark.parametrize("call, message", [
    (lambda o: o.set_lr(NAN), "Invalid learning rate: nan"),
    (lambda o: o.set_lr(INF), "Invalid learning rate: inf"),
    (lambda o: o.set_lr(-INF), "Invalid learning rate: -inf"),
    (lambda o: o.set_lr(BEYOND_F32), "Invalid learning rate: 1e+39 " + BEYOND),
    (lambda o: o.add_param_group({"params": params_of(3), "lr": -BEYOND_F32}),
     "Invalid learning rate: -1e+39 " + BEYOND),
    (lambda o: o.add_param_group({"params": params_of(3), "weight_decay": BEYOND_F32}),
     "Invalid weight_decay value: 1e+39 " + BEYOND),
    (lambda o: o.add_param_group({"params": params_of(3), "lr": 1e30, "weight_decay": 1e10}),
     "Invalid learning rate and weight_decay: 1e+30 and 10000000000.0 " + DECAY_BEYOND),
    (lambda o: TORVA([{"params": params_of(3)}, {"params": params_of(3), "lr": BEYOND_F32}]),
     "Invalid learning rate: 1e+39 " + BEYOND),
    (lambda o: o.add_param_group({"params": params_of(3), "lr": INF}),
     "Invalid learning rate: inf"),
    (lambda o: o.add_param_group({"params": params_of(3), "lr": NAN}),
     "Invalid learning rate: nan"),
    (lambda o: o.add_param_group({"params": params_of(3), "weight_decay": -INF}),
     "Invalid weight_decay value: -inf"),
    (lambda o: o.add_param_group({"params": params_of(3), "lr": "0.1"}),
     BAD % ("lr", "float", "str")),
    (lambda o: o.add_param_group({"params": [params_of(3)[0], complex_param()]}), COMPLEX),
    (lambda o: o.add_param_group({"params": complex_param()}), COMPLEX),
    (lambda o: o.add_param_group({"params": iter([("w", complex_param())])}), COMPLEX),
    (lambda o: o.add_param_group({"params": [torch.zeros(3, dtype=torch.int64)]}), INTEGER),
    (lambda o: TORVA([complex_param()]), COMPLEX),
    (lambda o: TORVA([{"params": params_of(3)}, {"params": params_of(3), "lr": INF}]),
     "Invalid learning rate: inf"),
    (lambda o: TORVA([torch.zeros(3, dtype=torch.int64)]), INTEGER),
])
def test_later_settings_and_parameters_are_refused_as_at_construction(call, message):
    opt = TORVA([{"params": params_of(3), "lr": 0.1}], use_cuda_kernel=False)
    n_refs = len(optimizer._active_optimizers)
    with pytest.raises((ValueError, TypeError)) as info:
        call(opt)
    assert str(info.value) == message
    assert len(opt.param_groups) == 1 and opt.get_lr() == 0.1
    assert len(optimizer._active_optimizers) == n_refs


def test_decay_factors_beyond_float32_are_refused_with_the_rates_a_group_takes():
    # A new learning rate meets every group's decay; a group given only its
    # decay takes the optimizer's default learning rate.
    opt = TORVA([{"params": params_of(3)}, {"params": params_of(3), "weight_decay": 1e30}],
                lr=1e5, use_cuda_kernel=False)
    with pytest.raises(ValueError) as info:
        opt.set_lr(1e10)
    assert str(info.value) == ("Invalid learning rate and weight_decay: 10000000000.0 and 1e+30 "
                               + DECAY_BEYOND)
    assert [g["lr"] for g in opt.param_groups] == [1e5, 1e5]
    with pytest.raises(ValueError) as info:
        opt.add_param_group({"params": params_of(3), "weight_decay": 1e38})
    assert str(info.value) == ("Invalid learning rate and weight_decay: 100000.0 and 1e+38 "
                               + DECAY_BEYOND)
    assert len(opt.param_groups) == 2


def test_added_groups_take_their_rates_as_floats():
    opt = TORVA(params_of(3), use_cuda_kernel=False)
    opt.add_param_group({"params": iter(params_of(2, 4)), "lr": 1, "weight_decay": 0})
    group = opt.param_groups[1]
    assert (type(group["lr"]), group["lr"], type(group["weight_decay"])) == (float, 1.0, float)
    assert [p.numel() for p in group["params"]] == [2, 4]


def test_module_constants_and_docstrings():
    assert (optimizer.GROUP_SIZE_GRAD, optimizer.GROUP_SIZE_OPT) == (4096, 128)
    assert optimizer.__doc__.strip().startswith("TORVA Optimizer\n===============")
    assert "TORVA_Trainer(model, train_loader)" in optimizer.__doc__
    assert TORVA.__doc__.startswith("TORVA - Memory-efficient optimizer.")
    methods = [name for name in TORVA.__dict__ if callable(TORVA.__dict__[name])]
    assert methods == [
        "__init__", "_try_load_cuda", "_init_cuda_config", "_init_cuda_state", "_init_v2_state",
        "register_hooks", "_activate_compression", "get_lr", "set_lr", "_compress_grad_hook",
        "_decompress_grad_to_full", "_compute_sign_consistency", "step", "zero_grad",
        "_compress_weights_if_enabled", "remove_hooks", "memory_usage", "state_dict",
        "load_state_dict", "__getstate__", "__setstate__", "add_param_group"]


# ---- the step entry ------------------------------------------------------------

class Float(float):
    pass


STEP_CASES = [
    (lambda o: o.step(), math.inf),
    (lambda o: o.step(loss=None), math.inf),
    (lambda o: o.step(3), 3.0),
    (lambda o: o.step(True), 1.0),
    (lambda o: o.step(torch.tensor([1.5])), 1.5),
    (lambda o: o.step(Float(2.0)), 2.0),
    (lambda o: o.step("3"), TypeError(BAD % ("loss", "float", "str"))),
    (lambda o: o.step(1.0, 2.0), TypeError("step() takes at most 2 positional arguments (3 given)")),
    (lambda o: TORVA.step(), TypeError("step() takes at least 1 positional argument (0 given)")),
    (lambda o: o.step(bogus=1), TypeError("step() got an unexpected keyword argument 'bogus'")),
    (lambda o: o.step(1.0, loss=2.0),
     TypeError("step() got multiple values for keyword argument 'loss'")),
    # The loss is handed back as float() takes it: an int beyond every float
    # raises, where every setting takes it as the infinity 1e400 is.
    (lambda o: o.step(10**400), OverflowError("int too large to convert to float")),
    (lambda o: o.step(1e400), math.inf),
    (lambda o: o.step(torch.ones(2)),
     TypeError(BAD % ("loss", "float", "torch.Tensor of dtype torch.float32 and shape (2,)"))),
]


@pytest.mark.parametrize("call, expected", STEP_CASES)
def test_step_entry(call, expected):
    opt = TORVA(params_of(4), use_cuda_kernel=False)
    seen = []
    opt.register_step_pre_hook(lambda o, args, kwargs: seen.append("pre"))
    opt.register_step_post_hook(lambda o, args, kwargs: seen.append("post"))
    if isinstance(expected, float):
        result = call(opt)
        assert type(result) is float and result == expected
        assert opt._step_count == 1 and seen == ["pre", "post"]
        return
    if isinstance(expected, BaseException):
        with pytest.raises(type(expected)) as info:
            call(opt)
        assert str(info.value) == str(expected)
    else:
        with pytest.raises(expected):
            call(opt)
    assert opt._step_count == 0 and seen == []


def test_step_returns_the_given_float_and_records_no_graph():
    p = params_of(130)[0]
    opt = TORVA([p], use_cuda_kernel=False)
    loss = 2.5
    p.grad = torch.ones(130)
    with torch.enable_grad():
        assert opt.step(loss) is loss
    assert p.grad_fn is None and torch.is_grad_enabled()
    assert opt._v2_states[id(p)]["prev_loss"] == 2.5


# ---- the PyTorch path ----------------------------------------------------------

def test_records_are_made_and_replaced_per_parameter():
    frozen, idle, moving = params_of(4, 5, 130)
    frozen.requires_grad_(False)
    opt = TORVA([frozen, idle, moving], use_cuda_kernel=False)
    moving.grad = torch.ones(130)
    idle_before = idle.detach().clone()
    opt.step()
    assert id(frozen) not in opt._v2_states
    assert torch.equal(idle, idle_before)
    assert opt._v2_states[id(idle)]["sign_history"].tolist() == [0]
    record = opt._v2_states[id(moving)]
    assert list(record) == ["group_scale", "streak", "sign_history", "scale_ema",
                            "scale_var_ema", "prev_scale", "prev_loss", "n", "n_groups"]
    assert (record["n"], record["n_groups"], record["prev_loss"]) == (130, 2, math.inf)
    old = record["scale_ema"]
    old_values = old.clone()
    opt.step(1.0)
    assert record["scale_ema"] is not old and torch.equal(old, old_values)


def test_clipping_sees_dense_gradients_only():
    a, b = params_of(128, 128)
    opt = TORVA([a, b], max_grad_norm=1.0, use_cuda_kernel=False)
    a.grad, b.grad = torch.full((128,), 3.0), None
    opt.step()
    assert torch.linalg.vector_norm(a.grad).item() == pytest.approx(1.0, rel=1e-5)


# ---- hooks ----------------------------------------------------------------------

def test_hooks_compress_and_step_consumes():
    p = nn.Parameter(torch.zeros(100, 100))
    opt = TORVA([p], weight_decay=0.0, use_cuda_kernel=False)
    assert opt.register_hooks(lr_scale=2, warmup_steps=3.9) is opt
    assert (opt._lr_scale, opt._warmup_steps, len(opt._hooks)) == (2.0, 3, 1)
    (p * torch.ones(100, 100)).sum().backward()
    assert p.grad is None
    scales, signs, shape, n, n_groups, group_size = opt._compressed_grads[id(p)]
    assert (shape, n, n_groups, group_size) == (torch.Size([100, 100]), 10000, 3, 4096)
    g, n_out = opt._decompress_grad_to_full(id(p), "cpu")
    assert n_out == 10000 and g.shape == (10000,)
    assert opt._decompress_grad_to_full(12345, "cpu") == (None, None)
    lrs = []
    for _ in range(4):
        (p * torch.ones(100, 100)).sum().backward()
        opt.step()
        assert opt._compressed_grads == {}
        lrs.append(opt.get_lr())
    assert lrs == [0.001, 0.001, 0.002, 0.002]
    opt.step()   # no new backward pass: nothing to consume, nothing moves
    opt.remove_hooks()
    assert opt._hooks == [] and opt.get_lr() == 0.002


def test_default_warmup_scales_inside_the_100th_step():
    p = nn.Parameter(torch.zeros(4))
    opt = TORVA([p], use_cuda_kernel=False).register_hooks()
    for step in range(1, 101):
        p.sum().backward()
        opt.step()
        assert opt._compression_active == (step == 100)
    assert opt.get_lr() == pytest.approx(0.025)
    # Without hooks it never happens.
    plain = TORVA([nn.Parameter(torch.zeros(4))], use_cuda_kernel=False)
    for _ in range(101):
        plain.step()
    assert plain.get_lr() == 0.001


def test_hook_entries_are_replaced_cleared_and_checked():
    p = nn.Parameter(torch.zeros(8))
    opt = TORVA([p], use_cuda_kernel=False).register_hooks()
    (p * 1.0).sum().backward()
    (p * -1.0).sum().backward()           # replaces the first entry
    assert opt._compressed_grads[id(p)][1].tolist() == [0]
    opt.zero_grad()
    assert opt._compressed_grads == {}
    with pytest.raises(RuntimeError, match="^TORVA: NaN/Inf detected at step 0$"):
        (p * float("nan")).sum().backward()
    assert p.grad is not None and id(p) not in opt._compressed_grads
    opt.register_hooks()
    assert len(opt._hooks) == 2


def read_after_accumulation(model):
    """A post hook on each parameter's gradient accumulator that records
    `.grad`, as DistributedDataParallel's reducer reads it there; returns the
    records and the accumulators, which keep the hooks alive."""
    seen = []
    accumulators = []
    for p in model.parameters():
        acc = p.view_as(p).grad_fn.next_functions[0][0]
        acc.register_hook(lambda *_, p=p: seen.append(None if p.grad is None else p.grad.clone()))
        accumulators.append(acc)
    return seen, accumulators


@pytest.mark.parametrize("native", [False, True])
@pytest.mark.parametrize("max_grad_norm", [None, 1e-3])
def test_hooks_leave_a_gradient_read_after_accumulation_to_the_step(native, max_grad_norm):
    # The reader sees the whole gradient; the step compresses it as the hook
    # would have, takes it out of .grad and leaves it out of the clip, so the
    # run is the hooked run bit for bit.
    runs = []
    for read in (False, True):
        model = mlp(0)
        seen, _accumulators = read_after_accumulation(model) if read else ([], [])
        opt = TORVA(model.parameters(), lr=LR, weight_decay=WD, max_grad_norm=max_grad_norm,
                    use_cuda_kernel=native).register_hooks(lr_scale=4.0, warmup_steps=2)
        for step in range(3):
            x, y = batch(step)
            ((model(x) - y) ** 2).mean().backward()
            assert all((p.grad is None) != read for p in model.parameters())
            assert len(opt._compressed_grads) == (0 if read else 4)
            opt.step()
            assert all(p.grad is None for p in model.parameters())
        runs.append(model)
        assert len(seen) == (12 if read else 0) and all(g is not None for g in seen)
    for a, b in zip(*(m.parameters() for m in runs)):
        assert torch.equal(a, b)


def test_gradients_left_to_the_step_add_up_over_backward_passes():
    # They stay in .grad, so micro-batches accumulate there as without hooks
    # (DDP's no_sync), and the step compresses the sum.
    runs = []
    for read in (False, True):
        model = mlp(0)
        _seen, _accumulators = read_after_accumulation(model) if read else ([], [])
        opt = TORVA(model.parameters(), lr=LR, weight_decay=WD,
                    use_cuda_kernel=False).register_hooks(lr_scale=4.0, warmup_steps=0)
        losses = [((model(x) - y) ** 2).mean() for x, y in (batch(0), batch(1))]
        if read:
            for loss in losses:
                loss.backward()
        else:
            params = list(model.parameters())
            for p, *grads in zip(params, *(torch.autograd.grad(l, params) for l in losses)):
                p.grad = torch.zeros_like(p).add_(grads[0]).add_(grads[1])
                opt._compress_grad_hook(p)
        opt.step()
        runs.append(model)
    for a, b in zip(*(m.parameters() for m in runs)):
        assert torch.equal(a, b)


def test_a_gradient_left_to_the_step_is_checked_before_anything_moves():
    model = mlp(0)
    _seen, _accumulators = read_after_accumulation(model)
    opt = TORVA(model.parameters(), use_cuda_kernel=False).register_hooks()
    x, y = batch(0)
    (((model(x) - y) ** 2).mean() * float("nan")).backward()
    before = [p.detach().clone() for p in model.parameters()]
    with pytest.raises(RuntimeError, match="^TORVA: NaN/Inf detected at step 0$"):
        opt.step()
    assert opt._step_count == 0 and opt._compressed_grads == {}
    assert all(torch.equal(p, b) and p.grad is not None
               for p, b in zip(model.parameters(), before))


# ---- native step ---------------------------------------------------------------

def native_and_extension(params_factory, **kwargs):
    opts = []
    for native in (True, False):
        params = params_factory()
        opt = TORVA(params, use_cuda_kernel=native, **kwargs)
        assert opt._cuda_available == native
        opts.append((opt, params))
    return opts


@pytest.mark.parametrize("shape, dtype", [
    ((256,), torch.float32), ((1,), torch.float32), ((0,), torch.float32),
    ((130,), torch.float16), ((3, 45), torch.bfloat16), ((64, 4), torch.float32)])
def test_native_step_matches_the_extension(shape, dtype):
    (nat, p_nat), (ext, p_ext) = native_and_extension(
        lambda: params_of(shape, dtype=dtype), lr=LR, weight_decay=WD)
    storage = p_nat[0].data_ptr()
    for step in range(3):
        set_grads(p_nat, step)
        set_grads(p_ext, step)
        nat.step(1.0)
        ext.step(1.0)
        if dtype == torch.float32:
            assert torch.equal(p_nat[0], p_ext[0])
        else:  # the library rounds once, the extension after decay and after add
            torch.testing.assert_close(p_nat[0], p_ext[0], rtol=1e-2, atol=1e-3)
    assert p_nat[0].data_ptr() == storage
    n = p_nat[0].numel()
    state = nat._cuda_states[id(p_nat[0])]
    assert (state["n"], state["n_groups"], state["n_padded"]) == (n, (n + 127) // 128,
                                                                (n + 127) // 128 * 128)
    assert state["buffer"].numel() == state["n_groups"] * 10 // 4 + 1
    assert nat._cuda_config.numel() == 24 // 4 + 1 and nat._v2_states == {}
    # Out through the state dictionary and back into native state.
    again = TORVA(params_of(shape, dtype=dtype), use_cuda_kernel=True)
    again.load_state_dict(nat.state_dict())
    assert torch.equal(again._cuda_states[id(again.param_groups[0]["params"][0])]["buffer"],
                       state["buffer"])


@pytest.mark.parametrize("config_size, elements", [(32, 9), (30, 8)])
def test_config_and_state_sizes(config_size, elements):
    p = params_of(300)[0]
    lib = FakeLib(config_size=config_size)
    opt = with_fake(TORVA([p], use_cuda_kernel=False), lib)
    opt.step()         # no gradient: config and state are made, no step call
    assert opt._cuda_config.numel() == elements
    assert opt._cuda_states[id(p)]["buffer"].numel() == 3 * 10 // 4 + 1
    assert [c[0] for c in lib.calls] == ["torva_v2_init", "torva_v2_init_states"]
    assert lib.calls[0][2:7] == (pytest.approx(0.001), pytest.approx(0.01), 1.5, 0.5, 2.0)


def test_native_step_takes_the_entry_and_passes_the_loss():
    p = params_of(10)[0]
    lib = FakeLib()
    opt = with_fake(TORVA([p], use_cuda_kernel=False), lib)
    opt._compressed_grads[id(p)] = optimizer._C.torva_hook_encode(torch.ones(10), 4096, True)[:2] \
        + (torch.Size([10]), 10, 1, 4096)
    p.grad = torch.ones(10)
    opt.step()
    step_call = [c for c in lib.calls if c[0] == "torva_v2_step"][0]
    assert step_call[5:8] == (math.inf, 10, 1)
    assert opt._compressed_grads == {} and p.grad is not None


# ---- mends of the native path ------------------------------------------------------

@pytest.mark.parametrize("make", [
    lambda: nn.Parameter(torch.randn(200, dtype=torch.float64)),
    lambda: nn.Parameter(torch.randn(200, device="meta")),
])
def test_unreadable_parameters_take_the_extension_step(make):
    p = make()
    lib = FakeLib()
    opt = with_fake(TORVA([p], use_cuda_kernel=False), lib)
    p.grad = torch.ones_like(p)
    opt.step()
    assert lib.calls == [] and opt._cuda_config is None and id(p) in opt._v2_states


def test_changed_element_count_raises():
    p = params_of(256)[0]
    opt = TORVA([p])
    p.grad = torch.ones(256)
    opt.step()
    p.data = torch.zeros(300)
    p.grad = torch.ones(300)
    with pytest.raises(ValueError, match="has 300 elements, its optimizer state was made for 256"):
        opt.step()


@pytest.mark.parametrize("fault, error, message", [
    ("sparse", RuntimeError, "TORVA does not support sparse gradients"),
    ("resized", ValueError, "has 48 elements, its optimizer state was made for 40"),
])
@pytest.mark.parametrize("native", [False, True])
@pytest.mark.parametrize("hooks", [False, True])
def test_a_refused_step_changes_nothing(fault, error, message, native, hooks):
    # The refused parameter comes last, so every other one would have moved
    # first; with hooks the learning-rate scaling falls due in that step.
    torch.manual_seed(0)
    model = nn.ModuleDict({"dense": nn.Linear(4, 3),
                           "last": nn.Embedding(10, 4, sparse=fault == "sparse")})
    last = model["last"].weight
    opt = TORVA(model.parameters(), lr=LR, weight_decay=WD, use_cuda_kernel=native)
    if hooks:
        opt.register_hooks(lr_scale=4.0, warmup_steps=2)

    def backward(m):
        m["dense"](m["last"](torch.tensor([1, 2, 3]))).square().sum().backward()

    backward(model)
    if fault == "sparse":
        last.grad = None
    opt.step()
    opt.zero_grad()
    if fault == "resized":
        last.data = torch.randn(12, 4)
    backward(model)    # a sparse gradient passes the hooks untouched
    twin = copy.deepcopy((model, opt))
    for a, b in zip(model.parameters(), twin[0].parameters()):
        b.grad = None if a.grad is None else a.grad.clone()    # a copy holds none
    with pytest.raises(error, match=message):
        opt.step()
    for m, o in ((model, opt), twin):
        m["last"].weight.requires_grad_(False)
        m["last"].weight.grad = None
        o.step()
    assert (opt._step_count, opt.get_lr()) == (twin[1]._step_count, twin[1].get_lr())
    assert opt.get_lr() == LR * (4.0 if hooks else 1.0)
    for a, b in zip(model.parameters(), twin[0].parameters()):
        assert torch.equal(a, b)


# Rates and decays written into the first group after every check of the
# ways in, by a scheduler or by hand: (write, refusal, where {lr} is the
# rate written).
WRITTEN_SETTINGS = {
    "LambdaLR": (lambda o: torch.optim.lr_scheduler.LambdaLR(o, lambda step: 1e40 / LR),
                 "Invalid learning rate: {lr} " + BEYOND),
    "OneCycleLR": (lambda o: torch.optim.lr_scheduler.OneCycleLR(
        o, max_lr=1e40, total_steps=10, cycle_momentum=False),
        "Invalid learning rate: {lr} " + BEYOND),
    "lr beyond float32": (lambda o: o.param_groups[0].update(lr=BEYOND_F32),
                          "Invalid learning rate: 1e+39 " + BEYOND),
    "lr NaN": (lambda o: o.param_groups[0].update(lr=NAN), "Invalid learning rate: nan"),
    "lr tensor(inf)": (lambda o: o.param_groups[0].update(lr=torch.tensor(INF)),
                       "Invalid learning rate: inf"),
    "weight_decay inf": (lambda o: o.param_groups[0].update(weight_decay=INF),
                         "Invalid weight_decay value: inf"),
    "weight_decay NaN": (lambda o: o.param_groups[0].update(weight_decay=NAN),
                         "Invalid weight_decay value: nan"),
    "decay factor": (lambda o: o.param_groups[0].update(lr=1e20, weight_decay=1e20),
                     "Invalid learning rate and weight_decay: 1e+20 and 1e+20 " + DECAY_BEYOND),
}


@pytest.mark.parametrize("written", WRITTEN_SETTINGS)
@pytest.mark.parametrize("native", [False, True])
@pytest.mark.parametrize("hooks", [False, True])
def test_the_step_refuses_a_rate_written_into_its_group(written, native, hooks):
    # The group's own settings are checked as the hooks' scaled rate is:
    # before anything moves, and the step that follows a mend is the one the
    # refused step would have been.
    write, message = WRITTEN_SETTINGS[written]
    model = mlp(0)
    opt = TORVA(model.parameters(), lr=LR, weight_decay=WD, use_cuda_kernel=native)
    if hooks:
        opt.register_hooks(lr_scale=4.0, warmup_steps=2)
    train(model, opt, 1)
    x, y = batch(1)
    ((model(x) - y) ** 2).mean().backward()
    twin = copy.deepcopy((model, opt))
    for a, b in zip(model.parameters(), twin[0].parameters()):
        b.grad = None if a.grad is None else a.grad.clone()    # a copy holds none
    before = optimizer_snapshot(opt)[:2] + (state_tensors(opt.state_dict()),)
    write(opt)
    with pytest.raises(ValueError) as info:
        opt.step(1.0)
    assert str(info.value) == message.format(lr=opt.param_groups[0]["lr"])
    after = optimizer_snapshot(opt)[:2] + (state_tensors(opt.state_dict()),)
    assert after[:2] == before[:2]
    assert all(torch.equal(a, b) for a, b in zip(after[2], before[2]))
    for a, b in zip(model.parameters(), twin[0].parameters()):
        assert torch.equal(a, b) and (a.grad is None) == (b.grad is None)
    opt.param_groups[0].update(lr=LR, weight_decay=WD)
    for o in (opt, twin[1]):
        o.step(1.0)
    assert (opt._step_count, opt.get_lr()) == (twin[1]._step_count, twin[1].get_lr())
    for a, b in zip(model.parameters(), twin[0].parameters()):
        assert torch.equal(a, b)


def test_learning_rate_changes_reach_the_library():
    def two_groups():
        a, b = params_of(256, 130, seed=3)
        return [{"params": [a], "lr": LR}, {"params": [b], "lr": 4 * LR, "weight_decay": 0.0}]
    (nat, g_nat), (ext, g_ext) = native_and_extension(two_groups, lr=LR, weight_decay=WD)
    p_nat = [g["params"][0] for g in g_nat]
    p_ext = [g["params"][0] for g in g_ext]
    for opt in (nat, ext):
        opt.register_hooks(lr_scale=2.0, warmup_steps=2)
    for step in range(4):
        if step == 3:
            nat.set_lr(LR / 2)
            ext.set_lr(LR / 2)
        for opt, params in ((nat, p_nat), (ext, p_ext)):
            loss = sum((p * torch.linspace(-1, 1, p.numel())).sum() for p in params)
            loss.backward()
            opt.step()
        assert all(torch.equal(a, b) for a, b in zip(p_nat, p_ext)), step


@pytest.mark.parametrize("make", [
    lambda: nn.Parameter(torch.randn(64, 4).t()),                             # transposed
    lambda: nn.Parameter(torch.randn(2, 3, 8, 8).to(memory_format=torch.channels_last)),
])
def test_non_contiguous_parameters_are_written_back(make):
    (nat, p_nat), (ext, p_ext) = native_and_extension(lambda: [make()], lr=LR, weight_decay=WD)
    p_ext[0].data = p_nat[0].data.clone(memory_format=torch.preserve_format)
    set_grads(p_nat, 1)
    set_grads(p_ext, 1)
    before = p_nat[0].detach().clone()
    nat.step()
    ext.step()
    assert not torch.equal(p_nat[0], before) and torch.equal(p_nat[0], p_ext[0])


def test_padding_ignores_a_float64_default_dtype():
    old = torch.get_default_dtype()
    torch.set_default_dtype(torch.float64)
    try:
        (nat, p_nat), (ext, p_ext) = native_and_extension(
            lambda: params_of(130, dtype=torch.float32), lr=LR, weight_decay=WD)
        set_grads(p_nat, 1)
        set_grads(p_ext, 1)
        nat.step()
        ext.step()
    finally:
        torch.set_default_dtype(old)
    assert torch.equal(p_nat[0], p_ext[0])


def test_bfloat16_beyond_the_float16_range_stays_finite():
    p = nn.Parameter(torch.full((128,), 1e5, dtype=torch.bfloat16))
    opt = TORVA([p])
    p.grad = torch.ones_like(p)
    opt.step()
    assert torch.isfinite(p).all() and p[0].item() == pytest.approx(1e5, rel=1e-2)


@pytest.mark.parametrize("failing", ["torva_v2_init", "torva_v2_init_states", "torva_v2_step"])
def test_library_failures_raise(failing):
    p = params_of(10)[0]
    opt = with_fake(TORVA([p], use_cuda_kernel=False), FakeLib(status={failing: 3}))
    p.grad = torch.ones(10)
    with pytest.raises(RuntimeError, match="TORVA: %s failed with status 3" % failing):
        opt.step()
    assert (opt._cuda_config is None) == (failing == "torva_v2_init")
    assert (id(p) in opt._cuda_states) == (failing == "torva_v2_step")


# ---- loading and exit --------------------------------------------------------------

def lib_dir_with(tmp_path, monkeypatch, content):
    (tmp_path / "lib").mkdir()
    if content is not None:
        target = tmp_path / "lib" / "libtorva_v2.so"
        if isinstance(content, pathlib.Path):
            shutil.copy(content, target)
        else:
            target.write_bytes(content)
    monkeypatch.setattr(optimizer, "__file__", str(tmp_path / "optimizer.py"))


@pytest.mark.parametrize("content, handle", [
    (None, False), (b"not a library", False),
    (HOST_TESTS / "libtorva_v2_partial.so", True)])
def test_incomplete_libraries_are_not_bound(tmp_path, monkeypatch, content, handle):
    lib_dir_with(tmp_path, monkeypatch, content)
    opt = TORVA(params_of(3))
    assert opt._try_load_cuda() is False and not opt._cuda_available
    assert (opt._cuda_lib is not None) == handle


def test_each_optimizer_binds_its_own_handle():
    a, b = TORVA(params_of(3)), TORVA(params_of(3))
    assert a._cuda_available and b._cuda_available and a._cuda_lib is not b._cuda_lib


def run_python(code):
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], cwd=ROOT,
                         capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    return out.stdout.strip().splitlines()


def test_exit_handler_runs_once_and_skips_collected_optimizers():
    lines = run_python("""
        import gc, torch
        import norax.optimizer as m
        keep = m.TORVA([torch.nn.Parameter(torch.ones(3))])
        gone = m.TORVA([torch.nn.Parameter(torch.ones(3))])
        del gone; gc.collect()
        p = keep.param_groups[0]["params"][0]
        p.grad = torch.ones(3); keep.step()
        states, grads = keep._cuda_states, keep._compressed_grads
        keep._v2_states[1] = "kept"
        m._cleanup_cuda_on_exit()
        print(keep._cuda_lib, keep._cuda_config, states == {} and states is keep._cuda_states,
              grads is keep._compressed_grads, keep._cuda_available, keep._v2_states)
        keep._cuda_states["x"] = 1
        print(m._cleanup_cuda_on_exit(), keep._cuda_states)
    """)
    assert lines == ["None None True True True {1: 'kept'}", "None {'x': 1}"]


# Each case imports the module afresh with os.name "nt", a fake file system
# holding the listed toolkits, and a recording os.add_dll_directory; one
# interpreter runs them all.
WINDOWS = """
    import ctypes, importlib, json, os, sys, torch, norax._C, norax._binding
    torch.optim.SGD([torch.nn.Parameter(torch.ones(1))], lr=0.1)  # imports what it needs now
    real_name = os.name
    for existing, path in json.loads(sys.argv[1]):
        added = []
        os.name = "nt"
        os.path.exists = lambda p: p in existing or p.endswith("torva_v2.dll")
        os.add_dll_directory = added.append
        os.environ["PATH"] = path
        import norax.optimizer as m
        m = importlib.reload(m)
        new_path = os.environ["PATH"]
        m.TORVA([torch.nn.Parameter(torch.ones(3))])
        os.name = real_name
        print(json.dumps([new_path, added]))
"""
CUDA = "C:\\Program Files\\NVIDIA GPU Computing Toolkit\\CUDA\\%s\\bin"
WINDOWS_CASES = [
    # (installed toolkits, PATH before, PATH after import, DLL directories added)
    (["v12.8", "v12.6"], CUDA % "v12.8", CUDA % "v12.6" + ";" + CUDA % "v12.8", [CUDA % "v12.8"]),
    (["v12.1"], "", CUDA % "v12.1" + ";", []),
    ([], "/bin", "/bin", []),
    (["v12.8"], "X;" + CUDA % "v12.8" + "\\x", "X;" + CUDA % "v12.8" + "\\x", [CUDA % "v12.8"]),
    (["v12.4", "v12.2"], "", CUDA % "v12.4" + ";", [CUDA % "v12.4"]),
    (["v12.6"], "", CUDA % "v12.6" + ";", []),
]


def test_windows_search_paths():
    cases = [([CUDA % v for v in installed], path) for installed, path, _, _ in WINDOWS_CASES]
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(WINDOWS), json.dumps(cases)],
                         cwd=ROOT, capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    got = [json.loads(line) for line in out.stdout.splitlines()]
    assert got == [[new_path, dll] for _, _, new_path, dll in WINDOWS_CASES]


def test_linux_import_leaves_path_alone():
    assert run_python("""
        import os; before = os.environ.get("PATH")
        import norax.optimizer
        print(os.environ.get("PATH") == before)
    """) == ["True"]


# ---- state dictionary, learning rate, report ---------------------------------------

def test_state_dict_and_plain_load():
    a, b = params_of(130, 4)
    opt = TORVA([a, b], lr=0.5, use_cuda_kernel=False)
    sd = opt.state_dict()
    assert sd["torva_v2"]["step_count"] == 0 and sd["torva_v2"]["initial_lr"] == 0.5
    assert sd["torva_v2"]["v2_states"] == {}
    set_grads([a, b], 0)
    opt.step()
    saved = opt.state_dict()["torva_v2"]
    assert list(saved["v2_states"]) == [id(a), id(b)]
    assert saved["v2_states"][id(a)]["scale_ema"] is opt._v2_states[id(a)]["scale_ema"]
    assert saved["param_ids"] == [id(a), id(b)]
    other = TORVA(params_of(130, 4), use_cuda_kernel=False)
    plain = {k: v for k, v in opt.state_dict().items() if k != "torva_v2"}
    other.load_state_dict(plain)
    assert other._step_count == 0 and other.initial_lr == 0.001 and other.get_lr() == 0.5
    partial = dict(opt.state_dict(), torva_v2={"initial_lr": 0.25})
    other._step_count = 7
    other.load_state_dict(partial)
    assert other._step_count == 0 and other.initial_lr == 0.25 and "torva_v2" in partial
    assert other._v2_states == {}


def test_failed_load_changes_nothing():
    opt = TORVA(params_of(130, 4), use_cuda_kernel=False)
    set_grads(opt.param_groups[0]["params"], 0)
    opt.step()
    sd = opt.state_dict()
    other = TORVA(params_of(130, 5), use_cuda_kernel=False)
    with pytest.raises(ValueError, match="does not fit a parameter of 5"):
        other.load_state_dict(sd)
    fewer = TORVA(params_of(130), use_cuda_kernel=False)
    with pytest.raises(ValueError):
        fewer.load_state_dict(sd)
    for o in (other, fewer):
        assert o._step_count == 0 and o._v2_states == {} and o.get_lr() == 0.001


def optimizer_snapshot(opt):
    sd = opt.state_dict()
    return (opt._step_count, opt._compression_active, [g["lr"] for g in opt.param_groups],
            [t.clone() for t in state_tensors(sd)])


@pytest.mark.parametrize("native", [False, True])
@pytest.mark.parametrize("receiver, message", [
    ([[130, 5]], "does not fit a parameter of 5"),
    ([[130]], "names 2 parameters, the optimizer has 1"),
    ([[130], [4]], "different number of parameter groups"),
])
def test_a_refused_load_keeps_a_stepped_optimizers_state(receiver, message, native):
    # The states a load makes are all made before the base class takes the
    # groups, which it refuses last.
    opt = TORVA(params_of(130, 4), lr=LR, use_cuda_kernel=native).register_hooks(4.0, 1)
    set_grads(opt.param_groups[0]["params"], 0)
    opt.step()
    stepped = TORVA([{"params": params_of(*shapes)} for shapes in receiver], lr=0.5,
                    use_cuda_kernel=native)
    stepped.register_hooks(2.0, 0)
    set_grads([p for g in stepped.param_groups for p in g["params"]], 1)
    stepped.step()
    before = optimizer_snapshot(stepped)
    with pytest.raises(ValueError, match=message):
        stepped.load_state_dict(opt.state_dict())
    after = optimizer_snapshot(stepped)
    assert after[:3] == before[:3] and len(after[3]) == len(before[3]) > 0
    assert all(torch.equal(a, b) for a, b in zip(after[3], before[3]))


def test_learning_rate_accessors():
    opt = TORVA([{"params": params_of(3), "lr": 0.1}, {"params": params_of(3), "lr": 0.2}])
    assert opt.get_lr() == 0.1
    opt.set_lr(1)
    assert [g["lr"] for g in opt.param_groups] == [1.0, 1.0] and opt.get_lr() == 1.0
    with pytest.raises(TypeError, match=r"expected float, got str"):
        opt.set_lr("0.5")
    assert opt.get_lr() == 1.0
    assert opt._compress_weights_if_enabled() is None
    torch.testing.assert_close(
        opt._compute_sign_consistency(torch.tensor([0, 255, 15, 1, 3, 7], dtype=torch.uint8)),
        torch.tensor([1.0, 1.0, 0.7, 0.925, 0.85, 0.775]))


REPORT_1M = """TORVA Memory Usage:
  Gradients: 0.00MB (7678x compression)
  Optimizer: 0.08MB (102x compression)
  Total:     0.08MB
Comparison:
  Adam:      12MB | TORVA is 153x smaller
  Adam8bit:  6MB | TORVA is 76x smaller"""


@pytest.mark.parametrize("shapes, figures", [
    ([(1000, 1000)], None),
    ([(4000,), (96,)], ("0.00", "5461", "0.00", "102", "0.00", "0", "152", "0", "76")),
    ([(1,)], ("0.00", "1", "0.00", "1", "0.00", "0", "1", "0", "0")),
    ([(0,)], ("0.00", "0", "0.00", "0", "0.00", "0", "0", "0", "0")),
])
def test_memory_report(shapes, figures):
    params = params_of(*shapes)
    params[-1].requires_grad_(False)
    report = TORVA(params, use_cuda_kernel=False).memory_usage()
    if figures is None:
        assert report == REPORT_1M
    else:
        assert report == REPORT_1M.replace("0.00MB (7678x", "%sMB (%sx").replace(
            "0.08MB (102x", "%sMB (%sx").replace("0.08MB\n", "%sMB\n").replace(
            "12MB | TORVA is 153x", "%sMB | TORVA is %sx").replace(
            "6MB | TORVA is 76x", "%sMB | TORVA is %sx") % figures


# ---- resume and training -------------------------------------------------------

def mlp(seed):
    torch.manual_seed(seed)
    return nn.Sequential(nn.Linear(16, 64), nn.Tanh(), nn.Linear(64, 8))


def batch(step):
    gen = torch.Generator().manual_seed(100 + step)
    x = torch.randn(32, 16, generator=gen)
    return x, torch.sin(x[:, :8]) + x[:, 8:]


def train(model, opt, steps, start=0):
    for step in range(start, start + steps):
        x, y = batch(step)
        loss = ((model(x) - y) ** 2).mean()
        loss.backward()
        opt.step(loss.item())
        opt.zero_grad()
    return loss.item()


def trained_mlp(native, steps, warmup_steps=None):
    """mlp(0) and its optimizer after `steps` steps, hooked (with a learning
    rate scale of 4) when `warmup_steps` is given."""
    model = mlp(0)
    opt = TORVA(model.parameters(), lr=LR, weight_decay=WD, use_cuda_kernel=native)
    if warmup_steps is not None:
        opt.register_hooks(lr_scale=4.0, warmup_steps=warmup_steps)
    train(model, opt, steps)
    return model, opt


@pytest.mark.parametrize("saving, loading", [(True, True), (False, False), (True, False),
                                             (False, True)])
@pytest.mark.parametrize("hooks", [None, "before loading", "after loading"])
def test_resume_gives_the_same_next_step(saving, loading, hooks):
    model, opt = trained_mlp(saving, 4, 2 if hooks else None)
    buffer = io.BytesIO()
    torch.save(opt.state_dict(), buffer)
    buffer.seek(0)
    model2 = copy.deepcopy(model)
    opt2 = TORVA(model2.parameters(), lr=LR, weight_decay=WD, use_cuda_kernel=loading)
    if hooks == "before loading":
        opt2.register_hooks(lr_scale=4.0, warmup_steps=2)
    opt2.load_state_dict(torch.load(buffer, weights_only=True))
    if hooks == "after loading":
        opt2.register_hooks(lr_scale=4.0, warmup_steps=2)
    assert opt2._step_count == 4 and opt2.get_lr() == opt.get_lr()
    train(model, opt, 2, start=4)
    train(model2, opt2, 2, start=4)
    assert opt2.get_lr() == opt.get_lr() == LR * (4.0 if hooks else 1.0)
    for a, b in zip(model.parameters(), model2.parameters()):
        assert torch.equal(a, b)


def resumed(model, opt, hooks=None, hooks_first=False, **settings):
    """A copy of `model` and a new optimizer over it, built with `settings`,
    that loads `opt`'s saved state; hooked with `hooks` before or after."""
    buffer = io.BytesIO()
    torch.save(opt.state_dict(), buffer)
    buffer.seek(0)
    model2 = copy.deepcopy(model)
    opt2 = TORVA(model2.parameters(), **settings)
    if hooks is not None and hooks_first:
        opt2.register_hooks(**hooks)
    opt2.load_state_dict(torch.load(buffer, weights_only=True))
    if hooks is not None and not hooks_first:
        opt2.register_hooks(**hooks)
    return model2, opt2


def assert_same_run(model, opt, model2, opt2):
    assert (opt2._step_count, opt2.get_lr()) == (opt._step_count, opt.get_lr())
    for a, b in zip(model.parameters(), model2.parameters()):
        assert torch.equal(a, b)


# Every setting away from its default; the clipping norm is one the
# gradients exceed.
OWN_SETTINGS = dict(lr=LR, weight_decay=WD, max_grad_norm=0.05, detect_anomaly=False,
                    streak_boost=2.0, snr_floor=0.25)


@pytest.mark.parametrize("saving, loading", [(True, True), (False, False), (True, False),
                                             (False, True)])
def test_load_keeps_the_receiving_optimizers_settings(saving, loading):
    hooks = dict(lr_scale=7.0, warmup_steps=3)
    model = mlp(0)
    opt = TORVA(model.parameters(), **OWN_SETTINGS, use_cuda_kernel=saving).register_hooks(**hooks)
    train(model, opt, 2)
    model2, opt2 = resumed(model, opt, hooks, True, **OWN_SETTINGS, use_cuda_kernel=loading)
    assert (opt2._max_grad_norm, opt2._detect_anomaly, opt2._streak_boost, opt2._snr_floor,
            opt2._cuda_available, opt2._lr_scale, opt2._warmup_steps,
            len(opt2._hooks)) == (0.05, False, 2.0, 0.25, loading, 7.0, 3, 4)
    train(model, opt, 3, start=2)
    train(model2, opt2, 3, start=2)
    assert_same_run(model, opt, model2, opt2)


@pytest.mark.parametrize("native", [False, True])
@pytest.mark.parametrize("hooks_first", [True, False])
@pytest.mark.parametrize("resume_at", range(6))
def test_resume_inside_and_after_the_warm_up(resume_at, hooks_first, native):
    # The scaling falls due in the third step: saved before it, right after
    # it and later, the resumed run steps as the uninterrupted one.
    hooks = dict(lr_scale=7.0, warmup_steps=3)
    model = mlp(0)
    opt = TORVA(model.parameters(), lr=LR, weight_decay=WD, use_cuda_kernel=native)
    opt.register_hooks(**hooks)
    for step in range(resume_at):
        train(model, opt, 1, start=step)
    model2, opt2 = resumed(model, opt, hooks, hooks_first, lr=LR, weight_decay=WD,
                           use_cuda_kernel=native)
    for step in range(resume_at, 6):
        train(model, opt, 1, start=step)
        train(model2, opt2, 1, start=step)
        assert_same_run(model, opt, model2, opt2)
    assert opt2.get_lr() == LR * 7.0


HOOKS = dict(lr_scale=4.0, warmup_steps=3)


def stepped_mlp(native, steps, hooks, start=0, **settings):
    """mlp(0) and its optimizer after `steps` steps on the batches from
    `start` on, hooked with `hooks` unless None."""
    model = mlp(0)
    opt = TORVA(model.parameters(), use_cuda_kernel=native, **{"lr": LR, "weight_decay": WD,
                                                               **settings})
    if hooks is not None:
        opt.register_hooks(**hooks)
    for step in range(start, start + steps):
        train(model, opt, 1, step)
    return model, opt


def state_tensors(sd):
    return [t for record in sd["torva_v2"]["v2_states"].values()
            for t in record.values() if torch.is_tensor(t)]


@pytest.mark.parametrize("saving, loading", [(True, True), (False, False), (True, False),
                                             (False, True)])
@pytest.mark.parametrize("hooks", [None, HOOKS])
@pytest.mark.parametrize("saved_at, receiver_at", [(0, 3), (0, 5), (2, 4), (4, 2), (5, 0),
                                                   (1, 1)])
def test_a_load_replaces_a_stepped_optimizers_state(saved_at, receiver_at, hooks, saving,
                                                    loading):
    # The receiver stepped on other batches, and on either side of the
    # warm-up: after the load nothing of its own history is left, and both
    # runs step alike through and after the warm-up.
    model, opt = stepped_mlp(saving, saved_at, hooks)
    model2, opt2 = stepped_mlp(loading, receiver_at, hooks, start=50)
    held = opt2.state_dict()
    held_copy = copy.deepcopy(held)
    model2.load_state_dict(model.state_dict())
    opt2.load_state_dict(opt.state_dict())
    assert (opt2._step_count, opt2._compression_active) == (saved_at, opt._compression_active)
    for step in range(saved_at, saved_at + 5):
        train(model, opt, 1, start=step)
        train(model2, opt2, 1, start=step)
        assert_same_run(model, opt, model2, opt2)
    # A state dictionary held from before the load stays the state it was.
    assert all(torch.equal(a, b) for a, b in zip(state_tensors(held), state_tensors(held_copy)))


@pytest.mark.parametrize("native", [False, True])
@pytest.mark.parametrize("absent", ["torva_v2", "v2_states", "param_ids", "step_count",
                                    "compression_active", "initial_lr", None])
def test_what_a_loaded_state_lacks_starts_afresh(absent, native):
    # The source scaled its rate and holds records; one receiver loaded its
    # whole state once and stepped on, the other is new.  Loading the
    # source's state without `absent` leaves both alike.
    hooks = dict(lr_scale=4.0, warmup_steps=2)
    model, opt = stepped_mlp(native, 3, hooks, lr=2 * LR)
    sd = opt.state_dict()
    if absent == "torva_v2":
        del sd["torva_v2"]
    elif absent is not None:
        sd["torva_v2"] = {k: v for k, v in sd["torva_v2"].items() if k != absent}
    stepped = resumed(model, opt, hooks, lr=LR, weight_decay=WD, use_cuda_kernel=native)
    train(*stepped, 2, start=3)
    fresh = stepped_mlp(native, 0, hooks)
    for model2, opt2 in (stepped, fresh):
        model2.load_state_dict(model.state_dict())
        opt2.load_state_dict(sd)
    kept = {key: absent not in (key, "torva_v2") for key in ("step_count", "compression_active",
                                                              "initial_lr")}
    records = absent not in ("torva_v2", "v2_states", "param_ids")
    for _, opt2 in (stepped, fresh):
        assert opt2._step_count == (3 if kept["step_count"] else 0)
        assert opt2._compression_active == kept["compression_active"]
        assert opt2.initial_lr == (2 * LR if kept["initial_lr"] else LR)
        assert len(opt2._v2_states) + len(opt2._cuda_states) == (4 if records else 0)
    train(*stepped, 4, start=5)
    train(*fresh, 4, start=5)
    assert_same_run(*stepped, *fresh)


@pytest.mark.parametrize("native", [False, True])
@pytest.mark.parametrize("hooks", [None, dict(lr_scale=4.0, warmup_steps=0)])
def test_a_load_keeps_the_gradients_waiting_for_the_step(hooks, native):
    # They are the model's, in `.grad` or held by the hooks: a backward pass
    # before the load steps as one after it.
    sd = stepped_mlp(native, 1, hooks)[1].state_dict()
    after = stepped_mlp(native, 2, hooks)
    before = copy.deepcopy(after)
    x, y = batch(2)
    for (model, opt), load_first in ((after, True), (before, False)):
        if load_first:
            opt.load_state_dict(sd)
        ((model(x) - y) ** 2).mean().backward()
        if not load_first:
            assert len(opt._compressed_grads) == (4 if hooks else 0)
            opt.load_state_dict(sd)
        opt.step()
    assert_same_run(*after, *before)
    assert not torch.equal(after[0][0].weight, stepped_mlp(native, 2, hooks)[0][0].weight)


def test_a_second_registration_scales_again():
    opt = TORVA(params_of(3), lr=LR, use_cuda_kernel=False)
    opt.register_hooks(lr_scale=4.0, warmup_steps=0)
    opt.step()
    opt.remove_hooks()
    opt.register_hooks(lr_scale=2.0, warmup_steps=0)
    assert len(opt._hooks) == 1
    opt.step()
    assert opt.get_lr() == LR * 8.0


@pytest.mark.parametrize("native", [False, True])
def test_the_scaling_scales_every_group_or_none_and_once(native):
    # A rate written into the second group: refused, no group is scaled; a
    # Decimal, every group is scaled once, as with the float it holds.
    def two_groups():
        a, b = params_of(130, 4)
        opt = TORVA([{"params": [a]}, {"params": [b]}], lr=0.000625, use_cuda_kernel=native)
        return opt.register_hooks(lr_scale=25.0, warmup_steps=0), [a, b]

    (opt, params), (twin, twin_params) = two_groups(), two_groups()
    opt.param_groups[1]["lr"] = 0.5j
    set_grads(params, 0)
    with pytest.raises(TypeError, match="^Argument 'lr' has incorrect type"):
        opt.step()
    assert [g["lr"] for g in opt.param_groups] == [0.000625, 0.5j]
    assert (opt._step_count, opt._compression_active) == (0, False)
    opt.param_groups[1]["lr"] = decimal.Decimal("0.000625")
    for step in range(2):
        for o, p in ((opt, params), (twin, twin_params)):
            set_grads(p, step)
            o.step()
        assert [g["lr"] for g in opt.param_groups] == [0.015625, 0.015625]
        assert [g["lr"] for g in twin.param_groups] == [0.015625, 0.015625]
        assert all(torch.equal(a, b) for a, b in zip(params, twin_params))


def pickled(obj):
    return pickle.loads(pickle.dumps(obj))


@pytest.mark.parametrize("duplicate", [copy.deepcopy, pickled])
@pytest.mark.parametrize("native, hooks", [(False, False), (True, False), (False, True),
                                           (True, True)])
def test_copies_step_like_the_original(duplicate, native, hooks):
    # With hooks the scaling falls due after the copy, and a compressed
    # gradient waits for the step.
    model, opt = trained_mlp(native, 3, 5 if hooks else None)
    if hooks:
        x, y = batch(3)
        ((model(x) - y) ** 2).mean().backward()
    model2, opt2 = duplicate((model, opt))
    assert optimizer._active_optimizers[-1]() is opt2
    assert (opt2._cuda_available, len(opt2._hooks)) == (native, len(opt._hooks))
    assert len(opt2._compressed_grads) == len(opt._compressed_grads)
    for m, o in ((model, opt), (model2, opt2)):
        if hooks:
            o.step()
            o.zero_grad()
        train(m, o, 3, start=4)
    assert (opt2._step_count, opt2.get_lr()) == (opt._step_count, opt.get_lr())
    for a, b in zip(model.parameters(), model2.parameters()):
        assert torch.equal(a, b)
    # The optimizer alone: its parameters are copied with it.
    alone = copy.deepcopy(opt)
    alone.step()
    assert alone._step_count == opt._step_count + 1


def test_pickles_without_the_optimizers_own_state_start_afresh():
    # What pickling kept before the optimizer carried its own state: the
    # base class's three entries.
    opt = TORVA(params_of(130), lr=0.5, use_cuda_kernel=False)
    old = pickled(Optimizer.__getstate__(opt))
    restored = TORVA.__new__(TORVA)
    restored.__setstate__(old)
    assert (restored.initial_lr, restored._step_count, restored._streak_boost,
            restored._snr_floor, restored._max_grad_norm) == (0.5, 0, 1.5, 0.5, None)
    set_grads(restored.param_groups[0]["params"], 0)
    assert restored.step() == INF and restored._step_count == 1


# Settings an optimizer may carry from older code (which took a negative clip
# norm and any finite float) or from a hand-made state: (TORVA attributes,
# settings of the first group, refusal).
CARRIED_SETTINGS = [
    ({"_max_grad_norm": -1.0}, {}, "Invalid max_grad_norm value: -1.0 (must not be negative)"),
    ({"_max_grad_norm": NAN}, {}, "Invalid max_grad_norm value: nan"),
    ({"_streak_boost": BEYOND_F32}, {}, "Invalid streak_boost value: 1e+39 " + BEYOND),
    ({"_snr_floor": NAN}, {}, "Invalid snr_floor value: nan"),
    ({}, {"lr": BEYOND_F32}, "Invalid learning rate: 1e+39 " + BEYOND),
    ({}, {"lr": NAN}, "Invalid learning rate: nan"),
    ({}, {"weight_decay": -INF}, "Invalid weight_decay value: -inf"),
    ({}, {"weight_decay": -BEYOND_F32}, "Invalid weight_decay value: -1e+39 " + BEYOND),
    ({}, {"lr": 1e20, "weight_decay": 1e20},
     "Invalid learning rate and weight_decay: 1e+20 and 1e+20 " + DECAY_BEYOND),
    ({"_streak_boost": torch.tensor(INF)}, {}, "Invalid streak_boost value: inf"),
    ({"_max_grad_norm": torch.tensor(-1.0)}, {},
     "Invalid max_grad_norm value: -1.0 (must not be negative)"),
    ({}, {"lr": torch.tensor(NAN)}, "Invalid learning rate: nan"),
]


@pytest.mark.parametrize("duplicate", [copy.copy, copy.deepcopy, pickled])
@pytest.mark.parametrize("attrs, group, message", CARRIED_SETTINGS)
def test_copies_refuse_carried_settings_the_constructor_refuses(duplicate, attrs, group, message):
    opt = TORVA(params_of(130), max_grad_norm=1.0, use_cuda_kernel=False)
    vars(opt).update(attrs)
    opt.param_groups[0].update(group)
    n_refs = len(optimizer._active_optimizers)
    with pytest.raises(ValueError) as info:
        duplicate(opt)
    assert str(info.value) == message
    assert len(optimizer._active_optimizers) == n_refs


@pytest.mark.parametrize("native", [False, True])
@pytest.mark.parametrize("attrs, group, message", [c for c in CARRIED_SETTINGS if not c[0]])
def test_a_load_refuses_group_settings_the_constructor_refuses(attrs, group, message, native):
    opt = TORVA(params_of(130, 4), lr=LR, use_cuda_kernel=native)
    set_grads(opt.param_groups[0]["params"], 0)
    opt.step()
    sd = opt.state_dict()
    sd["param_groups"][0].update(group)
    before = optimizer_snapshot(opt)
    with pytest.raises(ValueError) as info:
        opt.load_state_dict(sd)
    assert str(info.value) == message
    after = optimizer_snapshot(opt)
    assert after[:3] == before[:3] and opt.param_groups[0]["weight_decay"] == 0.01
    assert all(torch.equal(a, b) for a, b in zip(after[3], before[3]))


# Settings as an argument, a group or the optimizer may hold them, and how
# every way in judges them: a tensor of one real value is the number it holds,
# kept as a Python float; what is no number is refused with TypeError naming
# the setting.  None: taken.
def not_a_number(name, tensor):
    shown = "torch.Tensor of dtype %s and shape %s%s" % (tensor.dtype, tuple(tensor.shape),
                                                        " on meta" if tensor.is_meta else "")
    return TypeError(BAD % (name, "float", shown))


TWO_VALUES, ON_META = torch.tensor([0.1, 0.2]), torch.tensor(0.1, device="meta")
ONE_RULE_SETTINGS = [
    ({"lr": torch.tensor(INF)}, ValueError("Invalid learning rate: inf")),
    ({"lr": torch.tensor(NAN)}, ValueError("Invalid learning rate: nan")),
    ({"lr": torch.tensor(BEYOND_F32, dtype=torch.float64)},
     ValueError("Invalid learning rate: 1e+39 " + BEYOND)),
    ({"weight_decay": torch.tensor(-INF)}, ValueError("Invalid weight_decay value: -inf")),
    ({"weight_decay": torch.tensor(NAN)}, ValueError("Invalid weight_decay value: nan")),
    ({"weight_decay": torch.tensor(BEYOND_F32, dtype=torch.float64)},
     ValueError("Invalid weight_decay value: 1e+39 " + BEYOND)),
    ({"lr": torch.tensor(1e20, dtype=torch.float64),
      "weight_decay": torch.tensor(1e20, dtype=torch.float64)},
     ValueError("Invalid learning rate and weight_decay: 1e+20 and 1e+20 " + DECAY_BEYOND)),
    ({"lr": "0.1"}, TypeError(BAD % ("lr", "float", "str"))),
    ({"lr": TWO_VALUES}, not_a_number("lr", TWO_VALUES)),
    ({"weight_decay": TWO_VALUES}, not_a_number("weight_decay", TWO_VALUES)),
    ({"lr": ON_META}, not_a_number("lr", ON_META)),
    ({"weight_decay": torch.tensor(0.5j)}, not_a_number("weight_decay", torch.tensor(0.5j))),
    ({"streak_boost": TWO_VALUES}, not_a_number("streak_boost", TWO_VALUES)),
    ({"snr_floor": ON_META}, not_a_number("snr_floor", ON_META)),
    ({"max_grad_norm": TWO_VALUES}, not_a_number("max_grad_norm", TWO_VALUES)),
    ({"lr_scale": TWO_VALUES}, not_a_number("lr_scale", TWO_VALUES)),
    ({"lr_scale": ON_META}, not_a_number("lr_scale", ON_META)),
    # Whatever number type carries a setting: a complex one is no setting,
    # even with no imaginary part; an int beyond every float is the
    # infinity of its sign, as 1e400 is.
    ({"lr": 0.01 + 5j}, TypeError(BAD % ("lr", "float", "complex"))),
    ({"lr": np.complex128(0.01 + 5j)}, TypeError(BAD % ("lr", "float", "complex128"))),
    ({"weight_decay": np.complex64(0.5)}, TypeError(BAD % ("weight_decay", "float", "complex64"))),
    ({"streak_boost": np.array(1 + 1j)}, TypeError(BAD % ("streak_boost", "float", "ndarray"))),
    ({"max_grad_norm": np.array([1.0])}, TypeError(BAD % ("max_grad_norm", "float", "ndarray"))),
    ({"lr_scale": np.complex128(2)}, TypeError(BAD % ("lr_scale", "float", "complex128"))),
    ({"lr": 10**400}, ValueError("Invalid learning rate: inf")),
    ({"lr": np.float64(INF)}, ValueError("Invalid learning rate: inf")),
    ({"weight_decay": -10**400}, ValueError("Invalid weight_decay value: -inf")),
    ({"snr_floor": 10**400}, ValueError("Invalid snr_floor value: inf")),
    ({"max_grad_norm": 10**400}, ValueError("Invalid max_grad_norm value: inf")),
    ({"lr_scale": 10**400}, ValueError("Invalid lr_scale value: inf")),
    ({"lr": np.float32(0.25), "weight_decay": np.array(0.5)}, None),
    ({"streak_boost": np.int64(2), "snr_floor": np.float16(0.25),
      "max_grad_norm": np.bool_(True)}, None),
    ({"lr_scale": np.float64(4.0)}, None),
    ({"lr": torch.tensor(0.25), "weight_decay": torch.tensor(0.5)}, None),
    ({"lr": torch.tensor(1e-3, dtype=torch.float16), "weight_decay": torch.tensor([3])}, None),
    ({"streak_boost": torch.tensor(2.0, dtype=torch.float64),
      "snr_floor": torch.tensor(0.25, dtype=torch.bfloat16),
      "max_grad_norm": torch.tensor([1.5], dtype=torch.float16)}, None),
    ({"lr_scale": torch.tensor(4.0, dtype=torch.float16)}, None),
    # The standard library's exact numbers too.
    ({"lr": decimal.Decimal("0.003"), "weight_decay": fractions.Fraction(1, 3)}, None),
    ({"streak_boost": decimal.Decimal(2), "snr_floor": fractions.Fraction(1, 4),
      "max_grad_norm": decimal.Decimal("1.5")}, None),
    ({"lr_scale": fractions.Fraction(4)}, None),
    ({"lr": decimal.Decimal("NaN")}, ValueError("Invalid learning rate: nan")),
    ({"weight_decay": fractions.Fraction(-10**400, 3)},
     ValueError("Invalid weight_decay value: -inf")),
]
# Where each setting lives: in the groups, or as the optimizer's own attribute.
GROUP_SETTINGS = ("lr", "weight_decay")


def held(opt, names, group=0):
    """The settings `names` as `opt` holds them."""
    return {name: opt.param_groups[group][name] if name in GROUP_SETTINGS
            else getattr(opt, "_" + name) for name in names}


def duplicated(duplicate, opt, settings):
    """What the duplicate of `opt` holding `settings` holds; `opt` (whose
    groups a shallow copy shares) keeps what it held."""
    taken = held(duplicate(opt), settings)
    assert all(value is settings[name] for name, value in held(opt, settings).items())
    return taken


def given_to_the_group(duplicate):
    def door(opt, settings):
        opt.param_groups[0].update(settings)
        return duplicated(duplicate, opt, settings)
    return door


def carried(duplicate):
    def door(opt, settings):
        vars(opt).update(("_" + name, value) for name, value in settings.items())
        return duplicated(duplicate, opt, settings)
    return door


def added(opt, settings):
    opt.add_param_group({"params": params_of(3), **settings})
    return held(opt, settings, group=-1)


def loaded_into(opt, settings):
    sd = opt.state_dict()
    sd["param_groups"][0].update(settings)
    opt.load_state_dict(sd)
    return held(opt, settings)


def set_into(opt, settings):
    # A new rate meets the decay written into the group by hand, which it
    # leaves as it is.
    opt.param_groups[0].update((k, v) for k, v in settings.items() if k != "lr")
    opt.set_lr(settings.get("lr", LR))
    return held(opt, ["lr"]) if "lr" in settings else {}


def stepped(opt, settings):
    # Written into the group by hand, as a scheduler writes: the step reads
    # them and leaves them as they are.
    opt.param_groups[0].update(settings)
    set_grads(opt.param_groups[0]["params"], 0)
    opt.step()
    return {}


def scaled(opt, settings):
    # Written into the group by hand where the hooks' scaling falls due: the
    # step takes the rate as its float, multiplied once.
    opt.register_hooks(lr_scale=4.0, warmup_steps=0)
    taken = stepped(opt, settings)
    if "lr" in settings:
        taken["lr"] = opt.param_groups[0]["lr"] / 4.0
    return taken


def hooked(opt, settings):
    opt.register_hooks(**settings)
    return held(opt, settings)


# Each way in, and the settings it takes.
WAYS_IN = {
    "constructor": (lambda opt, settings: held(TORVA(params_of(3), use_cuda_kernel=False,
                                                     **settings), settings),
                    GROUP_SETTINGS + ("streak_boost", "snr_floor", "max_grad_norm")),
    "add_param_group": (added, GROUP_SETTINGS),
    "set_lr": (set_into, GROUP_SETTINGS),
    "load_state_dict": (loaded_into, GROUP_SETTINGS),
    "step": (stepped, GROUP_SETTINGS),
    "the hooks' scaling": (scaled, GROUP_SETTINGS),
    "register_hooks": (hooked, ("lr_scale",)),
}
for name, duplicate in (("unpickling", pickled), ("copy.copy", copy.copy),
                        ("copy.deepcopy", copy.deepcopy)):
    WAYS_IN[name + " of a group"] = (given_to_the_group(duplicate), GROUP_SETTINGS)
    WAYS_IN[name + " of the optimizer"] = (carried(duplicate),
                                           ("streak_boost", "snr_floor", "max_grad_norm"))


@pytest.mark.parametrize("way_in, settings, expected", [
    pytest.param(way_in, settings, expected,
                 id="%s-%s" % (way_in, ",".join("%s=%r" % item for item in settings.items())))
    for way_in, (_, takes) in WAYS_IN.items()
    for settings, expected in ONE_RULE_SETTINGS if set(settings) <= set(takes)])
def test_every_way_in_judges_a_setting_by_one_rule(way_in, settings, expected):
    opt = TORVA(params_of(130), lr=LR, weight_decay=WD, max_grad_norm=1.0,
                use_cuda_kernel=False)
    if expected is not None:
        with pytest.raises(type(expected)) as info:
            WAYS_IN[way_in][0](opt, dict(settings))
        assert str(info.value) == str(expected)
        return
    taken = WAYS_IN[way_in][0](opt, dict(settings))
    assert taken == {name: float(settings[name]) for name in taken}
    assert all(type(value) is float for value in taken.values())


def shadow_mlp(seed):
    torch.manual_seed(seed)
    layers = [KVQTrainableLinear.from_linear(nn.Linear(16, 64)), nn.Tanh(),
              KVQTrainableLinear.from_linear(nn.Linear(64, 8))]
    for layer in (layers[0], layers[2]):
        layer.enable_training()
    return nn.Sequential(*layers)


@pytest.mark.parametrize("make", [mlp, shadow_mlp])
@pytest.mark.parametrize("native, hooks", [(True, False), (False, False), (True, True)])
def test_training_lowers_the_loss(make, native, hooks):
    # Every value of a 128-value group moves by one common amount, so the
    # target is one that shifts of whole groups can reach.
    model = make(1)
    dtypes = {p.dtype for p in model.parameters()}
    assert dtypes == ({torch.float32} if make is mlp else {torch.float16, torch.float32})
    opt = TORVA(model.parameters(), lr=0.3, weight_decay=0.0, use_cuda_kernel=native)
    if hooks:
        opt.register_hooks(lr_scale=5.0, warmup_steps=0)
    x, _ = batch(0)
    y = 2.0 + 0.1 * x[:, :8]
    start = ((model(x) - y) ** 2).mean().item()
    # The hooks' one scale per 4,096 values moves the groups more slowly at
    # first: over 50 draws of the net, 100 steps left it between 0.06 and
    # 0.99 of its first loss, 200 steps below 0.14 (without hooks 100 steps
    # leave below 0.08).
    for _ in range(200 if hooks else 100):
        loss = ((model(x) - y) ** 2).mean()
        loss.backward()
        opt.step(loss.item())
        opt.zero_grad()
    assert loss.item() < 0.2 * start
