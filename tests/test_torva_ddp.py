"""TORVA's gradient hooks under DistributedDataParallel: two ranks over gloo
on the CPU step on the gradient averaged over the ranks, compressed as the
hooks compress a gradient, and stay bit for bit equal."""

import datetime
import os

import torch
import torch.distributed as dist
import torch.multiprocessing as mp
from torch import nn

from norax import _C
from norax.kvq_trainable import KVQTrainableLinear
from norax.optimizer import TORVA

WORLD = 2
STEPS = 3
LR = 2.0**-8
HOOKS = dict(lr_scale=4.0, warmup_steps=2)  # the scaling applies inside the run

# name: (shadow layers, native step, DDP arguments, the branch rank 1 skips,
#        hooks registered before DDP wraps the model)
CONFIGS = {
    "extension step": (False, False, {}, False, False),
    "native step, gradient as bucket view": (False, True, dict(gradient_as_bucket_view=True),
                                              False, False),
    "branch unused on one rank": (False, False, dict(find_unused_parameters=True), True, False),
    "shadow layers, native step": (True, True, {}, False, False),
    "hooks registered before wrapping": (False, True, {}, False, True),
}


class Net(nn.Module):
    def __init__(self, shadow):
        super().__init__()
        torch.manual_seed(0)
        self.inp, self.extra, self.out = nn.Linear(8, 16), nn.Linear(16, 16), nn.Linear(16, 4)
        if shadow:
            for name in ("inp", "out"):
                layer = KVQTrainableLinear.from_linear(getattr(self, name))
                layer.enable_training()
                setattr(self, name, layer)

    def forward(self, x, use_extra):
        h = torch.tanh(self.inp(x))
        if use_extra:
            h = h + self.extra(h)
        return self.out(h)


def batch(rank, step):
    return torch.randn(5, 8, generator=torch.Generator().manual_seed(100 * step + rank))


def uses_extra(rank, skips_extra):
    return not (skips_extra and rank == 1)


def loss_of(model, rank, step, skips_extra):
    return model(batch(rank, step), uses_extra(rank, skips_extra)).square().mean()


def reference_run(shadow, native, skips_extra):
    """One process stepping on the ranks' mean gradient as DDP forms it
    (each rank's gradient times 1 / WORLD, summed), handed to the hooks."""
    model = Net(shadow)
    params = list(model.parameters())
    opt = TORVA(params, lr=LR, use_cuda_kernel=native).register_hooks(**HOOKS)
    for step in range(STEPS):
        grads = [torch.autograd.grad(loss_of(model, rank, step, skips_extra), params,
                                     allow_unused=True) for rank in range(WORLD)]
        for p, per_rank in zip(params, zip(*grads)):
            per_rank = [torch.zeros_like(p) if g is None else g for g in per_rank]
            p.grad = per_rank[0] * (1.0 / WORLD) + per_rank[1] * (1.0 / WORLD)
            opt._compress_grad_hook(p)
            assert p.grad is None
        opt.step()
        opt.zero_grad()
    return model


def ddp_run(rank, shadow, native, ddp_args, skips_extra, hooks_first):
    model = Net(shadow)

    def hooked_optimizer():
        return TORVA(model.parameters(), lr=LR, use_cuda_kernel=native).register_hooks(**HOOKS)

    opt = hooked_optimizer() if hooks_first else None
    ddp = nn.parallel.DistributedDataParallel(model, **ddp_args)
    opt = opt or hooked_optimizer()
    for step in range(STEPS):
        loss_of(ddp, rank, step, skips_extra).backward()
        # The hooks left the gradients to DDP, which averaged them.
        assert not opt._compressed_grads
        assert all(_C.grad_read_after_accumulation(p) for p in model.parameters())
        opt.step()
        opt.zero_grad()
    assert opt._compression_active and opt.get_lr() == LR * HOOKS["lr_scale"]
    return model


def worker(rank, store_path):
    # Over the loopback device, whatever the host name resolves to; a rank
    # left waiting for the other gives up instead of hanging the run.
    os.environ.setdefault("GLOO_SOCKET_IFNAME", "lo")
    dist.init_process_group("gloo", init_method="file://" + store_path, rank=rank,
                            world_size=WORLD, timeout=datetime.timedelta(seconds=120))
    try:
        torch.set_num_threads(1)
        differ = []
        for name, (shadow, native, ddp_args, skips_extra, hooks_first) in CONFIGS.items():
            got = ddp_run(rank, shadow, native, ddp_args, skips_extra, hooks_first)
            want = reference_run(shadow, native, skips_extra)
            if not all(torch.equal(a, b) for a, b in zip(got.parameters(), want.parameters())):
                differ.append(name)
        assert not differ, "rank %d differs from the mean-gradient run in: %s" % (rank, differ)
    finally:
        dist.destroy_process_group()


def test_hooked_ranks_step_on_the_averaged_gradient_and_stay_equal(tmp_path):
    # Both ranks match the one reference bit for bit, so they match each other.
    mp.spawn(worker, args=(str(tmp_path / "store"),), nprocs=WORLD)
