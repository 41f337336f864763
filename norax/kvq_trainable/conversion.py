# Conversion of a model: make_kvq_trainable finds the candidate layers,
# judges and checks them all before the model changes (a layer whose class
# computes otherwise stays dense), replaces each by its quantized layer (one
# for the modules that share a weight, carrying its hooks and what it holds
# of its own), gives the replaced layers' memory back as it goes, and
# widens what computes with a converted half-precision layer.

import gc
import weakref
from typing import NamedTuple

import torch
import torch.nn as nn

from .._binding import _full_type_name, bind
from .storage import (_kvq_matrix_shape, _bind_with_error_bits, _layer_device, _storing_layer,
                      _small_rows_warning)
from .layers import (KVQTrainableLinear, KVQTrainableEmbedding, KVQTrainableConv2d,
                     KVQTrainableConv1d, KVQTrainableConvTranspose2d)
from .kinds import (_CONVERTIBLE_TYPES, _KVQ_LAYER_TYPES, _LAYER_KINDS, _HALF_DTYPES, _layer_tag,
                    _layer_matrix, _require_convertible)
from .scaled import _keep_embed_scale
from .hooks import (_source_under_hooks, _carry_hooks, _hook_tables, _return_hooks,
                    _take_over)
from .walk import _is_weak_proxy
from .held import _held_elsewhere, _DENSE_REASONS, _dense_reason
from .ties import _TIE_REASONS, _layers_by_weight
from .summary import _print_conversion_summary


def _half_tensors(model, skipped_layers, converted):
    """The tensors that the converter widens to float32, around the converted layers.

    The embeddings converted from a half table look up float32 rows, so every
    module that computes with them needs float32 where a half model had
    float16 or bfloat16: the own parameters of every module are widened, the
    candidate layers that stay dense (`skipped_layers`) included.  Float32
    and float64 modules keep their dtype, so a float64 model stays one.  The
    half buffers of a module whose parameters are widened follow them
    (batch-norm running statistics must share the parameters' dtype).
    Quantized layers keep their buffers, which are the stored format (their
    float16 shadow weight is part of it), and compute in their input's dtype
    whatever their bias's; of the layers this conversion made, `converted`
    holds the tensors taken from their sources (the bias, a scale, a
    subclass's own parameters and buffers), which are widened as their
    sources' would be.  Each tensor is listed once, however many modules
    hold it.
    """
    tensors = {}
    for _, module in model.named_modules():
        if isinstance(module, _KVQ_LAYER_TYPES):
            continue
        if isinstance(module, _CONVERTIBLE_TYPES) and id(module) not in skipped_layers:
            continue
        params = [p for p in module.parameters(recurse=False) if p.dtype in _HALF_DTYPES]
        if params:
            tensors.update((id(t), t) for t in params)
            tensors.update((id(b), b) for b in module.buffers(recurse=False)
                           if b.dtype in _HALF_DTYPES)
    tensors.update((id(t), t) for t in converted if t.dtype in _HALF_DTYPES)
    return list(tensors.values())


def _force_float32(model, skipped_layers, converted):
    """Widen the tensors of `_half_tensors` in place of their data, so that
    every module holding one of them still holds the same tensor."""
    for tensor in _half_tensors(model, skipped_layers, converted):
        tensor.data = tensor.data.float()


def _convert_layer(child, layer_type, error_bits):
    """The quantized layer that replaces `child`, on the device its class method chose."""
    if layer_type == "linear":
        return KVQTrainableLinear.from_linear(child, error_bits=error_bits)
    if layer_type == "embedding":
        layer = KVQTrainableEmbedding.from_embedding(child, error_bits=error_bits)
        # Its lookups feed modules that the converter widened from half.
        if layer._output_dtype in _HALF_DTYPES:
            layer._output_dtype = torch.float32
        return _keep_embed_scale(layer, child)
    if layer_type == "conv2d":
        return KVQTrainableConv2d.from_conv2d(child, error_bits=error_bits)
    if layer_type == "conv_transpose2d":
        return KVQTrainableConvTranspose2d.from_conv_transpose2d(child, error_bits=error_bits)
    if layer_type == "conv1d_native":
        return KVQTrainableConv1d.from_conv1d(child, error_bits=error_bits)
    # transformers' Conv1D stores its weight as [in, out]: a linear layer
    # holding the transposed view (no copy) is quantized in its place.
    linear = nn.Linear(child.weight.shape[0], child.nf, bias=child.bias is not None)
    linear.weight.data = child.weight.data.t()
    if child.bias is not None:
        linear.bias = nn.Parameter(child.bias.data, requires_grad=child.bias.requires_grad)
    linear.train(child.training)
    return KVQTrainableLinear.from_linear(linear, error_bits=error_bits)


class _GivenBack(NamedTuple):
    """What the conversion of one quantized layer gives back: the paths of
    the layers it replaced with weak references to them, weak references
    to every tensor they held that the quantized layer does not, and those
    tensors' bytes."""
    layers: list
    tensors: list
    nbytes: int

    def alive(self):
        """The paths of the replaced layers still alive."""
        return [path for path, layer in self.layers if layer() is not None]


def _given_back(sources, layer):
    """What the conversion of `sources` (path -> a layer it replaces: the
    layers of a tie) into `layer` gives back."""
    kept = {id(t) for t in [*layer.parameters(), *layer.buffers(), *vars(layer).values()]}
    tensors = {id(t): t for source in sources.values()
               for t in [*source.parameters(), *source.buffers(),
                         *(v for v in vars(source).values() if issubclass(type(v), torch.Tensor))]
               if id(t) not in kept}
    return _GivenBack([(path, weakref.ref(source)) for path, source in sources.items()],
                      [weakref.ref(t) for t in tensors.values()],
                      sum(t.nelement() * t.element_size() for t in tensors.values()))


def _put_back_places(layer, places, path, error):
    """Set the float layer found in each of `places` back where the
    quantized `layer` (of the layer at `path`) is, once `error` stopped the
    conversion at it.  A place that refuses keeps the quantized layer, and
    is named on `error`."""
    for parent, child_name, old, place in places:
        if parent._modules.get(child_name) is not layer:
            continue
        try:
            setattr(parent, child_name, old)
        except Exception as refusal:
            error.add_note("make_kvq_trainable: layer '%s' could not be put back in '%s' "
                           "(%s: %s), which still holds its quantized layer"
                           % (path, place, type(refusal).__name__, refusal))


def _refuse_a_lone_layer(model, found):
    """Refuse a model that is itself a candidate layer holding none to
    convert (`found`: the candidates inside it): the converter replaces the
    layers inside a model, in their parents, and has no parent in which to
    replace the model itself.  A model around the layer converts it with
    what it holds (its hooks, a reparametrized weight; a subclass's own
    forward left dense); the layer's class method converts only a plain
    layer's weight and bias.  A candidate holding candidates of its own is a
    model whose inner layers convert."""
    layer_type = _layer_tag(model)
    if layer_type is None or found:
        return
    kind = _LAYER_KINDS[layer_type]
    way = ("convert a model around it, which keeps its hooks and what it holds "
           "(model = torch.nn.Sequential(layer); make_kvq_trainable(model); layer = model[0])")
    if kind.method is not None:
        way += "; a plain layer also converts with %s.%s(layer)" % (kind.layer.__name__,
                                                                  kind.method)
    raise ValueError("make_kvq_trainable converts the layers inside a model and cannot replace "
                     "the model itself, a %s: %s" % (_full_type_name(model), way))


@_bind_with_error_bits
def make_kvq_trainable(model, error_bits: int = 2, min_params: int = 1024,
                       verbose: bool = True):
    """Convert model to use KVQ trainable weights."""
    # The arguments are judged before any layer is looked for, so a call is
    # refused alike whatever the model holds.
    if not isinstance(model, nn.Module):
        # A state dict is the first thing at hand that looks like a model.
        hint = ("; a state dict holds a model's tensors, not the model: build the model, load "
                "the state into it (model.load_state_dict(state)), then convert the model"
                if isinstance(model, dict) else "")
        raise TypeError("make_kvq_trainable expects a torch.nn.Module (the model to convert), "
                        "got %s%s" % (_full_type_name(model), hint))
    converted = 0
    skipped = 0
    total_params = 0
    kvq_params = 0
    layers_to_convert = []
    quantized = {}
    searched = set()

    @bind
    def find_layers(module, name: str = ''):
        # Every place is visited, also a module's second place under the same
        # parent (which named_children() leaves out); a module in several
        # places is searched inside once.  Quantized layers are counted and
        # left as they are.
        for child_name, child in module._modules.items():
            if child is None or _is_weak_proxy(child):
                # a weak proxy's layer is reached in its own place, and the
                # proxy counts as a reference to it
                continue
            full_name = child_name if name == '' else name + "." + child_name
            layer_type = _layer_tag(child)
            if layer_type is not None:
                layers_to_convert.append((module, child_name, child, layer_type, full_name))
            elif isinstance(child, _KVQ_LAYER_TYPES):
                rows, cols = _kvq_matrix_shape(child)
                quantized[id(child)] = (rows * cols, child.error_bits)
            elif id(child) not in searched:
                searched.add(id(child))
                find_layers(child, full_name)

    find_layers(model)
    _refuse_a_lone_layer(model, layers_to_convert)
    tree = {id(module) for module in model.modules()}
    # A layer in several places is known by its first path.
    candidates = {id(child): (child, layer_type, path)
                  for _, _, child, layer_type, path in reversed(layers_to_convert)}
    held = _held_elsewhere(model, candidates, tree)
    del candidates
    by_layer, splits = _layers_by_weight(layers_to_convert)
    layers_to_convert.clear()
    # Every candidate is judged and checked before the model changes, and
    # the tiny-weight warnings are given then, so that one turned into an
    # error stops the conversion before it starts.
    skipped_layers = set()
    left_dense = {reason: [] for reason in _DENSE_REASONS}
    small_rows = {}
    # The module each layer is converted from, and the pre-hook its conversion
    # consumes (a weight_norm, spectral_norm or pruning hook), if any.
    sources = {}
    # The float bytes of the weights to convert, a quarter of which replaced
    # layers may hold before a collection (see below).
    budget = 0
    for child, layer_type, path, _, members in by_layer.values():
        small = child.weight.numel() < min_params
        dense = None if small else _dense_reason(child, layer_type, path, tree, members, held)
        if dense is not None:
            left_dense[dense[0]].append(dense[1])
        if small or dense is not None:
            skipped_layers.update(members)
        else:
            sources[id(child)] = _source_under_hooks(child, path)
            small_rows[id(child)] = _require_convertible(sources[id(child)][0], layer_type,
                                                         error_bits, path)
            budget += child.weight.nelement() * child.weight.element_size()
    budget /= 4
    for child, layer_type, path, _, _ in by_layer.values():
        if small_rows.get(id(child)):
            rows, cols = _layer_matrix(sources[id(child)][0], layer_type).shape
            _small_rows_warning(_LAYER_KINDS[layer_type].layer.__name__, rows, cols,
                                small_rows[id(child)], path)
    converting = {path for child, _, path, _, _ in by_layer.values()
                  if id(child) not in skipped_layers}
    split_ties = {reason: [pair for *pair, why in splits if why == reason
                           and not converting.isdisjoint(pair)]
                  for reason in _TIE_REASONS}
    # The model is widened once every layer is converted.  A converted
    # layer's weight decodes to float32, and its bias follows it out of
    # half precision: modules that read both directly (nn.MultiheadAttention
    # reads out_proj's) need one dtype.
    taken = []
    # What the conversions gave back (see below): of layers freed at once,
    # of layers still alive whose bytes count against the budget, and of
    # layers a collection left alive, which the caller holds.
    freed, waiting, held = [], [], []
    waiting_bytes = 0
    # Layers are popped as they are handled, so no reference to a replaced
    # layer (or to storage its weight shares) outlives its conversion.
    pending = list(by_layer.values())
    by_layer.clear()
    pending.reverse()
    while pending:
        child, layer_type, path, places, members = pending.pop()
        n_params = child.weight.numel()
        total_params += n_params
        if id(child) in skipped_layers:
            skipped += 1
            continue
        device = child.weight.device
        source, consumed = sources.pop(id(child))
        with _storing_layer(path, small_rows[id(child)]):
            new_layer = _convert_layer(source, layer_type, error_bits).to(device)
        taken += _take_over(new_layer, child, layer_type, consumed)
        tables = _hook_tables(child)
        replaced = {}
        try:
            _carry_hooks(new_layer, child, consumed)
            # Each place takes the new layer, and the layer found there is
            # the one replaced: setting one place may change another (a
            # parent keeping an alias in step, a finalizer of a replaced
            # layer).
            for parent, child_name, old, _ in places:
                replaced.setdefault(members[id(old)], old)
                setattr(parent, child_name, new_layer)
        except BaseException as error:
            # A parent refused the layer in one of its places (its own
            # __setattr__ raising, before or after it stored it), or an
            # interrupt came: the conversion stops at this layer, which
            # takes its hooks back and goes back to every place that holds
            # its quantized layer, so it is float everywhere, as it was.
            _return_hooks(new_layer, child, tables, consumed)
            _put_back_places(new_layer, places, path, error)
            raise
        # The replaced layer's memory goes with its last reference.  One
        # still alive then is in a reference cycle, which only a full
        # collection frees, or held by the caller, which none does; a
        # collection costs a walk of every object the program holds.  So
        # such layers wait, and a collection runs only once what they hold
        # passes a quarter of the model's float weights: the model is never
        # held twice over, and the collections do not grow with the layers.
        # The layers a collection leaves alive are held, by the caller or by
        # what is still to convert (a tied weight), and count no more.
        # Tensors alive without their layer are held by the
        # caller (the float model's output, an optimizer built before) or
        # by garbage that the collector frees in its time; they cost no
        # collection.
        replaced = _given_back(replaced, new_layer)
        del child, source, new_layer, old, places, tables
        if not replaced.alive():
            freed.append(replaced)
        else:
            waiting.append(replaced)
            waiting_bytes += replaced.nbytes
            if waiting_bytes > budget:
                gc.collect()
                held += [entry for entry in waiting if entry.alive()]
                waiting, waiting_bytes = [], 0
        if torch.cuda.is_available():
            torch.cuda.empty_cache()
        converted += 1
        kvq_params += n_params
    # One last collection tells the layers the caller holds from those in
    # cycles, and frees these.  With the collector off nothing else frees
    # garbage that holds weights (a dropped optimizer): it runs too if
    # anything given back but not held is still alive.
    waiting += held
    if any(entry.alive() for entry in waiting) or not gc.isenabled() and any(
            ref() is not None for entry in freed + waiting for ref in entry.tensors):
        gc.collect()
    held = [path for entry in waiting for path in entry.alive()]
    _force_float32(model, skipped_layers, taken)
    _keep_a_parameter(model)

    if verbose:
        _print_conversion_summary(converted, skipped, total_params, kvq_params, error_bits,
                                  tuple(quantized.values()), left_dense, split_ties,
                                  held)
    return model


def _keep_a_parameter(model):
    """Give a model left without parameters one: its first quantized layer's
    `_grad_marker`, the zero the layer holds in streaming mode.

    A model whose only weights are quantized buffers (norms without weights,
    as OLMo's) has none otherwise, and transformers takes a model's device
    and dtype from its first parameter (`generate` fails without one).  A
    model with a parameter is left as it is.
    """
    if next(model.parameters(), None) is not None:
        return
    for module in model.modules():
        if isinstance(module, (KVQTrainableLinear, KVQTrainableEmbedding)):
            module._grad_marker = nn.Parameter(torch.zeros(1, device=_layer_device(module)))
            return


@bind
def get_kvq_layers(model):
    """Get all KVQ trainable layers in model."""
    layers = []
    for module in model.modules():
        if isinstance(module, (KVQTrainableLinear, KVQTrainableEmbedding)):
            layers.append(module)
    return layers
