"""A converted conv net learns through its biases and its quantized head."""

import pytest
import torch
import torch.nn as nn
import torch.nn.functional as F

from norax.kvq_trainable import KVQTrainableConv2d, KVQTrainableLinear, make_kvq_trainable


class ConvNet(nn.Module):
    def __init__(self):
        super().__init__()
        self.conv1 = nn.Conv2d(3, 16, 3, padding=1)
        self.conv2 = nn.Conv2d(16, 32, 3, padding=1)
        self.head = nn.Linear(32, 4)

    def forward(self, x):
        x = F.relu(self.conv1(x))
        x = F.relu(self.conv2(x))
        return self.head(x.mean((2, 3)))


def task():
    """Four classes, each a fixed random image under noise."""
    g = torch.Generator().manual_seed(0)
    templates = torch.randn(4, 3, 8, 8, generator=g) * 4
    labels = torch.randint(0, 4, (64,), generator=g)
    return templates[labels] + 1.2 * torch.randn(64, 3, 8, 8, generator=g), labels


def conv_state(model):
    return {name: t.clone() for name, t in model.state_dict().items()
            if name.startswith("conv") and not name.endswith("bias")}


@pytest.fixture
def one_thread(torch_threads):
    """The net is tiny: more threads only wait on one another on a busy machine."""
    torch_threads(1)


@pytest.mark.parametrize("mode", ("shadow", "streaming"))
def test_converted_conv_net_learns(mode, one_thread):
    torch.manual_seed(1)
    model = make_kvq_trainable(ConvNet(), min_params=64, verbose=False)
    assert type(model.conv1) is KVQTrainableConv2d and type(model.head) is KVQTrainableLinear
    frozen = conv_state(model)
    conv_biases = [model.conv1.bias, model.conv2.bias]
    if mode == "shadow":
        # the float16 shadow weight trains with plain momentum SGD (Adam's
        # epsilon vanishes in float16)
        model.head.enable_training()
        params = conv_biases + [model.head._shadow_weight, model.head.bias]
        optimizer = torch.optim.SGD(params, lr=0.3, momentum=0.9)
    else:
        model.head.enable_streaming_training()
        optimizer = torch.optim.Adam(conv_biases, lr=0.05)
    x, y = task()
    losses = []
    for _ in range(80):
        optimizer.zero_grad()
        loss = F.cross_entropy(model(x), y)
        loss.backward()
        optimizer.step()
        if mode == "streaming":
            assert model.head.update_from_gradient(lr=0.005)
        losses.append(loss.item())
    if mode == "shadow":
        assert losses[-1] < 0.5 * losses[0], losses
    else:
        # Sign-coded steps at a fixed rate train the head unevenly: over 300
        # draws of the net the loss after 80 steps ranged from a fifth of the
        # first to one and a half times it (a step overshoots now and then),
        # while the lowest loss of the run came below 0.63 of the first in
        # every one.
        assert min(losses) < 0.75 * losses[0], losses
    after = conv_state(model)
    # per convolution: the four code and scale buffers and the weight's shape
    assert after.keys() == frozen.keys() and len(frozen) == 10
    for name, tensor in frozen.items():
        assert torch.equal(after[name], tensor), name
