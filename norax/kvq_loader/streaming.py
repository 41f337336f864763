# Streaming the shards into the model: every tensor checked (its dtype and
# shape), a layer's weight quantized into its layer (by the layers' codec
# or the GPU path) with the layer's bias, any other tensor installed where
# the model holds one of its name, and each shard's memory given back
# before the next is read.

import ctypes
import functools
import gc
from typing import NamedTuple

import torch
import torch.nn as nn

from ..kvq_trainable import (KVQTrainableEmbedding, KVQTrainableLinear, _keep_embed_scale,
                             _storing_layer)
from .. import kvq_loader as _pkg
from .gpu import _takes_gpu_path, _register_gpu_buffers


class _Target(NamedTuple):
    """Where and how the quantized layers of one load are built."""
    device: torch.device
    error_bits: int
    use_gpu_quant: bool


def _check_shape(weight_name, tensor, expected, shard_path):
    """Refuse a checkpoint tensor whose shape is not the skeleton's, in the
    words of torch's load_state_dict."""
    if tensor.shape != expected:
        raise ValueError(f"size mismatch for {weight_name} in {shard_path}: copying a param "
                         f"with shape {tensor.shape} from checkpoint, the shape in current "
                         f"model is {expected}.")


_LAYER_NOUNS = {"linear": "a linear layer", "embedding": "an embedding",
                "conv1d": "a Conv1D layer"}


# The weight dtypes the store quantizes, as make_kvq_trainable checks them;
# they are also the dtypes transformers builds a model in: torch takes no
# other as its default dtype (a float8 dtype fails inside transformers).
_QUANTIZABLE_DTYPES = (torch.float16, torch.bfloat16, torch.float32, torch.float64)


def _check_layer_dtypes(dtypes, find_layer, shard_path):
    """Refuse a 2-D layer weight of a dtype the store does not quantize among
    `dtypes` ({name: dtype or None} of one shard, None where the dtype is
    not known or the tensor not 2-D): integer values (or complex, boolean,
    float8 ones) would be quantized as if they were float weights.  Checked
    as soon as a shard's dtypes are known, before anything of it is
    quantized.  The refusal is make_kvq_trainable's, in c10's name of the
    dtype ("Int")."""
    for weight_name, dtype in dtypes.items():
        if dtype is None or dtype in _QUANTIZABLE_DTYPES or find_layer(weight_name) is None:
            continue
        dtype_name = torch.empty(0, dtype=dtype).type()[len("torch."):-len("Tensor")]
        raise TypeError(f"{weight_name} in {shard_path}: weight has dtype {dtype_name}; only "
                        "float16, bfloat16, float32 and float64 weights can be quantized")


def _check_layer_weight(weight_name, tensor, layer_type, old_layer, shard_path):
    """A layer's weight must be 2-D and of its placeholder's shape."""
    if tensor.dim() != 2:
        raise ValueError(f"{weight_name} in {shard_path}: the weight of "
                         f"{_LAYER_NOUNS[layer_type]} must be 2-D, got a {tensor.dim()}-D tensor "
                         f"of shape {tuple(tensor.shape)}")
    _check_shape(weight_name, tensor, old_layer.weight.shape, shard_path)


def _bias_name(weight_name):
    """The bias that belongs beside `weight_name` (only a trailing "weight" is
    replaced), or None for a name that does not end in one."""
    stem, dot, last = weight_name.rpartition(".")
    return stem + dot + "bias" if last == "weight" else None


def _layer_bias(weight_name, shard_weights, old_layer):
    """The checkpoint bias of a linear layer, or None.

    Looked for in the weight's shard; a bias from an earlier shard has
    already been set on the placeholder by the unmapped path, as a float32
    parameter on the target device: that parameter itself, so that a tie
    handing it to another module too keeps one parameter.
    """
    bias_name = _bias_name(weight_name)
    if bias_name is not None and bias_name in shard_weights:
        return shard_weights[bias_name]
    bias = getattr(old_layer, "bias", None)
    if isinstance(bias, torch.Tensor) and bias.device.type != "meta":
        return bias
    return None


def _as_parameter(tensor, device):
    """A float32 parameter on `device` with its own storage.

    Always a copy: safetensors hands out a shard's tensors as views of one
    allocation, so keeping one of them would keep the whole shard.
    """
    return nn.Parameter(tensor.to(device=device, dtype=torch.float32, copy=True))


# The layers are built from a dense layer on the meta device through
# from_linear / from_embedding, which quantize the given weight at once: the
# constructors would first make and quantize a random weight of the full
# size, which doubles the host memory a large layer needs while it loads.

def _codec_linear(weight, error_bits):
    """A `KVQTrainableLinear` without bias holding `weight` [out, in], quantized
    by the layer's own codec on the weight's device."""
    out_f, in_f = weight.shape
    dense = nn.Linear(in_f, out_f, bias=False, device="meta")
    dense.weight = nn.Parameter(weight.float(), requires_grad=False)
    return KVQTrainableLinear.from_linear(dense, error_bits=error_bits)


def _codec_embedding(weight, padding_idx, error_bits):
    """A `KVQTrainableEmbedding` holding `weight` [rows, width], quantized by the
    layer's own codec on the weight's device."""
    num_emb, emb_dim = weight.shape
    dense = nn.Embedding(num_emb, emb_dim, padding_idx=padding_idx, device="meta")
    dense.weight = nn.Parameter(weight.float(), requires_grad=False)
    return KVQTrainableEmbedding.from_embedding(dense, error_bits=error_bits)


def _quantized_linear(weight_name, weight_tensor, shard_weights, old_layer, target, conv1d):
    """A `KVQTrainableLinear` on the target device from a linear weight [out, in]
    or a Conv1D weight [in, out], with the layer's checkpoint bias if any."""
    if conv1d:
        in_f, out_f = weight_tensor.shape
        weight = weight_tensor.t().contiguous()
    else:
        in_f, out_f = weight_tensor.shape[1], weight_tensor.shape[0]
        weight = weight_tensor
    if _takes_gpu_path(weight, target):
        layer = KVQTrainableLinear(in_f, out_f, bias=False, error_bits=target.error_bits,
                                   device="cpu")
        _register_gpu_buffers(layer, weight)
    else:
        layer = _pkg._codec_linear(weight, target.error_bits)
    # Moved as a whole, so that buffers and bias share the target device
    # whichever CUDA device quantized them.
    layer = layer.to(target.device)
    bias = _layer_bias(weight_name, shard_weights, old_layer)
    if bias is not None:
        layer.bias = bias if isinstance(bias, nn.Parameter) else _as_parameter(bias, target.device)
    return layer


def _quantized_embedding(weight_tensor, old_layer, target):
    """A `KVQTrainableEmbedding` on the target device from a table [rows, width]."""
    num_emb, emb_dim = weight_tensor.shape
    padding_idx = getattr(old_layer, "padding_idx", None)
    if _takes_gpu_path(weight_tensor, target):
        layer = KVQTrainableEmbedding(num_emb, emb_dim, padding_idx=padding_idx,
                                      error_bits=target.error_bits, device="cpu")
        _register_gpu_buffers(layer, weight_tensor)
    else:
        layer = _pkg._codec_embedding(weight_tensor, padding_idx, target.error_bits)
    return _keep_embed_scale(layer, old_layer).to(target.device)


def _place_quantized(path, entry, weight_name, weight_tensor, shard_weights, target):
    """Put in the place of mapping entry `entry` (the layer at `path`) the
    quantized layer of `weight_tensor`, in the float model's orientation; a
    linear layer's bias is looked for in `shard_weights`, then on the
    placeholder.  The layer's store names `path` in its warnings."""
    parent, attr_name, layer_type, old_layer = entry
    with _storing_layer(path):
        if layer_type == "linear" or layer_type == "conv1d":
            layer = _quantized_linear(weight_name, weight_tensor, shard_weights, old_layer,
                                      target, conv1d=layer_type == "conv1d")
        else:
            layer = _quantized_embedding(weight_tensor, old_layer, target)
    setattr(parent, attr_name, layer)


def _set_unmapped(model, weight_name, weight_tensor, device, shard_path):
    """Install a tensor that no layer takes; returns whether it was installed.

    It goes to the first of five candidate module paths that resolves, if
    that module holds a parameter or a persistent buffer of its name (a
    parameter slot left empty, as a layer without bias leaves it, counts);
    otherwise it is dropped, as transformers drops a tensor that the
    model's state dict does not name (a non-persistent buffer, a plain
    attribute).  A parameter becomes a float32 parameter; a buffer takes
    the value in its own dtype and stays a buffer, so it is neither
    trained nor widened from an integer or boolean.  A tensor the slot
    holds already gives the shape it must have.
    """
    place = _unmapped_place(model, weight_name)
    if place is None:
        return False
    module, param_name, _ = place
    if param_name in module._parameters:
        current = module._parameters[param_name]
        if current is not None:
            _check_shape(weight_name, weight_tensor, current.shape, shard_path)
        setattr(module, param_name, _as_parameter(weight_tensor, device))
        return True
    buffer = module._buffers.get(param_name)
    if buffer is None or param_name in module._non_persistent_buffers_set:
        return False
    _check_shape(weight_name, weight_tensor, buffer.shape, shard_path)
    # A copy, as for a parameter: the shard's tensors are views of one allocation.
    module._buffers[param_name] = weight_tensor.to(device=device, dtype=buffer.dtype, copy=True)
    return True


def _unmapped_place(model, weight_name):
    """(module, attribute name, the tensor's name in the model) where a tensor
    that no layer takes goes: the first of five candidate module paths that
    resolves; None when none does."""
    module_path, _, param_name = weight_name.rpartition(".")
    paths_to_try = [module_path] + [f"{prefix}.{module_path}" if module_path else prefix
                                    for prefix in _pkg._MODULE_PREFIXES]
    for path in paths_to_try:
        try:
            module = model.get_submodule(path) if path else model
        except (AttributeError, KeyError):
            continue
        return module, param_name, f"{path}.{param_name}" if path else param_name
    return None


@functools.lru_cache(maxsize=None)
def _malloc_trim():
    """glibc's `malloc_trim`, or None where the C library has none."""
    try:
        trim = ctypes.CDLL(None).malloc_trim
    except (AttributeError, OSError, TypeError):
        return None
    trim.argtypes = [ctypes.c_size_t]
    trim.restype = ctypes.c_int
    return trim


def _release_memory():
    """Collect garbage and give freed memory back: glibc keeps freed heap
    pages mapped, so without the trim a shard's memory stays resident."""
    gc.collect()
    trim = _pkg._malloc_trim()
    if trim is not None:
        trim(0)
    if torch.cuda.is_available():
        torch.cuda.empty_cache()


def _stream_shard(model, shard_weights, shard_path, find_layer, target, unexpected):
    """Quantize or install every tensor of one shard; returns (loaded, params).

    The names of tensors that find no place are appended to `unexpected`.
    A layer's store names its path in the model in its warnings.
    """
    loaded = params = 0
    for weight_name, weight_tensor in shard_weights.items():
        params += weight_tensor.numel()
        found = find_layer(weight_name)
        if found is None:
            if not _set_unmapped(model, weight_name, weight_tensor, target.device, shard_path):
                unexpected.append(weight_name)
            continue
        path, entry = found
        _check_layer_weight(weight_name, weight_tensor, entry[2], entry[3], shard_path)
        _pkg._place_quantized(path, entry, weight_name, weight_tensor, shard_weights, target)
        loaded += 1
    return loaded, params


def _stream_shards(model, checkpoint_dir, shard_files, find_layer, load_safetensors,
                   target, verbose, renames, ties):
    """Stream every shard into the model, its tensors under the names `renames`
    gives them, comparing the ends of ties it holds (`ties`, a `_HeldTies`);
    returns (total_loaded, total_params, the names of the tensors that found
    no place)."""
    total_loaded = total_params = 0
    unexpected = []
    for shard_idx, shard_file in enumerate(shard_files):
        if verbose:
            print(f"  Shard {shard_idx + 1}/{len(shard_files)}: {shard_file}")
        shard_path = checkpoint_dir / shard_file
        shard_weights = renames.apply(_pkg._read_shard(shard_path, shard_file, load_safetensors))
        _check_layer_dtypes({name: t.dtype if t.dim() == 2 else None
                             for name, t in shard_weights.items()}, find_layer, shard_path)
        ties.compare(shard_weights)
        loaded, params = _stream_shard(model, shard_weights, shard_path, find_layer,
                                       target, unexpected)
        total_loaded += loaded
        total_params += params
        del shard_weights
        _release_memory()
    return total_loaded, total_params, unexpected
