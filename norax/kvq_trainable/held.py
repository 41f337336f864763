# Layers and weights the model holds other than in its tree of child
# modules, and why a candidate large enough to convert stays dense.

from .kinds import _LAYER_KINDS
from .scaled import _computes_as
from .hooks import _class_additions, _moving_state, _patched_methods
from .walk import _PROXY_TYPES, _as_found, _holds


def _holds_itself(child, layer_type, tree):
    """Whether what would move from `child` to its quantized layer holds
    `child` (`tree`: the ids of the model's modules).  A method bound to
    `child` holds it: a forward patched on the instance, or a helper a
    parent calls, would compute with the replaced layer."""
    return bool(_holds(_moving_state(child, layer_type), _as_found(child, id(child)), tree))


def _held_elsewhere(model, candidates, tree):
    """(the ids of the candidate layers of `candidates` (id -> (layer, its
    kind)) that something in the model refers to other than as a child
    module, the ids of those whose weight parameter another module holds);
    `tree`: the ids of the model's modules.

    A layer is referred to by an attribute or a hook of another module (a
    list of layers, a bound method or functools.partial of one, a closure
    calling one, a weak reference or proxy to one, a child that is a weak
    proxy), or by what would move with another candidate.  Replacing such a
    layer in its places would leave that reference calling the float layer,
    which would then neither compute with the quantized weight nor train
    it.  What moves with a candidate that refers to the candidate itself is
    judged first (`_holds_itself`), so one walk reads every module.

    A weight is held by another module that registers it as its own
    parameter or buffer (`self.w = self.fc.weight`): that module would keep
    the float weight, in memory and training apart from the quantized one.
    The holders of one weight under the name `weight` are a tie, which the
    converter judges itself.  A weight kept otherwise (an optimizer or a
    list of parameters held by a module) ties nothing: it is what was
    trained before the conversion.
    """
    targets = {}
    holders = {}
    for key, (layer, _) in candidates.items():
        targets.update(_as_found(layer, key))
        weight = layer._parameters.get("weight")
        if weight is not None:
            holders.setdefault(id(weight), set()).add(key)
    roots = []
    weight_held = set()
    for module in model.modules():
        registered = [*module._parameters.items(), *module._buffers.items()]
        if id(module) in candidates:
            roots += _moving_state(module, candidates[id(module)][1])
            registered = [(name, t) for name, t in registered if name != "weight"]
        else:
            roots += [value for name, value in vars(module).items() if name not in _TREE_STATE]
        weight_held.update(*(holders[id(t)] for _, t in registered if id(t) in holders))
        # torch registers a weak proxy to a module as a child module
        roots += [child for child in module._modules.values() if type(child) in _PROXY_TYPES]
    return _holds(roots, targets, tree), weight_held


# What places a module in the model: the tree that conversion rewrites.
_TREE_STATE = frozenset({"_modules", "_parameters", "_buffers"})


# Why a candidate large enough to convert stays dense; the summary names
# them in this order.
_OWN_FORWARD = "their class has its own forward"
_CLASS_ADDS = "their class adds methods or attributes"
_HOLDS_ITSELF = "what they hold refers back to them"
_PATCHED = "methods of their class are replaced on them"
_HELD_ELSEWHERE = "the model refers to them other than as child modules"
_WEIGHT_HELD = "other modules hold their weight"
_DENSE_REASONS = (_OWN_FORWARD, _CLASS_ADDS, _HOLDS_ITSELF, _PATCHED, _HELD_ELSEWHERE,
                  _WEIGHT_HELD)


def _dense_reason(child, layer_type, path, tree, held_elsewhere, weight_held):
    """(why `child` stays dense, how the summary names it), or None for a
    layer to convert; `tree`: the ids of the model's modules;
    `held_elsewhere`: the paths of the layers it stands for (itself, or a
    layer tied to it) that the model refers to other than as child modules,
    `weight_held`: whether another module holds its weight parameter (see
    `_held_elsewhere`)."""
    base = _LAYER_KINDS[layer_type].candidate
    if not _computes_as(child, base):
        return _OWN_FORWARD, path
    added = _class_additions(child, base)
    if added:
        return _CLASS_ADDS, "%s (%s)" % (path, ", ".join(added))
    if _holds_itself(child, layer_type, tree):
        return _HOLDS_ITSELF, path
    patched = _patched_methods(child, layer_type)
    if patched:
        return _PATCHED, "%s (%s)" % (path, ", ".join(patched))
    if held_elsewhere:
        return _HELD_ELSEWHERE, ", ".join(held_elsewhere)
    if weight_held:
        return _WEIGHT_HELD, path
    return None
