"""
TORVA Streaming Loader

Memory-efficient model loading.

Usage:
    from norax import torva
    model = torva(model)
"""

# The package's settings and its public names.
#
# The files a checkpoint is looked for in, the name prefixes it may carry,
# the texts the loader prints and what its probe of the GPU quantizer found
# live here, and only here: every file of the package reads them as
# `_pkg.NAME` when it runs, so assigning `norax.kvq_loader.NAME` changes
# every later load.  The steps a caller may replace on the package (the
# probe and the GPU quantizer, the reading of a shard, the codec's layer
# builders, the placing of a quantized layer, the heap trim) are called
# through it as well.  The names of the files below are imported back, and
# the public functions keep `norax.kvq_loader` as their module.

# torch, and norax's own names that the single module imported, stay names of it.
import torch

# What `from norax.kvq_loader import *` binds: the public functions and the
# layer classes a loaded model is made of.  The files of the package, torch
# and the binder's helpers are reachable as attributes but not bound, so a
# star import cannot shadow a caller's own `load` or `torch`.
__all__ = ["load_kvq_model", "estimate_kvq_memory", "quantize_on_gpu",
           "KVQTrainableLinear", "KVQTrainableEmbedding"]

from .._binding import bind, to_dtype, to_exact_bool, to_str
from ..kvq_trainable import (_HALF_DTYPES, _KVQ_LAYER_TYPES, _KVQ_STATE_NAMES,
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


# The names of the package's files, imported back: every name the single
# module defined is still one of `norax.kvq_loader`.
from .gpu import _init_cuda_kernel, quantize_on_gpu, _takes_gpu_path, _register_gpu_buffers
from .checkpoint import (_check_not_a_file, _check_folder_exists, _check_float_checkpoint,
                         _checkpoint_dir, _is_name_inside_folder, _index_shard_files,
                         _shard_files, _listed_tensors, _refused_conversion,
                         _CheckpointRenames, _refused_unpickling, _read_shard)
from .mapping import _import_conv1d, _normalize_weight_name, _LayerMapping
from .streaming import (_Target, _check_shape, _LAYER_NOUNS, _QUANTIZABLE_DTYPES,
                        _check_layer_dtypes, _check_layer_weight, _bias_name, _layer_bias,
                        _as_parameter, _codec_linear, _codec_embedding, _quantized_linear,
                        _quantized_embedding, _place_quantized, _set_unmapped, _unmapped_place,
                        _malloc_trim, _release_memory, _stream_shard, _stream_shards)
from .ties import (_input_embedding, _head_and_embedding, _module_path, _tied_keys,
                   _declared_ties, _tie_classes, _landing_name, _equal_as_loaded, _HeldTies,
                   _untie_apart, _Slot, _find_slot, _dropped_biases, _tie_fills, _layer_state,
                   _shares_layer, _source_weight, _source_noun, _fill_ties)
from .finish import (_place_buffers, _share, _report_placement, _report_unexpected,
                     _QUANTIZED_STATE_NAMES, _quantized_state_hint, _missing_head,
                     _check_nothing_on_meta)
from .arguments import (_target_device, _skeleton_dtype, _record_dtype, _to_device, _to_path,
                        _to_skeleton_dtype)
from .load import _print_config_sizes, load_kvq_model
from .estimate import estimate_kvq_memory

# The public functions name the module users reach them through.
for _function in (quantize_on_gpu, load_kvq_model, estimate_kvq_memory):
    _function.__module__ = __name__
del _function
