# The reference walk: what some state refers to of a set of objects, read
# as the garbage collector sees it, without running the objects' own code.

import collections
import functools
import gc
import itertools
import operator
import sys
import types
import weakref

import torch
import torch.nn as nn


# Whether some state refers to a layer is judged by walking what it refers
# to as the garbage collector sees it (gc.get_referents): containers,
# methods bound to an object, partials, static and class methods, cells
# and instances of Python classes are read whole in C, so the walk runs
# none of their code (a `__dict__` property or a `__getattr__` that raises
# is never called).  A function is read for its closure and defaults (not
# its globals), a weak reference for what it refers to, its callback and
# its attributes, a module outside the model for its state, and any other
# object whose class is built in for its `__dict__`.  Not looked into: the
# model's own modules, which the converter rewrites in place, tensors and
# weak proxies (compared only), classes, Python modules, and what only the
# collector reads of other built-in objects (generators, frames, arrays).
#
# A large heap must cost about what one collection of it costs: long lists
# of objects are sorted by class and read in batches, numbers and strings
# are dropped by their class, and an object is remembered (a Python set
# operation) only where that is needed to end a cycle or to read a shared
# object once.  Short lists, such as the links of a chain, are read object
# by object.

# Classes whose objects the walk neither compares nor looks into (beside
# these, it compares the model's modules, tensors and weak proxies without
# looking into them).
_OPAQUE = (type, types.ModuleType, str, bytes, bytearray, int, float, complex)
# Built-in classes whose objects the walk reads whole.
_READ_WHOLE = frozenset({list, tuple, dict, set, frozenset, collections.deque,
                         collections.OrderedDict, collections.defaultdict, types.SimpleNamespace,
                         types.MethodType, types.BuiltinMethodType, types.MethodWrapperType,
                         functools.partial, staticmethod, classmethod, types.CellType})
_PROXY_TYPES = (weakref.ProxyType, weakref.CallableProxyType)
# A class defined in Python (or made by an extension as one): the collector
# reads its objects' attributes, slots and class.
_HEAP_TYPE = 1 << 9

# How the walk reads an object of a class: not at all, whole in C, compared
# only (tensors, weak proxies), as a module (the model's own are not looked
# into), a function's closure and defaults, a weak reference's referent, or
# a built-in object's `__dict__`.
_SKIP, _WHOLE, _COMPARE, _MODULE, _FUNCTION, _REFERENT, _ATTRIBUTES = range(7)
# Objects to read whole that the walk has recorded already (shared ones).
_RECORDED = 7
# id of a class -> (a weak reference to it, its kind)
_KIND_OF_CLASS = {}


# The slots a class's own metaclass cannot override: what the class is.
_TYPE_FLAGS = type.__dict__["__flags__"].__get__
_TYPE_DICT_OFFSET = type.__dict__["__dictoffset__"].__get__


def _classify(cls):
    """How the walk reads the objects of class `cls` (see above)."""
    try:
        if any(cls is whole for whole in _READ_WHOLE):
            return _WHOLE
        if issubclass(cls, nn.Module):
            return _MODULE
        if issubclass(cls, torch.Tensor) or issubclass(cls, _PROXY_TYPES):
            return _COMPARE
        if issubclass(cls, weakref.ref):
            return _REFERENT
        if issubclass(cls, _OPAQUE):
            return _SKIP
        if cls is types.FunctionType:
            return _FUNCTION
        if _TYPE_FLAGS(cls) & _HEAP_TYPE or issubclass(cls, _CONTAINERS):
            return _WHOLE   # a built-in subclass of a container: torch.return_types
        return _ATTRIBUTES if _TYPE_DICT_OFFSET(cls) else _SKIP
    except Exception:
        return _SKIP  # a class whose checks raise is not looked into


_CONTAINERS = (list, tuple, dict, set, frozenset, collections.deque)


def _kind_of(cls):
    """How the walk reads the objects of class `cls`, remembered per class
    by its identity (a metaclass may make classes compare equal), for as
    long as the class lives."""
    known = _KIND_OF_CLASS.get(id(cls))
    if known is not None and known[0]() is cls:
        return known[1]
    kind = _classify(cls)
    key = id(cls)
    try:
        reference = weakref.ref(cls, lambda _, key=key, kinds=_KIND_OF_CLASS: kinds.pop(key, None))
    except TypeError:
        return kind
    _KIND_OF_CLASS[key] = (reference, kind)
    return kind


def _by_kind(objects):
    """{kind: the objects of `objects` of that kind} (see `_kind_of`), but
    for the objects not looked into, split in C loops: one pass per kind."""
    try:
        return _by_kind_of_classes(objects)
    except Exception:
        # a class that its metaclass makes unhashable, or whose comparison
        # raises: the objects are sorted one by one, their classes by identity
        return _by_kind_one_by_one(objects)


def _by_kind_of_classes(objects):
    kinds = {}
    for cls in set(map(type, objects)):
        kinds.setdefault(_kind_of(cls), set()).add(cls)
    skipped = kinds.pop(_SKIP, None)
    if not kinds:
        return {}
    if skipped or not kinds.get(_WHOLE, set()).isdisjoint(_UNTRACKED_CONTAINERS):
        # numbers and strings among them, or containers the collector may
        # have found to hold only such: the untracked are dropped in one pass
        objects = _tracked(objects)
    if len(kinds) == 1 and not skipped:
        return {next(iter(kinds)): objects}
    classes = list(map(type, objects))
    return {kind: list(itertools.compress(objects, map(members.__contains__, classes)))
            for kind, members in kinds.items()}


# The containers the collector stops tracking once they hold only untracked
# objects.
_UNTRACKED_CONTAINERS = (tuple, dict)


def _by_kind_one_by_one(objects):
    """`_by_kind` of objects whose classes cannot all be hashed."""
    parts = {}
    for value in objects:
        kind = _kind_of(type(value))
        if kind != _SKIP:
            parts.setdefault(kind, []).append(value)
    return parts


def _tracked(objects):
    """The objects of `objects` that the collector tracks: the others (numbers,
    strings, containers of only these) refer to no tracked object."""
    return list(filter(gc.is_tracked, objects))


def _read(value, kind):
    """What the walk reads of `value`, an object of `kind` that it looks into."""
    if kind == _FUNCTION:
        return list(filter(None, _FUNCTION_STATE(value)))
    if kind == _REFERENT:
        # what it refers to, its callback and a subclass's attributes
        return [weakref.ref.__call__(value), *gc.get_referents(value)]
    if kind == _ATTRIBUTES:
        try:
            return [vars(value)]
        except Exception:
            return []   # a built-in object whose `__dict__` cannot be read
    return gc.get_referents(value)


_FUNCTION_STATE = operator.attrgetter("__closure__", "__defaults__", "__kwdefaults__")
# Objects read whole per call of gc.get_referents; fewer objects than
# _FEW are read one by one (the links of a chain, a small container).
_BATCH = 4096
_FEW = 64
# A reference count above which an object is taken as referred to from
# many places, and recorded before it is read: the walk's own references
# (its lists, the batch, the count's call) and one owner make about seven,
# and an object read a few times over costs less than a record.
_SHARED = 16


def _holds(values, targets, tree):
    """What `values` refer to of `targets` (id of an object -> what finding
    it reports): the reports of the objects they are or reach by the walk
    above.  `tree`: the ids of the model's modules, which are compared and
    not looked into.  Every object of `targets` must stay alive through
    the walk, so that no other object takes its id.

    Objects come in lists: a short one is read object by object, each
    object once; a long one is sorted by kind and read in batches.  An
    object read in a batch is remembered (so that a cycle ends and a
    shared object is read once) where what it refers to leads further than
    one more step, or where it may be referred to from several places (its
    reference count): a container of leaves owned by one container costs
    no record.
    """
    found = set()
    seen = set()
    pending = [(None, list(values))]

    def first_visits(objects):
        fresh = dict(zip(map(id, objects), objects))
        for key in seen.intersection(fresh):
            del fresh[key]
        seen.update(fresh)
        return list(fresh.values())

    def compare(objects):
        found.update(map(targets.__getitem__, targets.keys() & set(map(id, objects))))

    kinds = {}   # of the classes met, by identity: they live through the walk

    def one_by_one(objects):
        read = []
        for value in objects:
            cls = type(value)
            kind = kinds.get(id(cls))
            if kind is None:
                kind = kinds[id(cls)] = _kind_of(cls)
            if kind == _SKIP:
                continue
            key = id(value)
            if key in targets:
                found.add(targets[key])
            if kind == _COMPARE or key in seen or kind == _MODULE and key in tree:
                continue
            seen.add(key)
            read += _read(value, kind)
        return read

    def ends_within_a_step(parts):
        # Whether the objects sorted in `parts` refer, directly or through
        # objects read whole, only to objects not read further (which are
        # compared): then what refers to them is in no cycle.
        if not parts.keys() <= {_COMPARE, _WHOLE}:
            return False
        inner = parts.get(_WHOLE, [])
        if len(inner) > _BATCH * 4:
            return False
        counts = list(map(sys.getrefcount, inner))
        if counts and max(counts) > _SHARED:
            # objects referred to from many places are recorded and read
            # once, not here again for every batch that refers to them
            fresh = first_visits([value for value, n in zip(inner, counts) if n > _SHARED])
            if fresh:
                pending.append((_RECORDED, fresh))
            inner = parts[_WHOLE] = [value for value, n in zip(inner, counts) if n <= _SHARED]
        inner = _by_kind(gc.get_referents(*inner)) if inner else {}
        if not inner.keys() <= {_COMPARE}:
            return False
        compare(parts.get(_COMPARE, ()))
        compare(inner.get(_COMPARE, ()))
        return True

    def batches(objects, recorded_all):
        # (a batch of `objects`, what it refers to, whether it is recorded):
        # each object touched once here, an object that refers to many read
        # alone, so that what it holds, mostly of one kind, splits by kind in
        # one pass, and a batch of objects that may be shared recorded first
        remaining = iter(objects)
        while True:
            batch = tuple(itertools.islice(remaining, _BATCH))
            if not batch:
                return
            # a few of the batch's counts tell a list of one object repeated
            recorded = recorded_all or max(map(sys.getrefcount, batch[::_BATCH // 8])) > _SHARED
            if recorded and not recorded_all:
                batch = first_visits(batch)
            referents = gc.get_referents(*batch)
            if (not recorded and len(referents) >= 4 * len(batch)
                    and max(map(sys.getrefcount, batch)) > _SHARED):
                fresh = first_visits(batch)
                if len(fresh) < len(batch):
                    referents = gc.get_referents(*fresh)
                batch, recorded = fresh, True
            if len(referents) <= max(_BATCH * 16, 64 * len(batch)) or len(batch) <= 1:
                yield batch, referents, recorded
                continue
            del referents
            for value in batch:
                yield (value,), gc.get_referents(value), recorded

    def push(parts):
        # sorted lists are read in batches; a few objects one by one
        if sum(map(len, parts.values())) < _FEW:
            pending.append((None, list(itertools.chain.from_iterable(parts.values()))))
        else:
            pending.extend(parts.items())

    while pending:
        kind, objects = pending.pop()
        if kind is None:
            if len(objects) < _FEW:
                read = one_by_one(objects)
                if read:
                    pending.append((None, read))
            else:
                pending.extend(_by_kind(objects).items())
            continue
        if kind in (_COMPARE, _MODULE, _REFERENT):
            compare(objects)
        recorded_all = kind == _RECORDED
        if kind == _MODULE:
            objects = [module for module in objects if id(module) not in tree]
        elif kind == _FUNCTION:
            # the closures and defaults (none, or empty, hold nothing)
            states = itertools.chain.from_iterable(map(_FUNCTION_STATE, first_visits(objects)))
            pending.append((None, list(filter(None, states))))
            continue
        elif kind not in (_WHOLE, _RECORDED):
            if kind != _COMPARE:
                read = [state for value in first_visits(objects) for state in _read(value, kind)]
                pending.append((None, read))
            continue
        for batch, referents, recorded in batches(objects, recorded_all):
            inner = _by_kind(referents)
            if ends_within_a_step(inner):
                continue
            if not recorded:
                fresh = first_visits(batch)
                if len(fresh) < len(batch):
                    inner = _by_kind(gc.get_referents(*fresh))
            push(inner)
    return found


def _as_found(layer, key):
    """The walk's targets that stand for `layer`: the layer and every weak
    reference or proxy to it (a weak reference calls the layer as a strong
    one does while the layer lives), each reported as `key`."""
    return {id(reference): key for reference in [layer, *weakref.getweakrefs(layer)]}
