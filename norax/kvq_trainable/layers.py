# The quantized layers: linear, embedding and the convolutions.  Each class
# is a thin shell over the helpers of the files before this one.

from typing import Optional

import torch
import torch.nn as nn
import torch.nn.functional as F

from .. import _C
from .._binding import bind, to_dtype
from .. import kvq_trainable as _pkg
from .codec import _init_cuda_quant, _decode_grad_rows, _has_streaming_gradient
from .storage import (_refuse_tracing, _refuse_scripting, _kvq_matrix_shape, _require_weight_shape,
                      _bind_with_error_bits, _refuse_meta, _refuse_empty, _refuse_source,
                      _kvq_apply, _require_quantized_buffers, _register_quantized, _locked_scale,
                      _warn_small_rows, _codec_quantize, _store_weight, _store_chunked,
                      _update_weight, _reconstruct, _encode_rows, _decode_rows, _lookup_rows)
from .autograd import (_KVQFrozenLinearFunction, _module_dtype, _read_weight, KVQLinearFunction,
                       KVQEmbeddingFunction)
from .state import _save_embedding_state, _kvq_save_weight_shape, _kvq_load_from_state_dict
from .training import (_require_finite_gradient, _enter_shadow, _leave_shadow, _enter_streaming,
                       _mode_word, _leave_streaming, _streaming_update, _row_chunked_update,
                       _CHUNKED_UPDATE_SETTINGS, _UPDATE_SETTINGS)


# ---- linear layer ----------------------------------------------------------------

def _take_bias_and_mode(layer, source):
    """Give `layer` a copy of `source`'s bias and `source`'s training flag.

    The bias stays trainable or frozen as the user left the source's, so an
    optimizer built from `requires_grad` trains what it trained before.
    """
    bias = source.bias
    if bias is not None:
        # Made trainable first, so a bias that cannot train is refused by torch.
        layer.bias = nn.Parameter(bias.data.clone())
        layer.bias.requires_grad_(bias.requires_grad)
    else:
        layer.register_parameter("bias", None)
    layer.train(source.training)


_LINEAR_SIZES = ("in_features", "out_features")


class KVQTrainableLinear(nn.Module):
    """Linear layer whose weight is held in the KVQ format.

    Frozen, it rebuilds the weight from its buffers on every forward.  It
    trains either through a float16 shadow weight (`enable_training`, any
    optimizer, `disable_training`) or in streaming mode
    (`enable_streaming_training`, then per step forward, backward and
    `update_from_gradient`).
    """

    _load_from_state_dict = _kvq_load_from_state_dict
    _apply = _kvq_apply
    __prepare_scriptable__ = _refuse_scripting
    # A gradient on a GPU takes the outside CUDA compressor where there is one.
    _outside_cuda_compressor = True

    @_bind_with_error_bits
    def __init__(self, in_features: int, out_features: int, bias: bool = True,
                 error_bits: int = 2, device=None):
        _refuse_meta(device)
        _refuse_empty(type(self), (out_features, in_features), in_features=in_features,
                      out_features=out_features)
        super().__init__()
        self.in_features = in_features
        self.out_features = out_features
        self.error_bits = error_bits
        self._quantize_and_store(torch.randn(out_features, in_features, device=device) * 0.02)
        if bias:
            self.bias = nn.Parameter(torch.zeros(out_features, device=device))
        else:
            self.register_parameter("bias", None)

    @classmethod
    @_bind_with_error_bits
    def from_linear(cls, linear, error_bits: int = 2):
        """Build a frozen layer from an `nn.Linear`, quantizing its weight once."""
        _refuse_source(cls, linear, _LINEAR_SIZES)
        layer = cls.__new__(cls)
        nn.Module.__init__(layer)
        layer.in_features = linear.in_features
        layer.out_features = linear.out_features
        layer.error_bits = error_bits
        layer._quantize_and_store(linear.weight.data)
        _take_bias_and_mode(layer, linear)
        return layer

    # ---- storage -----------------------------------------------------------

    def _takes_gpu_quantizer(self, weight, existing_scale):
        """Whether a store goes through the bound GPU quantizer.

        The binder is probed for every CUDA weight.  The quantizer writes each
        row from a fresh byte, which is the flat layout only when the row
        length is a multiple of 4; other weights take the tensor codec.
        """
        return (weight.device.type == "cuda" and _init_cuda_quant() and self.error_bits == 2
                and existing_scale is None and weight.dim() == 2 and weight.shape[1] % 4 == 0)

    @bind
    def _quantize_and_store(self, weight: torch.Tensor):
        _require_weight_shape(self, weight, "weight")
        existing_scale = _locked_scale(self)
        grad_mag = getattr(self, "_grad_mag_normalized", None)
        adapted = False
        if existing_scale is not None and grad_mag is not None and _pkg.SCALE_ADAPTIVE_ENABLED:
            # The adapted scale is rounded to float16 and stored, so the codes
            # are always read back with the scale they were made with.
            existing_scale = _C.kvq_adaptive_scale(existing_scale, grad_mag,
                                                   _pkg.SCALE_ADAPTIVE_MIN,
                                                   _pkg.SCALE_ADAPTIVE_MAX)
            adapted = True
        if self._takes_gpu_quantizer(weight, existing_scale):
            int4_packed, int4_scale, error_packed, error_scale = _pkg._cuda_quantize(weight)
            weight_scale = _C.kvq_store_scale(int4_scale, "weight_scale")
            error_scale = _C.kvq_store_scale(error_scale, "error_scale")
            _warn_small_rows(self, weight, weight_scale)
            _register_quantized(self, int4_packed, weight_scale, error_packed, error_scale,
                                None, None)
            return
        _store_weight(self, weight, existing_scale, adapted)

    @bind
    def _quantize_and_store_chunked(self, weight: torch.Tensor, existing_scale: torch.Tensor,
                                    device):
        """Memory-efficient chunked quantization for training updates.

        Processes weight matrix in chunks to avoid creating full-size intermediate tensors.
        Critical for training 6B+ models on 16GB GPUs.
        """
        # Codes are made on the weight's device; `device` names the same one.
        _store_chunked(self, weight, existing_scale)

    @bind
    def update_weight(self, new_weight: torch.Tensor):
        """Update weights with KVQ re-quantization (called after optimizer step)."""
        _update_weight(self, new_weight)

    @bind
    def drop_outlier_table(self):
        """Forget the CPU forward's table of outliers; the next forward rebuilds it.

        The table holds the outliers' values and positions and, for
        forwards of up to 4 input rows, what the codes and scales give at
        those positions.  It follows every change of the buffers that torch can
        see (stores, loads, moves, in-place writes to a buffer or to a
        `state_dict()` entry, new memory or another view of the same
        memory).  Call this after writing the buffers in a way torch cannot
        see: through `.data` (a `.data` tensor
        counts its writes apart from the buffer's), through their storage
        (`untyped_storage()`), from another process that shares them
        (`share_memory()`), through a `.numpy()` view or a tensor from
        `torch.from_dlpack` (each counts its writes apart from the buffer's),
        or through a tensor given their storage with `set_()`.
        """
        self.__dict__.pop("_outlier_table_cache", None)

    @bind(converters={"dtype": to_dtype})
    def _dequantize(self, dtype=torch.float32):
        """Reconstruct weight: INT4 + error + outliers.

        Args:
            dtype: Output dtype (float32 or float16). Using float16 saves memory.
        """
        return _reconstruct(self, self.out_features, self.in_features, dtype)

    @bind
    def _quantize_rows(self, weight_chunk: torch.Tensor, row_start: int, row_end: int):
        """Quantize rows back to KVQ format. Uses locked scales."""
        _encode_rows(self, weight_chunk, row_start, row_end, self.in_features)

    @bind
    def _dequantize_rows(self, row_start: int, row_end: int):
        """Dequantize specific rows from KVQ format. Memory-efficient."""
        return _decode_rows(self, row_start, row_end, self.in_features)

    # ---- computing -------------------------------------------------------

    @bind
    def forward(self, x: torch.Tensor):
        _refuse_tracing(self)
        if getattr(self, "_streaming_mode", False):
            return KVQLinearFunction.apply(x, self._grad_marker, self)
        shadow = getattr(self, "_shadow_weight", None)
        bias = self.bias.to(x.dtype) if self.bias is not None else None
        if shadow is not None:
            return F.linear(x, shadow.to(x.dtype), bias)
        _require_quantized_buffers(self)
        return _KVQFrozenLinearFunction.apply(x, bias, self)

    @property
    def weight(self):
        return _read_weight(self)

    def extra_repr(self):
        return "in=%d, out=%d, error_bits=%d, mode=%s" % (
            self.in_features, self.out_features, self.error_bits, _mode_word(self))

    # ---- training modes ----------------------------------------------------

    @bind
    def enable_training(self, free_quantized: bool = True):
        """Train through a float16 shadow weight; by default free the buffers."""
        _enter_shadow(self, free_quantized)

    @bind
    def disable_training(self):
        """Quantize the shadow weight back into the buffers with fresh scales."""
        _leave_shadow(self)

    @bind
    def enable_streaming_training(self, cuda_fused: bool = True):
        """Train the quantized weight itself with compressed gradients."""
        _enter_streaming(self, self.out_features * self.in_features,
                         "Cannot enable streaming mode: KVQ buffers are empty. "
                         "Call disable_training() first to re-quantize shadow weights.")
        self._cuda_state = None

    @bind
    def disable_streaming_training(self):
        """Leave streaming mode, dropping any pending gradient; scales stay locked."""
        _leave_streaming(self)

    @bind
    def has_streaming_gradient(self) -> bool:
        """Whether a backward pass has left a gradient that no update has applied."""
        return _has_streaming_gradient(self)

    # ---- streaming update --------------------------------------------------

    @bind(converters=_UPDATE_SETTINGS)
    def update_from_gradient(self, lr: float = 1e-4, weight_decay: float = 0.0,
                             grad_clip: Optional[float] = None,
                             loss_decreased: Optional[bool] = None) -> bool:
        """Apply the pending compressed gradient to the quantized weight.

        Args:
            lr: learning rate (recommend lr * KVQ_LR_SCALE for compressed gradients).
            weight_decay: decoupled weight decay; only values above 0 act.
            grad_clip: maximum gradient norm, not negative; None for KVQ_GRAD_CLIP.
            loss_decreased: whether the training loss went down on this step, as
                a bool, numpy bool or 0-dim bool tensor (None: not known).

        Returns:
            False when no gradient is pending, else True.  A refused update
            changes nothing and leaves the gradient pending.
        """
        if getattr(self, "_grad_scales", None) is None:
            return False
        _require_finite_gradient(self)
        if getattr(self, "_cuda_fused", False) and self._cuda_state is not None:
            return self._fused_update(lr)
        return _streaming_update(self, lr, weight_decay, grad_clip, loss_decreased)

    def _fused_update(self, lr):
        """The update through the outside fused kernel (`_cuda_fused` layers)."""
        _pkg.kvq_fused_update_v2_cuda(self.weight_int4, self.weight_scale, self.error_packed,
                                 self.error_scale, self._grad_scales, self._grad_packed_signs,
                                 self._cuda_state, lr, self.out_features, self.in_features)
        if getattr(self, "_lazy_ef_enabled", False):
            self._lazy_ef_step = getattr(self, "_lazy_ef_step", 0) + 1
            if self._lazy_ef_step >= self._lazy_ef_interval:
                if getattr(self, "error_packed", None) is not None:
                    self._quantize_and_store(self._dequantize(dtype=torch.float32))
                self._lazy_ef_step = 0
        self._grad_scales = None
        self._grad_packed_signs = None
        return True

    @bind(converters=_CHUNKED_UPDATE_SETTINGS)
    def _update_from_gradient_chunked(self, lr: float, weight_decay: float,
                                      chunk_rows: int = 128):
        """Apply the pending gradient 128 rows at a time, scales locked.

        Only weight decay and the step scaled by the layer's learning-rate
        multiplier average take part; the update state is left as it is.
        """
        return _row_chunked_update(self, lr, weight_decay, chunk_rows, self.out_features,
                                   self.in_features)

    @bind
    def _decompress_grad_rows(self, row_start: int, row_end: int, scales: torch.Tensor,
                              packed_signs: torch.Tensor, device):
        """Rows [row_start, row_end) of a compressed gradient as float32."""
        return _decode_grad_rows(scales, packed_signs, row_start, row_end, self.in_features,
                                 device)


# ---- embedding layer -------------------------------------------------------------

def _embedding_padding_idx(padding_idx, num_embeddings):
    """`padding_idx` checked and normalised as nn.Embedding does: a negative
    index counts from the end of the table."""
    if padding_idx is None:
        return None
    if not -num_embeddings <= padding_idx < num_embeddings:
        raise ValueError("Padding_idx must be within num_embeddings")
    return padding_idx + num_embeddings if padding_idx < 0 else padding_idx


_EMBEDDING_SIZES = ("num_embeddings", "embedding_dim")


class KVQTrainableEmbedding(nn.Module):
    """Embedding layer with KVQ error tracking."""

    _load_from_state_dict = _kvq_load_from_state_dict
    _save_to_state_dict = _save_embedding_state
    _apply = _kvq_apply
    __prepare_scriptable__ = _refuse_scripting
    # Its state holds the dtype of its lookups (`_output_dtype`).
    _saves_output_dtype = True

    @_bind_with_error_bits
    def __init__(self, num_embeddings: int, embedding_dim: int,
                 padding_idx: Optional[int] = None, error_bits: int = 2, device=None):
        _refuse_meta(device)
        _refuse_empty(type(self), (num_embeddings, embedding_dim), num_embeddings=num_embeddings,
                      embedding_dim=embedding_dim)
        padding_idx = _embedding_padding_idx(padding_idx, num_embeddings)
        super().__init__()
        self.num_embeddings = num_embeddings
        self.embedding_dim = embedding_dim
        self.padding_idx = padding_idx
        self.error_bits = error_bits
        self._quantize_and_store(
            torch.randn(num_embeddings, embedding_dim, device=device) * 0.02)

    @classmethod
    @_bind_with_error_bits
    def from_embedding(cls, embedding, error_bits: int = 2):
        """Convert existing Embedding layer."""
        _refuse_source(cls, embedding, _EMBEDDING_SIZES)
        padding_idx = _embedding_padding_idx(embedding.padding_idx, embedding.num_embeddings)
        layer = cls.__new__(cls)
        nn.Module.__init__(layer)
        layer.num_embeddings = embedding.num_embeddings
        layer.embedding_dim = embedding.embedding_dim
        layer.padding_idx = padding_idx
        layer.error_bits = error_bits
        layer._quantize_and_store(embedding.weight.data)
        # Lookups return the source table's dtype, as the source's own did.
        if embedding.weight.is_floating_point():
            layer._output_dtype = embedding.weight.dtype
        layer.train(embedding.training)
        return layer

    # ---- storage -----------------------------------------------------------

    @bind
    def _quantize_and_store(self, weight: torch.Tensor):
        """Quantize weight. When _scales_locked=True, reuses existing scales."""
        _require_weight_shape(self, weight, "weight")
        _store_weight(self, weight, _locked_scale(self))

    @bind
    def _quantize_and_store_chunked(self, weight: torch.Tensor, existing_scale: torch.Tensor,
                                    device):
        """Memory-efficient chunked quantization for embedding training updates."""
        # Codes are made on the table's device; `device` names the same one.
        _store_chunked(self, weight, existing_scale)

    @bind
    def update_weight(self, new_weight: torch.Tensor):
        """Quantize a new table with fresh scales."""
        _update_weight(self, new_weight)

    @bind(converters={"dtype": to_dtype})
    def _dequantize(self, dtype=torch.float32):
        """Reconstruct weight with chunked processing to minimize peak memory."""
        return _reconstruct(self, self.num_embeddings, self.embedding_dim, dtype)

    @bind
    def _quantize_rows(self, weight_chunk: torch.Tensor, row_start: int, row_end: int):
        """Quantize rows back to KVQ format. Uses locked scales."""
        _encode_rows(self, weight_chunk, row_start, row_end, self.embedding_dim)

    @bind
    def _dequantize_rows(self, row_start: int, row_end: int):
        """Dequantize specific rows from KVQ format. Memory-efficient."""
        return _decode_rows(self, row_start, row_end, self.embedding_dim)

    # ---- lookup --------------------------------------------------------------

    @bind
    def forward(self, x: torch.Tensor):
        _refuse_tracing(self)
        # Rows are looked up in float32 and given the module's dtype (the
        # source table's, float32 for a new layer, until a conversion records
        # another); the cast is part of the graph, so gradients come back as
        # float32.
        dtype = getattr(self, "_output_dtype", torch.float32)
        if getattr(self, "_streaming_mode", False):
            return KVQEmbeddingFunction.apply(x, self._grad_marker, self).to(dtype)
        shadow = getattr(self, "_shadow_weight", None)
        if shadow is not None:
            # The float32 widening is part of the graph, so the gradient
            # reaches the shadow in float16 rounded from the float32 sum.
            return F.embedding(x, shadow.float(), self.padding_idx).to(dtype)
        return _lookup_rows(self, x).to(dtype)

    @property
    def weight(self):
        """Return dequantized weight for compatibility with PyTorch layers."""
        return _read_weight(self)

    def extra_repr(self):
        padding = "" if self.padding_idx is None else ", padding_idx=%d" % self.padding_idx
        return "num_embeddings=%d, embedding_dim=%d%s, error_bits=%d, mode=%s" % (
            self.num_embeddings, self.embedding_dim, padding, self.error_bits, _mode_word(self))

    # ---- training modes ----------------------------------------------------

    @bind
    def enable_training(self, free_quantized: bool = True):
        """Enable training mode with shadow FP16 parameter for gradients.

        With free_quantized (the default) the quantized buffers are released
        while the shadow trains; disable_training() quantizes it back.
        """
        _enter_shadow(self, free_quantized)

    @bind
    def disable_training(self):
        """Disable training mode, re-quantize shadow weight."""
        _leave_shadow(self)

    @bind
    def enable_streaming_training(self, cuda_fused: bool = True):
        """Enable streaming (shadow-free) training mode for embedding.

        Lookups then leave the table gradient on the layer in compressed form;
        update_from_gradient() applies it.  cuda_fused is accepted and
        ignored: the embedding has no fused update.
        """
        _enter_streaming(self, self.num_embeddings * self.embedding_dim,
                         "Cannot enable streaming mode: KVQ buffers are empty.")

    @bind
    def disable_streaming_training(self):
        """Disable streaming mode."""
        _leave_streaming(self)

    @bind
    def has_streaming_gradient(self) -> bool:
        """Check if there's a pending compressed gradient from streaming mode."""
        return _has_streaming_gradient(self)

    # ---- streaming update --------------------------------------------------

    @bind(converters=_UPDATE_SETTINGS)
    def update_from_gradient(self, lr: float = 1e-4, weight_decay: float = 0.0,
                             grad_clip: Optional[float] = None,
                             loss_decreased: Optional[bool] = None) -> bool:
        """Apply stored compressed gradient to update KVQ embedding weights directly.

        TORVA-PURE: loss-aware credit assignment (trust the weights while the
        loss falls, distrust them while it rises) and sign momentum (a boost
        of 1.3 where a gradient element keeps its sign from the previous step,
        a brake of 0.7 where it flips).  Pass lr * KVQ_LR_SCALE for
        compressed gradients.

        Returns:
            False when no gradient is pending, else True.
        """
        if getattr(self, "_grad_scales", None) is None:
            return False
        _require_finite_gradient(self)
        return _streaming_update(self, lr, weight_decay, grad_clip, loss_decreased)

    @bind(converters=_CHUNKED_UPDATE_SETTINGS)
    def _update_from_gradient_chunked(self, lr: float, weight_decay: float,
                                      chunk_rows: int = 128):
        """Apply the pending gradient 128 rows at a time, scales locked.

        Only weight decay and the step scaled by the layer's learning-rate
        multiplier average take part; the update state is left as it is.
        """
        return _row_chunked_update(self, lr, weight_decay, chunk_rows, self.num_embeddings,
                                   self.embedding_dim)

    @bind
    def _decompress_grad_rows(self, row_start: int, row_end: int, scales: torch.Tensor,
                              packed_signs: torch.Tensor, device):
        """Decompress gradient for specific rows. Memory-efficient + vectorized."""
        return _decode_grad_rows(scales, packed_signs, row_start, row_end, self.embedding_dim,
                                 device)


# ---- convolution layers ------------------------------------------------------
#
# The convolution layers hold their weight as one (rows, cols) KVQ matrix,
# rows the weight's first dimension and cols the product of the rest, and
# rebuild it on every forward.  Only the bias trains.


def _pair(value):
    """A tuple unchanged, anything else v as (v, v)."""
    return value if isinstance(value, tuple) else (value, value)


def _store_conv_weight(layer, weight):
    """Quantize a convolution weight of any rank into the layer's buffers.

    The weight is read as its row-major (first dimension, rest) matrix: a
    view when the memory layout allows one, else a row-major copy (a
    channels-last weight), so the buffers never depend on the layout.  The
    shape is recorded together with the buffers, only once both quantizers
    have succeeded, so a failed store leaves the layer as it was.
    """
    packed, scale, error_codes, error_scale, outlier_values, outlier_indices = _codec_quantize(
        layer, weight.reshape(weight.shape[0], -1))
    layer._weight_shape = weight.shape
    _register_quantized(layer, packed, scale, error_codes, error_scale, outlier_values,
                        outlier_indices)


def _rebuild_conv_weight(layer, dtype=torch.float32):
    """The layer's weight in `dtype` in its own shape, outliers written back."""
    rows, cols = _kvq_matrix_shape(layer)
    return _reconstruct(layer, rows, cols, dtype).view(layer._weight_shape)


def _read_conv_weight(layer):
    """A convolution's decoded weight, for modules that read a child's `weight`
    without calling it, in the module's dtype as _read_weight gives it."""
    return _rebuild_conv_weight(layer, _module_dtype(layer))


_conv_weight = property(_read_conv_weight,
                        doc="The decoded weight, in the source's shape and the module's "
                            "dtype (float32 until a conversion), read-only.")


def _require_conv_groups(in_channels, out_channels, groups):
    """Refuse, as nn.Conv* do, groups that do not split both channel counts."""
    if groups <= 0:
        raise ValueError("groups must be a positive integer")
    if in_channels % groups != 0:
        raise ValueError("in_channels must be divisible by groups")
    if out_channels % groups != 0:
        raise ValueError("out_channels must be divisible by groups")


def _require_floating_input(x):
    """Refuse an input the decoded weight cannot follow: it is cast to the
    input's dtype, and an integer cast truncates the weight to zeros."""
    if not x.is_floating_point():
        raise TypeError("Input type (%s) should be a floating point type: the quantized "
                        "weight is decoded to the input's dtype" % x.dtype)


def _conv_bias(layer, x):
    """The bias in the input's dtype; the conversion passes its gradient back."""
    return layer.bias.to(x.dtype) if layer.bias is not None else None


def _padded_sides(layer):
    """F.pad's amounts for the layer's padding, last dimension first.

    A named padding is resolved as torch's convolutions resolve it: 'valid'
    pads nothing, 'same' splits d * (k - 1) with the smaller half first.
    """
    kernel = layer.kernel_size if isinstance(layer.kernel_size, tuple) else (layer.kernel_size,)
    dims = len(kernel)
    padding, dilation = layer.padding, layer.dilation
    if not isinstance(dilation, tuple):
        dilation = (dilation,) * dims
    if padding == "same":
        totals = [d * (k - 1) for d, k in zip(dilation, kernel)]
        sides = [(total // 2, total - total // 2) for total in totals]
    elif padding == "valid":
        sides = [(0, 0)] * dims
    else:
        padding = padding if isinstance(padding, tuple) else (padding,) * dims
        sides = [(p, p) for p in padding]
    return [amount for pair in reversed(sides) for amount in pair]


def _conv_input(layer, x):
    """The input to convolve and the padding to convolve it with.

    A layer converted from a convolution that pads in reflect, replicate or
    circular mode pads the input in that mode first and then convolves
    without padding, as torch's own convolution does for those modes.
    """
    mode = getattr(layer, "padding_mode", "zeros")
    if mode == "zeros":
        return x, layer.padding
    return F.pad(x, _padded_sides(layer), mode=mode), 0


_CONV_SIZES = ("in_channels", "out_channels", "kernel_size")


def _refuse_conv_source(cls, conv):
    """Refuse a source convolution the layer class cannot stand in for."""
    _refuse_source(cls, conv, _CONV_SIZES)
    mode = getattr(conv, "padding_mode", "zeros")
    if cls is KVQTrainableConvTranspose2d and mode != "zeros":
        raise ValueError('Only "zeros" padding mode is supported for ConvTranspose2d')


def _conv_extra_repr(layer):
    return (str(layer.in_channels) + ", " + str(layer.out_channels) + ", kernel="
            + str(layer.kernel_size) + ", error_bits=" + str(layer.error_bits))


def _conv_from_source(cls, conv, names, error_bits):
    """A layer of `cls` built from `conv` without running the constructor.

    The hyper-parameters `names` are copied by reference, with the source's
    padding mode, and the source's weight is quantized as it is (its dtype
    and device); the bias and the training flag are taken over.
    """
    _refuse_conv_source(cls, conv)
    layer = cls.__new__(cls)
    nn.Module.__init__(layer)
    for name in names:
        setattr(layer, name, getattr(conv, name))
    layer.padding_mode = getattr(conv, "padding_mode", "zeros")
    layer.error_bits = error_bits
    layer._quantize_and_store(conv.weight.data)
    _take_bias_and_mode(layer, conv)
    return layer


def _init_conv_weight_and_bias(layer, weight_shape, bias, out_channels, device):
    """Store a small random starting weight (std 0.02) and a zero bias if asked."""
    _refuse_meta(device)
    _refuse_empty(type(layer), weight_shape, in_channels=layer.in_channels,
                  out_channels=layer.out_channels, kernel_size=layer.kernel_size)
    layer._quantize_and_store(torch.randn(*weight_shape, device=device) * 0.02)
    if bias:
        layer.bias = nn.Parameter(torch.zeros(out_channels, device=device))
    else:
        layer.register_parameter("bias", None)


_CONV_COPIED = ("in_channels", "out_channels", "kernel_size", "stride", "padding", "dilation",
                "groups")
_CONV_TRANSPOSE_COPIED = ("in_channels", "out_channels", "kernel_size", "stride", "padding",
                          "output_padding", "dilation", "groups")


class _KVQConvNd(nn.Module):
    """What the quantized convolutions share, as torch's _ConvNd: the stored
    weight, its state entries, the forward up to the convolution itself
    (`_conv_forward`, per class) and the printed form."""

    _load_from_state_dict = _kvq_load_from_state_dict
    _save_to_state_dict = _kvq_save_weight_shape
    _apply = _kvq_apply
    __prepare_scriptable__ = _refuse_scripting

    @bind
    def _quantize_and_store(self, weight: torch.Tensor):
        """Quantize the weight ([out, in, *kernel], or [in, out, *kernel] transposed) and store."""
        _store_conv_weight(self, weight)

    @bind
    def _dequantize(self):
        return _rebuild_conv_weight(self)

    @bind
    def forward(self, x: torch.Tensor) -> torch.Tensor:
        _refuse_tracing(self)
        _require_floating_input(x)
        weight = self._dequantize().to(x.dtype)
        x_in, padding = _conv_input(self, x)
        return self._conv_forward(x_in, weight, _conv_bias(self, x), padding)

    weight = _conv_weight

    def extra_repr(self) -> "str":
        return _conv_extra_repr(self)


class KVQTrainableConv2d(_KVQConvNd):
    """Conv2d layer with KVQ error tracking - for vision models (ResNet, ConvNeXt, etc.)."""

    @_bind_with_error_bits
    def __init__(self, in_channels: int, out_channels: int, kernel_size, stride=1, padding=0,
                 dilation=1, groups=1, bias=True, error_bits: int = 2,
                 device: Optional[torch.device] = None):
        _require_conv_groups(in_channels, out_channels, groups)
        super().__init__()
        self.in_channels = in_channels
        self.out_channels = out_channels
        self.kernel_size = _pair(kernel_size)
        self.stride = _pair(stride)
        self.padding = _pair(padding)
        self.dilation = _pair(dilation)
        self.groups = groups
        self.error_bits = error_bits
        _init_conv_weight_and_bias(self, (out_channels, in_channels // groups, *self.kernel_size),
                                   bias, out_channels, device)

    @classmethod
    @_bind_with_error_bits
    def from_conv2d(cls, conv: "nn.Conv2d", error_bits: int = 2) -> "KVQTrainableConv2d":
        """Convert existing Conv2d layer."""
        return _conv_from_source(cls, conv, _CONV_COPIED, error_bits)

    def _conv_forward(self, x, weight, bias, padding):
        return F.conv2d(x, weight, bias, self.stride, padding, self.dilation, self.groups)


class KVQTrainableConv1d(_KVQConvNd):
    """Conv1d layer with KVQ error tracking - for audio models (Wav2Vec, etc.)."""

    @_bind_with_error_bits
    def __init__(self, in_channels: int, out_channels: int, kernel_size: int, stride=1,
                 padding=0, dilation=1, groups=1, bias=True, error_bits: int = 2,
                 device: Optional[torch.device] = None):
        _require_conv_groups(in_channels, out_channels, groups)
        super().__init__()
        self.in_channels = in_channels
        self.out_channels = out_channels
        self.kernel_size = kernel_size
        self.stride = stride
        self.padding = padding
        self.dilation = dilation
        self.groups = groups
        self.error_bits = error_bits
        _init_conv_weight_and_bias(self, (out_channels, in_channels // groups, kernel_size), bias,
                                   out_channels, device)

    @classmethod
    @_bind_with_error_bits
    def from_conv1d(cls, conv: "nn.Conv1d", error_bits: int = 2) -> "KVQTrainableConv1d":
        """Convert existing Conv1d layer."""
        return _conv_from_source(cls, conv, _CONV_COPIED, error_bits)

    def _conv_forward(self, x, weight, bias, padding):
        return F.conv1d(x, weight, bias, self.stride, padding, self.dilation, self.groups)


class KVQTrainableConvTranspose2d(_KVQConvNd):
    """ConvTranspose2d with KVQ - for diffusion models (U-Net decoder, GANs)."""

    @_bind_with_error_bits
    def __init__(self, in_channels: int, out_channels: int, kernel_size, stride=1, padding=0,
                 output_padding=0, groups=1, bias=True, dilation=1, error_bits: int = 2,
                 device: Optional[torch.device] = None):
        _require_conv_groups(in_channels, out_channels, groups)
        super().__init__()
        self.in_channels = in_channels
        self.out_channels = out_channels
        self.kernel_size = _pair(kernel_size)
        self.stride = _pair(stride)
        self.padding = _pair(padding)
        self.output_padding = _pair(output_padding)
        self.dilation = _pair(dilation)
        self.groups = groups
        self.error_bits = error_bits
        _init_conv_weight_and_bias(self, (in_channels, out_channels // groups, *self.kernel_size),
                                   bias, out_channels, device)

    @classmethod
    @_bind_with_error_bits
    def from_conv_transpose2d(cls, conv: "nn.ConvTranspose2d",
                              error_bits: int = 2) -> "KVQTrainableConvTranspose2d":
        """Convert existing ConvTranspose2d layer."""
        return _conv_from_source(cls, conv, _CONV_TRANSPOSE_COPIED, error_bits)

    def _conv_forward(self, x, weight, bias, padding):
        # Only "zeros" padding is taken (_refuse_conv_source), so `padding` is the layer's.
        return F.conv_transpose2d(x, weight, bias, self.stride, padding, self.output_padding,
                                  self.groups, self.dilation)
