# Hooks and patches of a candidate layer: the hooks its quantized layer
# takes over, the weight-recomputing hooks and parametrizations it is
# converted through, what its class or instance adds beyond its candidate
# class, and what of its own state the quantized layer takes over.

import copy
import types
from typing import Callable, NamedTuple

import torch
import torch.nn as nn
from torch.nn.utils import parametrize as _parametrize
from torch.nn.utils import prune as _prune
from torch.nn.utils.spectral_norm import SpectralNorm as _SpectralNorm
from torch.nn.utils.weight_norm import WeightNorm as _WeightNorm

from .kinds import _LAYER_KINDS, _base_state


# A converted layer takes over its source's forward, forward-pre and
# backward hooks.  torch's weight_norm and spectral_norm (the forms that
# keep `weight` as a plain attribute) and pruning recompute that attribute
# in a forward pre-hook, so it is stale between a load and the next forward:
# such a layer is converted from the weight its hook computes, and the hook,
# whose work the quantized weight now holds, is not carried over.

_HOOK_DICTS = ("_forward_pre_hooks", "_forward_pre_hooks_with_kwargs", "_forward_hooks",
               "_forward_hooks_with_kwargs", "_forward_hooks_always_called",
               "_backward_pre_hooks", "_backward_hooks")


class _RecomputingHook(NamedTuple):
    """What the converter knows of one kind of weight-recomputing pre-hook."""
    kind: type          # the hook's class
    name: Callable      # hook -> the name of the tensor it sets
    weight: Callable    # (hook, module) -> the weight it sets at the next forward,
                        # computed without changing the module
    suffixes: tuple     # added to that name, the names of what computes it


# A spectral norm's vectors stay as they are: its weight is the one an
# evaluation forward gives.
_RECOMPUTING_HOOKS = (
    _RecomputingHook(_WeightNorm, lambda hook: hook.name,
                     lambda hook, module: hook.compute_weight(module), ("", "_g", "_v")),
    _RecomputingHook(_SpectralNorm, lambda hook: hook.name,
                     lambda hook, module: hook.compute_weight(module, do_power_iteration=False),
                     ("", "_orig", "_u", "_v")),
    _RecomputingHook(_prune.BasePruningMethod, lambda hook: hook._tensor_name,
                     lambda hook, module: hook.apply_mask(module), ("", "_orig", "_mask")),
)


def _recomputing_kind(hook):
    """The entry of _RECOMPUTING_HOOKS that `hook` is one of, or None."""
    return next((kind for kind in _RECOMPUTING_HOOKS if isinstance(hook, kind.kind)), None)


def _recomputed_name(hook):
    """The name of the tensor a weight-recomputing pre-hook sets, or None for
    any other hook."""
    kind = _recomputing_kind(hook)
    return None if kind is None else kind.name(hook)


def _recomputed_weight(hook, module):
    """The weight `hook` sets on `module` at its next forward (see _RECOMPUTING_HOOKS)."""
    with torch.no_grad():
        return _recomputing_kind(hook).weight(hook, module)


def _source_under_hooks(child, path):
    """(the module to convert in place of `child`, the id of the pre-hook the
    conversion consumes or None), refusing hooks and parametrizations that
    cannot move.

    A layer whose weight a pre-hook recomputes is converted from a shallow
    copy of it holding that weight; `child` itself is not changed.  Only
    the weight's reparametrization is taken into the quantized weight: one
    of another tensor (a bias kept positive) would be lost with the class
    that computes it, so the layer is refused.
    """
    def refuse(reason):
        raise ValueError("make_kvq_trainable: layer '%s': %s" % (path, reason))

    if child._backward_hooks and child._is_full_backward_hook is False:
        refuse("a hook of register_backward_hook cannot move to the quantized layer, whose "
               "computation differs; register it with register_full_backward_hook")
    if _parametrize.is_parametrized(child):
        others = [name for name in child.parametrizations if name != "weight"]
        if others:
            refuse("parametrizations compute %s; only one of 'weight' can be taken into the "
                   "quantized weight" % ", ".join(map(repr, others)))
    recomputing = [(key, hook) for key, hook in child._forward_pre_hooks.items()
                   if _recomputed_name(hook) is not None]
    if not recomputing:
        return child, None
    if len(recomputing) > 1 or _recomputed_name(recomputing[0][1]) != "weight":
        names = ", ".join(repr(_recomputed_name(hook)) for _, hook in recomputing)
        refuse("forward pre-hooks recompute %s; only one that recomputes 'weight' can be "
               "taken into the quantized weight" % names)
    key, hook = recomputing[0]
    weight = _recomputed_weight(hook, child)
    source = copy.copy(child)
    source._parameters = dict(child._parameters)
    source.__dict__.pop("weight", None)
    source._parameters["weight"] = nn.Parameter(weight, requires_grad=False)
    return source, key


def _reparametrization_names(source, consumed):
    """The names under which `source` keeps what computes its weight: the
    tensors of the consumed pre-hook (the weight it sets and what it sets it
    from), and the parametrizations of torch.nn.utils.parametrize.  The
    quantized weight holds their work, so the converted layer takes none."""
    names = {"parametrizations"} if _parametrize.is_parametrized(source) else set()
    if consumed is None:
        return names
    hook = source._forward_pre_hooks[consumed]
    name = _recomputed_name(hook)
    return names | {name + suffix for suffix in _recomputing_kind(hook).suffixes}


def _weight_sources(layer):
    """Where `layer` registers what computes its weight, as (module, name,
    tensor): its weight parameter; the tensors that a pre-hook recomputes
    it from (weight_norm's `weight_g` and `weight_v`, spectral_norm's and
    pruning's `weight_orig`, their vectors and mask); and the originals
    that its parametrizations register (`original`, or `original0`,
    `original1` ...)."""
    sources = []
    weight = layer._parameters.get("weight")
    if weight is not None:
        sources.append((layer, "weight", weight))
    for hook in layer._forward_pre_hooks.values():
        if _recomputed_name(hook) == "weight":
            for name in ("weight" + suffix for suffix in _recomputing_kind(hook).suffixes
                         if suffix):
                tensor = layer._parameters.get(name, layer._buffers.get(name))
                if tensor is not None:
                    sources.append((layer, name, tensor))
    if _parametrize.is_parametrized(layer, "weight"):
        originals = layer.parametrizations["weight"]
        sources += [(originals, name, tensor)
                    for name, tensor in [*originals._parameters.items(),
                                         *originals._buffers.items()] if tensor is not None]
    return sources


def _carry_hooks(layer, source, consumed):
    """Give `layer` the forward, forward-pre and backward hooks of `source`.

    The layer takes the hook dictionaries themselves, so the handles their
    registrations returned act on it (a handle holds weak references to the
    dictionaries it was registered in), kwargs and always-called flags
    included; the consumed pre-hook is taken out of them.  `source` keeps
    copies holding every hook it had, so it still computes as it did, and a
    hook registered on either afterwards runs on that one alone: a layer
    object that another model keeps (a teacher beside its converted student)
    does not share hooks with its replacement.
    """
    for name in _HOOK_DICTS:
        table = getattr(source, name)
        source.__dict__[name] = copy.copy(table)
        table.pop(consumed, None)
        layer.__dict__[name] = table
    layer._is_full_backward_hook = source._is_full_backward_hook


def _hook_tables(source):
    """`source`'s hook dictionaries, which `_carry_hooks` gives away."""
    return {name: source.__dict__[name] for name in _HOOK_DICTS}


def _return_hooks(layer, source, tables, consumed):
    """Undo `_carry_hooks(layer, source, consumed)`, however far it went,
    for a layer that will not replace `source` (`tables`: `_hook_tables`
    before it): `source` takes its hook dictionaries back, each holding
    again every hook it had in its order (the consumed pre-hook too), so the
    handles act on it as before.  `layer` keeps copies of what it was
    given, so that a place still holding it computes as a converted layer
    and shares no hook with the float one."""
    for name, table in tables.items():
        held = source.__dict__[name]
        if held is not table:   # given away: `held` is the copy of every hook
            table.clear()
            table.update(held)
            source.__dict__[name] = table
        own = copy.copy(table)
        own.pop(consumed, None)
        layer.__dict__[name] = own


# ---- what a converted layer takes over from its source
#
# The quantized layer is put in its source's places, so it takes over what
# the source holds beyond what every layer of its candidate class holds: the
# instance attributes, child modules, parameters and buffers that a subclass
# or the user added (a parent's forward may read them), by reference.  The
# source's bias parameter is taken itself, so a bias shared with another
# module (BERT's prediction head) stays one parameter.  Nothing the
# quantized layer defines is replaced; an attribute that is the source
# itself becomes the quantized layer.
#
# What the layer cannot take stays with a layer left dense: what its class
# and every class it mixes in define beyond its candidate class (a property
# or method a parent may read), and anything among what would move that
# holds the source (a method bound to it, its forward patched on the
# instance included, a functools.partial over it, a closure, a hook bound
# to one of its methods), which would keep the replaced layer and its
# weight alive beside the quantized copy and compute with them.

# What a class may define beside its candidate class and still convert:
# Python's own bookkeeping (the last two since Python 3.13), its constructor,
# whose work is the instance state taken over, and its forward, which
# `_computes_as` judges.
_CLASS_BOOKKEEPING = frozenset({"__module__", "__qualname__", "__doc__", "__dict__",
                                "__weakref__", "__annotations__", "__init__", "forward",
                                "__firstlineno__", "__static_attributes__"})


def _class_additions(module, base):
    """The names that `module`'s class defines beyond its candidate class
    `base` and `_CLASS_BOOKKEEPING`, sorted: those that a class of its
    method resolution order other than `base`'s own defines and no class
    before it overrides, so a mixin listed after `base` counts as one
    listed before it (the class that torch.nn.utils.parametrize makes is
    looked through: its weight is the quantized weight's work)."""
    mro = _parametrize.type_before_parametrizations(module).__mro__
    added = [cls for cls in mro if cls not in base.__mro__]
    names = {name for cls in added for name in vars(cls)
             if next(owner for owner in mro if name in vars(owner)) in added}
    return sorted(names - _CLASS_BOOKKEEPING)


def _restates_its_class(child, layer_type, name, value):
    """Whether instance attribute `name` of `child` holds what its class
    gives under that name, a method of the class bound to `child` (what
    accelerate leaves, `layer.forward = layer._old_forward`, when it removes
    its hooks), and the quantized layer's class defines that name too: the
    attribute is then no patch, and the quantized layer's own method
    stands for it."""
    # by its class itself: an attribute whose `__class__` cannot be read
    # (a dead weak proxy) is simply no method
    return (type(value) is types.MethodType and value.__self__ is child
            and value.__func__ is getattr(type(child), name, None)
            and hasattr(_LAYER_KINDS[layer_type].layer, name))


# The hooks a tensor holds: registered on it, and run after its gradient
# is accumulated.
_TENSOR_HOOK_DICTS = ("_backward_hooks", "_post_accumulate_grad_hooks")


def _moving_state(child, layer_type):
    """What would move from `child` to its quantized layer and could refer
    to a layer: its own attributes (but an attribute that is `child`
    itself, which becomes the quantized layer, and one restating its
    class), its hooks, and the hooks of the tensors it holds beside its
    weight (its bias, which the quantized layer takes)."""
    base = _base_state(layer_type)
    moving = [value for name, value in vars(child).items()
              if name not in base and value is not child
              and not _restates_its_class(child, layer_type, name, value)]
    tensors = [t for name, t in child._parameters.items() if name != "weight" and t is not None]
    tensors += [t for t in child._buffers.values() if t is not None]
    return (moving + [hook for name in _HOOK_DICTS for hook in getattr(child, name).values()]
            + [hook for t in tensors for name in _TENSOR_HOOK_DICTS
               for hook in (getattr(t, name, None) or {}).values()])


def _patched_methods(child, layer_type):
    """The names of the methods of `child`'s class that an instance attribute
    of `child` replaces (a forward set on the instance), but one restating
    its class: the quantized layer, whose class defines its own, would drop
    them silently."""
    return sorted(name for name, value in vars(child).items()
                  if callable(getattr(type(child), name, None))
                  and not _restates_its_class(child, layer_type, name, value))


def _take_over(layer, source, layer_type, consumed):
    """Give `layer`, which replaces `source`, its bias parameter and what it
    holds of its own (see above); `consumed`: the id of the pre-hook the
    conversion consumed (still among `source`'s hooks), or None.

    Returns the tensors `layer` now holds of `source`'s: its parameters and
    the buffers it took, which the converter widens from half.
    """
    base = _base_state(layer_type)
    reparametrization = _reparametrization_names(source, consumed)
    if "bias" in base and source._parameters.get("bias") is not None:
        layer.bias = source._parameters["bias"]

    def own(name):
        return not (name in base or name in reparametrization or name in layer.__dict__
                    or name in layer._parameters or name in layer._buffers
                    or name in layer._modules or hasattr(type(layer), name))

    for name, value in source.__dict__.items():
        if own(name):
            layer.__dict__[name] = layer if value is source else value
    for name, module in source._modules.items():
        if own(name):
            layer._modules[name] = layer if module is source else module
    for name, param in source._parameters.items():
        if own(name):
            layer._parameters[name] = param
    buffers = []
    for name, buffer in source._buffers.items():
        if own(name):
            layer._buffers[name] = buffer
            if name in source._non_persistent_buffers_set:
                layer._non_persistent_buffers_set.add(name)
            buffers.append(buffer)
    return list(layer.parameters(recurse=False)) + [b for b in buffers if b is not None]
