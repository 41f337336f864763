"""What the README tells users about round trips through shadow mode and about schedulers."""

import pytest
import torch

from norax.kvq_trainable import KVQTrainableLinear
from norax.optimizer import TORVA


def _relative_error(layer, weight):
    return ((layer.weight - weight).norm() / weight.norm()).item()


@pytest.mark.parametrize("error_bits", [2, 4])
def test_every_shadow_round_trip_quantizes_afresh(error_bits):
    # An unchanged shadow weight is still quantized again: the error grows.
    torch.manual_seed(0)
    weight = torch.distributions.StudentT(3.0).sample((64, 128)) * 0.02
    source = torch.nn.Linear(128, 64, bias=False)
    source.weight.data.copy_(weight)
    layer = KVQTrainableLinear.from_linear(source, error_bits=error_bits)
    errors = [_relative_error(layer, weight)]
    for _ in range(2):
        layer.enable_training()
        layer.disable_training()
        errors.append(_relative_error(layer, weight))
    assert errors[0] < errors[1] < errors[2]


SCHEDULERS = {
    "LambdaLR": (lambda opt: torch.optim.lr_scheduler.LambdaLR(opt, lambda step: 1.0), False),
    "StepLR": (lambda opt: torch.optim.lr_scheduler.StepLR(opt, step_size=100), True),
    "OneCycleLR": (lambda opt: torch.optim.lr_scheduler.OneCycleLR(
        opt, max_lr=1e-3, total_steps=100, cycle_momentum=False), False),
    "ExponentialLR": (lambda opt: torch.optim.lr_scheduler.ExponentialLR(opt, 1.0), True),
    "CosineAnnealingLR": (lambda opt: torch.optim.lr_scheduler.CosineAnnealingLR(opt, 10**6),
                          True),
}


@pytest.mark.parametrize("name", SCHEDULERS)
def test_schedulers_and_the_hooks_one_time_scaling(name):
    make, keeps_scaling = SCHEDULERS[name]
    param = torch.nn.Parameter(torch.randn(256))
    opt = TORVA([param], lr=1e-3).register_hooks(lr_scale=25.0, warmup_steps=2)
    scheduler = make(opt)
    for _ in range(4):
        (param * param).sum().backward()
        opt.step(1.0)
        opt.zero_grad()
        scheduler.step()
    # Kept, the rate is 25 times what the schedule alone gives (1e-3 at most).
    assert (opt.param_groups[0]["lr"] > 2e-2) == keeps_scaling
    assert opt.param_groups[0]["lr"] <= (2.5e-2 if keeps_scaling else 1e-3)
