"""TORVA Trainable Weights

Memory-efficient training with quantized weights.

Usage:
    from norax import torva
    model = torva(model)
"""

# The package's settings and its public names.
#
# The tuning constants, the size limits of the storage and update paths and
# what the start-up probes found live here, and only here: every file of the
# package reads them as `_pkg.NAME` when it runs, so assigning
# `norax.kvq_trainable.NAME` changes every later call.  The names of the
# files below are imported back, and every class keeps
# `norax.kvq_trainable` as the module pickles record.

# What `from norax.kvq_trainable import *` binds: the tuning constants and
# what the start-up probes found, the public classes and functions, and the
# outside streaming module's functions where that module imported.  The
# package's files and the binder's helpers are reachable as attributes but
# not bound, so a star import cannot shadow a caller's own `summary`,
# `hooks` or `bind`.
__all__ = [
    "GROUP_SIZE_KVQ_GRAD", "SIGN_MOMENTUM_BOOST", "SIGN_MOMENTUM_BRAKE", "CREDIT_BOOST",
    "CREDIT_DAMP", "KVQ_LR_SCALE", "KVQ_GRAD_CLIP", "LAZY_EF_ENABLED", "LAZY_EF_DECAY",
    "SCALE_ADAPTIVE_ENABLED", "SCALE_ADAPTIVE_MIN", "SCALE_ADAPTIVE_MAX", "GRAD_PRESCALE_ENABLED",
    "GRAD_PRESCALE_MIN", "GRAD_PRESCALE_MAX", "GRAD_MOMENTUM_ENABLED", "GRAD_MOMENTUM",
    "LR_SCALED_MOMENTUM", "SCALE_HEADROOM", "LR_ACCUM_ENABLED", "LR_ACCUM_BOOST",
    "LR_ACCUM_REDUCE", "LR_ACCUM_MAX", "LR_ACCUM_MIN", "LR_ACCUM_EMA", "LR_ACCUM_GLOBAL",
    "VARIANCE_TRACKING", "VARIANCE_BETA", "VARIANCE_EPS", "HAS_CONV1D", "Conv1D",
    "KVQ4Accumulator", "KVQQuantizer", "KVQLinearFunction", "KVQEmbeddingFunction",
    "KVQTrainableLinear", "KVQTrainableEmbedding", "KVQTrainableConv1d", "KVQTrainableConv2d",
    "KVQTrainableConvTranspose2d", "make_kvq_trainable", "get_kvq_layers",
]

# norax's own names that the single module imported stay names of it.
from .. import _C
from .._binding import (_full_type_name, bind, to_dtype, to_exact_bool, to_finite_float,
                        to_finite_non_negative_float, to_int)


# Optional fused CUDA kernels for streaming training.  Only a missing module
# (or name) is tolerated; any other failure of the probe is a real fault.
try:
    from ..kvq_streaming_cuda import (
        has_cuda_kernel as _has_streaming_cuda,
        kvq_grad_compress_cuda,
        kvq_fused_update_v2_cuda,
        init_state_v2_cuda,
        kvq_fused_update_cuda,
        init_momentum_state_cuda,
    )
    __all__ += ["kvq_grad_compress_cuda", "kvq_fused_update_v2_cuda", "init_state_v2_cuda",
                "kvq_fused_update_cuda", "init_momentum_state_cuda"]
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


# Size limits of the storage and update paths, in weights.
_CHUNKED_STORE_MIN_NUMEL = 5_000_000    # locked-scale stores above this work in row chunks
_CHUNKED_UPDATE_MIN_NUMEL = 10_000_000  # updates above this work row range by row range
_PER_WEIGHT_STATE_MAX_NUMEL = 5_000_000  # variance tracking and prescaling up to this
_LAZY_EF_MAX_NUMEL = 50_000_000          # lazy error feedback up to this
_DEQUANT_BLOCK_ROWS = 1024
_STORE_CHUNK_ROWS = 128


# Outliers lie beyond this many standard deviations from the weight's mean.
_OUTLIER_SIGMA = 3.0


# The names of the package's files, imported back: every name the single
# module defined is still one of `norax.kvq_trainable`.
from .codec import (_exact_add, _accum_precise, KVQ4Accumulator, _decompress_torva_grad,
                    _OWN_GRAD_DECODER, _compress_torva_grad, _accumulate_torva_grad,
                    _init_cuda_quant, _shape_arg, KVQQuantizer, _packed_size, _decode_grad_rows,
                    _has_streaming_gradient, _clear_streaming_gradient, _keep_streaming_gradient)
from .storage import (_refuse_jit, _refuse_tracing, _refuse_scripting, _KVQ_CODE_BUFFERS,
                      _KVQ_OUTLIER_BUFFERS, _KVQ_BUFFERS, _KVQ_FLOAT_BUFFERS, _kvq_weight_shape,
                      _kvq_matrix_shape, _refuse_shape, _require_weight_shape, _ERROR_BITS,
                      _to_error_bits, _bind_with_error_bits, _refuse_meta, _refuse_empty,
                      _refuse_source, _require_row_range, _kvq_apply, _take_row_of, _layer_device,
                      _require_quantized_buffers, _register_quantized, _locked_scale, _storing_at,
                      _storing_layer, _small_rows_warning, _warn_small_rows, _codec_quantize,
                      _store_weight, _store_chunked, _update_weight, _reconstruct,
                      _takes_writes_back, _contiguous_buffers, _encode_rows, _decode_rows,
                      _padding_row, _take_padding_row, _put_padding_row, _SHADOW_DTYPE,
                      _held_dtypes, _shadow_dtypes, _note_shadow_dtype, _follow_shadow_dtype,
                      _lookup_rows)
from .autograd import (_require_layer, _kvq_product_args, _Unsaved, _OutlierTableCache,
                       _buffers_key, _view_of, _key_matches, _outlier_table, _linear_input_grad,
                       _accumulates_into_marker, _KVQFrozenLinearFunction, _LayerShares,
                       _LAYER_SHARES_LOCK, _owned_shares, _layer_shares, _PassSum, _PASS_LEAF_USES,
                       _other_feeders, _keep_share, _finish_pass_sum, _keep_linear_gradient,
                       _KVQWeightFunction, _module_dtype, _read_weight, _decoded_weight,
                       _KVQLinearInputGradFunction, KVQLinearFunction, KVQEmbeddingFunction)
from .state import (_PADDING_ROW_NAMES, _PADDING_ROW_INDEX, _PADDING_ROW_ENTRIES, _KVQ_STATE_NAMES,
                    _describe, _taken_state_names, _stage_kvq_state, _stage_padding_row,
                    _quantized_shadow, _mode_name, _fit_state_to_mode, _staged_output_dtype,
                    _save_embedding_state, _weight_shape_error, _kvq_save_weight_shape,
                    _META_COPY_WARNING, _copy_targets, _assigned_parameter, _apply_kvq_state,
                    _assigned_dtype, _kvq_load_from_state_dict)
from .training import (_require_finite_gradient, _held_padding_row, _enter_shadow, _leave_shadow,
                       _enter_streaming, _mode_word, _leave_streaming, _streaming_update, _ABSENT,
                       _DECODED_WEIGHT_BOUND, _FLOAT32_MAX, _store_stepped, _put_back_buffers,
                       _keep_buffer_storage, _accumulate_lr, _conditioning_state,
                       _row_chunked_update, _CHUNKED_UPDATE_SETTINGS, _UPDATE_SETTINGS)
from .layers import (_take_bias_and_mode, _LINEAR_SIZES, KVQTrainableLinear, _embedding_padding_idx,
                     _EMBEDDING_SIZES, KVQTrainableEmbedding, _pair, _store_conv_weight,
                     _rebuild_conv_weight, _read_conv_weight, _conv_weight, _require_conv_groups,
                     _require_floating_input, _conv_bias, _padded_sides, _conv_input, _CONV_SIZES,
                     _refuse_conv_source, _conv_extra_repr, _conv_from_source,
                     _init_conv_weight_and_bias, _CONV_COPIED, _CONV_TRANSPOSE_COPIED, _KVQConvNd,
                     KVQTrainableConv2d, KVQTrainableConv1d, KVQTrainableConvTranspose2d)
from .kinds import (_CONVERTIBLE_TYPES, _KVQ_LAYER_TYPES, _LayerKind, _LAYER_KINDS, _HALF_DTYPES,
                    _layer_tag, _layer_matrix, _refuse_layer, _require_convertible, _base_state)
from .scaled import (_WrittenOutLinear, _NumberScaledEmbedding, _BufferScaledEmbedding,
                     _FUTURE_FLAGS, _feature, _code_key, _WRITTEN_OUT_LINEAR_KEY,
                     _NUMBER_SCALED_KEY, _BUFFER_SCALED_KEY, _embed_scale, _KVQScaledEmbedding,
                     _keep_embed_scale, _computes_as)
from .hooks import (_HOOK_DICTS, _RecomputingHook, _RECOMPUTING_HOOKS, _recomputing_kind,
                    _recomputed_name, _recomputed_weight, _source_under_hooks,
                    _reparametrization_names, _weight_sources, _carry_hooks, _hook_tables,
                    _return_hooks,
                    _CLASS_BOOKKEEPING, _class_additions, _restates_its_class,
                    _TENSOR_HOOK_DICTS, _moving_state, _patched_methods, _take_over)
from .walk import (_OPAQUE, _PROXY_TYPES, _HAS_GC, _classify, _kind_of, _is_weak_proxy,
                   _by_kind, _FEW_CLASSES, _by_kind_of_ids, _kept, _tracked,
                   _FUNCTION_HEAD_IS_FIXED, _function_state, _read, _BATCH, _FEW, _SHARED,
                   _holds, _as_found)
from .held import (_holds_itself, _Held, _held_elsewhere, _A_WEIGHT, _registrations,
                   _TREE_STATE, _OWN_FORWARD, _CLASS_ADDS, _HOLDS_ITSELF, _PATCHED,
                   _HELD_ELSEWHERE, _UNDER_A_LAYER, _WEIGHT_HELD, _WEIGHT_TWICE, _DENSE_REASONS,
                   _dense_reason)
from .ties import (_same_value, _hooks_as_run, _own_state, _TIE_STATE_APART, _TIE_HEAD, _TIE_CLASS,
                   _TIE_STATE, _TIE_HOOKS, _TIE_REASONS, _tie_difference, _ties_as_one,
                   _layers_by_weight)
from .summary import _nominal_bytes_per_param, _print_conversion_summary
from .conversion import (_half_tensors, _force_float32, _convert_layer, _GivenBack, _given_back,
                         _put_back_places, make_kvq_trainable, _keep_a_parameter,
                         get_kvq_layers)

# Pickles record a class by the module that defines it: the package keeps
# the path that the single module gave them, so saved models still load.
for _cls in (KVQ4Accumulator, KVQQuantizer, _Unsaved, _OutlierTableCache, _KVQFrozenLinearFunction,
             _LayerShares, _PassSum, _KVQWeightFunction, _KVQLinearInputGradFunction,
             KVQLinearFunction, KVQEmbeddingFunction, KVQTrainableLinear, KVQTrainableEmbedding,
             _KVQConvNd, KVQTrainableConv2d, KVQTrainableConv1d, KVQTrainableConvTranspose2d,
             _LayerKind, _WrittenOutLinear, _NumberScaledEmbedding, _BufferScaledEmbedding,
             _KVQScaledEmbedding, _RecomputingHook):
    _cls.__module__ = __name__
del _cls
