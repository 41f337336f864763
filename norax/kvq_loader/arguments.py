# The arguments of the public functions: the converters their binders use
# (a checkpoint path, a device, the dtype to build the model in), and the
# device and dtype a load takes from them, refused before any work.

import os

import torch

from .._binding import to_dtype, to_str
from .streaming import _QUANTIZABLE_DTYPES


def _target_device(device):
    """The torch device to load onto, refused before any work when it cannot
    hold the model."""
    try:
        target = torch.device(device)
    except RuntimeError as e:
        raise ValueError(f"device={device!r} names no device: {e}") from None
    if target.type == "meta":
        raise ValueError("device='meta' is refused: a model on the meta device holds no "
                         "weights; pass device=\"cpu\" or a CUDA device")
    if target.type == "cuda":
        if not torch.cuda.is_available():
            raise ValueError(f"device='{target}' asks for CUDA, but torch.cuda.is_available() "
                             "is False on this machine; pass device=\"cpu\" to load the model "
                             "on the CPU")
        count = torch.cuda.device_count()
        if target.index is not None and target.index >= count:
            raise ValueError(f"device='{target}' names CUDA device {target.index}, but this "
                             f"machine has {count} (devices 0 to {count - 1})")
    elif target.type != "cpu":
        # Any other backend: an empty tensor there fails now as moving the
        # first layer would fail later, after a shard was read and quantized.
        try:
            torch.empty(0, device=target)
        except Exception as e:
            reason = str(e).splitlines()[0] if str(e) else type(e).__name__
            raise ValueError(f"device='{target}' cannot hold tensors in this process "
                             f"({reason}); pass device=\"cpu\" or a CUDA device") from None
    return target


def _skeleton_dtype(torch_dtype, config):
    """The dtype the model's configuration records.  "auto" takes the
    configuration's, as transformers does, or the default dtype when it
    names none (the checkpoint is not looked at: every kept tensor is
    widened to float32)."""
    if isinstance(torch_dtype, str) and torch_dtype == "auto":
        return getattr(config, "dtype", None) or torch.get_default_dtype()
    return torch_dtype


def _record_dtype(config, dtype):
    """Record `dtype` (a torch.dtype, its name or None) in `config` and its
    sub-configurations, as transformers records the dtype it builds in."""
    dtype = getattr(torch, dtype) if isinstance(dtype, str) else dtype
    for each in [config] + [getattr(config, key, None)
                            for key in getattr(config, "sub_configs", None) or ()]:
        if each is not None:
            each.dtype = dtype


def _to_device(name, value):
    """A torch.device, or exactly a str."""
    return value if isinstance(value, torch.device) else to_str(name, value)


def _to_path(name, value):
    """A checkpoint folder or hub name as text: exactly a str, or the str of
    any os.PathLike (a pathlib.Path), as transformers takes either."""
    if isinstance(value, os.PathLike):
        value = os.fspath(value)
    return to_str(name, value)


def _to_skeleton_dtype(name, value):
    """`value` unchanged when transformers can build a model in it: float16,
    bfloat16, float32 or float64 (a torch.dtype or its name), "auto" or None."""
    if value is None or (type(value) is str and value == "auto"):
        return value
    dtype = getattr(torch, value, None) if type(value) is str else to_dtype(name, value)
    if not (isinstance(dtype, torch.dtype) and dtype in _QUANTIZABLE_DTYPES):
        raise ValueError(f"{name}={value!r} is refused: transformers builds a model in "
                         "torch.float16, torch.bfloat16, torch.float32 or torch.float64 (a "
                         "torch.dtype or its name, such as \"float16\"), \"auto\" or None")
    return value
