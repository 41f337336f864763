# The GPU path of a load: the lazy probe of norax.kvq_cuda's quantizer,
# `quantize_on_gpu`, which weights take that path, and the quantized
# buffers it gives a layer.

import torch  # noqa: F401  (named by the text annotations)

from .._binding import bind
from .. import kvq_loader as _pkg


@bind
def _init_cuda_kernel():
    """Initialize CUDA kernel for GPU-side quantization.

    Returns whether the bridge's GPU quantization library is usable.  A
    success is remembered; a failed probe is repeated on the next call (the
    bridge itself loads its library once and stays silent afterwards).
    """
    if _pkg._HAS_CUDA_KERNEL or _pkg._kvq_cuda is not None:
        return _pkg._HAS_CUDA_KERNEL
    try:
        from .. import kvq_cuda
        if kvq_cuda.has_cuda_kernel():
            _pkg._kvq_cuda = kvq_cuda
            _pkg._HAS_CUDA_KERNEL = True
    except Exception:
        _pkg._HAS_CUDA_KERNEL = False
    return _pkg._HAS_CUDA_KERNEL


@bind
def quantize_on_gpu(weight: "torch.Tensor", error_bits: "int" = 2) -> "dict":
    """Quantize weight directly on GPU using CUDA kernel.

    The weight crosses to the current CUDA device in its own dtype and is
    widened there.  Returns the four buffers of a 2-bit error term, keyed
    "int4_packed", "int4_scale", "error_packed", "error_scale" (float16
    scales), packed row by row; `error_bits` does not change the result.
    """
    if not _pkg._HAS_CUDA_KERNEL:
        raise RuntimeError("CUDA kernel not available")
    weight_gpu = weight.cuda().float().contiguous()
    int4_packed, int4_scale, error_packed, error_scale = _pkg._kvq_cuda.kvq_quantize_gpu(
        weight_gpu)
    return {
        "int4_packed": int4_packed,
        "int4_scale": int4_scale.half(),
        "error_packed": error_packed,
        "error_scale": error_scale.half(),
    }


def _takes_gpu_path(weight, target):
    """Whether `weight` is quantized by `quantize_on_gpu`.

    Only for a CUDA target and a 2-bit error term, and only where the GPU
    quantizer's layout (each row packed from a fresh byte) is the layers'
    flat one: rows whose length is a multiple of 4.
    """
    return target.use_gpu_quant and target.error_bits == 2 and weight.shape[1] % 4 == 0


def _register_gpu_buffers(layer, weight):
    """Replace the layer's quantized buffers by those of `quantize_on_gpu`."""
    q = _pkg.quantize_on_gpu(weight, 2)
    layer.register_buffer("weight_int4", q["int4_packed"])
    layer.register_buffer("weight_scale", q["int4_scale"])
    layer.register_buffer("error_packed", q["error_packed"])
    layer.register_buffer("error_scale", q["error_scale"])
    layer.register_buffer("outlier_values", None)
    layer.register_buffer("outlier_indices", None)
