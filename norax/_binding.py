"""Argument binding shared by every public function and method of norax.

`bind` wraps a function so that its arguments are matched and converted the
same way everywhere: positional and keyword matching with the interpreter's
TypeError wording, and conversion of parameters annotated `int`, `float`,
`str` or `bool` (also `Optional[...]` of those) before the body runs; an
explicit None passes where the annotation is Optional or the default is None.
A tensor is a number where it holds one real value (not on the meta device);
any other tensor is refused with the TypeError that names the argument, and
so is a complex number of any kind (Python's, numpy's): a real argument
never silently drops an imaginary part.
A number beyond every float (an int such as 10**400) is the infinity of its
sign for a float parameter, as the literal 1e400 is, unless the parameter
chooses `to_strict_float`, which keeps float()'s OverflowError; a NaN or an
infinity for an int parameter is refused with a ValueError that names it.
A parameter annotated `torch.Tensor` (also as text or Optional) must be
a tensor, so a wrong value is named here instead of failing deep inside the
extension with its internal signatures.
A parameter annotated `Annotated[T, converter]` is converted by that converter
instead (called as converter(name, value)); so is a parameter named in
``bind(converters=...)``, which leaves its annotation as written (a function
whose annotations are text).  Any other annotation is passed through
untouched: a `torch.dtype` annotation too, since the loader hands dtype names
such as "auto" on to transformers; `to_dtype` is chosen per parameter.
"""

import functools
import inspect
import math
import numbers
import typing

import torch

__all__ = ["bind", "to_int", "to_float", "to_strict_float", "to_finite_float",
           "to_finite_non_negative_float", "to_real", "to_str", "to_bool", "to_exact_bool",
           "to_tensor", "to_dtype"]

_TYPE_MSG = "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)"
_NOT_FINITE_MSG = "Invalid %s value: %r (must be finite)"
_MISSING = object()


def _type_error(name, expected, value):
    # A tensor is named with its dtype and shape: a tensor of one real value
    # is a number, so its type alone would not say what was wrong with it.
    got = _full_type_name(value) if isinstance(value, torch.Tensor) else type(value).__name__
    return TypeError(_TYPE_MSG % (name, expected, got))


def _is_number(value):
    if isinstance(value, torch.Tensor):
        # The number a tensor holds: one real value, which a meta tensor lacks.
        return value.numel() == 1 and not value.is_meta and not value.is_complex()
    if isinstance(value, (str, bytes, bytearray)):
        return False
    # numpy's complex scalars convert to a float with a warning, dropping
    # the imaginary part.
    if isinstance(value, numbers.Complex) and not isinstance(value, numbers.Real):
        return False
    cls = type(value)
    return any(hasattr(cls, slot) for slot in ("__index__", "__int__", "__float__"))


def _converted(convert, name, expected, value):
    """convert(value) for a value that passed _is_number; a TypeError of the
    conversion itself (a numpy array of several values, or of a complex one)
    becomes the one that names the argument."""
    if not _is_number(value):
        raise _type_error(name, expected, value)
    try:
        return convert(value)
    except TypeError:
        raise _type_error(name, expected, value) from None


def to_int(name, value):
    """An int unchanged; any other number truncated as int() does.  A NaN or
    an infinity (1e400 included), which int() refuses unnamed, is refused
    naming the argument."""
    if type(value) is int:
        return value
    try:
        return _converted(int, name, "int", value)
    except (ValueError, OverflowError) as error:
        # int() refuses a number where it has no integer value: a NaN or an
        # infinity.  An error of a number's own conversion for another
        # reason stays as it was raised.
        try:
            shown = _as_float(value)
        except (ValueError, TypeError):
            raise error from None
        if math.isfinite(shown):
            raise
        raise ValueError(_NOT_FINITE_MSG % (name, shown)) from None


def _as_float(value):
    """float(value), where a number beyond every float (an int such as
    10**400, or a Fraction) is the infinity of its sign, as the literal
    1e400 is: a float argument then meets the check of what it sets, which
    names it, instead of an unnamed OverflowError."""
    try:
        return float(value)
    except OverflowError:
        return math.inf if value > 0 else -math.inf


def to_float(name, value):
    """Any number as a Python float (a double); one beyond every float as
    the infinity of its sign."""
    if type(value) is float:
        return value
    return _converted(_as_float, name, "float", value)


def to_strict_float(name, value):
    """Any number as a Python float by float() itself, whose errors stay as
    raised: an int beyond every float raises OverflowError instead of being
    an infinity.  For a number handed on as the caller gave it (a step's
    loss, an argument of a plain arithmetic helper), where an infinity would
    be a value nobody passed.  Chosen per parameter through
    ``bind(converters=...)``."""
    if type(value) is float:
        return value
    return _converted(float, name, "float", value)


def to_finite_float(name, value):
    """Any finite number as a Python float, for settings (a rate, a decay, a
    clip norm) where NaN or an infinity would only surface later, unnamed."""
    converted = to_float(name, value)
    if not math.isfinite(converted):
        raise ValueError(_NOT_FINITE_MSG % (name, converted))
    return converted


def to_finite_non_negative_float(name, value):
    """A finite number of at least 0 as a Python float, for a bound such as a
    clip norm, where a negative value would silently flip what it bounds."""
    converted = to_finite_float(name, value)
    if converted < 0:
        raise ValueError("Invalid %s value: %r (must not be negative)" % (name, converted))
    return converted


def to_real(name, value):
    """Any number as a Python float, refusing others in the interpreter's own
    words for a C double argument ("must be real number, not str")."""
    if type(value) is float:
        return value
    try:
        return _converted(_as_float, name, "float", value)
    except TypeError:
        raise TypeError("must be real number, not %.50s" % type(value).__name__) from None


def to_str(name, value):
    """Exactly a str: subclasses and path objects are refused."""
    if type(value) is not str:
        raise _type_error(name, "str", value)
    return value


def to_bool(name, value):
    """Any object by its truth value."""
    return bool(value)


def _full_type_name(value):
    """The type of `value` as a user would name it: builtins by their own name,
    others with their module ("numpy.int64", "torch.Tensor"), tensors with
    their dtype and shape."""
    cls = type(value)
    if cls.__module__ == "builtins":
        return cls.__qualname__
    name = "torch.Tensor" if cls is torch.Tensor else "%s.%s" % (cls.__module__, cls.__qualname__)
    if isinstance(value, torch.Tensor):
        name += " of dtype %s and shape %s%s" % (value.dtype, tuple(value.shape),
                                                 " on meta" if value.is_meta else "")
    return name


def to_exact_bool(name, value):
    """A boolean, for flags where a truth value would hide a mistake (the
    string "False" is true): True or False, a numpy bool, or a bool tensor
    of one value and no dimensions (as `loss < prev` gives), the last two by
    their truth value.  Chosen per parameter through ``bind(converters=...)``."""
    if value is True or value is False:
        return value
    cls = type(value)
    if cls.__module__ == "numpy" and cls.__name__ in ("bool_", "bool"):
        return bool(value)
    if (isinstance(value, torch.Tensor) and value.dtype == torch.bool and value.dim() == 0
            and not value.is_meta):
        return bool(value)
    raise TypeError(_TYPE_MSG % (name, "bool", _full_type_name(value)))


def to_tensor(name, value):
    """A tensor (or a subclass such as a Parameter) unchanged."""
    if isinstance(value, torch.Tensor):
        return value
    raise _type_error(name, "Tensor", value)


def to_dtype(name, value):
    """Exactly a torch.dtype; a dtype's name ("float32") is refused."""
    if isinstance(value, torch.dtype):
        return value
    raise _type_error(name, "torch.dtype", value)


_CONVERTERS = {int: to_int, float: to_float, str: to_str, bool: to_bool, torch.Tensor: to_tensor}
_TYPE_NAMES = {"int": int, "float": float, "str": str, "bool": bool, "torch.Tensor": torch.Tensor}


def _converter_for(annotation):
    """Return (converter, accepts_none) for an annotation, or None.

    Annotations given as text are read too: "int" and the like, and
    "Optional[int]" and the like.
    """
    if isinstance(annotation, str):
        text = annotation.replace(" ", "")
        if text.startswith("Optional[") and text.endswith("]"):
            inner = _TYPE_NAMES.get(text[len("Optional["):-1])
            return (_CONVERTERS[inner], True) if inner is not None else None
        annotation = _TYPE_NAMES.get(text, annotation)
    if typing.get_origin(annotation) is typing.Annotated:
        custom = [c for c in annotation.__metadata__ if callable(c)]
        if custom:
            return custom[0], False
        annotation = typing.get_args(annotation)[0]
    if annotation in _CONVERTERS:
        return _CONVERTERS[annotation], False
    if typing.get_origin(annotation) is typing.Union:
        members = [a for a in typing.get_args(annotation) if a is not type(None)]
        if len(members) == 1 and members[0] in _CONVERTERS:
            return _CONVERTERS[members[0]], True
    return None


def _plural(n):
    return "" if n == 1 else "s"


class _Signature:
    """The parts of a signature that argument matching needs, computed once."""

    def __init__(self, func, converters):
        sig = inspect.signature(func)
        self.name = func.__name__
        self.names = []
        self.defaults = []
        self.converters = []
        self.var_kwargs = False
        for p in sig.parameters.values():
            if p.kind == p.VAR_KEYWORD:
                self.var_kwargs = True
                continue
            if p.kind not in (p.POSITIONAL_OR_KEYWORD, p.POSITIONAL_ONLY):
                raise TypeError("bind() supports plain parameters only: %s" % p.name)
            self.names.append(p.name)
            self.defaults.append(_MISSING if p.default is p.empty else p.default)
            if p.name in converters:
                self.converters.append((converters[p.name], False))
            else:
                self.converters.append(_converter_for(p.annotation))
        self.index = {n: i for i, n in enumerate(self.names)}
        self.n_max = len(self.names)
        self.n_min = sum(d is _MISSING for d in self.defaults)

    def _count_error(self, given):
        if self.n_min == self.n_max:
            word, count = "exactly", self.n_max
        elif given < self.n_min:
            word, count = "at least", self.n_min
        else:
            word, count = "at most", self.n_max
        return TypeError("%.200s() takes %.8s %d positional argument%.1s (%d given)"
                         % (self.name, word, count, _plural(count), given))

    def bind(self, args, kwargs):
        if len(args) > self.n_max:
            raise self._count_error(len(args))
        values = list(args) + [_MISSING] * (self.n_max - len(args))
        extra = {}
        for key, value in kwargs.items():
            i = self.index.get(key)
            if i is None:
                if self.var_kwargs:
                    extra[key] = value
                    continue
                raise TypeError("%s() got an unexpected keyword argument '%s'"
                                % (self.name, key))
            if i < len(args):
                raise TypeError("%s() got multiple values for keyword argument '%s'"
                                % (self.name, key))
            values[i] = value
        for i, value in enumerate(values):
            if value is _MISSING:
                if self.defaults[i] is _MISSING:
                    raise self._count_error(i)
                values[i] = self.defaults[i]
                continue
            conv = self.converters[i]
            # None passes where the annotation is Optional or the default is None.
            if conv is not None and not (value is None and (conv[1] or self.defaults[i] is None)):
                values[i] = conv[0](self.names[i], value)
        return values, extra


def bind(func=None, *, converters=None):
    """Decorate `func` so its arguments are matched and converted on entry.

    Works for plain functions, methods (``self`` is counted as a positional
    argument) and, applied beneath ``staticmethod``/``classmethod``, for those.
    ``@bind(converters={"name": to_exact_bool})`` replaces the converter that
    a parameter's annotation would choose.
    """
    if func is None:
        return functools.partial(bind, converters=converters)
    sig = _Signature(func, converters or {})
    unknown = set(converters or ()) - set(sig.names)
    if unknown:
        raise TypeError("bind() converters name no parameter: %s" % ", ".join(sorted(unknown)))

    @functools.wraps(func)
    def wrapper(*args, **kwargs):
        values, extra = sig.bind(args, kwargs)
        return func(*values, **extra)

    wrapper.__signature__ = inspect.signature(func)
    return wrapper
