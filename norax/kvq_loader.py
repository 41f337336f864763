"""
TORVA Streaming Loader

Memory-efficient model loading.

Usage:
    from norax import torva
    model = torva(model)
"""

import ctypes
import functools
import gc
import itertools
import json
import os
import pickle
import re
from pathlib import Path, PurePosixPath, PureWindowsPath
from typing import Dict, NamedTuple, Optional  # noqa: F401  (named by the text annotations)

import torch
import torch.nn as nn

from ._binding import bind, to_dtype, to_exact_bool, to_str
from .kvq_trainable import (_HALF_DTYPES, _KVQ_LAYER_TYPES, _KVQ_STATE_NAMES,
                            KVQTrainableEmbedding, KVQTrainableLinear, _computes_as,
                            _keep_a_parameter, _keep_embed_scale, _same_value,
                            _storing_layer, _to_error_bits)

# Lazy binding of the GPU quantization bridge norax.kvq_cuda, separate from
# the one in norax.kvq_trainable: success is remembered, failure re-probed.
_HAS_CUDA_KERNEL = False
_kvq_cuda = None

_RULE = "=" * 60
_IMPORT_HINT = "KVQ loader requires: pip install transformers accelerate safetensors\nMissing: "
_DOWNLOAD_PATTERNS = ["*.safetensors", "*.json", "*.bin"]
# Prefixes that checkpoint names and module paths may carry on one side only.
_STRIPPED_PREFIXES = ("transformer.", "model.", "decoder.", "encoder.", "base_model.")
_ADDED_PREFIXES = ("transformer.", "model.", "decoder.")
_MODULE_PREFIXES = ("transformer", "model", "decoder", "encoder")
# Checkpoint files in order of preference; an index names the shards.
_CHECKPOINT_FILES = ("model.safetensors.index.json", "model.safetensors",
                     "pytorch_model.bin.index.json", "pytorch_model.bin")


@bind
def _init_cuda_kernel():
    """Initialize CUDA kernel for GPU-side quantization.

    Returns whether the bridge's GPU quantization library is usable.  A
    success is remembered; a failed probe is repeated on the next call (the
    bridge itself loads its library once and stays silent afterwards).
    """
    global _HAS_CUDA_KERNEL, _kvq_cuda
    if _HAS_CUDA_KERNEL or _kvq_cuda is not None:
        return _HAS_CUDA_KERNEL
    try:
        from . import kvq_cuda
        if kvq_cuda.has_cuda_kernel():
            _kvq_cuda = kvq_cuda
            _HAS_CUDA_KERNEL = True
    except Exception:
        _HAS_CUDA_KERNEL = False
    return _HAS_CUDA_KERNEL


@bind
def quantize_on_gpu(weight: "torch.Tensor", error_bits: "int" = 2) -> "dict":
    """Quantize weight directly on GPU using CUDA kernel.

    The weight crosses to the current CUDA device in its own dtype and is
    widened there.  Returns the four buffers of a 2-bit error term, keyed
    "int4_packed", "int4_scale", "error_packed", "error_scale" (float16
    scales), packed row by row; `error_bits` does not change the result.
    """
    if not _HAS_CUDA_KERNEL:
        raise RuntimeError("CUDA kernel not available")
    weight_gpu = weight.cuda().float().contiguous()
    int4_packed, int4_scale, error_packed, error_scale = _kvq_cuda.kvq_quantize_gpu(weight_gpu)
    return {
        "int4_packed": int4_packed,
        "int4_scale": int4_scale.half(),
        "error_packed": error_packed,
        "error_scale": error_scale.half(),
    }


# ---- checkpoint discovery ----------------------------------------------------

def _check_folder_exists(model_name_or_path):
    """Refuse a name that can only be a local folder when nothing of that
    name exists: one that starts with ".", "/" or "~", or holds a backslash
    or more than one "/", none of which a hub id ("repo_name" or
    "namespace/repo_name") does.  Any other name is left to the hub."""
    name = model_name_or_path
    if os.path.lexists(name):
        return
    if name.startswith((".", "/", "~")) or "\\" in name or name.count("/") > 1:
        unexpanded = " (a leading \"~\" is not expanded)" if name.startswith("~") else ""
        raise FileNotFoundError(f"The checkpoint folder {name} does not exist{unexpanded}")


def _check_float_checkpoint(config, model_name_or_path):
    """Refuse a checkpoint that another tool quantized (its configuration
    holds a `quantization_config`): its weights are not float weights, and
    its layers' tensors are named otherwise (GPTQ's qweight, qzeros, scales)."""
    quantization = getattr(config, "quantization_config", None)
    if not quantization:
        return
    if not isinstance(quantization, dict):
        quantization = quantization.to_dict()
    method = quantization.get("quant_method")
    raise ValueError(f"The checkpoint at {model_name_or_path} is quantized by {method} (its "
                     "config.json holds a quantization_config); load_kvq_model reads float "
                     "weights and does not load it")


def _checkpoint_dir(model_name_or_path, token):
    """The local folder of a checkpoint; anything but a directory is a hub id."""
    if os.path.isdir(model_name_or_path):
        return Path(model_name_or_path)
    from huggingface_hub import snapshot_download
    return Path(snapshot_download(model_name_or_path, token=token,
                                  allow_patterns=list(_DOWNLOAD_PATTERNS)))


def _is_name_inside_folder(name):
    """Whether joining `name` to a folder names a file inside it.

    Only the name is judged, not where it resolves: hub snapshots hold
    symbolic links into a shared blob folder.  Both path flavours are
    checked, so a name that escapes on either platform is refused.
    """
    if not isinstance(name, str) or not name:
        return False
    for flavour in (PurePosixPath, PureWindowsPath):
        path = flavour(name)
        if path.anchor or ".." in path.parts:
            return False
    return True


def _index_shard_files(weight_map):
    """The distinct file names of an index's "weight_map", sorted.

    Every entry is checked before any shard is read: an absolute name would
    replace the checkpoint folder when joined to it, and ".." would leave it.
    """
    if not isinstance(weight_map, dict):
        raise ValueError('Checkpoint index: "weight_map" must be an object mapping tensor names '
                         "to file names, got " + type(weight_map).__name__)
    for tensor_name, file_name in weight_map.items():
        if not _is_name_inside_folder(file_name):
            raise ValueError("Checkpoint index entry %r -> %r does not name a file inside the "
                             "checkpoint folder" % (tensor_name, file_name))
    return sorted(set(weight_map.values()))


def _shard_files(checkpoint_dir, verbose):
    """The checkpoint files of `checkpoint_dir`, in loading order, and the
    "weight_map" of its index (tensor name -> file name), None without one."""
    for name in _CHECKPOINT_FILES:
        path = checkpoint_dir / name
        if not path.exists():
            continue
        if not name.endswith(".index.json"):
            return [name], None
        with open(path) as f:
            index = json.load(f)
        if not isinstance(index, dict):
            raise ValueError("Checkpoint index must be a JSON object, got "
                             + type(index).__name__)
        weight_map = index["weight_map"]
        shard_files = _index_shard_files(weight_map)
        if verbose:
            print(f"  Shards: {len(shard_files)}")
        return shard_files, weight_map
    raise FileNotFoundError(f"No model weights found in {checkpoint_dir}")


def _listed_tensors(checkpoint_dir, shard_files, weight_map, safe_open):
    """{shard file: {tensor name: its dtype, or None}} of a checkpoint, as far
    as it is known before any tensor data is read: a safetensors shard's
    names from its header, with the dtypes of its 2-D tensors (the only ones
    a layer takes); a .bin shard's names from the index that lists it
    (`weight_map`), without dtypes; a lone .bin file's are known once it is
    read.  Every shard must be there: a missing one is refused before any
    is read."""
    missing = [name for name in shard_files if not (checkpoint_dir / name).exists()]
    if missing:
        raise FileNotFoundError(f"The checkpoint index in {checkpoint_dir} names shard files "
                                "that the folder does not hold: " + ", ".join(missing))
    listed = {shard_file: {} for shard_file in shard_files}
    for tensor_name, file_name in (weight_map or {}).items():
        if not file_name.endswith(".safetensors"):
            listed[file_name][tensor_name] = None
    for shard_file in shard_files:
        if shard_file.endswith(".safetensors"):
            with safe_open(str(checkpoint_dir / shard_file), framework="pt") as f:
                for name in f.keys():
                    # An empty slice carries the dtype and reads no data.
                    part = f.get_slice(name)
                    listed[shard_file][name] = (part[:0].dtype if len(part.get_shape()) == 2
                                                else None)
    return listed


# ---- checkpoint names ----------------------------------------------------------

def _refused_conversion(checkpoint_dir, converted):
    """The error for a checkpoint holding tensors that transformers converts
    (fuses or splits) while loading; `converted` lists (name, the parameter
    it becomes, the converter)."""
    from transformers.core_model_loading import MergeModulelist
    name, target, converter = converted[0]
    if any(isinstance(op, MergeModulelist) for op in converter.operations):
        return ValueError(f"The checkpoint at {checkpoint_dir} holds per-expert weights "
                          f"({len(converted)} tensors such as {name!r}) that transformers fuses "
                          f"into one parameter per layer (such as {target!r}) when it loads "
                          "them; load_kvq_model does not fuse them and does not load this "
                          "checkpoint")
    return ValueError(f"The checkpoint at {checkpoint_dir} holds weights that transformers "
                      f"fuses or splits when it loads them ({len(converted)} tensors such as "
                      f"{name!r}, into parameters such as {target!r}); load_kvq_model does not "
                      "convert them and does not load this checkpoint")


class _CheckpointRenames:
    """The names transformers gives a model's checkpoint tensors when it loads
    them: the renames it registers for the model's class or type (GPT-NeoX's
    head is written as "embed_out"), applied as transformers applies them, in
    its order of the names.  A tensor that one of its converters would fuse
    or split (the per-expert weights of a mixture of experts) is refused."""

    def __init__(self, model, checkpoint_dir):
        from transformers.conversion_mapping import get_model_conversion_mapping
        from transformers.core_model_loading import WeightConverter, WeightRenaming
        transforms = get_model_conversion_mapping(model)
        self._renamings = [t for t in transforms if isinstance(t, WeightRenaming)]
        self._converters = [t for t in transforms if isinstance(t, WeightConverter)]
        self._model_names = set(model.state_dict())
        self._checkpoint_dir = checkpoint_dir
        self._renamed = {}

    def add(self, names):
        """Rename the names not seen before; refuse the checkpoint if any of
        them is one that transformers converts."""
        from transformers.core_model_loading import dot_natural_key, rename_source_key
        converted = []
        for name in sorted(set(names) - self._renamed.keys(), key=dot_natural_key):
            renamed, pattern = rename_source_key(name, self._renamings, self._converters)
            if pattern is not None:
                converted.append((name, renamed, next(c for c in self._converters
                                                      if pattern in c.source_patterns)))
            # A name the model holds as it is stays, as transformers keeps it.
            if renamed not in self._model_names and name in self._model_names:
                renamed = name
            self._renamed[name] = renamed
        if converted:
            raise _refused_conversion(self._checkpoint_dir, converted)

    def apply(self, shard_weights):
        """`shard_weights` under the names transformers gives them, in their order."""
        self.add(shard_weights)
        return {self._renamed[name]: tensor for name, tensor in shard_weights.items()}

    def holds_base_model_alone(self, prefix, missing):
        """Whether the checkpoint (the names seen so far) holds nothing of the
        model outside its base model `prefix`, while each of the base
        model's `missing` tensors is in it under its name within the base
        model: the checkpoint of a base model, saved without a head."""
        within = prefix + "."
        names = set(self._renamed.values())
        head = {name for name in self._model_names if not name.startswith(within)}
        return not names & head and all(name[len(within):] in names for name in missing
                                        if name.startswith(within))


# ---- layer mapping -------------------------------------------------------------

def _import_conv1d():
    """transformers' Conv1D class, or None where transformers lacks it."""
    try:
        from transformers.pytorch_utils import Conv1D
    except ImportError:
        return None
    return Conv1D


def _normalize_weight_name(name):
    """`name` without one leading prefix of `_STRIPPED_PREFIXES`, if it has one."""
    for prefix in _STRIPPED_PREFIXES:
        if name.startswith(prefix):
            return name[len(prefix):]
    return name


class _LayerMapping:
    """The replaceable layers of a model skeleton, under their checkpoint weight names.

    An entry is (parent, attr_name, layer_type, old_layer) with layer_type
    "linear", "embedding" or "conv1d", keyed by the layer's path + ".weight".
    """

    def __init__(self, conv1d_cls):
        self.conv1d_cls = conv1d_cls
        self.layer_mapping = {}
        self.kvq_layers = []
        self.normalized_mapping = {}

    def _layer_type(self, module):
        """The kind a module is replaced as, or None when it is not.

        A module whose class has its own forward computes more than its
        base class, so it keeps its class and its weights load as plain
        parameters; a scaled word embedding is quantized with its scale.
        """
        if isinstance(module, nn.Linear):
            layer_type, base = "linear", nn.Linear
        elif isinstance(module, nn.Embedding):
            layer_type, base = "embedding", nn.Embedding
        elif self.conv1d_cls is not None and isinstance(module, self.conv1d_cls):
            layer_type, base = "conv1d", self.conv1d_cls
        else:
            return None
        return layer_type if _computes_as(module, base) else None

    def map_layers(self, module, prefix=""):
        """Record every replaceable layer below `module` (whose path is `prefix`).

        A recorded layer ends its branch: its own children are not visited.
        """
        for name, child in module.named_children():
            full_name = f"{prefix}.{name}" if prefix else name
            layer_type = self._layer_type(child)
            if layer_type is None:
                self.map_layers(child, full_name)
                continue
            self.layer_mapping[full_name + ".weight"] = (module, name, layer_type, child)
            self.kvq_layers.append(full_name)

    def index_normalized(self):
        """Key every recorded name by its normalized form; a later one wins a tie."""
        self.normalized_mapping = {_normalize_weight_name(key): key for key in self.layer_mapping}

    def _find_key(self, weight_name):
        """The recorded name that checkpoint tensor `weight_name` stands for, or None."""
        if not isinstance(weight_name, str):
            raise TypeError("Checkpoint tensor names must be str, got "
                            + type(weight_name).__name__)
        if weight_name in self.layer_mapping:
            return weight_name
        key = self.normalized_mapping.get(_normalize_weight_name(weight_name))
        if key is not None:
            return key
        for prefix in _ADDED_PREFIXES:
            if prefix + weight_name in self.layer_mapping:
                return prefix + weight_name
        return None

    def find_layer_mapping(self, weight_name):
        """The entry of checkpoint tensor `weight_name`, or None."""
        key = self._find_key(weight_name)
        return None if key is None else self.layer_mapping[key]

    def find_layer(self, weight_name):
        """(the layer's path in the model, its entry) for checkpoint tensor
        `weight_name`, or None."""
        key = self._find_key(weight_name)
        return None if key is None else (key[:-len(".weight")], self.layer_mapping[key])


# ---- shard streaming -------------------------------------------------------------

class _Target(NamedTuple):
    """Where and how the quantized layers of one load are built."""
    device: torch.device
    error_bits: int
    use_gpu_quant: bool


def _refused_unpickling(shard_path, error):
    """The error for a file that torch's weights-only unpickler refused.

    Never a hint to unpickle it fully: that runs whatever the file names.
    """
    found = re.search(r"Unsupported global: GLOBAL (\S+)", str(error))
    if found is None:
        return ValueError(f"{shard_path} cannot be read by torch.load(weights_only=True) and is "
                          "not loaded")
    return ValueError(f"{shard_path} holds objects other than tensors ({found.group(1)}) and is "
                      "not loaded: checkpoint files are read with torch.load(weights_only=True)")


def _read_shard(shard_path, shard_file, load_safetensors):
    """One shard's tensors, in host memory."""
    if shard_file.endswith(".safetensors"):
        return load_safetensors(str(shard_path), device="cpu")
    # Weights-only spelled out: torch's default can be flipped from the
    # environment, and a full unpickling runs whatever the file names.
    try:
        shard = torch.load(str(shard_path), map_location="cpu", weights_only=True)
    except pickle.UnpicklingError as e:
        raise _refused_unpickling(shard_path, e) from None
    if not (isinstance(shard, dict) and all(isinstance(name, str) and isinstance(t, torch.Tensor)
                                            for name, t in shard.items())):
        raise ValueError(f"{shard_path} does not hold a dictionary of named tensors and is "
                         "not loaded")
    return shard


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


def _takes_gpu_path(weight, target):
    """Whether `weight` is quantized by `quantize_on_gpu`.

    Only for a CUDA target and a 2-bit error term, and only where the GPU
    quantizer's layout (each row packed from a fresh byte) is the layers'
    flat one: rows whose length is a multiple of 4.
    """
    return target.use_gpu_quant and target.error_bits == 2 and weight.shape[1] % 4 == 0


def _register_gpu_buffers(layer, weight):
    """Replace the layer's quantized buffers by those of `quantize_on_gpu`."""
    q = quantize_on_gpu(weight, 2)
    layer.register_buffer("weight_int4", q["int4_packed"])
    layer.register_buffer("weight_scale", q["int4_scale"])
    layer.register_buffer("error_packed", q["error_packed"])
    layer.register_buffer("error_scale", q["error_scale"])
    layer.register_buffer("outlier_values", None)
    layer.register_buffer("outlier_indices", None)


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
        layer = _codec_linear(weight, target.error_bits)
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
        layer = _codec_embedding(weight_tensor, padding_idx, target.error_bits)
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
                                    for prefix in _MODULE_PREFIXES]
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
    trim = _malloc_trim()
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
        _place_quantized(path, entry, weight_name, weight_tensor, shard_weights, target)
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
        shard_weights = renames.apply(_read_shard(shard_path, shard_file, load_safetensors))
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


# ---- tied weights ------------------------------------------------------------------

def _input_embedding(model):
    """The input embedding of a GPT-2 or Llama-style model, or None."""
    if hasattr(model, "transformer") and hasattr(model.transformer, "wte"):
        return model.transformer.wte
    if hasattr(model, "model") and hasattr(model.model, "embed_tokens"):
        return model.model.embed_tokens
    return None


def _head_and_embedding(model):
    """The model's output head and input embedding, as its own
    get_output_embeddings() / get_input_embeddings() name them; a model whose
    methods name none is looked at in the GPT-2 and Llama layouts."""
    try:
        head, embedding = model.get_output_embeddings(), model.get_input_embeddings()
    except (AttributeError, NotImplementedError):
        head = embedding = None
    if head is None or embedding is None:
        head, embedding = getattr(model, "lm_head", None), _input_embedding(model)
    return head, embedding


def _module_path(model, module):
    """The first path of `module` in `model`, or None."""
    return next((name for name, m in model.named_modules() if m is module), None)


def _tied_keys(model):
    """{target: source} of the tensor names the model declares tied, as
    transformers ties them when it loads a checkpoint (a model of its own
    classes may declare nothing: then an empty dict)."""
    return getattr(model, "all_tied_weights_keys", None) or {}


def _declared_ties(model):
    """The (target, source) tensor names the model ties: those it declares,
    and its output head to its input embedding where the checkpoint left the
    head out and the model declares no tie for it."""
    declared = _tied_keys(model)
    ties = list(declared.items())
    head, embedding = _head_and_embedding(model)
    if isinstance(head, nn.Linear) and embedding is not None and head.weight.device.type == "meta":
        head_path, embedding_path = _module_path(model, head), _module_path(model, embedding)
        if (head_path is not None and embedding_path is not None
                and head_path + ".weight" not in declared):
            ties.append((head_path + ".weight", embedding_path + ".weight"))
    return ties


def _tie_classes(ties):
    """The names that (target, source) pairs join into one tensor, class by
    class, each in the order the pairs name them, a pair's source first."""
    class_of = {}
    for target, source in ties:
        joined = class_of.setdefault(source, [source])
        other = class_of.get(target)
        if other is joined:
            continue
        for name in other or [target]:
            joined.append(name)
            class_of[name] = joined
    return list({id(names): names for names in class_of.values()}.values())


def _landing_name(model, find_layer, weight_name):
    """The name in the model of the tensor that checkpoint tensor `weight_name`
    (renamed) loads into: its layer's weight, or where a tensor no layer
    takes goes; None for a name that goes nowhere."""
    found = find_layer(weight_name)
    if found is not None:
        return found[0] + ".weight"
    place = _unmapped_place(model, weight_name)
    return None if place is None else place[2]


def _equal_as_loaded(a, b):
    """Whether two checkpoint tensors hold one value as the float32 model holds them."""
    return a.shape == b.shape and torch.equal(a.to(torch.float32), b.to(torch.float32))


class _HeldTies:
    """The ends of the model's ties (tensor names joined into `classes`)
    that the checkpoint holds, and how each compares with the first end of
    its tie that the checkpoint holds (the declared source, else the first
    target, as transformers picks it).

    An end holding that end's value as well is `alike` (a checkpoint saved
    with torch.save(state_dict()) holds every end of every tie): the fills
    may make it that end's layer or tensor, as transformers ties it.  An
    end holding another value is `apart` (mapped to that first end), as
    transformers leaves it untied.  Values are compared as each shard is
    read: a value whose counterpart lies in a later shard is kept (a copy)
    until that shard is read.
    """

    def __init__(self, model, find_layer, classes):
        self._model, self._find_layer = model, find_layer
        self._class_of = {name: names for names in classes for name in names}
        self._ends = {}          # checkpoint name: the end it loads into, or None
        self._held = set()
        self._waiting = {}       # end: its value, read before its counterpart
        self.alike = set()
        self.apart = {}

    def _end(self, weight_name):
        if weight_name not in self._ends:
            end = _landing_name(self._model, self._find_layer, weight_name)
            self._ends[weight_name] = end if end in self._class_of else None
        return self._ends[weight_name]

    def hold(self, names):
        """Note the ends among checkpoint tensor `names` (as renamed), all
        known before a shard is read but a lone .bin file's."""
        if self._class_of:
            self._held.update(filter(None, map(self._end, names)))

    def compare(self, shard_weights):
        """Compare the ends one shard holds with the first held end of their tie."""
        if not self._class_of:
            return
        read = {self._end(name): tensor for name, tensor in shard_weights.items()
                if self._end(name) is not None}
        self._held.update(read)
        for names in {id(self._class_of[end]): self._class_of[end] for end in read}.values():
            self._compare_tie([name for name in names if name in self._held], read)

    def _compare_tie(self, ends, read):
        first, value = ends[0], read.get(ends[0], self._waiting.get(ends[0]))
        pending = [end for end in ends[1:] if end not in self.alike and end not in self.apart]
        for end in list(pending):
            other = read.get(end, self._waiting.get(end))
            if other is None:
                continue
            if value is None:
                if end in read:
                    self._waiting[end] = other.clone()
                continue
            if _equal_as_loaded(value, other):
                self.alike.add(end)
            else:
                self.apart[end] = first
            self._waiting.pop(end, None)
            pending.remove(end)
        if value is not None and pending and first in read:
            self._waiting[first] = value.clone()
        elif not pending:
            self._waiting.pop(first, None)


def _untie_apart(model, apart, verbose):
    """Leave untied the ends of `apart` (end: the first end of its tie), as
    transformers leaves them when a checkpoint holds both ends with
    different values: they no longer count as tied."""
    for end, first in apart.items():
        if verbose:
            print(f"  Not tying {end} to {first}: the checkpoint holds both with different "
                  "values")
        _tied_keys(model).pop(end, None)


class _Slot(NamedTuple):
    """A tensor of the model, under its name, as the shards left it.

    `entry` is the layer mapping's entry when the tensor is a replaceable
    layer's weight (the placeholder, or the quantized layer that replaced
    it); `tensor` is the dense tensor otherwise (None where it is missing
    without a meta tensor: a bias that the checkpoint did not give the
    layer quantized in its placeholder's place).  `shape` is the float
    model's.
    """
    name: str
    entry: Optional[tuple]
    tensor: Optional[torch.Tensor]
    loaded: bool
    shape: tuple


def _find_slot(model, layer_mapping, name):
    """The `_Slot` of tensor `name`, or None when the model holds none of that name."""
    entry = layer_mapping.get(name)
    if entry is not None:
        parent, attr_name, _, old_layer = entry
        return _Slot(name, entry, None, getattr(parent, attr_name) is not old_layer,
                     tuple(old_layer.weight.shape))
    path, _, attr_name = name.rpartition(".")
    try:
        module = model.get_submodule(path)
    except AttributeError:
        return None
    tensor = module._parameters.get(attr_name, module._buffers.get(attr_name))
    if isinstance(tensor, torch.Tensor):
        return _Slot(name, None, tensor, tensor.device.type != "meta", tuple(tensor.shape))
    # A quantized layer built without the tensor its placeholder held.
    placeholder = layer_mapping.get(path + ".weight")
    if placeholder is None or module is placeholder[3]:
        return None
    dropped = getattr(placeholder[3], attr_name, None)
    if not isinstance(dropped, torch.Tensor):
        return None
    return _Slot(name, None, None, False, tuple(dropped.shape))


def _dropped_biases(layer_mapping):
    """The biases of placeholders that a quantized layer replaced without one:
    the checkpoint did not hold them."""
    dropped = []
    for key, (parent, attr_name, _, old_layer) in layer_mapping.items():
        layer = getattr(parent, attr_name)
        if (layer is not old_layer and isinstance(getattr(old_layer, "bias", None), torch.Tensor)
                and getattr(layer, "bias", None) is None):
            dropped.append(key[:-len("weight")] + "bias")
    return dropped


def _tie_fills(model, layer_mapping, classes, alike):
    """(target, held) pairs: every tensor of the tie `classes` that the
    checkpoint left out or holds `alike` (with the value of the first end
    of its tie that it holds), with the other slots of its class that the
    checkpoint gave, in the class's order (one list per class, which its
    fills share).  The first of them is the target's source (the declared
    source; a target where the source is missing, as transformers ties
    them).  A tensor of another shape than its source's is not made: it
    stays missing."""
    fills = []
    for names in classes:
        slots = [slot for slot in (_find_slot(model, layer_mapping, name) for name in names)
                 if slot is not None]
        held = [slot for slot in slots if slot.loaded and slot.name not in alike]
        if held:
            fills += [(slot, held) for slot in slots
                      if (slot.name in alike or not slot.loaded)
                      and slot.shape == held[0].shape]
    return fills


def _layer_state(module):
    """A placeholder's plain attributes and buffers: its sizes, padding index
    or scale, everything but its parameters."""
    state = {key: value for key, value in vars(module).items() if not key.startswith("_")}
    state.update(module._buffers)
    return state


def _shares_layer(slot, source, tied):
    """Whether the quantized layer of `source` can stand in `slot`'s place
    itself: their placeholders are of one class with equal attributes and
    buffers, and their other parameters (a bias) are tied as their weights
    are.  `tied` maps every tied name to its class."""
    old_layer, source_old = slot.entry[3], source.entry[3]
    state, source_state = _layer_state(old_layer), _layer_state(source_old)
    if type(old_layer) is not type(source_old) or state.keys() != source_state.keys() or not all(
            _same_value(value, source_state[key]) for key, value in state.items()):
        return False
    names = {name for name, _ in old_layer.named_parameters()}
    if names != {name for name, _ in source_old.named_parameters()}:
        return False
    path, source_path = slot.name[:-len(".weight")], source.name[:-len(".weight")]
    return all(tied.get(f"{path}.{name}") is not None
               and tied.get(f"{path}.{name}") is tied.get(f"{source_path}.{name}")
               for name in names - {"weight"})


def _source_weight(source):
    """The float tensor a source slot holds, in its float model's orientation:
    a dense tensor as it is, a quantized layer's weight decoded."""
    if source.entry is None:
        return source.tensor.detach()
    parent, attr_name, layer_type, _ = source.entry
    weight = getattr(parent, attr_name)._dequantize()
    return weight.t() if layer_type == "conv1d" else weight


def _source_noun(model, source):
    """How the "Creating" line names a source: "embedding" for an embedding's
    table (quantized or not), else its module's path."""
    path = source.name.rpartition(".")[0]
    embedding = isinstance(model.get_submodule(path), (nn.Embedding, KVQTrainableEmbedding))
    return "embedding" if embedding else path


def _fill_ties(model, fills, classes, target, verbose):
    """Make every tensor of `fills` from the tensors its class holds: those
    the checkpoint gave, then those made before it, so that the tensors a
    tie joins stay one wherever they can, whichever of them the checkpoint
    holds.

    A dense tensor becomes the first dense tensor of its class itself (a
    decoded copy of its source's weight where there is none: a quantized
    weight cannot be shared as a dense tensor).  A layer's weight takes the
    first quantized layer of its class that is alike it in everything else
    (`_shares_layer`): the float model's two layers compute with one
    weight, and stay one through training.  Otherwise (an output head tied
    to its input embedding) the layer is a quantized copy of its source's
    decoded weight, made by the layers' codec as the checkpoint's tensors
    are on the CPU, with its placeholder's loaded bias.  A tensor the
    checkpoint holds (with its source's value) becomes a tensor or layer of
    its class alone: where there is none to share, it keeps what the
    checkpoint gave it rather than a decoded copy.  The layers come first,
    so that a tied bias goes into the layer its weight's fill made.
    """
    tied = {name: names for names in classes for name in names}
    codec = target._replace(use_gpu_quant=False)
    decoded = False
    for slot, held in sorted(fills, key=lambda fill: fill[0].entry is None):
        source = held[0]
        path, _, attr_name = slot.name.rpartition(".")
        if slot.entry is None:
            twin = next((other for other in held
                         if other.entry is None and other.shape == slot.shape), None)
            if twin is not None:
                value = twin.tensor
            elif slot.loaded:
                value = slot.tensor
            else:
                value, decoded = _as_parameter(_source_weight(source), target.device), True
            setattr(model.get_submodule(path), attr_name, value)
            held.append(slot._replace(tensor=value))
            continue
        twin = next((other for other in held
                     if other.entry is not None and _shares_layer(slot, other, tied)), None)
        if twin is not None:
            setattr(slot.entry[0], slot.entry[1], getattr(twin.entry[0], twin.entry[1]))
        elif not slot.loaded:
            if verbose:
                print(f"  Creating {path} from {_source_noun(model, source)} weights")
            decoded = decoded or source.entry is not None
            _place_quantized(path, slot.entry, slot.name, _source_weight(source), {}, codec)
        held.append(slot)
    # A decoded table is its layer's size in float32: give its memory back
    # now, as after each shard, or the heap keeps it resident.
    if decoded:
        _release_memory()


# ---- buffers and report ----------------------------------------------------------------

def _place_buffers(model, device):
    """Move the buffers outside the quantized layers to `device`, widening the
    half ones to float32 as the converter widens them (the quantized
    layers' buffers are their format).  The skeleton is built as the float32
    model is, so their values are that model's; a buffer two modules share
    stays one tensor."""
    placed = {}
    for module in model.modules():
        if isinstance(module, _KVQ_LAYER_TYPES):
            continue
        for name, buffer in module._buffers.items():
            if buffer is None:
                continue
            if id(buffer) not in placed:
                dtype = torch.float32 if buffer.dtype in _HALF_DTYPES else buffer.dtype
                # The original is kept alive with its copy, so that its id stays its own.
                placed[id(buffer)] = (buffer, buffer.to(device=device, dtype=dtype))
            module._buffers[name] = placed[id(buffer)][1]


def _share(part, total):
    """`part` as a percentage of `total`; 0.0 of an empty model."""
    return part / total * 100 if total else 0.0


def _report_placement(model, total_params, total_loaded):
    print("\n4. Verifying GPU placement...")
    on_gpu = on_cpu = 0
    for tensors in (model.named_parameters(), model.named_buffers()):
        for _, tensor in tensors:
            if tensor.device.type == "cuda":
                on_gpu += tensor.numel()
            else:
                on_cpu += tensor.numel()
    total = on_gpu + on_cpu
    print(f"  On GPU: {on_gpu:,} ({_share(on_gpu, total):.1f}%)")
    if on_cpu > 0:
        print(f"  On CPU: {on_cpu:,} ({_share(on_cpu, total):.1f}%) \u26a0\ufe0f")
    else:
        print("  CPU offload: NONE \u2713")
    if not torch.cuda.is_available():
        return
    mem_gb = torch.cuda.memory_allocated() / 1e9
    print("\n" + _RULE)
    print("TORVA LOADING COMPLETE")
    print(_RULE)
    print(f"  Total params: {total_params:,}")
    print(f"  Compressed layers: {total_loaded}")
    print(f"  GPU memory: {mem_gb:.2f} GB")
    print("  Trainable: 100%")


def _report_unexpected(model, checkpoint_dir, unexpected):
    """Print, in one line and in transformers' words, the checkpoint tensors
    the model has no place for.  Names the model class expects to find
    unused (its `_keys_to_ignore_on_load_unexpected` patterns) are left out,
    as transformers leaves them out, and so are the buffers older
    checkpoints hold where the model keeps them non-persistent or elsewhere
    (`position_ids`, `rotary_emb.inv_freq`), for a model with such buffers."""
    patterns = list(getattr(model, "_keys_to_ignore_on_load_unexpected", None) or ())
    buffers = [name for name, _ in model.named_buffers()]
    for suffix, pattern in (("rotary_emb.inv_freq", r"rotary_emb\.inv_freq"),
                            ("position_ids", r"(^|\.)position_ids$")):
        if any(name.endswith(suffix) for name in buffers):
            patterns.append(pattern)
    names = [n for n in unexpected if not any(re.search(p, n) for p in patterns)]
    if names:
        print(f"  Some weights of the model checkpoint at {checkpoint_dir} were not used when "
              f"initializing {type(model).__name__}: {names}")


# The names under which a quantized layer's state is saved.
_QUANTIZED_STATE_NAMES = frozenset(_KVQ_STATE_NAMES)


def _quantized_state_hint(unexpected):
    """What to tell of a checkpoint whose unused tensors are a quantized state
    (a model from load_kvq_model or make_kvq_trainable, saved), or ""."""
    found = sorted({name.rpartition(".")[2] for name in unexpected} & _QUANTIZED_STATE_NAMES)
    if not found:
        return ""
    return ("\n\tThe checkpoint holds a quantized state (" + ", ".join(found) + "), as a "
            "model of quantized layers saves it; load_kvq_model reads float weights.  To load "
            "it, build the model as it was built (load_kvq_model on the float checkpoint, or "
            "make_kvq_trainable on the float model) and load the state into that: "
            "model.load_state_dict(torch.load(path, weights_only=True)), or "
            "model.load_state_dict(safetensors.torch.load_file(path)) for a .safetensors "
            "file.")


def _missing_head(model, missing, renames):
    """The model's missing tensors outside its base model (its output head)
    where the checkpoint is a base model's, saved without a head (BertModel's
    for BertLMHeadModel): it holds nothing outside the base model, and
    every other missing tensor is in it under its name within the base
    model.  Empty otherwise."""
    prefix = getattr(model, "base_model_prefix", None)
    if not prefix or not isinstance(getattr(model, prefix, None), nn.Module):
        return []
    head = [name for name in missing if not name.startswith(prefix + ".")]
    return head if head and renames.holds_base_model_alone(prefix, missing) else []


def _check_nothing_on_meta(model, checkpoint_dir, unexpected, layer_mapping, fills, renames):
    """Refuse a model that the checkpoint left partly empty: a layer or norm
    still on the meta device would fail or compute garbage only later, and
    a layer quantized without its bias would compute without it.  The
    tensors that `fills` make from the tensors they are tied to are not
    missing.  A base model's checkpoint is refused as holding no output
    head, naming the head's tensors alone."""
    filled = {slot.name for slot, _ in fills}
    missing = [name for name, t in itertools.chain(model.named_parameters(),
                                                   model.named_buffers())
               if t.device.type == "meta" and name not in filled]
    missing += [name for name in _dropped_biases(layer_mapping) if name not in filled]
    head = _missing_head(model, missing, renames)
    if head:
        raise ValueError(f"The checkpoint at {checkpoint_dir} holds no output head: it holds "
                         f"{type(model).__name__}'s base model {model.base_model_prefix!r} "
                         "alone, as a checkpoint saved from a model without a head does, and "
                         "lacks the head's tensors ("
                         + ", ".join(f'"{name}"' for name in head) + "); load_kvq_model loads "
                         "a model together with its output head")
    if missing:
        raise ValueError(f"Error(s) in loading the checkpoint at {checkpoint_dir} into "
                         f"{type(model).__name__}:\n\tMissing key(s) in state_dict: "
                         + ", ".join(f'"{name}"' for name in missing) + "."
                         + _quantized_state_hint(unexpected))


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


def _print_config_sizes(config):
    """The "Layers" and "Hidden" lines, for whichever of the two the config has."""
    for attr, label in (("num_hidden_layers", "  Layers: "), ("hidden_size", "  Hidden: ")):
        try:
            value = getattr(config, attr)
        except AttributeError:
            continue
        print(label + str(value))


@bind(converters={"model_name_or_path": _to_path, "error_bits": _to_error_bits,
                  "device": _to_device, "torch_dtype": _to_skeleton_dtype,
                  "trust_remote_code": to_exact_bool})
def load_kvq_model(model_name_or_path: "str", error_bits: "int" = 2, device: "str" = "cuda",
                   torch_dtype: "torch.dtype" = torch.float16, trust_remote_code: "bool" = False,
                   token: "Optional[str]" = None, verbose: "bool" = True) -> "nn.Module":
    """Load a causal language model straight into KVQ-quantized layers.

    The model is built on meta tensors, as the float32 model is built (its
    buffers are that model's; `torch_dtype` is what its configuration
    records), then its checkpoint (a local folder or a hub id) is streamed
    one shard at a time: every linear, embedding and Conv1D weight becomes a
    frozen quantized layer on `device`, every other parameter a float32
    parameter there, a persistent buffer the checkpoint holds takes its
    value in the buffer's own dtype, and the buffers follow; a tensor the
    model's state dict does not name (a non-persistent buffer, a plain
    attribute) is left out, as transformers leaves it out.  Checkpoint
    names are renamed as transformers renames them for the model.  Every
    tie the model declares is followed for the tensors the checkpoint
    lacks and for those it holds with the value of the first tensor of
    their tie that it holds (one held with another value is left untied,
    as transformers leaves it), and a head the checkpoint lacks (the
    model's get_output_embeddings(), under any name) is tied to its input
    embedding: a layer alike a layer of its tie that the checkpoint gave or
    that was made before it shares that quantized layer, a head becomes a
    quantized copy of its embedding (keeping its loaded or tied bias), a
    dense tensor is its tie's dense tensor.  A model left without
    parameters is given its first quantized layer's marker.

    `model_name_or_path` is a str or any os.PathLike.  Refused before any
    work: `error_bits` other than 1, 2, 4 or 8, a `torch_dtype` that
    transformers cannot build a model in (a dtype other than float16,
    bfloat16, float32 or float64, or its name; "auto" and None are taken),
    and a device that cannot hold the model (meta, an unknown name, a
    backend or CUDA device this machine lacks), with ValueError; arguments
    of another type with TypeError; a name only a local folder can have
    (starting with ".", "/" or "~", or with a backslash or more than one
    "/") when no such folder exists, with FileNotFoundError.  Refused before
    any shard is read: a checkpoint another tool quantized (a
    `quantization_config` in its configuration), with ValueError naming the
    method; an index naming a shard file the folder lacks, with
    FileNotFoundError naming it.  Refused later with ValueError: a
    checkpoint holding tensors that transformers fuses or splits while
    loading (per-expert weights of a mixture of experts), before any shard
    is read (a lone .bin file once read, before any of it is placed); a
    checkpoint tensor whose shape is not the model's; a model that the
    checkpoint leaves with parameters or buffers on the meta device (or a
    layer without its bias), unless a tie makes them, before any tie is
    made, saying so when the checkpoint is a quantized model's saved state,
    and saying that it holds no output head when it holds the model's base
    model alone; a .bin file holding more than tensors.  A layer weight of
    a dtype the store does not quantize (integer, complex, boolean, float8)
    is refused with TypeError naming it, before any shard is read (a .bin
    file's once it is read, before any of it is placed).  Tensors the model
    has no place for are named in one line.
    """
    # Converted first, so that a device the model cannot go to fails before
    # any work and the GPU path is chosen by its kind, not by its spelling.
    target_device = _target_device(device)
    try:
        from transformers import AutoConfig, AutoModelForCausalLM
        from accelerate import init_empty_weights, infer_auto_device_map  # noqa: F401
        from safetensors import safe_open
        from safetensors.torch import load_file as load_safetensors
    except ImportError as e:
        raise ImportError(_IMPORT_HINT + str(e))
    use_gpu_quant = bool(_init_cuda_kernel()) and target_device.type == "cuda"

    if verbose:
        print(_RULE)
        print("TORVA STREAMING LOADER")
        print(_RULE)
        print(f"  Device: {device}")
        print("  GPU acceleration: " + ("YES" if use_gpu_quant else "NO"))
        print("  Loading: " + model_name_or_path)

    _check_folder_exists(model_name_or_path)
    config = AutoConfig.from_pretrained(model_name_or_path, trust_remote_code=trust_remote_code,
                                        token=token)
    _check_float_checkpoint(config, model_name_or_path)
    if verbose:
        _print_config_sizes(config)
        print("\n1. Creating empty model structure...")
    skeleton_dtype = _skeleton_dtype(torch_dtype, config)
    # Built as the float32 model is, whatever the dtype asked for: the
    # buffers the checkpoint does not hold (rotary and sinusoidal tables,
    # mask values) are then that model's, which a half build rounds
    # (Reformer's -1e9 mask value becomes -inf in float16).
    with init_empty_weights():
        model = AutoModelForCausalLM.from_config(config, dtype=torch.float32,
                                                 trust_remote_code=trust_remote_code)
    _record_dtype(model.config, skeleton_dtype)
    checkpoint_dir = _checkpoint_dir(model_name_or_path, token)
    shard_files, weight_map = _shard_files(checkpoint_dir, verbose)
    listed = _listed_tensors(checkpoint_dir, shard_files, weight_map, safe_open)
    renames = _CheckpointRenames(model, checkpoint_dir)
    renames.add([name for dtypes in listed.values() for name in dtypes])

    if verbose:
        print("\n2. Mapping layers for compression...")
    mapping = _LayerMapping(_import_conv1d())
    map_layers = mapping.map_layers
    map_layers(model)
    mapping.index_normalized()
    # The ties the model declares; the head a checkpoint leaves out is tied
    # to the embedding once the shards are read.
    ties = _HeldTies(model, mapping.find_layer, _tie_classes(_tied_keys(model).items()))
    for shard_file, dtypes in listed.items():
        dtypes = renames.apply(dtypes)
        _check_layer_dtypes(dtypes, mapping.find_layer, checkpoint_dir / shard_file)
        ties.hold(dtypes)
    if verbose:
        print(f"  Compressed layers: {len(mapping.kvq_layers)}")
        print("\n3. Loading and compressing (streaming)...")

    target = _Target(target_device, error_bits, use_gpu_quant)
    total_loaded, total_params, unexpected = _stream_shards(
        model, checkpoint_dir, shard_files, mapping.find_layer, load_safetensors, target, verbose,
        renames, ties)
    if verbose:
        _report_unexpected(model, checkpoint_dir, unexpected)
    _untie_apart(model, ties.apart, verbose)
    tie_classes = _tie_classes(_declared_ties(model))
    fills = _tie_fills(model, mapping.layer_mapping, tie_classes, ties.alike)
    _check_nothing_on_meta(model, checkpoint_dir, unexpected, mapping.layer_mapping, fills,
                           renames)
    _fill_ties(model, fills, tie_classes, target, verbose)
    _place_buffers(model, target_device)
    _keep_a_parameter(model)
    if verbose:
        _report_placement(model, total_params, total_loaded)
    return model


@bind(converters={"model_name_or_path": _to_path, "error_bits": _to_error_bits})
def estimate_kvq_memory(model_name_or_path: "str", error_bits: "int" = 2) -> "Dict[str, float]":
    """Estimate the memory of a model's weights in the KVQ format.

    Reads only the configuration; the parameter count is its `num_parameters`
    or one computed from the architecture sizes.  Gigabytes are decimal.
    `model_name_or_path` is a str or any os.PathLike; `error_bits` must be
    1, 2, 4 or 8.  A name only a local folder can have is refused with
    FileNotFoundError when no such folder exists, as by `load_kvq_model`.
    """
    try:
        from transformers import AutoConfig
    except ImportError:
        raise ImportError("Requires: pip install transformers")
    _check_folder_exists(model_name_or_path)
    config = AutoConfig.from_pretrained(model_name_or_path)
    try:
        total_params = config.num_parameters
    except AttributeError:
        hidden = getattr(config, "hidden_size", 4096)
        layers = getattr(config, "num_hidden_layers", 32)
        vocab = getattr(config, "vocab_size", 32000)
        intermediate = getattr(config, "intermediate_size", hidden * 4)
        embed_params = vocab * hidden
        attn_params = 4 * hidden * hidden
        ffn_params = 3 * hidden * intermediate
        layer_params = attn_params + ffn_params
        total_params = embed_params + layers * layer_params
    bytes_per_param = (error_bits / 8) * 0.5 + 0.5
    return {
        "total_params": total_params,
        "params_billions": total_params / 1e9,
        "kvq_bytes_per_param": bytes_per_param,
        "kvq_memory_gb": total_params * bytes_per_param / 1e9,
        "fp16_memory_gb": total_params * 2 / 1e9,
        "fp32_memory_gb": total_params * 4 / 1e9,
        "compression_vs_fp32": 4.0 / bytes_per_param,
        "compression_vs_fp16": 2.0 / bytes_per_param,
    }


if __name__ == "__main__":
    print("TORVA Streaming Loader")
    print("=" * 40)
    print("\nUsage:")
    print("  from norax import torva")
    print("  model = torva(model)")
    print("\nMemory estimates:")
    for name in ("meta-llama/Llama-2-7b-hf", "meta-llama/Llama-2-70b-hf"):
        try:
            est = estimate_kvq_memory(name, error_bits=2)
            print(f"\n{name}:")
            print(f"  Params: {est['params_billions']:.1f}B")
            print(f"  FP16: {est['fp16_memory_gb']:.1f} GB")
            print(f"  TORVA: {est['kvq_memory_gb']:.1f} GB "
                  f"({est['compression_vs_fp16']:.1f}x smaller)")
        except Exception as e:
            print(f"\n{name}: {e}")
