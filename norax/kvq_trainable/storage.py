# How a layer holds its weight: the six buffers of the format, the guards
# that refuse what they cannot hold, quantizing into them (whole, in row
# chunks, against locked scales), decoding them, row access, the padding
# row of an embedding, and the dtype rules of nn.Module._apply.

import contextlib
import contextvars
import warnings

import torch
import torch.nn as nn

from .. import _C
from .._binding import bind, to_int
from .. import kvq_trainable as _pkg


def _refuse_jit(layer, entry):
    raise NotImplementedError(
        "%s does not support %s: its weight is rebuilt by norax's extension, which TorchScript "
        "cannot record. Run the model in eager mode or compile it with torch.compile, which "
        "gives the same results." % (type(layer).__name__, entry))


def _refuse_tracing(layer):
    """Called first in every quantized layer's forward: torch.jit.trace would
    record the extension's results as uninitialised tensors."""
    if torch.jit.is_tracing():
        _refuse_jit(layer, "torch.jit.trace")


def _refuse_scripting(layer):
    """The quantized layers' __prepare_scriptable__: torch.jit.script asks
    every module for it before compiling anything."""
    _refuse_jit(layer, "torch.jit.script")


# ---- state shared by the quantized layers ------------------------------------
# Module-level helpers that every layer holding the KVQ buffers uses, so the
# linear, embedding and convolution layers behave alike as nn.Modules.  A
# layer takes them by assignment in its class body:
#     _load_from_state_dict = _kvq_load_from_state_dict
#     _apply = _kvq_apply
#     __prepare_scriptable__ = _refuse_scripting

_KVQ_CODE_BUFFERS = ("weight_int4", "weight_scale", "error_packed", "error_scale")
_KVQ_OUTLIER_BUFFERS = ("outlier_values", "outlier_indices")
_KVQ_BUFFERS = _KVQ_CODE_BUFFERS + _KVQ_OUTLIER_BUFFERS
# Floating buffers whose dtype is part of the format, not of the module.
_KVQ_FLOAT_BUFFERS = ("weight_scale", "error_scale", "outlier_values")


def _kvq_weight_shape(layer):
    """The dense weight shape of a quantized layer."""
    if getattr(layer, "_weight_shape", None) is not None:
        return tuple(layer._weight_shape)
    if hasattr(layer, "num_embeddings"):
        return (layer.num_embeddings, layer.embedding_dim)
    return (layer.out_features, layer.in_features)


def _kvq_matrix_shape(layer):
    """(rows, cols) of the flat matrix the layer's buffers encode."""
    shape = _kvq_weight_shape(layer)
    cols = 1
    for size in shape[1:]:
        cols *= size
    return shape[0], cols


def _refuse_shape(given, expected, name):
    """Refuse a weight of shape `given` where a layer holds one of `expected`."""
    if tuple(given) != tuple(expected):
        raise ValueError("%s of shape %s does not match the layer's weight shape %s"
                         % (name, tuple(given), tuple(expected)))


def _require_weight_shape(layer, weight, name):
    """Refuse a weight of another shape than the layer's, before any store."""
    _refuse_shape(weight.shape, _kvq_weight_shape(layer), name)


# The widths the error term can be stored in.
_ERROR_BITS = (1, 2, 4, 8)


def _to_error_bits(name, value):
    """A number converted as int() converts it, refused unless it is one of
    the error term's widths, in words that name them (checked on entry: the
    store would refuse it only once it quantizes, a load only after
    building the skeleton and reading a shard)."""
    bits = to_int(name, value)
    if bits not in _ERROR_BITS:
        raise ValueError(f"{name} must be 1, 2, 4 or 8 (the width of the error term), "
                         f"got {bits}")
    return bits


# The binder of the layers' constructors and class methods, which take an
# `error_bits`.
_bind_with_error_bits = bind(converters={"error_bits": _to_error_bits})


def _refuse_meta(device):
    """Refuse to build a quantized layer on the meta device.

    No device means torch's default one, which `with torch.device("meta")`
    makes the meta device.
    """
    if device is None:
        device = torch.get_default_device()
    if torch.device(device).type == "meta":
        raise ValueError("a quantized layer cannot be built on the meta device: quantizing "
                         "its weight needs the weight's values; build it on 'cpu' or 'cuda'")


def _refuse_empty(cls, shape, **sizes):
    """Refuse a layer without weights, naming its sizes.

    The format codes rows of at least one value, each with its own scale;
    an empty layer would have nothing to hold and nothing to save.
    """
    if 0 in tuple(shape):
        raise ValueError("%s(%s) has no weights: a quantized layer needs a weight of at least "
                         "one row and one column, got shape %s"
                         % (cls.__name__, ", ".join("%s=%s" % item for item in sizes.items()),
                            tuple(shape)))


def _refuse_source(cls, source, size_names):
    """Refuse a source layer whose weight cannot be quantized into a `cls`.

    `size_names`: the source's attributes that name its sizes in the message.
    """
    _refuse_meta(source.weight.device)
    _refuse_empty(cls, source.weight.shape,
                  **{name: getattr(source, name) for name in size_names})


def _require_row_range(layer, row_start, row_end):
    """Refuse a row range outside the layer's matrix before any offset is formed."""
    rows = _kvq_matrix_shape(layer)[0]
    if not 0 <= row_start <= row_end <= rows:
        raise ValueError("rows %d to %d do not lie within the layer's %d rows"
                         % (row_start, row_end, rows))


def _kvq_apply(layer, fn, recurse=True):
    """nn.Module._apply that keeps the format's buffers in their dtypes and
    records the floating dtype a conversion gives tensors.

    Conversions such as `.half()` or `.to(torch.bfloat16)` would round the
    float16 scales and outliers, and `.type(dtype)` converts every tensor,
    the integer codes and outlier positions too (float16 rounds position
    4001 to 4000); a later conversion back could not undo either.  The six
    buffers only follow the device of the call.  Parameters (bias, shadow
    weight) and every other buffer follow the call as in torch.

    The layer records the dtype that a conversion (.half(), .bfloat16(),
    .float(), .double(), .to(dtype), .type(dtype)) turns float32 and float64
    tensors alike into, so that what it gives out follows the module's dtype
    as a torch layer's does: an embedding's lookups and every layer's
    `weight` (_read_weight).  A move between devices keeps the two apart and
    leaves the record as it was.
    """
    before = {name: layer._buffers[name] for name in _KVQ_BUFFERS
              if layer._buffers.get(name) is not None}
    result = nn.Module._apply(layer, fn, recurse)
    for name, tensor in before.items():
        after = layer._buffers.get(name)
        if after is not None and after.dtype != tensor.dtype:
            layer._buffers[name] = tensor.to(after.device)
    _follow_shadow_dtype(layer)
    made = {fn(torch.empty(0, dtype=dtype)).dtype for dtype in (torch.float32, torch.float64)}
    if len(made) == 1 and next(iter(made)).is_floating_point:
        layer._output_dtype = made.pop()
    return result


def _take_row_of(layer, buffers):
    """The layer's padding row as the six `buffers` (the layer's own or a
    state's) hold it: see _take_padding_row."""
    codes, scale, error_codes, error_scale, values, indices = buffers
    # The reader shares its checks with the writer, which needs contiguous codes.
    return _C.kvq_take_row(codes.contiguous(), scale, error_codes.contiguous(), error_scale,
                           values, indices, _padding_row(layer), *_kvq_matrix_shape(layer),
                           layer.error_bits)


def _layer_device(layer):
    """Where the layer's tensors live (the CPU for a layer holding none)."""
    for tensor in list(layer._buffers.values()) + list(layer._parameters.values()):
        if tensor is not None:
            return tensor.device
    return torch.device("cpu")


# ---- shared orchestration of the quantized layers ---------------------------
# Every KVQ layer holds a (rows, cols) weight in the same six buffers and
# trains it the same way.  These helpers take the layer, and its rows and
# cols where a layer names them by its own attributes, so that each layer
# class stays a thin shell over one implementation.

def _require_quantized_buffers(layer, error=AttributeError):
    """Refuse to code a layer whose buffers shadow training has freed."""
    if layer.weight_int4 is None:
        raise error("the quantized buffers have been freed by enable_training(); "
                    "call disable_training() to quantize the shadow weight again")


def _register_quantized(layer, weight_int4, weight_scale, error_packed, error_scale,
                        outlier_values, outlier_indices):
    """Register the six buffers; a None scale keeps the stored (locked) one."""
    layer.register_buffer("weight_int4", weight_int4)
    if weight_scale is not None:
        layer.register_buffer("weight_scale", weight_scale)
    layer.register_buffer("error_packed", error_packed)
    layer.register_buffer("error_scale", error_scale)
    if outlier_values is None or outlier_values.numel() == 0:
        outlier_values = outlier_indices = None
    layer.register_buffer("outlier_values", outlier_values)
    layer.register_buffer("outlier_indices", outlier_indices)


def _locked_scale(layer):
    """The stored weight scale while streaming has locked it, else None."""
    if getattr(layer, "_scales_locked", False) and getattr(layer, "weight_scale", None) is not None:
        return layer.weight_scale
    return None


# The layer that the converter or the loader is storing: its path in the
# model, which the tiny-weight warning names, and, when the converter has
# judged the weight before changing the model, the number of rows it warned
# of (None: the store judges).  Unset for direct use of a layer.
_storing_at = contextvars.ContextVar("norax_storing_at", default=None)


@contextlib.contextmanager
def _storing_layer(path, small_rows=None):
    """Name `path` in the warnings of the stores within, and take `small_rows`
    (unless None) as their judged count of rows below float16's scale range."""
    token = _storing_at.set((path, small_rows))
    try:
        yield
    finally:
        _storing_at.reset(token)


def _small_rows_warning(cls_name, rows, cols, count, path=None):
    """Warn of `count` of a layer's `rows` stored below float16's normal scale range."""
    where = "" if path is None else path + ": "
    warnings.warn("%s%s with a %d x %d weight: %d of its %d rows have a largest magnitude "
                  "below about 4.3e-04, where the float16 row scale leaves float16's normal "
                  "range, and are stored with less precision (about 10-20%% relative error at "
                  "1e-06; rows below about 2e-07 decode as zeros)"
                  % (where, cls_name, rows, cols, count, rows), UserWarning)


def _warn_small_rows(layer, weight, weight_scale):
    """Warn, once per layer, of rows too small for the float16 scale's normal range.

    A row whose largest magnitude is below about 7 x 2^-14 (4.3e-4) gets a
    four-bit scale below float16's smallest normal value (2^-14), which
    keeps fewer significant bits (none below about 2e-7, where the row
    decodes as zeros).  The format stores such rows all the same; all-zero
    rows lose nothing and are not counted.  Within the converter or the loader the warning
    names the layer's path in the model; where the converter has already
    warned while checking the model, it is not given again.
    """
    if layer.__dict__.get("_warned_small_rows", False):
        return
    path, judged = _storing_at.get() or (None, None)
    count = judged if judged is not None else _C.kvq_rows_below_scale_range(weight, weight_scale)
    if count == 0:
        return
    layer._warned_small_rows = True
    if judged is None:
        _small_rows_warning(type(layer).__name__, weight.shape[0], weight.shape[1], count, path)


def _codec_quantize(layer, weight, fixed_scale=None):
    """The tensor codec's buffers for `weight`, on its device.

    Returns (codes, float16 scale, error codes, float16 error scale,
    outlier values, outlier indices); the scale is refined only when none
    is fixed.  A weight whose scales overflow float16 is refused here,
    before anything is stored.
    """
    # One C++ call codes the weight and its error term together: on the CPU
    # it works in row bands and never holds the whole error.
    packed, scale, error_codes, error_scale, outlier_values, outlier_indices = (
        _C.quantize_store(weight, fixed_scale, layer.error_bits, _pkg._OUTLIER_SIGMA))
    if outlier_values is not None and not _C.all_finite(outlier_values):
        raise ValueError("weight holds outliers beyond float16: the KVQ format stores an "
                         "outlier value up to 65504 in magnitude")
    weight_scale = _C.kvq_store_scale(scale, "weight_scale")
    error_scale = _C.kvq_store_scale(error_scale, "error_scale")
    if fixed_scale is None:
        # A locked scale was judged when it was made.
        _warn_small_rows(layer, weight, weight_scale)
    return packed, weight_scale, error_codes, error_scale, outlier_values, outlier_indices


def _store_weight(layer, weight, existing_scale, adapted=False):
    """Quantize `weight` into the layer's buffers.

    With an existing (locked) scale the codes are made against it, in row
    chunks for large 2-D weights; without one the scales are fresh and
    refined.  `adapted`: the existing scale is a new one to store as well.
    """
    if (existing_scale is not None and weight.dim() == 2
            and weight.numel() > _pkg._CHUNKED_STORE_MIN_NUMEL):
        layer._quantize_and_store_chunked(weight, existing_scale, weight.device)
        if adapted:
            layer.register_buffer("weight_scale", existing_scale)
        return
    packed, scale, error_codes, error_scale, outlier_values, outlier_indices = (
        _codec_quantize(layer, weight, existing_scale))
    if existing_scale is None:
        stored_scale = scale
    else:
        stored_scale = existing_scale if adapted else None
    _register_quantized(layer, packed, stored_scale, error_codes, error_scale,
                        outlier_values, outlier_indices)


def _store_chunked(layer, weight, existing_scale):
    """Codes, error codes and error scales against a locked per-row scale.

    The layer's kept outliers stay: their positions read the stored values,
    so their error neither is coded nor sets a row's error scale.
    """
    outlier_values = getattr(layer, "outlier_values", None)
    outlier_indices = getattr(layer, "outlier_indices", None)
    if outlier_values is None or outlier_indices is None:
        outlier_values = outlier_indices = None
    int4_packed, error_packed, error_scale = _C.kvq_quantize_locked(
        weight, existing_scale, outlier_indices, layer.error_bits, _pkg._STORE_CHUNK_ROWS)
    if outlier_values is not None:
        # Kept outlier positions are overwritten on every read, so their
        # values must follow the weight being stored.
        outlier_values = outlier_values.clone()
        _C.kvq_outliers_refresh_(outlier_values, outlier_indices, weight, 0)
    torch.cuda.empty_cache()
    layer.register_buffer("weight_int4", int4_packed)
    layer.register_buffer("error_packed", error_packed)
    layer.register_buffer("error_scale", error_scale)
    if not hasattr(layer, "outlier_values"):
        layer.register_buffer("outlier_values", None)
        layer.register_buffer("outlier_indices", None)
    elif outlier_values is not None:
        layer.register_buffer("outlier_values", outlier_values)


def _update_weight(layer, new_weight):
    """Quantize a new weight with fresh, refined scales."""
    _require_weight_shape(layer, new_weight, "new_weight")
    packed, scale, error_codes, error_scale, outlier_values, outlier_indices = (
        _codec_quantize(layer, new_weight))
    _register_quantized(layer, packed, scale, error_codes, error_scale,
                        outlier_values, outlier_indices)


def _reconstruct(layer, rows, cols, dtype):
    """The whole (rows, cols) weight in `dtype`, outliers applied."""
    _require_quantized_buffers(layer)
    return _C.kvq_reconstruct(layer.weight_int4, layer.weight_scale, layer.error_packed,
                              layer.error_scale, layer.outlier_values, layer.outlier_indices,
                              rows, cols, layer.error_bits, dtype, _pkg._DEQUANT_BLOCK_ROWS)


def _takes_writes_back(tensor):
    """Whether a write can go back into a strided buffer (all are 0-D or 1-D):
    not where elements share memory, nor into an inference tensor."""
    shared = tensor.dim() == 1 and tensor.numel() > 1 and tensor.stride(0) == 0
    return not shared and not tensor.is_inference()


@contextlib.contextmanager
def _contiguous_buffers(layer):
    """The layer's buffers as the extension's in-place writers need them: contiguous.

    A buffer that is not (a state's tensor taken with `assign=True`, sliced
    from a larger one) is replaced by a contiguous copy meanwhile, and what
    was written to the copy goes back into it afterwards, so the memory the
    layer took keeps holding its weight, as an optimizer's step writes into
    a strided parameter.  A buffer whose elements share memory (`expand`)
    cannot hold a write of its own per element, and an inference tensor
    takes no write outside inference mode: the layer keeps the copy.  A
    refused write leaves the buffers as they were.
    """
    strided = {name: tensor for name in _KVQ_BUFFERS
               if (tensor := layer._buffers.get(name)) is not None and not tensor.is_contiguous()}
    copies = {name: tensor.contiguous() for name, tensor in strided.items()}
    layer._buffers.update(copies)
    try:
        yield
    except BaseException:
        layer._buffers.update(strided)
        raise
    with torch.no_grad():
        for name, tensor in strided.items():
            if layer._buffers.get(name) is copies[name] and _takes_writes_back(tensor):
                tensor.copy_(copies[name])
                layer._buffers[name] = tensor


def _encode_rows(layer, weight_chunk, row_start, row_end, cols):
    """Re-encode rows [row_start, row_end) in place against the stored scales."""
    _require_quantized_buffers(layer, TypeError)
    _require_row_range(layer, row_start, row_end)
    # The encoder takes its row length from the chunk: any other shape
    # would write codes at the wrong offsets of the flat buffers.
    if tuple(weight_chunk.shape) != (row_end - row_start, cols):
        raise ValueError("weight_chunk of shape %s does not hold rows %d to %d of %d columns"
                         % (tuple(weight_chunk.shape), row_start, row_end, cols))
    with _contiguous_buffers(layer):
        _C.kvq_encode_rows(weight_chunk, layer.weight_scale, layer.error_scale,
                           layer.weight_int4, layer.error_packed, row_start, layer.error_bits)


def _decode_rows(layer, row_start, row_end, cols):
    """Rows [row_start, row_end) as a new float32 band, outliers not applied."""
    _require_quantized_buffers(layer)
    _require_row_range(layer, row_start, row_end)
    return _C.kvq_decode_rows(layer.weight_int4, layer.weight_scale, layer.error_packed,
                              layer.error_scale, row_start, row_end, cols, layer.error_bits)


def _padding_row(layer):
    """The row of an embedding's padding index (negative ones counted from the end), or None.

    That row receives no gradient, as in nn.Embedding: the updates take no step on it.
    """
    padding_idx = getattr(layer, "padding_idx", None)
    if padding_idx is None:
        return None
    rows = _kvq_matrix_shape(layer)[0]
    return padding_idx + rows if padding_idx < 0 else padding_idx


def _take_padding_row(layer):
    """The padding row's stored codes, scales and outliers, or None.

    A store of the whole table would round that row again, although it gets
    no gradient; _put_padding_row puts what this took back.
    """
    if _padding_row(layer) is None or layer.weight_int4 is None:
        return None
    return _take_row_of(layer, tuple(getattr(layer, name, None) for name in _KVQ_BUFFERS))


def _put_padding_row(layer, kept, target=None, decay=None, copy_dtypes=None):
    """Put the row _take_padding_row took back into the buffers, in place.

    `target`/`decay`: the values the row should move to (weight decay); an
    element takes them only where that moves it toward zero, so the row never
    grows and stays bit for bit when nothing is wanted of it.  `copy_dtypes`:
    the target is a shadow's row, which took the kept row rounded to the
    first of these dtypes and then converted to each of the others in turn
    (_shadow_dtypes); where it still holds what that left, nothing is
    wanted.  Where a value grew beyond that or took the other sign, which
    decay never does, a gradient or a write moved the row, which is then
    left as the store of the whole shadow made it; a row that only shrank,
    signs kept, is taken as decayed.
    """
    if kept is None:
        return
    with _contiguous_buffers(layer):
        values, indices = _C.kvq_put_row_(
            layer.weight_int4, layer.weight_scale, layer.error_packed, layer.error_scale,
            layer.outlier_values, layer.outlier_indices, _padding_row(layer),
            *_kvq_matrix_shape(layer), layer.error_bits, *kept, target=target, decay=decay,
            copy_dtypes=copy_dtypes)
        if values is not layer.outlier_values or indices is not layer.outlier_indices:
            layer.register_buffer("outlier_values", values)
            layer.register_buffer("outlier_indices", indices)


# The dtype enable_training() makes a shadow weight in.
_SHADOW_DTYPE = torch.float16

# A row decoded to float32 holds values that float32 and float64 hold
# exactly, and so do its roundings to float16 and bfloat16: the wide dtypes
# never round a shadow's row, the narrow ones may.
_WIDE_DTYPES = (torch.float32, torch.float64)
_NARROW_DTYPES = (torch.float16, torch.bfloat16)


def _rounds_again(held, dtype):
    """Whether converting to `dtype` can change a row that went through the
    roundings to the dtypes `held`, in order.

    Rounding to one dtype twice is rounding once.  Rounding to float16 after
    bfloat16 (whatever came between) leaves values that both hold, or
    infinities, so neither changes them again; rounding to bfloat16 after
    float16 can still give a value float16 does not hold (65504 becomes
    65536).  Any other floating dtype rounds anew wherever it comes.
    """
    if dtype in _WIDE_DTYPES or dtype == held[-1]:
        return False
    if dtype not in _NARROW_DTYPES or any(each not in _WIDE_DTYPES + _NARROW_DTYPES
                                          for each in held):
        return True
    narrow = [each for each in held if each in _NARROW_DTYPES]
    return not (torch.bfloat16 in narrow
                and torch.float16 in narrow[narrow.index(torch.bfloat16):])


def _held_dtypes(dtypes):
    """The dtypes of `dtypes` (a shadow's conversions, the first the one it was
    made in) whose roundings can change its row, in order: the row rounded
    through them is the row rounded through all of `dtypes`, bit for bit.
    Among float16, bfloat16, float32 and float64 they are at most three
    (float16, bfloat16, float16) however many conversions there were."""
    held = tuple(dtypes[:1])
    for dtype in dtypes[1:]:
        if _rounds_again(held, dtype):
            held += (dtype,)
    return held


def _shadow_dtypes(layer):
    """The dtypes a shadow weight holding the kept padding row has held since it
    took that row, in order, the first the one it was made in, each only
    where its rounding could change the row (_held_dtypes).

    Each conversion to bfloat16 rounds the row again, and the shadow's
    dtype at the end does not tell whether one happened (bfloat16 to
    float32 and back to float16 is one), so leaving shadow mode judges the
    row against the conversions it went through.  A record kept before it
    was bounded (a pickle's) is reduced as it is read.
    """
    return _held_dtypes(layer.__dict__.get("_padding_row_dtypes", (_SHADOW_DTYPE,)))


def _note_shadow_dtype(layer, dtype):
    """Record that the shadow holding the kept padding row was converted to `dtype`."""
    dtypes = _shadow_dtypes(layer)
    layer._padding_row_dtypes = dtypes + (dtype,) if _rounds_again(dtypes, dtype) else dtypes


def _follow_shadow_dtype(layer):
    """Record the shadow's dtype after a conversion or a load, where it holds a
    kept padding row."""
    shadow = layer._parameters.get("_shadow_weight")
    if shadow is not None and layer.__dict__.get("_padding_row_kept") is not None:
        _note_shadow_dtype(layer, shadow.dtype)


def _lookup_rows(layer, indices):
    """Rows `indices` of an embedding's table as float32, only those decoded.

    Bit for bit `F.embedding(indices, layer._dequantize(), layer.padding_idx)`,
    with the same errors.
    """
    _require_quantized_buffers(layer)
    rows = layer.num_embeddings
    padding_idx = layer.padding_idx
    if padding_idx is not None and not -rows <= padding_idx < rows:
        raise AssertionError("Padding_idx must be within num_embeddings")
    return _C.kvq_embedding_lookup(indices, layer.weight_int4, layer.weight_scale,
                                   layer.error_packed, layer.error_scale, layer.outlier_values,
                                   layer.outlier_indices, rows, layer.embedding_dim,
                                   layer.error_bits)
