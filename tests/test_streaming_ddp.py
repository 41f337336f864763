"""Streaming layers under DistributedDataParallel: two ranks over gloo on the
CPU, each with its own batch, each applying its own compressed gradient.

The quantized weight lives in buffers.  DDP's buffer broadcast copies rank
0's weight over the other rank's before every forward while every layer
holds as many outliers on both ranks; once an update leaves a layer with a
different number, the broadcast no longer fits: the rank expecting fewer
bytes than rank 0 sends aborts, the one expecting more computes with a
weight that is neither rank's.  Without the broadcast the ranks' weights
drift apart.

The ranks write what they hold to files and the test compares them: a
collective of the ranks' own tensors could leave the last reference to one
to gloo's worker thread, which then frees it while the process exits.
"""

import datetime
import os
import resource
import signal

import pytest
import torch
import torch.distributed as dist
import torch.multiprocessing as mp
from torch import nn

from norax.kvq_trainable import get_kvq_layers, make_kvq_trainable

WORLD = 2
STEPS = 3
LR = 1e-2


def run_ranks(target, folder, *args):
    """Run target(rank, folder, *args) in WORLD processes; their exit codes."""
    context = mp.get_context("spawn")
    ranks = [context.Process(target=target, args=(rank, str(folder), *args))
             for rank in range(WORLD)]
    for process in ranks:
        process.start()
    for process in ranks:
        process.join(timeout=300)
        if process.exitcode is None:
            process.kill()
            process.join()
    return [process.exitcode for process in ranks]


def init_process_group(rank, folder):
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))   # an abort writes no core file
    # Over the loopback device, whatever the host name resolves to; a rank
    # left waiting for the other gives up instead of hanging the run.
    os.environ.setdefault("GLOO_SOCKET_IFNAME", "lo")
    dist.init_process_group("gloo", init_method="file://" + os.path.join(folder, "store"),
                            rank=rank, world_size=WORLD, timeout=datetime.timedelta(seconds=120))
    torch.set_num_threads(1)


def wrapped_streaming_net(heavy_tailed, broadcast_buffers):
    """Two streaming linear layers, the same on every rank, under DDP.
    nn.Linear's init gives them no outliers; Student-t(3) weights, like
    trained ones, some."""
    torch.manual_seed(0)
    net = nn.Sequential(nn.Linear(8, 64), nn.Tanh(), nn.Linear(64, 4))
    if heavy_tailed:
        with torch.no_grad():
            for linear in (net[0], net[2]):
                linear.weight.copy_(torch.distributions.StudentT(3.0).sample(
                    linear.weight.shape) * 0.05)
    make_kvq_trainable(net, min_params=0, verbose=False)
    for layer in get_kvq_layers(net):
        assert (getattr(layer, "outlier_values", None) is not None) == heavy_tailed
        layer.enable_streaming_training()
    # The streaming layers give their bias and marker no gradient.
    return nn.parallel.DistributedDataParallel(net, find_unused_parameters=True,
                                               broadcast_buffers=broadcast_buffers)


def batch(rank, number):
    return torch.randn(5, 8, generator=torch.Generator().manual_seed(100 * number + rank))


def weights(ddp):
    with torch.no_grad():
        return [layer.weight.clone() for layer in get_kvq_layers(ddp.module)]


def train_step(ddp, rank, number, lr):
    """Forward, backward and update on this rank's batch; the weights the
    forward left."""
    loss = ddp(batch(rank, number)).square().mean()
    after_forward = weights(ddp)
    loss.backward()
    for layer in get_kvq_layers(ddp.module):
        assert layer.update_from_gradient(lr)
    return after_forward


def same(first, second):
    return all(torch.equal(a, b) for a, b in zip(first, second))


# name: (Student-t weights, broadcast_buffers, whether the ranks' weights
#        agree after the forward and after the update of each step)
CONFIGS = {
    "broadcast, no outliers": (False, True, [(True, False)] * STEPS),
    "no broadcast": (False, False, [(True, False)] + [(False, False)] * (STEPS - 1)),
    "no broadcast, outliers": (True, False, [(True, False)] + [(False, False)] * (STEPS - 1)),
}


def run_configs(rank, folder):
    init_process_group(rank, folder)
    for name, (heavy_tailed, broadcast, _) in CONFIGS.items():
        ddp = wrapped_streaming_net(heavy_tailed, broadcast)
        held = [(train_step(ddp, rank, number, LR), weights(ddp)) for number in range(STEPS)]
        torch.save(held, os.path.join(folder, "%s %d.pt" % (name, rank)))
    dist.destroy_process_group()


def test_ranks_compute_with_rank_0s_broadcast_weight_or_drift_apart_without_it(tmp_path):
    assert run_ranks(run_configs, tmp_path) == [0] * WORLD
    for name, (_, _, want) in CONFIGS.items():
        first, second = (torch.load(tmp_path / ("%s %d.pt" % (name, rank)))
                         for rank in range(WORLD))
        got = [(same(a_forward, b_forward), same(a_update, b_update))
               for (a_forward, a_update), (b_forward, b_update) in zip(first, second)]
        assert got == want, name


def outlier_counts(ddp):
    # A layer left without outliers holds None in their place.
    return [0 if getattr(layer, "outlier_values", None) is None else layer.outlier_values.numel()
            for layer in get_kvq_layers(ddp.module)]


def diverge_outliers(rank, folder, rates):
    """One step at this rank's rate, then the forward whose broadcast sends
    rank 0's buffers."""
    init_process_group(rank, folder)
    ddp = wrapped_streaming_net(heavy_tailed=True, broadcast_buffers=True)
    train_step(ddp, rank, 0, rates[rank])
    torch.save((outlier_counts(ddp), weights(ddp)), os.path.join(folder, "before %d.pt" % rank))
    ddp(batch(rank, 1))
    torch.save(weights(ddp), os.path.join(folder, "after %d.pt" % rank))
    dist.destroy_process_group()


# A large step leaves a layer fewer outliers, a tiny one as many as before.
@pytest.mark.parametrize("rates, rank_1_aborts", [((1e-4, 0.5), True), ((0.5, 1e-4), False)],
                         ids=["rank 0 sends more", "rank 0 sends fewer"])
def test_once_the_ranks_outlier_counts_differ_the_broadcast_aborts_or_scrambles(
        tmp_path, rates, rank_1_aborts):
    exitcodes = run_ranks(diverge_outliers, tmp_path, rates)
    (counts_0, weights_0), (counts_1, weights_1) = (torch.load(tmp_path / ("before %d.pt" % rank))
                                                    for rank in range(WORLD))
    assert counts_0 != counts_1
    if rank_1_aborts:
        assert exitcodes[1] == -signal.SIGABRT
    else:
        assert exitcodes == [0] * WORLD
        # No error: rank 1 goes on with parts of rank 0's buffers in its own.
        received = torch.load(tmp_path / "after 1.pt")
        assert not same(received, weights_0) and not same(received, weights_1)
