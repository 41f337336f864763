"""TORVA Trainable Weights

Memory-efficient training with quantized weights.

Usage:
    from norax import torva
    model = torva(model)
"""

import gc
from typing import Optional, Tuple

import torch
import torch.nn as nn
import torch.nn.functional as F
from torch.autograd import Function

from . import _C
from ._binding import bind

# Optional fused CUDA kernels for streaming training.  Only a missing module
# (or name) is tolerated; any other failure of the probe is a real fault.
try:
    from .kvq_streaming_cuda import (
        has_cuda_kernel as _has_streaming_cuda,
        kvq_grad_compress_cuda,
        kvq_fused_update_v2_cuda,
        init_state_v2_cuda,
        kvq_fused_update_cuda,
        init_momentum_state_cuda,
    )
    _STREAMING_CUDA_AVAILABLE = _has_streaming_cuda()
except ImportError:
    _STREAMING_CUDA_AVAILABLE = False

# Tuning constants.  Every operation reads them from the module when it runs,
# so assigning a new value changes every later call.
GROUP_SIZE_KVQ_GRAD = 64
SIGN_MOMENTUM_BOOST = 1.3
SIGN_MOMENTUM_BRAKE = 0.7
CREDIT_BOOST = 1.0
CREDIT_DAMP = 1.0
KVQ_LR_SCALE = 15.0
KVQ_GRAD_CLIP = 1.0
LAZY_EF_ENABLED = True
LAZY_EF_DECAY = 0.95
SCALE_ADAPTIVE_ENABLED = False
SCALE_ADAPTIVE_MIN = 0.5
SCALE_ADAPTIVE_MAX = 1.5
GRAD_PRESCALE_ENABLED = True
GRAD_PRESCALE_MIN = 0.5
GRAD_PRESCALE_MAX = 3.0
GRAD_MOMENTUM_ENABLED = True
GRAD_MOMENTUM = 0.9
LR_SCALED_MOMENTUM = False
SCALE_HEADROOM = 1.0
LR_ACCUM_ENABLED = True
LR_ACCUM_BOOST = 1.02
LR_ACCUM_REDUCE = 0.99
LR_ACCUM_MAX = 10.0
LR_ACCUM_MIN = 0.5
LR_ACCUM_EMA = 0.9
LR_ACCUM_GLOBAL = True
VARIANCE_TRACKING = True
VARIANCE_BETA = 0.999
VARIANCE_EPS = 1e-8


@bind
def _exact_add(a, b):
    """Exact addition with error capture."""
    return _C.two_sum(a, b)


@bind
def _accum_precise(acc, acc_err, val):
    """Accumulate with error tracking."""
    return _C.accum_precise(acc, acc_err, val)


class KVQ4Accumulator:
    """Accumulator for error tracking."""

    __slots__ = ("limb0", "limb1", "limb2", "limb3")

    @bind
    def __init__(self, shape, device, dtype=torch.float64):
        self.limb0 = torch.zeros(shape, dtype=dtype, device=device)
        self.limb1 = torch.zeros(shape, dtype=dtype, device=device)
        self.limb2 = torch.zeros(shape, dtype=dtype, device=device)
        self.limb3 = torch.zeros(shape, dtype=dtype, device=device)

    @bind
    def accumulate(self, val):
        """Add value with TRUE ZERO error tracking."""
        # The limbs are replaced only once every addition has succeeded.
        self.limb0, self.limb1, self.limb2, self.limb3 = _C.accumulate4(
            self.limb0, self.limb1, self.limb2, self.limb3, val)

    @bind
    def get(self):
        """Get TRUE ZERO sum."""
        return _C.sum4(self.limb0, self.limb1, self.limb2, self.limb3)

    @bind
    def reset(self):
        """Reset to zero."""
        self.limb0.zero_()
        self.limb1.zero_()
        self.limb2.zero_()
        self.limb3.zero_()


@bind
def _decompress_torva_grad(scales, packed_signs, n: int, n_groups: int, device):
    """Decompress TORVA gradient."""
    return _C.grad_decode(scales, packed_signs, n, n_groups, GROUP_SIZE_KVQ_GRAD,
                          torch.device(device))


@bind
def _compress_torva_grad(grad):
    """Compress a dense weight gradient.

    Returns (scales, packed_signs, shape, n, n_groups): the five values a
    layer keeps as _grad_scales, _grad_packed_signs, _grad_shape, _grad_n and
    _grad_n_groups.
    """
    scales, packed_signs = _C.grad_encode(grad, GROUP_SIZE_KVQ_GRAD)
    return scales, packed_signs, grad.shape, grad.numel(), scales.numel()


@bind
def _accumulate_torva_grad(scales, packed_signs, n: int, n_groups: int, grad):
    """Add a further micro-batch's dense gradient to a pending compressed one.

    The pending gradient is decoded on grad's device, grad (n values, any
    shape) is added and the sum compressed again; returns the new
    (scales, packed_signs).  Shape, n and n_groups stay as they were.
    """
    return _C.grad_accumulate(scales, packed_signs, n, n_groups, grad, GROUP_SIZE_KVQ_GRAD)


# transformers' Conv1D layers are converted as linear layers when present.
try:
    from transformers.pytorch_utils import Conv1D
    HAS_CONV1D = True
except ImportError:
    HAS_CONV1D = False
    Conv1D = None

# Lazy binding of the GPU quantizer of norax.kvq_cuda.
_HAS_CUDA_QUANT = False
_cuda_quantize = None


@bind
def _init_cuda_quant():
    """Initialize CUDA quantization kernel (lazy load)."""
    global _HAS_CUDA_QUANT, _cuda_quantize
    if _cuda_quantize is not None:
        return _HAS_CUDA_QUANT
    try:
        from .kvq_cuda import has_cuda_kernel, kvq_quantize_gpu
        if has_cuda_kernel():
            _cuda_quantize = kvq_quantize_gpu
            _HAS_CUDA_QUANT = True
    except Exception:
        # Without a usable GPU quantizer the tensor codec serves every device;
        # the bridge prints its own notice, and the next call probes again.
        _HAS_CUDA_QUANT = False
    return _HAS_CUDA_QUANT


class KVQQuantizer:
    """KVQ quantization utilities."""

    @staticmethod
    @bind
    def quantize_int4(tensor, per_channel: bool = True, mse_refine: bool = True,
                      outlier_sigma: float = 0.0, fixed_scale=None,
                      chunk_size: int = 256):
        """Quantize to INT4 with MSE optimization and outlier handling."""
        return _C.quantize_int4(tensor, per_channel, mse_refine, outlier_sigma, fixed_scale,
                                chunk_size)

    @staticmethod
    @bind
    def _quantize_int4_chunked(tensor, fixed_scale, chunk_size: int, device):
        """Memory-efficient chunked quantization for large tensors during training."""
        # `device` is accepted for the callers' sake: results follow the input.
        return _C.quantize_int4_chunked(tensor, fixed_scale, chunk_size)

    @staticmethod
    @bind
    def quantize_error(error, bits: int = 2, per_channel: bool = True):
        """Quantize error term to specified bits."""
        return _C.quantize_error(error, bits, per_channel)

    @staticmethod
    @bind
    def dequantize_int4(packed, scale, shape):
        """Dequantize INT4 back to float."""
        return _C.dequantize_int4(packed, scale, tuple(shape))

    @staticmethod
    @bind
    def dequantize_error(packed, scale, shape, bits: int = 2):
        """Dequantize error term."""
        return _C.dequantize_error(packed, scale, tuple(shape), bits)
