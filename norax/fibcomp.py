"""
LUMO-Kernels: Advanced Gradient & Activation Compression
========================================================

COMPONENTS:
- LumoActCP: Activation checkpointing
- LumoGradComp: Gradient compression
"""

import ctypes
import os
import sys
from typing import Annotated, Optional, Tuple

import torch

from norax import _cuda_libs
from norax._binding import bind, to_real, to_strict_float

LUMO = 1.618033988749895
LUMO_INV = 0.6180339887498949
FIB_55 = 55

# Where the libraries take and give their buffers.  Tests of the wrappers
# against the host builds of the libraries set "cpu".
_DEVICE = "cuda"
# Every count crosses into the libraries as a 32-bit int, which ctypes would
# wrap without a word (2**32 + 5 arrives as 5).
_INT32_MIN, _INT32_MAX = -2**31, 2**31 - 1

_INT = ctypes.c_int
_FLOAT = ctypes.c_float
_ADDRESS = ctypes.c_void_p
_INT_P = ctypes.POINTER(ctypes.c_int)
_FLOAT_P = ctypes.POINTER(ctypes.c_float)


@bind
def _load_library(name: str):
    """Load a CUDA kernel DLL/SO."""
    lib_dir = os.path.join(os.path.dirname(__file__), "lib")
    if sys.platform == "win32":
        path = os.path.join(lib_dir, name + ".dll")
    else:
        path = os.path.join(lib_dir, "lib" + name + ".so")
    if not os.path.exists(path):
        raise RuntimeError("Kernel not found at " + path + "\nRun build_fibcomp.bat to compile.")
    # A library built in a checkout finds the CUDA runtime it links only once
    # that is loaded; a missing one still fails in the open below.
    _cuda_libs.load_cuda_runtime(path)
    if sys.platform == "win32":
        return ctypes.CDLL(path)
    return ctypes.CDLL(path, mode=os.RTLD_NOW | os.RTLD_LOCAL)


def _declare(lib, functions):
    """Resolve each (name, argtypes, restype) on `lib` in order; a missing
    symbol raises AttributeError before anything is called.  A restype of
    None leaves ctypes' default (an int that nobody reads)."""
    for name, argtypes, restype in functions:
        function = getattr(lib, name)
        function.argtypes = argtypes
        if restype is not None:
            function.restype = restype


def _require_gpu(cls):
    """The CUDA builds cannot create a handle without a GPU: say so, rather
    than that the creation failed."""
    if torch.device(_DEVICE).type == "cuda" and not torch.cuda.is_available():
        raise RuntimeError(f"{cls.__name__} needs a CUDA GPU: torch.cuda.is_available() is False")


def _int32(name, value):
    if not _INT32_MIN <= value <= _INT32_MAX:
        raise ValueError(f"{name} = {value} does not fit the library's 32-bit int")
    return value


def _library_input(name, tensor):
    """`tensor` as contiguous float32 in device memory, the caller's tensor unchanged.

    A contiguous float32 device tensor goes as it is; another dtype is
    converted in the copy that moves it (the library reads 4 bytes per
    element whatever the tensor holds).
    """
    if tensor.is_complex():
        raise TypeError(f"{name} must hold real values, not {tensor.dtype}")
    _int32(f"{name}.numel()", tensor.numel())
    on_device = tensor.device.type == torch.device(_DEVICE).type
    if on_device and tensor.is_contiguous():
        return tensor if tensor.dtype == torch.float32 else tensor.to(torch.float32)
    return tensor.contiguous().to(device=_DEVICE, dtype=torch.float32)


def _check(function, code):
    if code != 0:
        raise RuntimeError(f"{function} failed with code {code}")


class LumoActCP:
    """LUMO-ActCP: Activation Checkpointing

    Memory: ~75% savings vs FP32
    Precision: <0.1% relative error

    actcp = LumoActCP(max_slots=16, max_n=1000000)
    actcp.store(activations, slot=0)
    restored = actcp.restore(slot=0)
    """

    @bind
    def __init__(self, max_slots: int, max_n: int, block_size: int = FIB_55):
        _int32("max_slots", max_slots)
        _int32("max_n", max_n)
        _int32("block_size", block_size)
        self.lib = _load_library("lumo_actcp")
        _declare(self.lib, [
            ("lumo_actcp_create", [_INT, _INT, _INT], _ADDRESS),
            ("lumo_actcp_store", [_ADDRESS, _ADDRESS, _INT, _INT], _INT),
            ("lumo_actcp_restore", [_ADDRESS, _ADDRESS, _INT, _INT], _INT),
            ("lumo_actcp_destroy", [_ADDRESS], None),
            ("lumo_actcp_memory", [_ADDRESS, _FLOAT_P, _FLOAT_P, _FLOAT_P], None),
            ("lumo_actcp_stats", [_ADDRESS, _INT_P, _FLOAT_P], None),
        ])
        _require_gpu(type(self))
        self.handle = self.lib.lumo_actcp_create(max_slots, max_n, block_size)
        if not self.handle:
            raise RuntimeError("Failed to create LumoActCP handle")
        self.max_slots = max_slots
        self.max_n = max_n
        self.block_size = block_size

    @bind
    def store(self, tensor: torch.Tensor, slot: int) -> None:
        """Store activation tensor to slot (compressed)."""
        _int32("slot", slot)
        data = _library_input("tensor", tensor)
        code = self.lib.lumo_actcp_store(self.handle, data.data_ptr(), data.numel(), slot)
        _check("lumo_actcp_store", code)

    @bind
    def restore(self, slot: int, n: Optional[int] = None, device: str = "cuda") -> torch.Tensor:
        """Restore activation tensor from slot."""
        _int32("slot", slot)
        if n is None:
            n = self.max_n
        _int32("n", n)
        out = torch.zeros(n, dtype=torch.float32, device=device)
        code = self.lib.lumo_actcp_restore(self.handle, out.data_ptr(), n, slot)
        _check("lumo_actcp_restore", code)
        return out

    @bind
    def memory_stats(self) -> dict:
        """Get memory usage statistics."""
        actual, fp32, error = ctypes.c_float(0.0), ctypes.c_float(0.0), ctypes.c_float(0.0)
        self.lib.lumo_actcp_memory(self.handle, ctypes.byref(actual), ctypes.byref(fp32),
                                   ctypes.byref(error))
        savings = 1 - actual.value / fp32.value
        return {
            "actual_bytes": actual.value,
            "fp32_bytes": fp32.value,
            "relative_error": error.value,
            "savings_percent": savings * 100,
            "compression_ratio": fp32.value / actual.value,
        }

    def __del__(self):
        handle = getattr(self, "handle", None)
        if handle:
            self.lib.lumo_actcp_destroy(handle)


class LumoGradComp:
    """
    LUMO-GradComp: Gradient Compression

    Bandwidth: 16-256x compression (adaptive)
    Precision: Near-lossless

    Usage:
        gradcomp = LumoGradComp(n_params, base_rate=6.25)
        vals, idx, count = gradcomp.compress(gradients)
        decompressed = gradcomp.decompress(vals, idx, count)
    """

    @bind
    def __init__(self, n: int, base_rate: Annotated[float, to_real] = 6.25):
        _int32("n", n)
        self.lib = _load_library("lumo_gradcomp")
        _declare(self.lib, [
            ("lumo_gradcomp_create", [_INT, _FLOAT], _ADDRESS),
            ("lumo_gradcomp_compress", [_ADDRESS, _ADDRESS, _ADDRESS, _ADDRESS, _INT_P, _INT], _INT),
            ("lumo_gradcomp_decompress", [_ADDRESS, _ADDRESS, _ADDRESS, _INT, _ADDRESS, _INT], _INT),
            ("lumo_gradcomp_destroy", [_ADDRESS], None),
            ("lumo_gradcomp_stats", [_ADDRESS, _FLOAT_P, _FLOAT_P, _FLOAT_P, _INT_P], None),
            ("lumo_gradcomp_memory", [_ADDRESS, _FLOAT_P], None),
        ])
        _require_gpu(type(self))
        self.handle = self.lib.lumo_gradcomp_create(n, base_rate)
        if not self.handle:
            raise RuntimeError("Failed to create LumoGradComp handle")
        self.n = n
        self.base_rate = float(base_rate)
        max_selected = int(n * self.base_rate / 100 * 2)
        # The library sizes its selection from the float32 rate it receives,
        # which can round above the double: n = 100,000 at 0.071 makes
        # 141 here and 142 there.  The buffers take the larger.
        rate32 = ctypes.c_float(self.base_rate).value
        library_capacity = min(int(n * rate32 / 100 * 2), n)
        size = max(max_selected, library_capacity)
        self.out_vals = torch.zeros(size, dtype=torch.float32, device=_DEVICE)
        self.out_idx = torch.zeros(size, dtype=torch.int32, device=_DEVICE)

    @bind
    def compress(self, gradients: torch.Tensor) -> Tuple[torch.Tensor, torch.Tensor, int]:
        """
        Compress gradients using LUMO-adaptive top-K selection.

        Returns:
            vals: Selected gradient values
            idx: Indices of selected gradients
            count: Number of selected gradients
        """
        grad = _library_input("gradients", gradients)
        count = ctypes.c_int(0)
        code = self.lib.lumo_gradcomp_compress(self.handle, grad.data_ptr(),
                                               self.out_vals.data_ptr(), self.out_idx.data_ptr(),
                                               ctypes.byref(count), grad.numel())
        _check("lumo_gradcomp_compress", code)
        count = count.value
        if not 0 <= count <= self.out_vals.numel():
            raise RuntimeError(f"lumo_gradcomp_compress reported {count} selected entries for "
                               f"buffers of {self.out_vals.numel()}")
        return self.out_vals[:count].clone(), self.out_idx[:count].clone(), count

    @bind
    def decompress(self, vals: torch.Tensor, idx: torch.Tensor, count: int) -> torch.Tensor:
        """Decompress received gradients."""
        if not 0 <= count <= min(vals.numel(), idx.numel()):
            raise ValueError(f"count = {count} is outside [0, {min(vals.numel(), idx.numel())}]: "
                             f"vals has {vals.numel()} elements and idx {idx.numel()}")
        _int32("count", count)
        out = torch.zeros(self.n, dtype=torch.float32, device=_DEVICE)
        vals = vals.contiguous().to(device=out.device, dtype=torch.float32)
        if idx.dtype == torch.int64 or idx.is_floating_point():
            # Narrowing to int32 would wrap an index like 2**32 + 5 into a
            # valid 5; pinned to the range's ends it stays invalid.
            idx = idx.clamp(-1, _INT32_MAX)
        idx = idx.contiguous().to(device=out.device, dtype=torch.int32)
        code = self.lib.lumo_gradcomp_decompress(self.handle, vals.data_ptr(), idx.data_ptr(),
                                                 count, out.data_ptr(), self.n)
        _check("lumo_gradcomp_decompress", code)
        return out

    @bind
    def stats(self) -> dict:
        """Get compression statistics."""
        ratio, stability, rate = ctypes.c_float(0.0), ctypes.c_float(0.0), ctypes.c_float(0.0)
        step = ctypes.c_int(0)
        self.lib.lumo_gradcomp_stats(self.handle, ctypes.byref(ratio), ctypes.byref(stability),
                                     ctypes.byref(rate), ctypes.byref(step))
        return {
            "compression_ratio": ratio.value,
            "avg_stability": stability.value,
            "effective_rate": rate.value,
            "step": step.value,
        }

    @bind
    def memory_stats(self) -> dict:
        """Get memory usage per parameter."""
        bytes_per_param = ctypes.c_float(0.0)
        self.lib.lumo_gradcomp_memory(self.handle, ctypes.byref(bytes_per_param))
        return {
            "bytes_per_param": bytes_per_param.value,
            "overhead_vs_fp32": bytes_per_param.value / 4,
        }

    def __del__(self):
        if getattr(self, "handle", None):
            self.lib.lumo_gradcomp_destroy(self.handle)


# The rate helpers are plain arithmetic on the numbers given: an int beyond
# every float raises float()'s OverflowError, as any other power beyond the
# double range here does, instead of standing for an infinity.
_RATE_ARGUMENTS = dict.fromkeys(("base_rate", "avg_stability"), to_strict_float)


@bind(converters=_RATE_ARGUMENTS)
def lumo_adaptive_rate(base_rate: float, avg_stability: float) -> float:
    """Calculate LUMO-adaptive selection rate."""
    return float(base_rate) * pow(LUMO, avg_stability - 0.5, None)


@bind(converters=_RATE_ARGUMENTS)
def estimate_compression(base_rate: float, avg_stability: float) -> float:
    """Estimate compression ratio based on stability."""
    return 100.0 / lumo_adaptive_rate(base_rate, avg_stability)


if __name__ == "__main__":
    print("=" * 60)
    print("LUMO-Kernels Test")
    print("=" * 60)

    device = torch.device("cuda")
    # Without a GPU the device-name query below would end in torch's
    # traceback; end instead with the refusal the first class would give.
    try:
        _require_gpu(LumoActCP)
    except RuntimeError as refusal:
        sys.exit(str(refusal))
    print(f"Device: {torch.cuda.get_device_name()}")

    print("\n--- LumoActCP Test ---")
    N = 100000
    actcp = LumoActCP(max_slots=4, max_n=N, block_size=FIB_55)
    activations = torch.randn(N, device=device)
    actcp.store(activations, slot=0)
    restored = actcp.restore(slot=0, n=N)
    rel_error = (activations - restored).abs().mean() / activations.abs().mean()
    print(f"Relative error: {rel_error.item():.6f}")
    print(f"Memory stats: {actcp.memory_stats()}")

    print("\n--- LumoGradComp Test ---")
    gradcomp = LumoGradComp(n=N, base_rate=6.25)
    gradients = torch.randn(N, device=device)
    vals, idx, count = gradcomp.compress(gradients)
    print(f"Selected: {count} / {N} ({100 * count / N:.2f}%)")
    print(f"Stats: {gradcomp.stats()}")
    decompressed = gradcomp.decompress(vals, idx, count)
    nonzero = (decompressed != 0).sum().item()
    print(f"Non-zero after decompress: {nonzero}")

    print("\n" + "=" * 60)
    print("SUCCESS!")
    print("=" * 60)
