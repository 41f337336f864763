# The state dictionary of the quantized layers: what a layer saves beside
# nn.Module's entries, and its load, which checks every entry first, fits
# the state to the layer's training mode and changes nothing when refused.

import warnings

import torch
import torch.nn as nn

from .. import _C
from .. import kvq_trainable as _pkg
from .codec import _packed_size
from .storage import (_KVQ_CODE_BUFFERS, _KVQ_OUTLIER_BUFFERS, _KVQ_BUFFERS, _kvq_weight_shape,
                      _kvq_matrix_shape, _ERROR_BITS, _take_row_of, _layer_device, _codec_quantize,
                      _padding_row, _SHADOW_DTYPE, _note_shadow_dtype, _follow_shadow_dtype)


# What an embedding in shadow mode keeps of its padding row's stored form
# (see _take_padding_row), in the order of the extension's row tuple, as its
# state dictionary names them.
_PADDING_ROW_NAMES = ("_padding_row_codes", "_padding_row_error_codes", "_padding_row_scale",
                      "_padding_row_error_scale", "_padding_row_outlier_positions",
                      "_padding_row_outlier_values")
# Saved beside them: which row of the table they are the stored form of, so
# that a layer whose padding row is another one does not take them for its own.
_PADDING_ROW_INDEX = "_padding_row_index"
_PADDING_ROW_ENTRIES = _PADDING_ROW_NAMES + (_PADDING_ROW_INDEX,)
# Entries a layer loads itself instead of leaving them to nn.Module.  The
# convolution layers save their weight's shape as `weight_shape`; an
# embedding saves the dtype of its lookups as an empty `_output_dtype`
# tensor of that dtype unless it is float32.
_KVQ_STATE_NAMES = (_KVQ_BUFFERS + ("_shadow_weight", "_grad_marker", "weight_shape",
                                    "_output_dtype") + _PADDING_ROW_ENTRIES)


def _describe(value):
    if not isinstance(value, torch.Tensor):
        return "a %s" % type(value).__name__
    return "%s of shape %s" % (value.dtype, tuple(value.shape))


def _taken_state_names(layer):
    """The entries of _KVQ_STATE_NAMES the layer loads itself: those a layer of
    its kind saves in one training mode or another.  The others (`weight_shape`
    outside a convolution, `_output_dtype` outside an embedding, the kept
    padding row outside an embedding with a padding row) are left to
    nn.Module, which reports them as unexpected keys, as it reports every key
    a module never saves."""
    names = _KVQ_BUFFERS + ("_shadow_weight", "_grad_marker")
    if getattr(layer, "_weight_shape", None) is not None:
        names += ("weight_shape",)  # a layer recording its weight's shape saves it
    if getattr(layer, "_saves_output_dtype", False):
        names += ("_output_dtype",)
    if _padding_row(layer) is not None:
        names += _PADDING_ROW_ENTRIES
    return names


def _stage_kvq_state(layer, entries, prefix):
    """Check the layer's own entries of a state dictionary.

    Returns (staged, errors): staged maps each buffer or parameter name to the
    tensor it will hold (None to drop it), or is None when nothing of the
    weight is to be loaded; errors lists messages naming the keys refused.
    """
    rows, cols = _kvq_matrix_shape(layer)
    n = rows * cols
    bits = layer.error_bits
    errors = []
    wanted = {
        "weight_int4": ((torch.uint8,), (_packed_size(n, 4),)),
        "error_packed": ((torch.int8 if bits == 8 else torch.uint8,),
                         (_packed_size(n, bits) if bits in _ERROR_BITS else -1,)),
    }

    def refuse(name, expected, value):
        errors.append("KVQ entry '%s%s' must be %s for a %d x %d weight with %d-bit error "
                      "codes, got %s" % (prefix, name, expected, rows, cols, bits,
                                         _describe(value)))

    codes = [name for name in _KVQ_CODE_BUFFERS if name in entries]
    outliers = [name for name in _KVQ_OUTLIER_BUFFERS if name in entries]
    shadow = entries.get("_shadow_weight")
    if codes and len(codes) < len(_KVQ_CODE_BUFFERS):
        missing = [prefix + name for name in _KVQ_CODE_BUFFERS if name not in entries]
        errors.append("KVQ entries %s are missing: the four code and scale buffers of a "
                      "quantized weight load together" % ", ".join(missing))
        return None, errors
    if len(outliers) == 1:
        missing = prefix + [name for name in _KVQ_OUTLIER_BUFFERS if name not in entries][0]
        errors.append("KVQ entry '%s' is missing: outlier values and indices load together"
                      % missing)
        return None, errors
    if outliers and not codes:
        errors.append("KVQ entries %soutlier_values and %soutlier_indices come without the "
                      "code and scale buffers of their weight" % (prefix, prefix))
        return None, errors
    if not codes and shadow is None:
        return None, errors

    staged = {}
    if codes:
        for name, (dtypes, shape) in wanted.items():
            value = entries[name]
            if (not isinstance(value, torch.Tensor) or value.dtype not in dtypes
                    or tuple(value.shape) != shape):
                refuse(name, "%s of shape %s" % (dtypes[0], shape), value)
            staged[name] = value
        scale_shapes = [(rows,)] + ([(), (1,)] if rows == 1 else [])
        for name in ("weight_scale", "error_scale"):
            value = entries[name]
            if (not isinstance(value, torch.Tensor) or value.dtype != torch.float16
                    or tuple(value.shape) not in scale_shapes):
                refuse(name, "torch.float16 of shape (%d,)" % rows, value)
            staged[name] = value
        values, indices = entries.get("outlier_values"), entries.get("outlier_indices")
        if outliers:
            if (not isinstance(values, torch.Tensor) or values.dtype != torch.float16
                    or values.dim() != 1):
                refuse("outlier_values", "a 1-D torch.float16 tensor", values)
            elif (not isinstance(indices, torch.Tensor)
                    or indices.dtype not in (torch.int32, torch.int64)
                    or tuple(indices.shape) != tuple(values.shape)):
                refuse("outlier_indices", "int32 or int64 of shape %s" % (tuple(values.shape),),
                       indices)
            elif indices.is_meta:
                pass  # a meta tensor has no positions to check
            elif indices.numel() and (int(indices.min()) < 0 or int(indices.max()) >= n):
                errors.append("KVQ entry '%soutlier_indices' holds positions outside the %d "
                              "weights of the layer" % (prefix, n))
            elif (repeated := _C.kvq_repeated_position(indices)) is not None:
                errors.append("KVQ entry '%soutlier_indices' lists position %d more than once: "
                              "each outlier position is stored once" % (prefix, repeated))
            if not errors and values.numel() == 0:
                values = indices = None
        staged["outlier_values"], staged["outlier_indices"] = values, indices
    else:
        # A dictionary of a shadow-mode layer whose buffers were freed.
        for name in _KVQ_BUFFERS:
            staged[name] = None
    expected_shape = _kvq_weight_shape(layer)
    if shadow is not None and (not isinstance(shadow, torch.Tensor)
                               or not shadow.is_floating_point()
                               or tuple(shadow.shape) != expected_shape):
        refuse("_shadow_weight", "a floating tensor of shape %s" % (expected_shape,), shadow)
    staged["_shadow_weight"] = shadow
    staged["_padding_row_kept"] = _stage_padding_row(layer, entries, prefix, refuse, errors)
    return (None if errors else staged), errors


def _stage_padding_row(layer, entries, prefix, refuse, errors):
    """The padding row a shadow-mode state kept (the extension's row tuple), or None.

    Only an embedding with a padding row takes it (see _taken_state_names); the
    six entries load together, and only into a layer whose padding row is
    the row they hold (`_padding_row_index`): another row of the table is no
    row the layer keeps.
    """
    given = [name for name in _PADDING_ROW_ENTRIES if name in entries]
    row = _padding_row(layer)
    if not given or row is None or any(isinstance(entries[name], torch.Tensor)
                                       and entries[name].is_meta for name in given):
        return None  # a meta state holds no row to keep
    missing = [name for name in _PADDING_ROW_NAMES if name not in entries]
    if missing:
        errors.append("KVQ entries %s are missing: the kept padding row's entries load together"
                      % ", ".join(prefix + name for name in missing))
        return None
    # A state saved before the row's number was kept beside it holds the
    # row of the layer it is loaded into, as it always did.
    index = entries.get(_PADDING_ROW_INDEX)
    if index is None:
        index = row
    elif (not isinstance(index, torch.Tensor) or index.dtype != torch.int64
            or index.shape != ()):
        refuse(_PADDING_ROW_INDEX, "a torch.int64 tensor of no dimensions", index)
        return None
    if int(index) != row:
        errors.append("KVQ entries '%s_padding_row_*' hold the stored form of row %d, the "
                      "padding row of the layer that saved them, but this layer's padding row "
                      "is %d: a layer keeps the stored form of its own padding row only (delete "
                      "those entries from the state to load its weight without them)"
                      % (prefix, int(index), row))
        return None
    cols = _kvq_matrix_shape(layer)[1]
    codes, error_codes, scale, error_scale, positions, values = (
        entries[name] for name in _PADDING_ROW_NAMES)
    wanted = ((codes, torch.int8, (cols,)), (error_codes, torch.int8, (cols,)),
              (scale, torch.float16, (1,)), (error_scale, torch.float16, (1,)))
    for name, (value, dtype, shape) in zip(_PADDING_ROW_NAMES, wanted):
        if not isinstance(value, torch.Tensor) or value.dtype != dtype or value.shape != shape:
            refuse(name, "%s of shape %s" % (dtype, shape), value)
    if (not isinstance(positions, torch.Tensor) or positions.dtype != torch.int64
            or positions.dim() != 1):
        refuse(_PADDING_ROW_NAMES[4], "a 1-D torch.int64 tensor", positions)
    elif (not isinstance(values, torch.Tensor) or values.dtype != torch.float16
            or values.shape != positions.shape):
        refuse(_PADDING_ROW_NAMES[5], "torch.float16 of shape %s" % (tuple(positions.shape),),
               values)
    elif not positions.is_meta and positions.numel() and not (
            row * cols <= int(positions.min()) and int(positions.max()) < (row + 1) * cols):
        errors.append("KVQ entry '%s%s' holds positions outside the padding row %d"
                      % (prefix, _PADDING_ROW_NAMES[4], row))
    return tuple(entries[name] for name in _PADDING_ROW_NAMES)


def _quantized_shadow(layer, shadow, kept, prefix):
    """A shadow weight's six buffers, stored as disable_training() stores it: fresh
    scales, and the padding row `kept` (when not None) put back where the
    shadow still holds it.  Refused with ValueError as that store refuses."""
    weight = shadow.detach()
    buffers = problem = None
    if weight.is_meta:
        problem = "is a meta tensor, whose values are not there to quantize"
    elif not _C.all_finite(weight):
        problem = "is not finite (it holds NaN or infinite values)"
    else:
        try:
            buffers = list(_codec_quantize(layer, weight.reshape(_kvq_matrix_shape(layer))))
        except ValueError as error:
            problem = "cannot be stored (%s)" % error
    if problem is not None:
        raise ValueError("KVQ entry '%s_shadow_weight' %s: the state is in shadow mode, and "
                         "a layer in %s mode takes its weight quantized"
                         % (prefix, problem, _mode_name(layer)))
    if buffers[4] is None or buffers[4].numel() == 0:
        buffers[4] = buffers[5] = None
    if kept is not None:
        row = _padding_row(layer)
        buffers[4], buffers[5] = _C.kvq_put_row_(
            *buffers, row, *_kvq_matrix_shape(layer), layer.error_bits, *kept,
            target=weight[row], decay=None, copy_dtypes=(_SHADOW_DTYPE,))
    return dict(zip(_KVQ_BUFFERS, buffers))


def _mode_name(layer):
    """The layer's training mode, as the load names it."""
    if layer._parameters.get("_shadow_weight") is not None:
        return "shadow"
    return "streaming" if getattr(layer, "_streaming_mode", False) else "frozen"


def _fit_state_to_mode(layer, staged, prefix, assign):
    """Make a checked state what the layer holds in its own mode, in place of
    `staged`'s entries; returns the messages refusing the load.

    A load keeps the layer's mode and its parameters.  A layer in shadow mode
    takes the state's shadow weight or else the weight its buffers hold,
    decoded to float16 as enable_training() decodes it (in the shadow's
    dtype); a frozen or streaming layer takes the state's buffers, or a
    shadow-mode state's weight stored as disable_training() stores it (the
    kept padding row put back).  A shadow-mode layer that freed its buffers
    takes none; one that kept them takes the state's, or the stored shadow
    weight.
    """
    current = layer._parameters.get("_shadow_weight")
    shadow = staged["_shadow_weight"]
    state_buffers = tuple(staged[name] for name in _KVQ_BUFFERS)
    has_codes = state_buffers[0] is not None
    kept = staged["_padding_row_kept"]
    if (kept is None and shadow is None and current is not None
            and _padding_row(layer) is not None
            and not any(t is not None and t.is_meta for t in state_buffers)):
        # The state's buffers hold the padding row a shadow weight keeps.  A
        # shadow-mode state's buffers hold its weight from before the shadow
        # trained: only its kept entries tell a padding row's stored form.
        kept = _take_row_of(layer, state_buffers)
    try:
        if current is None:
            if shadow is not None:
                staged.update(_quantized_shadow(layer, shadow, kept, prefix))
            staged["_shadow_weight"] = staged["_padding_row_kept"] = None
            return []
        if shadow is None:
            rows, cols = _kvq_matrix_shape(layer)
            if state_buffers[0].is_meta:
                decoded = torch.empty(rows, cols, device="meta")
            else:
                decoded = _C.kvq_reconstruct(*state_buffers, rows, cols, layer.error_bits,
                                             torch.float16, _pkg._DEQUANT_BLOCK_ROWS)
            staged["_shadow_weight"] = decoded.reshape(current.shape).to(current.dtype)
        if layer._buffers.get("weight_int4") is None:
            staged.update(dict.fromkeys(_KVQ_BUFFERS))
        elif not has_codes:
            staged.update(_quantized_shadow(layer, shadow, kept, prefix))
        staged["_padding_row_kept"] = kept
    except ValueError as error:
        return [str(error)]
    return []


def _staged_output_dtype(layer, given, prefix, errors):
    """The dtype an embedding's lookups return in the state's layer (float32 where the
    state names none), or None for other layers."""
    if not getattr(layer, "_saves_output_dtype", False):
        return None
    if given is None:
        return torch.float32
    if not isinstance(given, torch.Tensor) or not given.is_floating_point():
        errors.append("KVQ entry '%s_output_dtype' must be a floating tensor of the dtype the "
                      "lookups return, got %s" % (prefix, _describe(given)))
        return None
    return given.dtype


def _save_embedding_state(layer, destination, prefix, keep_vars):
    """nn.Module._save_to_state_dict, then what an embedding keeps beside its
    tensors: the dtype of its lookups unless float32 (as an empty tensor of
    that dtype), and in shadow mode the stored form of its padding row."""
    nn.Module._save_to_state_dict(layer, destination, prefix, keep_vars)
    dtype = getattr(layer, "_output_dtype", torch.float32)
    if dtype != torch.float32:
        destination[prefix + "_output_dtype"] = torch.empty(0, dtype=dtype,
                                                            device=_layer_device(layer))
    kept = layer.__dict__.get("_padding_row_kept")
    if kept is not None and layer._parameters.get("_shadow_weight") is not None:
        for name, tensor in zip(_PADDING_ROW_NAMES, kept):
            destination[prefix + name] = tensor
        destination[prefix + _PADDING_ROW_INDEX] = torch.tensor(_padding_row(layer),
                                                                device=kept[0].device)


def _weight_shape_error(layer, given, prefix):
    """The message refusing a saved weight shape other than the layer's, or None.

    Rows and columns alone cannot tell kernels of equal size apart (3 x 3 on
    3 channels against 3 x 9 on 1), so the convolution layers save their
    weight's shape; a state saved without one is judged by rows and columns.
    """
    if given is None:
        return None
    expected = _kvq_weight_shape(layer)
    if (isinstance(given, torch.Tensor) and given.dim() == 1 and not given.is_floating_point()
            and not given.is_complex() and given.dtype != torch.bool):
        if tuple(given.tolist()) == expected:
            return None
        got = "a weight of shape %s" % (tuple(given.tolist()),)
    else:
        got = _describe(given)
    return ("KVQ entry '%sweight_shape' must be the layer's weight shape %s, got %s"
            % (prefix, expected, got))


def _kvq_save_weight_shape(layer, destination, prefix, keep_vars):
    """nn.Module._save_to_state_dict, then the weight's shape as `weight_shape`."""
    nn.Module._save_to_state_dict(layer, destination, prefix, keep_vars)
    destination[prefix + "weight_shape"] = torch.tensor(layer._weight_shape, dtype=torch.int64)


_META_COPY_WARNING = (
    "for %s: copying from a non-meta parameter in the checkpoint to a meta parameter in the "
    "current model, which is a no-op. (Did you mean to pass `assign=True` to assign items in "
    "the state dictionary to their corresponding key in the module instead of copying them in "
    "place?)")


def _copy_targets(layer, staged, marker, given_marker):
    """(name, value, device) of every entry a load without `assign` copies into the layer.

    _apply_kvq_state copies the buffers to the layer's device and the shadow
    weight into the layer's own (or, into a layer without one, to the
    layer's device: _fit_state_to_mode stores it there); the streaming
    marker is copied in place.
    """
    device = _layer_device(layer)
    targets = []
    if staged is not None:
        targets = [(name, staged[name], device) for name in _KVQ_BUFFERS
                   if staged[name] is not None]
        shadow = staged["_shadow_weight"]
        current = layer._parameters.get("_shadow_weight")
        if shadow is not None:
            targets.append(("_shadow_weight", shadow,
                            device if current is None else current.device))
    if marker is not None and given_marker is not None:
        targets.append(("_grad_marker", given_marker, marker.device))
    return targets


def _assigned_parameter(value, current):
    """`value` as the parameter that takes the place of `current` (or of none) in a
    load with `assign`: the tensor itself, with the layer's requires_grad, as
    nn.Module assigns its parameters."""
    requires_grad = True if current is None else current.requires_grad
    if isinstance(value, nn.Parameter):
        return value.requires_grad_(requires_grad)
    return nn.Parameter(value, requires_grad=requires_grad)


def _apply_kvq_state(layer, staged, assign=False):
    """Install entries that _fit_state_to_mode made the layer's.

    Without `assign` the buffers are copies on the layer's device and the
    shadow weight is written into the layer's own, in its dtype, as
    nn.Module copies into a parameter; with it each entry is the state's own
    tensor, on its own device, as nn.Module assigns parameters and buffers.
    """
    device = _layer_device(layer)
    with torch.no_grad():
        for name in _KVQ_BUFFERS:
            value = staged[name]
            if value is not None and not assign:
                value = value.detach().to(device, copy=True)
            layer.register_buffer(name, value)
        shadow = staged["_shadow_weight"]
        current = layer._parameters.get("_shadow_weight")
        if shadow is not None and assign:
            layer.register_parameter("_shadow_weight", _assigned_parameter(shadow, current))
        elif shadow is not None:
            current.copy_(shadow)
    # A padding row kept when shadow mode began belongs to the table it came from,
    # and so do the dtypes its shadow held: the state's shadow was made in
    # float16 and holds its row in its own dtype, which a copy converts to
    # the layer's.
    kept = staged["_padding_row_kept"]
    layer.__dict__.pop("_padding_row_dtypes", None)
    if kept is None:
        layer.__dict__.pop("_padding_row_kept", None)
    else:
        layer._padding_row_kept = kept if assign else tuple(
            t.detach().to("cpu", copy=True) for t in kept)
        _note_shadow_dtype(layer, shadow.dtype)
        _follow_shadow_dtype(layer)
    # The forward's outlier table was read from the buffers just replaced.
    layer.__dict__.pop("_outlier_table_cache", None)


def _assigned_dtype(layer, output_dtype, bias_before, staged):
    """The floating dtype a layer computes in once a load with assign=True gave
    it the state's tensors, or None to keep the last conversion's.

    nn.Module's layers take their tensors' dtypes with the tensors, so the
    layer follows the floating tensors the load assigned, as _kvq_apply
    follows a conversion: an embedding takes the lookup dtype its state
    names (`output_dtype`); another layer takes its bias's dtype or, without
    a bias, its shadow weight's, unless that is float16, which
    enable_training() gives a shadow in a module of any dtype.
    """
    if output_dtype is not None:
        return output_dtype
    bias = layer._parameters.get("bias")
    if bias is not None and bias is not bias_before and bias.is_floating_point():
        return bias.dtype
    shadow = None if staged is None else staged["_shadow_weight"]
    if (shadow is not None and layer._parameters.get("_shadow_weight") is not None
            and shadow.dtype != torch.float16):
        return shadow.dtype
    return None


def _kvq_load_from_state_dict(layer, state_dict, prefix, local_metadata, strict,
                              missing_keys, unexpected_keys, error_msgs):
    """nn.Module._load_from_state_dict for a layer holding the KVQ buffers.

    The quantized weight is taken whole from the dictionary: the outlier
    buffers are created, resized or dropped to match it, and the layer
    keeps its training mode and its parameters (_fit_state_to_mode); the
    streaming marker is taken when both sides have one and otherwise
    ignored.  Every entry is checked first; a refused load changes nothing
    of the layer (nor of the dictionary's tensors).  An entry a layer of its
    kind never saves is left to nn.Module, an unexpected key as in torch.

    With load_state_dict's assign=True the layer takes the dictionary's
    tensors themselves, on their devices, as nn.Module does.  Without it
    their values are copied, which into a layer on the meta device is torch's
    warned no-op, and a meta entry is refused by a layer holding values.
    """
    errors_before = len(error_msgs)
    taken = _taken_state_names(layer)
    entries = {name: state_dict[prefix + name] for name in taken if prefix + name in state_dict}
    staged, errors = _stage_kvq_state(layer, entries, prefix)
    shape_error = _weight_shape_error(layer, entries.get("weight_shape"), prefix)
    if shape_error is not None:
        errors.append(shape_error)
    marker = layer._parameters.get("_grad_marker")
    given_marker = entries.get("_grad_marker")
    if marker is not None and given_marker is not None and (
            not isinstance(given_marker, torch.Tensor)
            or tuple(given_marker.shape) != tuple(marker.shape)):
        errors.append("KVQ entry '%s_grad_marker' must have shape %s, got %s"
                      % (prefix, tuple(marker.shape), _describe(given_marker)))
    # With assign=True (load_state_dict's `assign`) the layer takes the
    # state's tensors themselves; without it, it copies their values.
    assign = local_metadata.get("assign_to_params_buffers", False)
    copies = [] if errors or assign else _copy_targets(layer, staged, marker, given_marker)
    for name, value, device in copies:
        if value.is_meta and device.type != "meta":
            errors.append("KVQ entry '%s%s' is a meta tensor, which holds no values to copy to "
                          "the layer's %s device; pass assign=True to take it as it is"
                          % (prefix, name, device))
    output_dtype = _staged_output_dtype(layer, entries.get("_output_dtype"), prefix, errors)
    if not errors and staged is not None:
        errors.extend(_fit_state_to_mode(layer, staged, prefix, assign))
    if errors:
        # Refused before nn.Module copies anything, so the layer is unchanged.
        error_msgs.extend(errors)
        return
    for name, value, device in copies:
        if device.type == "meta" and not value.is_meta:
            # A copy into a meta tensor keeps no values: warned of as torch
            # warns for its own meta parameters, and kept as the same no-op.
            warnings.warn(_META_COPY_WARNING % (prefix + name), stacklevel=2)
    if staged is None:
        # Nothing of the weight in the dictionary: the layer keeps its own.
        missing_keys.extend(prefix + name for name in _KVQ_CODE_BUFFERS
                            if layer._buffers.get(name) is not None)
        if layer._parameters.get("_shadow_weight") is not None:
            missing_keys.append(prefix + "_shadow_weight")

    # nn.Module loads everything else (the bias) and reports what the layer
    # never saves as unexpected, with the layer's own entries hidden from
    # both sides.
    rest = {key: value for key, value in state_dict.items()
            if not (key.startswith(prefix) and key[len(prefix):] in taken)}
    hidden_buffers = {name: layer._buffers[name] for name in _KVQ_BUFFERS
                      if name in layer._buffers}
    hidden_params = {name: layer._parameters[name] for name in ("_shadow_weight", "_grad_marker")
                     if name in layer._parameters}
    for name in hidden_buffers:
        layer._buffers[name] = None
    for name in hidden_params:
        layer._parameters[name] = None
    # What nn.Module copies in place or assigns (the bias) is put back if the
    # load fails: the layer's own tensors with their values, and never a
    # write into the state's tensors.
    kept = [(table, name, tensor, tensor.detach().clone())
            for table in (layer._parameters, layer._buffers)
            for name, tensor in table.items() if tensor is not None]
    bias_before = layer._parameters.get("bias")
    try:
        nn.Module._load_from_state_dict(layer, rest, prefix, local_metadata, strict,
                                        missing_keys, unexpected_keys, error_msgs)
    finally:
        layer._buffers.update(hidden_buffers)
        layer._parameters.update(hidden_params)
    # Missing or unexpected keys are judged by load_state_dict after every
    # module has loaded (it passes strict=True to each), as torch does.
    if len(error_msgs) != errors_before:
        with torch.no_grad():
            for table, name, tensor, values in kept:
                table[name] = tensor
                tensor.copy_(values)
        return
    if staged is not None:
        _apply_kvq_state(layer, staged, assign)
    if assign:
        dtype = _assigned_dtype(layer, output_dtype if staged is not None else None,
                                bias_before, staged)
        if dtype is not None:
            layer._output_dtype = dtype
    if marker is not None and given_marker is not None:
        if assign:
            layer._parameters["_grad_marker"] = _assigned_parameter(given_marker, marker)
        else:
            with torch.no_grad():
                marker.copy_(given_marker)
    elif marker is not None and assign:
        # The marker stands for the weight in autograd, so it must lie where
        # the weight now does; being zeros, a new one holds the same.
        weight = layer._buffers.get("weight_int4")
        if weight is not None and weight.device != marker.device:
            layer._parameters["_grad_marker"] = nn.Parameter(
                torch.zeros_like(marker, device=weight.device),
                requires_grad=marker.requires_grad)
