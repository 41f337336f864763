# Layers and weights the model holds other than in its tree of child
# modules, and why a candidate large enough to convert stays dense.

from typing import NamedTuple

from .kinds import _LAYER_KINDS
from .scaled import _computes_as
from .hooks import _class_additions, _moving_state, _patched_methods, _weight_sources
from .walk import _as_found, _holds, _is_weak_proxy


def _holds_itself(child, layer_type, tree):
    """Whether what would move from `child` to its quantized layer holds
    `child` (`tree`: the ids of the model's modules).  A method bound to
    `child` holds it: a forward patched on the instance, or a helper a
    parent calls, would compute with the replaced layer.  Its weight's own
    hooks are not read (see `_held_elsewhere`)."""
    weights = {id(tensor) for _, _, tensor in _weight_sources(child)}
    return bool(_holds(_moving_state(child, layer_type), _as_found(child, id(child)), tree,
                       unread=weights))


class _Held(NamedTuple):
    """What the model holds of the candidates other than as child modules
    of its tree, by the candidates' ids (see `_held_elsewhere`)."""
    referred: set        # the candidates something refers to
    weight_held: set     # those whose weight other modules register
    under_layers: dict   # id -> the paths where other candidates hold it as a child module
    second_names: dict   # id -> the names under which it registers its weight again


def _held_elsewhere(model, candidates, tree):
    """What the model holds of `candidates` (id -> (layer, its kind, its
    path)) other than as child modules of its tree (`tree`: the ids of the
    model's modules), as a `_Held`.

    A layer is referred to by an attribute or a hook of another module (a
    list of layers, a bound method or functools.partial of one, a closure
    calling one, a weak reference or proxy to one, a child that is a weak
    proxy), or by what would move with another candidate.  Replacing such a
    layer in its places would leave that reference calling the float layer,
    which would then neither compute with the quantized weight nor train
    it.  What moves with a candidate that refers to the candidate itself is
    judged first (`_holds_itself`), so one walk reads every module.  A
    candidate that another candidate holds as a child module (in what the
    converter does not search) would stay there, the float layer, inside
    the quantized one.

    A weight is held by a module that registers what computes it (the
    weight parameter, or what a weight_norm, spectral_norm, pruning or
    parametrization computes it from) as its own parameter or buffer
    (`self.w = self.fc.weight`), in the model's tree or outside it (a
    module that a module holds as a plain attribute): that module would
    keep the float tensor, in memory and training apart from the quantized
    weight.  The candidates registering one weight parameter as `weight` are
    a tie, which the converter judges itself; a candidate registering its
    own weight under a second name would carry the float weight along.  A
    weight kept otherwise (an optimizer or a list of parameters held by a
    module) ties nothing: it is what was trained before the conversion.
    """
    targets = {}
    # id of a tensor computing a candidate's weight -> {the candidate's id:
    # (the module registering it as the candidate's own, under what name)}
    sources = {}
    owners = {}   # id of a module registering a candidate's sources -> the candidate's id
    for key, (layer, _, _) in candidates.items():
        targets.update(_as_found(layer, key))
        for module, name, tensor in _weight_sources(layer):
            sources.setdefault(id(tensor), {})[key] = (id(module), name)
            owners[id(module)] = key
            targets[id(tensor)] = _A_WEIGHT
    held = _Held(set(), set(), {}, {})

    def judge(module, registered):
        for name, tensor in registered:
            for key, home in sources.get(id(tensor), {}).items():
                if home == (id(module), name):
                    continue
                if owners.get(id(module)) == key:
                    held.second_names.setdefault(key, []).append(name)
                elif not (name == home[1] == "weight" and id(module) in candidates):
                    held.weight_held.add(key)

    roots = []
    for module in model.modules():
        if id(module) in candidates:
            layer_type, path = candidates[id(module)][1:]
            roots += _moving_state(module, layer_type)
            for name, inner in module.named_modules():
                if inner is not module and id(inner) in candidates:
                    held.under_layers.setdefault(id(inner), []).append(path + "." + name)
        else:
            roots += [value for name, value in vars(module).items() if name not in _TREE_STATE]
        judge(module, [*module._parameters.items(), *module._buffers.items()])
        # torch registers a weak proxy to a module as a child module
        roots += [child for child in module._modules.values() if _is_weak_proxy(child)]
    # The weights are compared, not read: a hook on one (a gradient monitor
    # holding its layer) runs no more once the weight is replaced.
    outside = []
    found = _holds(roots, targets, tree, outside, unread=sources.keys())
    if _A_WEIGHT in found:
        # a weight reached outside the tree: held by an optimizer, or
        # registered by a module outside it
        found.remove(_A_WEIGHT)
        for module, registered in _registrations(outside, sources):
            judge(module, registered)
    held.referred.update(found)
    return held


# What the walk reports for a tensor computing a candidate's weight.
_A_WEIGHT = "a weight"


def _registrations(modules, tensors):
    """(module, its parameters and buffers) of the modules of `modules` that
    register one of `tensors` (ids), each module once."""
    modules = {id(module): module for module in modules}.values()
    found = []
    for module in modules:
        try:
            registered = [*module._parameters.items(), *module._buffers.items()]
        except Exception:
            continue
        if any(id(tensor) in tensors for _, tensor in registered):
            found.append((module, registered))
    return found


# What places a module in the model: the tree that conversion rewrites.
_TREE_STATE = frozenset({"_modules", "_parameters", "_buffers"})


# Why a candidate large enough to convert stays dense; the summary names
# them in this order.
_OWN_FORWARD = "their class has its own forward"
_CLASS_ADDS = "their class adds methods or attributes"
_HOLDS_ITSELF = "what they hold refers back to them"
_PATCHED = "methods of their class are replaced on them"
_HELD_ELSEWHERE = "the model refers to them other than as child modules"
_UNDER_A_LAYER = "other layers hold them as child modules"
_WEIGHT_HELD = "other modules hold their weight"
_WEIGHT_TWICE = "they register their weight again under another name"
_DENSE_REASONS = (_OWN_FORWARD, _CLASS_ADDS, _HOLDS_ITSELF, _PATCHED, _HELD_ELSEWHERE,
                  _UNDER_A_LAYER, _WEIGHT_HELD, _WEIGHT_TWICE)


def _dense_reason(child, layer_type, path, tree, members, held):
    """(why `child` stays dense, how the summary names it), or None for a
    layer to convert; `tree`: the ids of the model's modules; `members`:
    the layers it stands for (itself, or layers tied to it), id -> path;
    `held`: what the model holds of the candidates elsewhere (a `_Held`)."""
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
    referred = [members[key] for key in members if key in held.referred]
    if referred:
        return _HELD_ELSEWHERE, ", ".join(referred)
    places = [place for key in members for place in held.under_layers.get(key, ())]
    if places:
        return _UNDER_A_LAYER, "%s (%s)" % (path, ", ".join(places))
    if not members.keys().isdisjoint(held.weight_held):
        return _WEIGHT_HELD, path
    names = [name for key in members for name in held.second_names.get(key, ())]
    if names:
        return _WEIGHT_TWICE, "%s (%s)" % (path, ", ".join(names))
    return None
