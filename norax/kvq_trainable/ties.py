# Modules that share one weight parameter: which of them become one
# quantized layer, and why the others convert apart.

import torch
import torch.nn as nn

from .kinds import _layer_tag
from .hooks import _HOOK_DICTS, _restates_its_class


# transformers ties weights by making modules hold one parameter (Zamba2's
# shared blocks, the shared embeddings of encoder-decoder models).  A module
# alike the one whose weight it holds becomes that module's quantized layer,
# placed in its places too, so the two compute with one weight and train as
# one, as the loader makes such a tie; any other (a head tied to an
# embedding, a layer with a bias of its own) converts on its own.


def _comparable(tensor):
    """Whether torch.equal can compare `tensor` by value: a dense tensor
    (not sparse, nested or of another layout) with values (not on meta)."""
    return (tensor.layout == torch.strided and not tensor.is_nested
            and tensor.device.type != "meta")


def _same_value(a, b):
    """Whether two attribute values of layers are equal (tensors by value); a
    comparison that cannot be made, or that fails in any way (an `__eq__`
    or `__bool__` that raises), counts as unequal.  The converter's and the
    loader's rule of layers alike."""
    if a is b:
        return True
    try:
        if isinstance(a, torch.Tensor) or isinstance(b, torch.Tensor):
            return (isinstance(a, torch.Tensor) and isinstance(b, torch.Tensor)
                    and _comparable(a) and _comparable(b)
                    and (a.shape, a.dtype, a.device) == (b.shape, b.dtype, b.device)
                    and torch.equal(a, b))
        return bool(a == b)
    except Exception:
        return False


def _hooks_as_run(module):
    """The hooks of `module` as its call runs them: each table's hooks in
    order with their kwargs and always-called flags, and whether its
    backward hooks are full ones, but not the handles' ids (one hook
    registered on each holder of a tie, as transformers' gradient
    checkpointing registers its input hook, runs alike in either), nor the
    full-hook flag of a module whose backward hooks were all removed."""
    return ([(hook, key in module._forward_pre_hooks_with_kwargs)
             for key, hook in module._forward_pre_hooks.items()],
            [(hook, key in module._forward_hooks_with_kwargs,
              key in module._forward_hooks_always_called)
             for key, hook in module._forward_hooks.items()],
            list(module._backward_pre_hooks.values()),
            list(module._backward_hooks.values()),
            module._is_full_backward_hook if module._backward_hooks else None)


# What of a layer's state `_tie_difference` compares as a whole rather than
# by name: the hooks (by `_hooks_as_run`) and the training flag, which a
# quantized layer does not read (one holder of a tie in eval mode, to switch
# off its dropout, leaves the tie one layer).
_TIE_STATE_APART = frozenset(_HOOK_DICTS + ("_is_full_backward_hook", "training"))

# Why holders of one weight parameter convert apart; the summary names them
# in this order.
_TIE_HEAD = ("as expected of an embedding and its output head (each is now stored and trains "
             "on its own)")
_TIE_CLASS = "the layers differ in class"
_TIE_STATE = "the layers differ in attributes, buffers, other parameters or child modules"
_TIE_HOOKS = "the layers hold different hooks"
_TIE_REASONS = (_TIE_HEAD, _TIE_CLASS, _TIE_STATE, _TIE_HOOKS)


def _own_state(module):
    """The instance state of candidate `module` but the attributes that
    restate its class (`_restates_its_class`), which are bound to it alone
    and no patch."""
    layer_type = _layer_tag(module)
    return {name: value for name, value in vars(module).items()
            if not _restates_its_class(module, layer_type, name, value)}


def _tie_difference(module, first):
    """Why `module`, holding `first`'s weight parameter, cannot be replaced
    by `first`'s quantized layer, or None where it can: one class, equal
    attributes and buffers, the same other parameters (a bias tied too)
    and child modules, and the same hooks run alike (a hook of one alone
    would otherwise run in the other's place)."""
    if type(module) is not type(first):
        # an output head tied to its embedding: the untie every such model gets
        head = isinstance(module, nn.Embedding) != isinstance(first, nn.Embedding)
        return _TIE_HEAD if head else _TIE_CLASS
    state, first_state = _own_state(module), _own_state(first)
    if state.keys() != first_state.keys():
        return _TIE_STATE
    for name, value in state.items():
        other = first_state[name]
        if name in _TIE_STATE_APART:
            continue
        if name == "_parameters":
            same = value.keys() == other.keys() and all(value[k] is other[k] for k in value)
        elif name == "_buffers":
            same = value.keys() == other.keys() and all(
                _same_value(value[k], other[k]) for k in value)
        else:
            same = _same_value(value, other)
        if not same:
            return _TIE_STATE
    if not _same_value(_hooks_as_run(module), _hooks_as_run(first)):
        return _TIE_HOOKS
    return None


def _ties_as_one(module, first):
    """Whether `module`, holding `first`'s weight parameter, can be replaced
    by `first`'s quantized layer (see `_tie_difference`)."""
    return _tie_difference(module, first) is None


def _layers_by_weight(found):
    """The candidates `found` (parent, name, layer, kind, path), one entry
    per quantized layer to make: (the layer, its kind, its first path, its
    places (parent, name, the layer found there, the path), the layers it stands for:
    id -> first path); and the ties it splits:
    (the first path of the first layer holding a weight parameter, that of
    another holding it that converts apart, why).

    A layer in several places becomes one quantized layer set in each of
    them, so it stays shared, and so does a layer alike (`_ties_as_one`)
    the first one holding its weight parameter; its weights count once, and
    its first path names it.
    """
    by_layer = {}
    first_of = {}
    holders = {}
    splits = []
    for parent, child_name, child, layer_type, path in found:
        if id(child) not in first_of:
            weight = child._parameters.get("weight")
            firsts = holders.setdefault(id(weight), []) if weight is not None else []
            first = next((f for f, _ in firsts if _ties_as_one(child, f)), child)
            if first is child:
                if firsts:
                    splits.append((firsts[0][1], path, _tie_difference(child, firsts[0][0])))
                firsts.append((child, path))
            first_of[id(child)] = id(first)
        entry = by_layer.setdefault(first_of[id(child)], (child, layer_type, path, [], {}))
        entry[3].append((parent, child_name, child, path))
        entry[4].setdefault(id(child), path)
    return by_layer, splits
