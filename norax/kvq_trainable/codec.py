# The KVQ codec in Python: the exact accumulator, the quantizer facade, the
# sign codec of weight gradients, and the compressed gradient a streaming
# layer keeps pending until its update.  The numbers are the extension's.

from typing import Optional

import torch

from .. import _C
from .._binding import bind, to_int
from .. import kvq_trainable as _pkg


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
    def accumulate(self, val: torch.Tensor):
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
def _decompress_torva_grad(scales: torch.Tensor, packed_signs: torch.Tensor, n: int,
                           n_groups: int, device):
    """Decompress TORVA gradient."""
    return _C.grad_decode(scales, packed_signs, n, n_groups, _pkg.GROUP_SIZE_KVQ_GRAD,
                          torch.device(device))


# The decoder above, kept to tell whether the module name still holds it:
# the full update decodes in one pass with its clip norm only while it does,
# so a decoder assigned in its place is called as before.
_OWN_GRAD_DECODER = _decompress_torva_grad


@bind
def _compress_torva_grad(grad: torch.Tensor):
    """Compress a dense weight gradient.

    Returns (scales, packed_signs, shape, n, n_groups): the five values a
    layer keeps as _grad_scales, _grad_packed_signs, _grad_shape, _grad_n and
    _grad_n_groups.
    """
    scales, packed_signs = _C.grad_encode(grad, _pkg.GROUP_SIZE_KVQ_GRAD)
    return scales, packed_signs, grad.shape, grad.numel(), scales.numel()


@bind
def _accumulate_torva_grad(scales: torch.Tensor, packed_signs: torch.Tensor, n: int,
                           n_groups: int, grad: torch.Tensor):
    """Add a further micro-batch's dense gradient to a pending compressed one.

    The pending gradient enters the sum at the magnitude its scales record
    (scale * sign, on grad's device), grad (n values, any shape) is added
    and the sum compressed again; returns the new
    (scales, packed_signs).  Shape, n and n_groups stay as they were.
    """
    return _C.grad_accumulate(scales, packed_signs, n, n_groups, grad, _pkg.GROUP_SIZE_KVQ_GRAD)


@bind
def _init_cuda_quant():
    """Initialize CUDA quantization kernel (lazy load)."""
    if _pkg._cuda_quantize is not None:
        return _pkg._HAS_CUDA_QUANT
    try:
        from ..kvq_cuda import has_cuda_kernel, kvq_quantize_gpu
        if has_cuda_kernel():
            _pkg._cuda_quantize = kvq_quantize_gpu
            _pkg._HAS_CUDA_QUANT = True
    except Exception:
        # Without a usable GPU quantizer the tensor codec serves every device;
        # the bridge prints its own notice, and the next call probes again.
        _pkg._HAS_CUDA_QUANT = False
    return _pkg._HAS_CUDA_QUANT


def _shape_arg(shape):
    """A decoder's shape argument as a tuple of ints (any sequence of integers)."""
    try:
        return tuple(to_int("shape", size) for size in shape)
    except TypeError:
        raise TypeError("Argument 'shape' has incorrect type (expected a sequence of ints, "
                        "got %s)" % type(shape).__name__) from None


class KVQQuantizer:
    """KVQ quantization utilities."""

    @staticmethod
    @bind
    def quantize_int4(tensor: torch.Tensor, per_channel: bool = True, mse_refine: bool = True,
                      outlier_sigma: float = 0.0, fixed_scale: Optional[torch.Tensor] = None,
                      chunk_size: int = 256):
        """Quantize to INT4 with MSE optimization and outlier handling."""
        return _C.quantize_int4(tensor, per_channel, mse_refine, outlier_sigma, fixed_scale,
                                chunk_size)

    @staticmethod
    @bind
    def _quantize_int4_chunked(tensor: torch.Tensor, fixed_scale: torch.Tensor, chunk_size: int,
                               device):
        """Memory-efficient chunked quantization for large tensors during training."""
        # `device` is accepted for the callers' sake: results follow the input.
        return _C.quantize_int4_chunked(tensor, fixed_scale, chunk_size)

    @staticmethod
    @bind
    def quantize_error(error: torch.Tensor, bits: int = 2, per_channel: bool = True):
        """Quantize error term to specified bits."""
        return _C.quantize_error(error, bits, per_channel)

    @staticmethod
    @bind
    def dequantize_int4(packed: torch.Tensor, scale: torch.Tensor, shape):
        """Dequantize INT4 back to float."""
        return _C.dequantize_int4(packed, scale, _shape_arg(shape))

    @staticmethod
    @bind
    def dequantize_error(packed: torch.Tensor, scale: torch.Tensor, shape, bits: int = 2):
        """Dequantize error term."""
        return _C.dequantize_error(packed, scale, _shape_arg(shape), bits)


def _packed_size(n, bits):
    """Bytes of n codes of `bits` bits in the flat layout."""
    per_byte = 8 // bits
    return (n + per_byte - 1) // per_byte


def _decode_grad_rows(scales, packed_signs, row_start, row_end, cols, device,
                      padding_row=None):
    """Rows [row_start, row_end) of a compressed (·, cols) gradient as float32.

    Row `padding_row` of the whole gradient, when given, reads as zero.
    """
    return _C.kvq_decode_grad_rows(scales, packed_signs, row_start, row_end, cols,
                                   _pkg.GROUP_SIZE_KVQ_GRAD, torch.device(device), padding_row)


def _has_streaming_gradient(layer):
    return getattr(layer, "_grad_scales", None) is not None


def _clear_streaming_gradient(layer):
    layer._grad_reads_padding_row = False
    layer._grad_scales = None
    layer._grad_packed_signs = None
    layer._grad_shape = None
    layer._grad_n = None
    layer._grad_n_groups = None


def _keep_streaming_gradient(layer, grad_weight, reads_padding_row=False):
    """Compress a dense float32 weight gradient onto the layer.

    The first backward pass after an update writes the five gradient
    attributes; further ones add the pending gradient at the magnitude its
    scales record (scale * sign, not the update's 1.25 * scale * sign, so
    what is pending does not grow with each pass) and encode the sum again,
    leaving shape and sizes as the first wrote them.  A linear
    layer's gradient on a GPU takes the outside CUDA compressor where there
    is one.  `reads_padding_row`: the gradient holds a read of the whole
    table, so an embedding's padding row takes its step (_held_padding_row).
    """
    accelerated = (_pkg._STREAMING_CUDA_AVAILABLE and grad_weight.device.type == "cuda"
                   and getattr(layer, "_outside_cuda_compressor", False))
    if reads_padding_row:
        layer._grad_reads_padding_row = True
    if getattr(layer, "_grad_scales", None) is None:
        if accelerated:
            scales, packed_signs = _pkg.kvq_grad_compress_cuda(grad_weight)
            n = grad_weight.numel()
            encoded = (scales, packed_signs, grad_weight.shape, n,
                       (n + _pkg.GROUP_SIZE_KVQ_GRAD - 1) // _pkg.GROUP_SIZE_KVQ_GRAD)
        else:
            encoded = _compress_torva_grad(grad_weight)
        (layer._grad_scales, layer._grad_packed_signs, layer._grad_shape,
         layer._grad_n, layer._grad_n_groups) = encoded
        return
    pending = (layer._grad_scales, layer._grad_packed_signs, layer._grad_n,
               layer._grad_n_groups)
    if accelerated:
        combined = _C.grad_expand(*pending, _pkg.GROUP_SIZE_KVQ_GRAD, grad_weight.device)
        combined.add_(grad_weight.reshape(-1))
        scales, packed_signs = _pkg.kvq_grad_compress_cuda(combined.view(grad_weight.shape))
    else:
        scales, packed_signs = _accumulate_torva_grad(*pending, grad_weight)
    layer._grad_scales = scales
    layer._grad_packed_signs = packed_signs
