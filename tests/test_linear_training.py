"""End to end: quantized linear layers learn a small regression target."""

import pytest
import torch
import torch.nn.functional as F

from norax.kvq_trainable import KVQTrainableLinear


def regression_task(seed=0):
    torch.manual_seed(seed)
    # a target within the range the layer's initial (locked) scales can hold
    teacher = torch.randn(8, 32) * 0.02
    x = torch.randn(256, 32)
    return x, x @ teacher.t()


@pytest.mark.parametrize("error_bits", [1, 2, 4, 8])
def test_streaming_mode_fits_a_regression_target(error_bits):
    x, y = regression_task()
    torch.manual_seed(1)
    layer = KVQTrainableLinear(32, 8, bias=False, error_bits=error_bits)
    layer.enable_streaming_training()
    start = F.mse_loss(layer(x), y).item()
    for _ in range(100):
        F.mse_loss(layer(x), y).backward()
        assert layer.update_from_gradient(lr=3e-4)
    layer.disable_streaming_training()
    assert F.mse_loss(layer(x), y).item() < 0.2 * start


def test_shadow_mode_fits_a_regression_target_with_a_torch_optimizer():
    x, y = regression_task()
    torch.manual_seed(1)
    layer = KVQTrainableLinear(32, 8)
    layer.enable_training()
    optimizer = torch.optim.SGD(layer.parameters(), lr=0.1, momentum=0.9)
    start = F.mse_loss(layer(x), y).item()
    for _ in range(100):
        optimizer.zero_grad()
        F.mse_loss(layer(x), y).backward()
        optimizer.step()
    layer.disable_training()
    assert layer._shadow_weight is None
    assert F.mse_loss(layer(x), y).item() < 0.05 * start
