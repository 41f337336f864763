"""TORVA CUDA Quantization

Bridge to the GPU quantization library ``libkvq_quant``: 4-bit codes with a
float32 step per row and a 2-bit error term with its own step per row, every
row starting on a fresh byte.  ``kvq_quantize_gpu`` calls the library for a
CUDA weight; ``kvq_quantize_cpu`` computes the same codes without it, on the
weight's own device; ``kvq_quantize`` picks one.  The library is looked for
once per process, at the first probe; importing this module touches nothing.
Without a usable CUDA device, or when the library's device code cannot run
on a visible GPU, the library counts as missing.
"""

import ctypes
import os
from typing import Tuple  # noqa: F401  (names the result annotations)

import torch

from norax import _C, _cuda_libs
from norax._binding import bind

_CUDA_LIB = None
_KERNEL_LOADED = False
_KERNEL_AVAILABLE = False

# The library writes every scale as max|.| / code + 1e-10 (or NaN), never a
# negative number: a scale still holding this after the call was not written.
_UNWRITTEN_SCALE = -1.0
_INT32_MAX = 2**31 - 1
# Result annotation of the three quantizers (int4_packed, int4_scale, error_packed, error_scale).
_QUANTIZE_RESULT = "Tuple[torch.Tensor, torch.Tensor, torch.Tensor, torch.Tensor]"


def _lib_file_path():
    """Where the library belongs: `lib` beside this module, under the platform's file name."""
    lib_dir = os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib")
    name = "kvq_quant.dll" if os.name == "nt" else "libkvq_quant.so"
    return os.path.join(lib_dir, name)


def _get_lib_path():
    """Get path to pre-compiled quantization library."""
    path = _lib_file_path()
    return path if os.path.lexists(path) else None


def _try_load_kernel():
    """Attempt to load the pre-compiled CUDA kernel."""
    global _CUDA_LIB, _KERNEL_LOADED, _KERNEL_AVAILABLE
    if _KERNEL_LOADED:
        return _KERNEL_AVAILABLE
    _KERNEL_LOADED = True
    lib_path = _get_lib_path()
    if lib_path is None:
        print("TORVA CUDA kernel not available: pre-compiled library not found at "
              + _lib_file_path())
        return False
    try:
        # A checkout's library finds the CUDA runtime only once it is loaded.
        _cuda_libs.load_cuda_runtime(lib_path)
        _CUDA_LIB = ctypes.CDLL(lib_path)
        entry = _CUDA_LIB.kvq_quantize_gpu
        entry.argtypes = [ctypes.c_void_p] * 5 + [ctypes.c_int, ctypes.c_int, ctypes.c_void_p]
        entry.restype = None
    except Exception as e:
        print(f"TORVA CUDA kernel load failed: {e}")
        _CUDA_LIB = None
        return False
    # Without a GPU, or without a kernel image for it, every call would fail:
    # the callers' tensor path is the one that works there.
    if not torch.cuda.is_available():
        print("TORVA CUDA kernel not available: torch sees no usable CUDA device "
              "(torch.cuda.is_available() is False)")
        _CUDA_LIB = None
        return False
    missing = _cuda_libs.missing_kernel_image(lib_path)
    if missing is not None:
        print(f"TORVA CUDA kernel not available: {missing}")
        _CUDA_LIB = None
        return False
    _KERNEL_AVAILABLE = True
    return True


@bind
def has_cuda_kernel() -> bool:
    """Check if TORVA CUDA kernel is available."""
    return _try_load_kernel()


def _matrix_dims(weight):
    """(rows, cols) of a weight, refused unless it is 2-D: the codes are laid out row by row."""
    if weight.dim() != 2:
        raise ValueError(f"Weight must be a 2-D tensor [rows, cols], got {weight.dim()}-D "
                         f"of shape {tuple(weight.shape)}")
    return weight.shape


def _library_dims(weight):
    """(rows, cols) of a 2-D weight, refused unless both fit the library's 32-bit ints."""
    rows, cols = _matrix_dims(weight)
    if rows > _INT32_MAX or cols > _INT32_MAX:
        raise ValueError(f"Weight of shape ({rows}, {cols}) is too large for the CUDA kernel: "
                         f"rows and cols must each be at most {_INT32_MAX}")
    return rows, cols


def _library_outputs(W, rows, cols):
    """The four flat output buffers for `W`, on its device.

    The scales start as `_UNWRITTEN_SCALE` so that a call that wrote nothing
    can be told apart from a result (see `_raise_if_unwritten`).
    """
    return (torch.empty(rows * ((cols + 1) // 2), dtype=torch.uint8, device=W.device),
            torch.full((rows,), _UNWRITTEN_SCALE, dtype=torch.float32, device=W.device),
            torch.empty(rows * ((cols + 3) // 4), dtype=torch.uint8, device=W.device),
            torch.full((rows,), _UNWRITTEN_SCALE, dtype=torch.float32, device=W.device))


def _call_library(W, outputs, rows, cols):
    """One library call on contiguous float32 `W`, writing `outputs`."""
    int4_packed, int4_scale, error_packed, error_scale = outputs
    _CUDA_LIB.kvq_quantize_gpu(W.data_ptr(), int4_packed.data_ptr(), int4_scale.data_ptr(),
                               error_packed.data_ptr(), error_scale.data_ptr(), rows, cols, None)


def _raise_if_unwritten(int4_scale, error_scale):
    """A library that failed (a launch error, refused arguments) leaves the scales unwritten."""
    if bool((int4_scale == _UNWRITTEN_SCALE).any() | (error_scale == _UNWRITTEN_SCALE).any()):
        raise RuntimeError("TORVA CUDA kernel failed: the quantization library did not write "
                           "its results")


@bind
def kvq_quantize_gpu(weight: "torch.Tensor") -> _QUANTIZE_RESULT:
    """GPU-accelerated quantization for memory-efficient training.

    Args:
        weight: FP32 tensor [rows, cols] on CUDA

    Returns:
        (int4_packed, int4_scale, error_packed, error_scale): uint8 codes of
        rows * ceil(cols / 2) bytes, float32 [rows] steps, uint8 2-bit error
        codes of rows * ceil(cols / 4) bytes and float32 [rows] error steps,
        flat and on the weight's device; row r starts at byte r * ceil(cols / 2)
        and r * ceil(cols / 4).
    """
    if not has_cuda_kernel():
        raise RuntimeError("TORVA CUDA kernel not available")
    if not weight.is_cuda:
        raise ValueError("Weight must be on CUDA device")
    rows, cols = _library_dims(weight)
    W = weight.contiguous().float()
    if W.numel() == 0:
        # Nothing for the library to compute; an empty launch is an error.
        int4_packed, int4_scale, error_packed, error_scale = _C.kvq_rowpack(W)
        return int4_packed.flatten(), int4_scale, error_packed.flatten(), error_scale
    with torch.cuda.device(W.device):
        outputs = _library_outputs(W, rows, cols)
        # The library runs on the legacy default stream: wait for the work
        # queued on the current stream (W, the filled scales), which a side
        # stream would not order before it.
        torch.cuda.current_stream().synchronize()
        _call_library(W, outputs, rows, cols)
        torch.cuda.synchronize()
    _raise_if_unwritten(outputs[1], outputs[3])
    return outputs


@bind
def kvq_quantize_cpu(weight: "torch.Tensor") -> _QUANTIZE_RESULT:
    """CPU/Python quantization fallback.

    Slower but works without pre-compiled CUDA kernel.

    Computes, on the weight's own device, the codes the library leaves:
    (int4_packed [rows, ceil(cols / 2)] uint8, int4_scale [rows] float32,
    error_packed [rows, ceil(cols / 4)] uint8, error_scale [rows] float32).
    """
    _matrix_dims(weight)
    return tuple(_C.kvq_rowpack(weight))


@bind
def kvq_quantize(weight: "torch.Tensor") -> _QUANTIZE_RESULT:
    """Quantization with automatic GPU/CPU selection.

    Uses GPU kernel if available, falls back to CPU.
    """
    if weight.is_cuda and has_cuda_kernel():
        return kvq_quantize_gpu(weight)
    return kvq_quantize_cpu(weight)
