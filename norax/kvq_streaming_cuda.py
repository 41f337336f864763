"""Fused CUDA helpers for streaming training of the KVQ layers.

`norax.kvq_trainable` imports this module at start-up when it is present and
asks `has_cuda_kernel()` once whether its CUDA paths may be used.  This build
offers the compressed-gradient encoder (the same encoder the layers run
through PyTorch, on the gradient's CUDA device); the fused update and its
state initialisers are not part of this build, and no layer enables them.
"""

import torch

from . import _C
from ._binding import bind

__all__ = [
    "has_cuda_kernel",
    "kvq_grad_compress_cuda",
    "kvq_fused_update_v2_cuda",
    "init_state_v2_cuda",
    "kvq_fused_update_cuda",
    "init_momentum_state_cuda",
]

_NO_FUSED_UPDATE = "%s: this build of norax has no fused streaming update kernel"


@bind
def has_cuda_kernel() -> bool:
    """True when a CUDA device is usable from this process."""
    return torch.cuda.is_available()


@bind
def kvq_grad_compress_cuda(grad):
    """Compress a dense float32 gradient on its device.

    Returns (float16 scales, one per group of GROUP_SIZE_KVQ_GRAD values;
    uint8 sign bytes, least significant bit first, 1 for a value >= 0).
    """
    from .kvq_trainable import GROUP_SIZE_KVQ_GRAD
    return _C.grad_encode(grad, GROUP_SIZE_KVQ_GRAD)


def kvq_fused_update_v2_cuda(*args):
    """Fused quantized-weight update (not available in this build)."""
    raise NotImplementedError(_NO_FUSED_UPDATE % "kvq_fused_update_v2_cuda")


def init_state_v2_cuda(*args):
    """State of the fused update (not available in this build)."""
    raise NotImplementedError(_NO_FUSED_UPDATE % "init_state_v2_cuda")


def kvq_fused_update_cuda(*args):
    """Earlier fused update (not available in this build)."""
    raise NotImplementedError(_NO_FUSED_UPDATE % "kvq_fused_update_cuda")


def init_momentum_state_cuda(*args):
    """Momentum state of the earlier fused update (not available in this build)."""
    raise NotImplementedError(_NO_FUSED_UPDATE % "init_momentum_state_cuda")
