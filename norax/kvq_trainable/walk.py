# The reference walk: what some state refers to of a set of objects, read
# as the garbage collector sees it, without running the objects' own code.

import gc
import itertools
import operator
import sys
import types
import weakref

import torch
import torch.nn as nn


# Whether some state refers to a layer is judged by walking what it refers
# to as the garbage collector sees it (gc.get_referents), so the walk runs
# none of the objects' own code (a `__dict__` property or a `__getattr__`
# that raises is never called): whatever the collector sees behind an
# object is read, but for what leads to the whole interpreter rather than
# to what the model holds.  Not read: classes (and with them every class
# attribute), Python modules, code and frames (a frame leads to its
# caller's and every module's globals), a function's globals and builtins
# (its closure, defaults and attributes are read), and the model's own
# modules, which the converter rewrites in place (compared only).  A weak
# reference is read for what it refers to too, a weak proxy is compared
# only (its referent cannot be had without running that object's code),
# and an object the collector does not track or look into (a number, a
# string, a container of only these, a numpy array) holds nothing the
# walk could read.
#
# A large heap must cost about what one collection of it costs: long lists
# of objects are sorted by class and read in batches, numbers and strings
# are dropped by their class, and an object is remembered (a Python set
# operation) only where that is needed to end a cycle or to read a shared
# object once.  Short lists, such as the links of a chain, are read object
# by object.

# Classes whose objects lead to the whole interpreter: not read.
_OPAQUE = (type, types.ModuleType, types.CodeType, types.FrameType)
_PROXY_TYPES = (weakref.ProxyType, weakref.CallableProxyType)
# Objects of a class without this flag hold nothing the collector reads.
_HAS_GC = 1 << 14

# How the walk reads an object of a class: not at all, whole (all the
# collector sees of it), compared only (weak proxies), as a module (the
# model's own are not looked into), as a function (not its globals and
# code), as a weak reference (its referent too) or as a tensor (whole,
# and compared).
_SKIP, _WHOLE, _COMPARE, _MODULE, _FUNCTION, _REFERENT, _TENSOR = range(7)
# Objects to read whole that the walk has recorded already (shared ones).
_RECORDED = 7
# id of a class -> (a weak reference to it, its kind)
_KIND_OF_CLASS = {}


# Read from the type itself, not through the class, whose metaclass may
# say otherwise.
_TYPE_FLAGS = type.__dict__["__flags__"].__get__


def _classify(cls):
    """How the walk reads the objects of class `cls` (see above)."""
    try:
        if issubclass(cls, nn.Module):
            return _MODULE
        if issubclass(cls, _PROXY_TYPES):
            return _COMPARE
        if issubclass(cls, weakref.ref):
            return _REFERENT
        if cls is types.FunctionType:
            return _FUNCTION
        if issubclass(cls, torch.Tensor):
            return _TENSOR
        if issubclass(cls, _OPAQUE) or not _TYPE_FLAGS(cls) & _HAS_GC:
            return _SKIP
        return _WHOLE
    except Exception:
        return _SKIP  # a class whose checks raise is not looked into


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


def _is_weak_proxy(value):
    """Whether `value` is a weak proxy, by its class's identity."""
    return _kind_of(type(value)) == _COMPARE


def _by_kind(objects):
    """{kind: the objects of `objects` of that kind} (see `_kind_of`), but
    for the objects not looked into, split in C loops: one pass per kind.
    Classes are told apart by identity, as a metaclass may make two
    classes hash and compare equal (one whose objects are read and one
    whose are not): a class whose metaclass is not `type` itself is taken
    in a pass of its own."""
    untracked_dropped = bool(objects) and not gc.is_tracked(objects[0])
    if untracked_dropped:
        # numbers and strings, most likely: dropped in one pass, as what the
        # collector does not track refers to nothing the walk reads
        objects = _tracked(objects)
    if not objects:
        return {}
    first = type(objects[0])
    if all(map(operator.is_, map(type, objects), itertools.repeat(first))):
        return _kept({_kind_of(first): objects}, (first,), untracked_dropped)
    types_of = list(map(type, objects))
    try:
        classes = set(types_of)   # by equality, which only `type` itself keeps to identity
    except Exception:
        return _by_kind_of_ids(objects)   # a class its metaclass makes unhashable
    if all(map(operator.is_, map(type, types_of), itertools.repeat(type))):
        kinds = {}
        for cls in classes:
            kinds.setdefault(_kind_of(cls), set()).add(cls)
        if len(kinds) == 1:
            return _kept({next(iter(kinds)): objects}, classes, untracked_dropped)
        kinds.pop(_SKIP, None)
        parts = {kind: list(itertools.compress(objects, map(members.__contains__, types_of)))
                 for kind, members in kinds.items()}
        return _kept(parts, classes, untracked_dropped)
    if len(classes) > _FEW_CLASSES:
        return _by_kind_of_ids(objects)
    # Classes of other metaclasses are taken by identity, one pass each.
    parts, counted = {}, 0
    for cls in classes:
        same = map(operator.is_, types_of, itertools.repeat(cls))
        kind = _kind_of(cls)
        if kind == _SKIP:
            counted += sum(same)
        else:
            part = list(itertools.compress(objects, same))
            counted += len(part)
            parts.setdefault(kind, []).extend(part)
    if counted != len(objects):
        # a class met in the set only as equal to another: the objects are
        # sorted by their classes' identities
        return _by_kind_of_ids(objects)
    return _kept(parts, classes, untracked_dropped)


# Above this many classes in a list, its objects are sorted by their
# classes' identities in one pass, not one pass per class.
_FEW_CLASSES = 8


def _by_kind_of_ids(objects):
    types_of = list(map(type, objects))
    classes = list(map(id, types_of))
    distinct = dict(zip(classes, types_of))
    kinds = {}
    for key, cls in distinct.items():
        kinds.setdefault(_kind_of(cls), set()).add(key)
    kinds.pop(_SKIP, None)
    parts = {kind: list(itertools.compress(objects, map(members.__contains__, classes)))
             for kind, members in kinds.items()}
    return _kept(parts, distinct.values(), False)


def _kept(parts, classes, untracked_dropped):
    """`parts` but the objects not read (`_SKIP`), and, unless they are
    dropped already, containers that the collector stopped tracking,
    having found that they hold only untracked objects (numbers, strings),
    when `classes` holds their classes."""
    parts.pop(_SKIP, None)
    if (not untracked_dropped and _WHOLE in parts
            and any(cls is tuple or cls is dict for cls in classes)):
        parts[_WHOLE] = _tracked(parts[_WHOLE])
    return {kind: part for kind, part in parts.items() if part}


def _tracked(objects):
    """The objects of `objects` that the collector tracks: the others (numbers,
    strings, containers of only these) refer to no tracked object."""
    return list(filter(gc.is_tracked, objects))


def _function_head_is_fixed():
    """Whether the collector visits a function's code, globals and builtins
    first, as CPython does: what lies past them is the function's own."""
    probe = lambda: None  # noqa: E731
    head = gc.get_referents(probe)[:3]
    return list(map(id, head)) == [id(probe.__code__), id(probe.__globals__),
                                   id(probe.__builtins__)]


_FUNCTION_HEAD_IS_FIXED = _function_head_is_fixed()
_PAST_FUNCTION_HEAD = operator.itemgetter(slice(3, None))


def _function_state(functions):
    """What `functions` hold of their own, as the collector sees it: their
    closures, defaults, attributes (a `__wrapped__` among them) and
    annotations, not their code, globals and builtins."""
    if _FUNCTION_HEAD_IS_FIXED:
        return list(itertools.chain.from_iterable(
            map(_PAST_FUNCTION_HEAD, map(gc.get_referents, functions))))
    interpreter = {id(part) for function in functions
                   for part in (function.__code__, function.__globals__, function.__builtins__)}
    return [part for part in gc.get_referents(*functions) if id(part) not in interpreter]


def _read(value, kind):
    """What the walk reads of `value`, an object of `kind` that it looks into."""
    if kind == _FUNCTION:
        return _function_state((value,))
    if kind == _REFERENT:
        # what it refers to, its callback and a subclass's attributes
        return [weakref.ref.__call__(value), *gc.get_referents(value)]
    return gc.get_referents(value)


# Objects read whole per call of gc.get_referents; fewer objects than
# _FEW are read one by one (the links of a chain, a small container).
_BATCH = 4096
_FEW = 64
# A reference count above which an object is taken as referred to from
# many places, and recorded before it is read: the walk's own references
# (its lists, the batch, the count's call) and one owner make about seven,
# and an object read a few times over costs less than a record.
_SHARED = 16


def _holds(values, targets, tree, outside=None, unread=()):
    """What `values` refer to of `targets` (id of an object -> what finding
    it reports): the reports of the objects they are or reach by the walk
    above.  `tree`: the ids of the model's modules, which are compared and
    not looked into; the modules met outside it are added to the list
    `outside` when one is given; `unread`: the ids of other objects that
    are compared and not looked into.  Every object of `targets` must stay
    alive through the walk, so that no other object takes its id.

    Objects come in lists: a short one is read object by object, each
    object once; a long one is sorted by kind and read in batches.  An
    object read in a batch is remembered (so that a cycle ends and a
    shared object is read once) where what it refers to leads further than
    one more step, or where it may be referred to from several places (its
    reference count): a container of leaves owned by one container costs
    no record.
    """
    found = set()
    seen = set(unread)
    pending = [(None, list(values))]
    if outside is None:
        outside = []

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
            if kind == _MODULE:
                outside.append(value)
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
        if inner and not _by_kind(gc.get_referents(inner[-1])).keys() <= {_COMPARE}:
            return False   # one leads further already: the others are not sorted for nothing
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
        if kind in (_COMPARE, _MODULE, _REFERENT, _TENSOR):
            compare(objects)
        recorded_all = kind == _RECORDED
        if kind == _MODULE:
            objects = [module for module in objects if id(module) not in tree]
            outside += objects
        elif kind == _FUNCTION:
            # Only functions many others refer to are recorded: a cycle
            # through one ends at the closure, defaults or attributes that
            # hold it, which are recorded when read.
            shared = list(map(_SHARED.__lt__, map(sys.getrefcount, objects)))
            if any(shared):
                objects = (first_visits(list(itertools.compress(objects, shared)))
                           + list(itertools.compress(objects, map(operator.not_, shared))))
            pending.append((None, _function_state(objects)))
            continue
        elif kind not in (_WHOLE, _RECORDED, _TENSOR):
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
