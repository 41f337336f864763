# The training modes of a quantized layer (shadow weight, streaming) and the
# streaming update that applies a pending compressed gradient to the
# quantized weight, whole or row band by row band.

import torch
import torch.nn as nn

from .. import _C
from .._binding import to_exact_bool, to_finite_float, to_finite_non_negative_float
from .. import kvq_trainable as _pkg
from .codec import KVQ4Accumulator, _OWN_GRAD_DECODER, _decode_grad_rows, _clear_streaming_gradient
from .storage import (_KVQ_BUFFERS, _require_quantized_buffers, _contiguous_buffers, _padding_row,
                      _take_padding_row, _put_padding_row, _SHADOW_DTYPE, _shadow_dtypes)


def _require_finite_gradient(layer):
    """Refuse an update whose pending compressed gradient is not finite.

    A decoded value is 1.25 times its group's float16 scale, so the gradient
    is finite exactly when the scales of its groups are.  The gradient is
    dropped (a further backward pass would only add to it) and the layer's
    weight and update state are left as they were.
    """
    scales = layer._grad_scales.reshape(-1)[:layer._grad_n_groups]
    if _C.all_finite(scales):
        return
    for name in ("_grad_scales", "_grad_packed_signs", "_grad_shape", "_grad_n",
                 "_grad_n_groups"):
        setattr(layer, name, None)
    raise ValueError("the pending gradient is not finite (it holds NaN or infinite values); "
                     "the update was refused and the gradient dropped, the weight and the "
                     "update state are unchanged")


def _held_padding_row(layer):
    """The row a streaming update holds still: the padding row, unless the
    pending gradient holds a read of the whole table (tied logits read
    `weight`), whose share that row takes as nn.Embedding's weight does; a
    lookup leaves it out either way."""
    if getattr(layer, "_grad_reads_padding_row", False):
        return None
    return _padding_row(layer)


# ---- training modes ------------------------------------------------------------

def _enter_shadow(layer, free_quantized):
    """Register the float16 shadow weight; optionally free the six buffers.

    A layer already in shadow mode is left as it is.  A streaming layer is
    refused before anything changes when the buffers would be freed: its
    pending gradient and update state belong to the quantized weight they
    hold (as a shadow layer that freed its buffers is refused streaming
    mode).  With the buffers kept it goes on streaming, the shadow beside
    them, as a shadow layer that kept them enters streaming mode.
    """
    if getattr(layer, "_shadow_weight", None) is not None:
        return
    if free_quantized and getattr(layer, "_streaming_mode", False):
        raise RuntimeError("Cannot enable shadow training: the layer is in streaming mode. "
                           "Call disable_streaming_training() first (it drops a pending "
                           "gradient; update_from_gradient() applies it).")
    kept = _take_padding_row(layer)
    layer.register_parameter("_shadow_weight",
                             nn.Parameter(layer._dequantize(dtype=_SHADOW_DTYPE)))
    if kept is not None:
        # The shadow holds the padding row in float16 only: leaving shadow
        # mode puts the stored row back, moved only toward zero, unless it
        # moved as decay cannot (_put_padding_row).
        layer._padding_row_kept = kept
        layer._padding_row_dtypes = (_SHADOW_DTYPE,)
    if free_quantized:
        for name in ("weight_int4", "weight_scale", "error_packed", "error_scale"):
            setattr(layer, name, None)
        for name in ("outlier_values", "outlier_indices"):
            if hasattr(layer, name):
                setattr(layer, name, None)
        torch.cuda.empty_cache()


def _leave_shadow(layer):
    """Quantize the shadow weight back with fresh scales and drop the parameter."""
    shadow = getattr(layer, "_shadow_weight", None)
    if shadow is None:
        return
    if not _C.all_finite(shadow.data):
        raise ValueError("the shadow weight is not finite (it holds NaN or infinite values) "
                         "and cannot be quantized; the layer stays in shadow mode.  In "
                         "float16 an optimizer's eps of 1e-8 is 0: use eps >= 1e-4 with "
                         "Adam/AdamW, or SGD (see the README)")
    kept = layer.__dict__.get("_padding_row_kept")
    layer.update_weight(shadow.data)
    if kept is not None:
        _put_padding_row(layer, kept, shadow.data[_padding_row(layer)],
                         copy_dtypes=_shadow_dtypes(layer))
    layer.__dict__.pop("_padding_row_kept", None)
    layer.__dict__.pop("_padding_row_dtypes", None)
    layer.register_parameter("_shadow_weight", None)


def _enter_streaming(layer, numel, empty_message):
    """Streaming mode for a layer of `numel` weights, size gates included."""
    if layer.weight_int4 is None or layer.weight_int4.numel() == 0:
        raise RuntimeError(empty_message)
    if _pkg.SCALE_HEADROOM > 1.0 and getattr(layer, "weight_scale", None) is not None:
        # Enlarged scales change what every code means: encode the weight
        # again against them so the stored weight stays the same.  A scale
        # float16 cannot hold is refused first; any other refusal of the
        # store puts the scale and the lock back (the stores replace buffers
        # only once they have all of them), so the layer stays as it was.
        enlarged = layer.weight_scale * _pkg.SCALE_HEADROOM
        if not _C.all_finite(enlarged):
            raise ValueError("SCALE_HEADROOM = %r enlarges weight_scale beyond float16 (largest "
                             "65504); streaming mode was not entered" % (_pkg.SCALE_HEADROOM,))
        weight = layer._dequantize(dtype=torch.float32)
        kept = _take_padding_row(layer)  # takes no step, so needs no headroom
        scale, locked = layer.weight_scale, getattr(layer, "_scales_locked", False)
        layer._scales_locked = True
        layer.register_buffer("weight_scale", enlarged)
        try:
            layer._quantize_and_store(weight)
            _put_padding_row(layer, kept)
        except BaseException:
            layer.register_buffer("weight_scale", scale)
            layer._scales_locked = locked
            raise
    layer._streaming_mode = True
    layer._cuda_fused = False
    _clear_streaming_gradient(layer)
    layer._last_signs = None
    layer._credit_scale = 1.0
    layer._scales_locked = True
    layer._lazy_ef_enabled = bool(_pkg.LAZY_EF_ENABLED) and numel <= _pkg._LAZY_EF_MAX_NUMEL
    layer._variance_tracking_enabled = (bool(_pkg.VARIANCE_TRACKING)
                                        and numel <= _pkg._PER_WEIGHT_STATE_MAX_NUMEL)
    layer._grad_prescale_enabled = (bool(_pkg.GRAD_PRESCALE_ENABLED)
                                    and numel <= _pkg._PER_WEIGHT_STATE_MAX_NUMEL)
    layer._lazy_ef_interval = 8
    layer._lazy_ef_step = 0
    layer._lazy_ef_kvq = None
    layer._grad_marker = nn.Parameter(torch.zeros(1, device=layer.weight_int4.device))


def _mode_word(layer):
    """The training mode as the layers print it."""
    return "streaming" if getattr(layer, "_streaming_mode", False) else "shadow"


def _leave_streaming(layer):
    layer._streaming_mode = False
    _clear_streaming_gradient(layer)


# ---- streaming update ------------------------------------------------------------

def _streaming_update(layer, lr, weight_decay, grad_clip, loss_decreased):
    """Apply the pending gradient: row-chunked for large weights, else the full rule.

    The full rule is one transaction.  Every new value of the update state
    is staged; the layer's own stores run with the buffers they replace kept
    aside (a store replaces buffers only once it has all of them), and a
    refusal anywhere puts those back, so the layer, its update state and the
    pending gradient stay as they were and a retry is an uninterrupted
    update.  Only then is the state written and the new buffers copied into
    the kept buffers' storage where all of them fit (`_keep_buffer_storage`),
    which keeps them shared (`share_memory()`).
    """
    if layer._grad_n > _pkg._CHUNKED_UPDATE_MIN_NUMEL:
        return layer._update_from_gradient_chunked(lr, weight_decay)

    weight = layer._dequantize(dtype=torch.float32)
    decay = 1.0 - weight_decay * lr if weight_decay > 0 else None
    clip_val = grad_clip if grad_clip is not None else _pkg.KVQ_GRAD_CLIP
    padding_row = _held_padding_row(layer)
    if padding_row is not None:
        # The padding row's values may share compression groups with looked-up
        # rows; decoded by rows, it reads as zero and so takes no step.
        rows, cols = layer._grad_shape
        grad = _decode_grad_rows(layer._grad_scales, layer._grad_packed_signs, 0, rows, cols,
                                 weight.device, padding_row)
        clip_factor = _C.stream_clip_factor(grad, clip_val)
    elif _pkg._decompress_torva_grad is _OWN_GRAD_DECODER:
        # The gradient is decoded and its norm taken in one pass.
        grad, clip_factor = _C.stream_decode_clip(
            layer._grad_scales, layer._grad_packed_signs, layer._grad_n, layer._grad_n_groups,
            _pkg.GROUP_SIZE_KVQ_GRAD, weight.device, clip_val)
    else:  # a decoder put in its place decodes, as the module's is documented to
        grad = _pkg._decompress_torva_grad(layer._grad_scales, layer._grad_packed_signs,
                                      layer._grad_n, layer._grad_n_groups, weight.device)
        clip_factor = _C.stream_clip_factor(grad, clip_val)
    staged = {}  # attribute -> value, written once the update has succeeded
    credit = layer._credit_scale
    if loss_decreased is not None:
        credit = credit * (_pkg.CREDIT_BOOST if loss_decreased else _pkg.CREDIT_DAMP)
        credit = credit if credit < 10.0 else 10.0  # a NaN credit becomes 10.0
        credit = staged["_credit_scale"] = float(credit if credit > 0.1 else 0.1)
    grad = grad.view(layer._grad_shape)
    momentum_buffer, momentum_out, coef, var_estimate, prescale = _conditioning_state(
        layer, grad, lr, staged)
    # The sign pass and the conditioning run as one pass over the gradient;
    # the new momentum goes into a tensor of its own, the old one stays.
    staged["_last_signs"], repeated, abs_mean, new_var = _C.stream_sign_condition_(
        grad, clip_factor, layer._last_signs, _pkg.SIGN_MOMENTUM_BOOST, _pkg.SIGN_MOMENTUM_BRAKE,
        credit,
        momentum_buffer, coef, var_estimate, _pkg.VARIANCE_BETA, _pkg.VARIANCE_EPS, prescale,
        momentum_out=momentum_out)
    if new_var is not None:
        staged["_var_estimate"] = new_var  # replaced: an estimate held from before keeps its values
    lr_eff = _accumulate_lr(layer, repeated, grad.numel(), lr, staged)
    _C.stream_step_(weight, grad, decay, abs_mean, _pkg.GRAD_PRESCALE_MIN, _pkg.GRAD_PRESCALE_MAX,
                    lr_eff)
    staged["_grad_mag_normalized"] = (_C.stream_grad_magnitude(grad) if _pkg.SCALE_ADAPTIVE_ENABLED
                                      else None)
    del grad

    kept = {name: layer._buffers.get(name, _ABSENT) for name in _KVQ_BUFFERS}
    grad_mag_before = getattr(layer, "_grad_mag_normalized", _ABSENT)
    acc = correct = None
    try:
        # The store reads the adaptive scale's magnitude from the layer.
        layer._grad_mag_normalized = staged["_grad_mag_normalized"]
        row = _take_padding_row(layer) if padding_row is not None else None
        _store_stepped(layer, weight, lr, weight_decay, decay, lr_eff)
        if row is not None:
            _put_padding_row(layer, row, weight[padding_row])
        if getattr(layer, "_lazy_ef_enabled", False):
            acc = layer._lazy_ef_kvq
            if acc is None:
                acc = KVQ4Accumulator(weight.shape, weight.device, dtype=torch.float64)
            step = layer._lazy_ef_step + 1
            correct = step >= layer._lazy_ef_interval
            # The accumulator (no one else holds its limbs) takes the
            # residual against the weight the buffers now hold, in one pass
            # that rebuilds that weight as it goes.  A correcting update only
            # forms the corrected weight from it and leaves the limbs alone:
            # they are cleared once its second store has succeeded.
            corrected = _C.stream_lazy_feedback_(
                acc.limb0, acc.limb1, acc.limb2, acc.limb3, weight, layer.weight_int4,
                layer.weight_scale, layer.error_packed, layer.error_scale, layer.outlier_values,
                layer.outlier_indices, layer.error_bits, _pkg._DEQUANT_BLOCK_ROWS,
                _pkg.LAZY_EF_DECAY if correct else None, keep_limbs=correct)
            if correct:
                row = _take_padding_row(layer) if padding_row is not None else None
                layer._quantize_and_store(corrected)
                if row is not None:
                    _put_padding_row(layer, row, corrected[padding_row])
            staged["_lazy_ef_kvq"] = acc
            staged["_lazy_ef_step"] = 0 if correct else step
    except BaseException:
        _put_back_buffers(layer, kept)
        if grad_mag_before is _ABSENT:
            layer.__dict__.pop("_grad_mag_normalized", None)
        else:
            layer._grad_mag_normalized = grad_mag_before
        raise
    if correct:
        acc.reset()
    _keep_buffer_storage(layer, kept)
    for name, value in staged.items():
        setattr(layer, name, value)
    _clear_streaming_gradient(layer)
    return True


# Stands for a buffer name that was not registered at all.
_ABSENT = object()

# Decoded weights stay below 8 x 65504 (codes) + 127 x 65504 (error codes);
# outliers below 65504.  A float32 step overflows the weight only when its
# decay factor or its rate is far beyond what a bound of the rest allows.
_DECODED_WEIGHT_BOUND = 1e7
_FLOAT32_MAX = 3.4028234663852886e38


def _store_stepped(layer, weight, lr, weight_decay, decay, lr_eff):
    """The layer's store of the stepped weight; a weight the step made
    non-finite is refused naming the setting that did it."""
    try:
        layer._quantize_and_store(weight)
    except ValueError:
        if _C.all_finite(weight):
            raise
        rate = "lr=%r" % (lr,)
        if lr_eff != lr:
            rate += " (%r with the layer's rate multiplier _lr_mult_ema)" % (lr_eff,)
        if decay is not None and not abs(decay) * _DECODED_WEIGHT_BOUND < _FLOAT32_MAX / 2:
            factor = "the decay factor 1 - weight_decay * lr is %r" % (decay,)
            if abs(lr_eff) < _FLOAT32_MAX:
                cause = "weight_decay=%r at %s (%s) makes" % (weight_decay, rate, factor)
            else:
                cause = "%s and weight_decay=%r (%s) make" % (rate, weight_decay, factor)
        else:
            cause = rate + " makes"
        raise ValueError("update_from_gradient: %s the weight non-finite; the update was "
                         "refused, the layer is unchanged and the gradient stays pending"
                         % cause) from None


def _put_back_buffers(layer, kept):
    """Register the buffers a refused update's stores replaced as they were."""
    for name, tensor in kept.items():
        if tensor is _ABSENT:
            layer._buffers.pop(name, None)
        elif layer._buffers.get(name) is not tensor:
            layer.register_buffer(name, tensor)


def _keep_buffer_storage(layer, kept):
    """Write an update's new buffers into the storage of the ones it started
    with, all six or none.

    Every holder of the old tensors (a process sharing them after
    `share_memory()`, a `state_dict()` taken before the update) must see one
    whole weight: the new one when every buffer takes its new value in
    place, else the old one.  A store may change the number of outliers
    (so the outlier buffers' sizes); then the layer keeps the new tensors,
    all of them, and the old ones keep the weight they held.
    """
    pairs = []
    for name in _KVQ_BUFFERS:
        old, new = kept[name], layer._buffers.get(name, _ABSENT)
        if new is old:
            continue
        if (old is _ABSENT or old is None or new is _ABSENT or new is None
                or new.shape != old.shape or new.dtype != old.dtype
                or new.device != old.device or not old.is_contiguous()
                or old.is_inference() or old.requires_grad):
            return
        pairs.append((name, old, new))
    with torch.no_grad():
        for _, old, new in pairs:
            old.copy_(new)
    for name, old, _ in pairs:
        layer.register_buffer(name, old)


def _accumulate_lr(layer, repeated, n, lr, staged):
    """Learning-rate accumulation; returns the effective rate.

    `repeated` is how many of the n gradient signs equal the previous
    update's, or None on the first update after entering streaming mode.
    The new multiplier state goes into `staged`.
    """
    if not _pkg.LR_ACCUM_ENABLED:
        return lr * getattr(layer, "_lr_mult_ema", 1.0)
    if getattr(layer, "_lr_mult", None) is None:
        mult, ema, warmup_done, peak = 1.0, 1.0, False, 0.0
    else:
        peak, warmup_done = layer._peak_lr_accum, layer._warmup_done
        mult, ema = layer._lr_mult, layer._lr_mult_ema
    if lr > peak:
        peak = lr
    elif lr < peak * 0.95:
        warmup_done = True
    if warmup_done and repeated is not None:
        if repeated / n > 0.5:
            mult = min(mult * _pkg.LR_ACCUM_BOOST, _pkg.LR_ACCUM_MAX)
        else:
            mult = max(mult * _pkg.LR_ACCUM_REDUCE, _pkg.LR_ACCUM_MIN)
    ema = _pkg.LR_ACCUM_EMA * ema + (1 - _pkg.LR_ACCUM_EMA) * mult
    staged.update(_lr_mult=mult, _lr_mult_ema=ema, _warmup_done=warmup_done,
                  _peak_lr_accum=peak)
    return lr * ema


def _conditioning_state(layer, grad, lr, staged):
    """The layer's gradient conditioning state for this update.

    Returns (momentum buffer or None, a new tensor for its next value,
    momentum coefficient, variance estimate or None, whether mean |grad| is
    wanted for the magnitude prescale that runs with the weight step); a
    buffer the first update creates, and the new peak rate, go into
    `staged`.
    """
    momentum_buffer = momentum_out = None
    coef = 0.0
    if _pkg.GRAD_MOMENTUM_ENABLED:
        momentum_buffer = getattr(layer, "_grad_momentum_buffer", None)
        if momentum_buffer is None:
            momentum_buffer = torch.zeros_like(grad)
            peak_lr = lr
        else:
            peak_lr = layer._peak_lr
        if lr > peak_lr:
            peak_lr = lr
        lr_ratio = lr / peak_lr if _pkg.LR_SCALED_MOMENTUM and peak_lr > 0 else 1.0
        coef = _pkg.GRAD_MOMENTUM * lr_ratio
        momentum_out = staged["_grad_momentum_buffer"] = _C.empty_for_fill_like(grad)
        staged["_peak_lr"] = peak_lr
    var_estimate = None
    if getattr(layer, "_variance_tracking_enabled", _pkg.VARIANCE_TRACKING):
        var_estimate = getattr(layer, "_var_estimate", None)
        if var_estimate is None:
            var_estimate = torch.full_like(grad, 0.001)
    prescale = bool(getattr(layer, "_grad_prescale_enabled", _pkg.GRAD_PRESCALE_ENABLED))
    return momentum_buffer, momentum_out, coef, var_estimate, prescale


def _row_chunked_update(layer, lr, weight_decay, chunk_rows, rows, cols):
    """The plain rule (decay, step times the rate multiplier average) per row band.

    Bands of `chunk_rows` rows are decoded, stepped and encoded back in place
    against the locked scales; outlier positions are loaded before the step
    and their stored values refreshed after it.
    """
    if chunk_rows <= 0:
        raise ValueError("chunk_rows must be positive, got %d" % chunk_rows)
    if getattr(layer, "_grad_scales", None) is None:
        raise RuntimeError("no gradient is pending: run a backward pass in streaming mode "
                           "before the update")
    _require_quantized_buffers(layer, RuntimeError)
    # Every row's gradient is checked before the first row is written.
    _require_finite_gradient(layer)
    lr_eff = lr * getattr(layer, "_lr_mult_ema", 1.0)
    decay = 1.0 - lr * weight_decay if weight_decay > 0 else None
    padding_row = _held_padding_row(layer)
    kept = _take_padding_row(layer) if padding_row is not None else None
    with _contiguous_buffers(layer):
        outlier_values = getattr(layer, "outlier_values", None)
        outlier_indices = getattr(layer, "outlier_indices", None)
        if outlier_values is None or outlier_indices is None:
            outlier_values = outlier_indices = None
        # One call walks every band (side by side on the CPU); it refuses an
        # update before writing any band.  A band beyond the rows is all of them.
        _C.stream_update_rows_(layer.weight_int4, layer.weight_scale, layer.error_packed,
                               layer.error_scale, outlier_values, outlier_indices,
                               layer._grad_scales, layer._grad_packed_signs, rows, cols,
                               layer.error_bits, _pkg.GROUP_SIZE_KVQ_GRAD,
                               min(chunk_rows, max(rows, 1)), decay, lr_eff, padding_row)
        _put_padding_row(layer, kept, decay=decay)
    _clear_streaming_gradient(layer)
    return True


# How the update entries take their settings: a NaN or infinite rate, decay
# or clip norm is refused before anything changes (it would otherwise reach
# the quantizer, or with a clip norm pass silently), so is a negative clip
# norm (it would flip the gradient), and `loss_decreased` must be a boolean
# (numpy's and a 0-dim bool tensor's count), since the string "False" is true.
_CHUNKED_UPDATE_SETTINGS = {"lr": to_finite_float, "weight_decay": to_finite_float}
_UPDATE_SETTINGS = dict(_CHUNKED_UPDATE_SETTINGS, grad_clip=to_finite_non_negative_float,
                        loss_decreased=to_exact_bool)
