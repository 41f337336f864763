"""The shared argument binder: matching, conversion and error texts."""

import decimal
import fractions
import math
import pathlib
import typing

import numpy as np
import pytest

import torch

from norax._binding import (bind, to_dtype, to_exact_bool, to_finite_float,
                            to_finite_non_negative_float, to_real, to_strict_float)


@bind
def f(tensor, flag: bool = True, sigma: float = 0.0, n: int = 256,
      name: str = "x", maybe: typing.Optional[str] = None):
    return tensor, flag, sigma, n, name, maybe


@bind
def g(limit: float = None):
    return limit


@bind(converters={"strict": to_exact_bool})
def text(n: "int" = 1, maybe: "Optional[str]" = None, strict: "bool" = False,
         loose: "bool" = False):
    return n, maybe, strict, loose


class Layer:
    @bind
    def method(self, a: int, b):
        return a, b

    @staticmethod
    @bind
    def static(a: int, b: int, c):
        return a, b, c


@bind
def rate(r: typing.Annotated[float, to_real] = 1.0, k: typing.Annotated[int, "note"] = 0):
    return r, k


@bind(converters={"loss": to_strict_float})
def strict(loss: float = None):
    return loss


@bind(converters={"clip": to_finite_non_negative_float})
def clipped(clip: float = None):
    return clip


@bind(converters={"dtype": to_dtype, "rate": to_finite_float})
def tensors(t: torch.Tensor, maybe: typing.Optional[torch.Tensor] = None,
            text: "torch.Tensor" = None, dtype=torch.float32, rate: float = 1.0,
            loose: torch.dtype = None):
    return t, maybe, text, dtype, rate, loose


T = torch.ones(1)
P = torch.nn.Parameter(torch.ones(1))


class Number:
    def __float__(self):
        return 2.5


BAD = "Argument '%s' has incorrect type (expected %s, got %s)"

CASES = [
    # (call, expected result or exception text)
    (lambda: f(1), (1, True, 0.0, 256, "x", None)),
    (lambda: f(1, 0, 3, 7.9, "y", "z"), (1, False, 3.0, 7, "y", "z")),
    (lambda: f(1, flag=[], n=True), (1, False, 0.0, 1, "x", None)),
    (lambda: f(1, n=-2.7), (1, True, 0.0, -2, "x", None)),
    (lambda: f(1, sigma=Number()), (1, True, 2.5, 256, "x", None)),
    # A number beyond every float is the infinity of its sign, as 1e400 is,
    # whatever the annotation that makes the argument a float.
    (lambda: f(1, sigma=10**400), (1, True, math.inf, 256, "x", None)),
    (lambda: f(1, sigma=fractions.Fraction(-10**400, 3)), (1, True, -math.inf, 256, "x", None)),
    (lambda: g(-10**400), -math.inf),
    (lambda: rate(10**400), (math.inf, 0)),
    (lambda: f(1, maybe=None), (1, True, 0.0, 256, "x", None)),
    (lambda: f(1, n="3"), BAD % ("n", "int", "str")),
    (lambda: f(1, n=None), BAD % ("n", "int", "NoneType")),
    (lambda: f(1, sigma="0.1"), BAD % ("sigma", "float", "str")),
    (lambda: f(1, sigma=1j), BAD % ("sigma", "float", "complex")),
    # A tensor of one real value is the number it holds; any other is no number.
    (lambda: f(1, sigma=torch.tensor([2.5], dtype=torch.float16), n=torch.tensor(3.7)),
     (1, True, 2.5, 3, "x", None)),
    (lambda: f(1, sigma=torch.ones(2)),
     BAD % ("sigma", "float", "torch.Tensor of dtype torch.float32 and shape (2,)")),
    (lambda: f(1, sigma=torch.ones(0, 1)),
     BAD % ("sigma", "float", "torch.Tensor of dtype torch.float32 and shape (0, 1)")),
    (lambda: f(1, n=torch.tensor(3, device="meta")),
     BAD % ("n", "int", "torch.Tensor of dtype torch.int64 and shape () on meta")),
    (lambda: f(1, sigma=torch.tensor(1 + 0j)),
     BAD % ("sigma", "float", "torch.Tensor of dtype torch.complex64 and shape ()")),
    # numpy's complex scalars as Python's complex, even with no imaginary
    # part; a numpy array that holds no one real value as a tensor that does not.
    (lambda: f(1, sigma=np.complex128(2)), BAD % ("sigma", "float", "complex128")),
    (lambda: f(1, n=np.complex64(2)), BAD % ("n", "int", "complex64")),
    (lambda: f(1, sigma=np.array(2 + 0j)), BAD % ("sigma", "float", "ndarray")),
    (lambda: f(1, n=np.array([2, 3])), BAD % ("n", "int", "ndarray")),
    (lambda: f(1, sigma=np.array(2.5), n=np.int64(3)), (1, True, 2.5, 3, "x", None)),
    (lambda: f(1, name=pathlib.Path("a")), BAD % ("name", "str", "PosixPath")),
    (lambda: f(1, name=None), BAD % ("name", "str", "NoneType")),
    (lambda: f(1, maybe=3), BAD % ("maybe", "str", "int")),
    # Annotations given as text, and a parameter with its own converter.
    (lambda: text(2.5, "a", True, "False"), (2, "a", True, True)),
    (lambda: text(maybe=None, strict=False), (1, None, False, False)),
    (lambda: text("2"), BAD % ("n", "int", "str")),
    (lambda: text(maybe=pathlib.Path("a")), BAD % ("maybe", "str", "PosixPath")),
    (lambda: text(strict="False"), BAD % ("strict", "bool", "str")),
    (lambda: text(strict=1), BAD % ("strict", "bool", "int")),
    (lambda: text(strict=None), BAD % ("strict", "bool", "NoneType")),
    # numpy's bools and a bool tensor without dimensions by their truth value;
    # any other type named in full
    (lambda: text(strict=np.True_, loose=np.False_), (1, None, True, False)),
    (lambda: text(strict=torch.tensor(False)), (1, None, False, False)),
    (lambda: text(strict=torch.tensor(2.0) > 1), (1, None, True, False)),
    (lambda: text(strict=np.int64(1)), BAD % ("strict", "bool", "numpy.int64")),
    (lambda: text(strict=np.array(True)), BAD % ("strict", "bool", "numpy.ndarray")),
    (lambda: text(strict=torch.tensor([True])),
     BAD % ("strict", "bool", "torch.Tensor of dtype torch.bool and shape (1,)")),
    (lambda: text(strict=torch.tensor(1)),
     BAD % ("strict", "bool", "torch.Tensor of dtype torch.int64 and shape ()")),
    (lambda: text(strict=P), BAD % ("strict", "bool", "torch.nn.parameter.Parameter of dtype "
                                                      "torch.float32 and shape (1,)")),
    (lambda: rate(5, 2.9), (5.0, 2)),
    (lambda: rate(Number()), (2.5, 0)),
    (lambda: rate("0.5"), "must be real number, not str"),
    (lambda: rate(torch.tensor(0.5)), (0.5, 0)),
    (lambda: rate(torch.ones(2)), "must be real number, not Tensor"),
    (lambda: rate(np.complex128(0.5)), "must be real number, not complex128"),
    (lambda: rate(None), "must be real number, not NoneType"),
    (lambda: rate(k="1"), BAD % ("k", "int", "str")),
    # Tensors (subclasses too) and dtypes by type; a finite float; any
    # other annotation, torch.dtype included, passes untouched.
    (lambda: tensors(P, T, None, torch.int8, 2, "auto"), (P, T, None, torch.int8, 2.0, "auto")),
    (lambda: tensors(None), BAD % ("t", "Tensor", "NoneType")),
    (lambda: tensors([1.0]), BAD % ("t", "Tensor", "list")),
    (lambda: tensors(T, 1.0), BAD % ("maybe", "Tensor", "float")),
    (lambda: tensors(T, text=1), BAD % ("text", "Tensor", "int")),
    (lambda: tensors(T, dtype="float32"), BAD % ("dtype", "torch.dtype", "str")),
    (lambda: tensors(T, rate="1"), BAD % ("rate", "float", "str")),
    # A default of None lets an explicit None through, and only None.
    (lambda: clipped(0), 0.0),
    (lambda: clipped(-0.0), -0.0),
    (lambda: clipped(None), None),
    (lambda: clipped("1"), BAD % ("clip", "float", "str")),
    (lambda: g(None), None),
    (lambda: g(limit=2), 2.0),
    (lambda: g("2"), BAD % ("limit", "float", "str")),
    (lambda: strict(None), None),
    (lambda: strict(3), 3.0),
    (lambda: strict(torch.tensor([1.5])), 1.5),
    (lambda: strict("3"), BAD % ("loss", "float", "str")),
    (lambda: strict(torch.ones(2)),
     BAD % ("loss", "float", "torch.Tensor of dtype torch.float32 and shape (2,)")),
    (lambda: f(), "f() takes at least 1 positional argument (0 given)"),
    (lambda: f(1, 2, 3, 4, 5, 6, 7), "f() takes at most 6 positional arguments (7 given)"),
    (lambda: f(1, bogus=2), "f() got an unexpected keyword argument 'bogus'"),
    (lambda: f(1, tensor=2), "f() got multiple values for keyword argument 'tensor'"),
    (lambda: Layer().method(1), "method() takes exactly 3 positional arguments (2 given)"),
    (lambda: Layer().method(1.9, b=2), (1, 2)),
    (lambda: Layer().method(b=2, a="1"), BAD % ("a", "int", "str")),
    (lambda: Layer.static(1, 2), "static() takes exactly 3 positional arguments (2 given)"),
    (lambda: Layer.static(1, 2, 3, 4), "static() takes exactly 3 positional arguments (4 given)"),
]


@pytest.mark.parametrize("call,expected", CASES)
def test_bind(call, expected):
    if isinstance(expected, str):
        with pytest.raises(TypeError) as info:
            call()
        assert str(info.value) == expected
    else:
        assert call() == expected


@pytest.mark.parametrize("value, infinity", [
    (10**400, math.inf), (-10**400, -math.inf), (fractions.Fraction(-10**401, 3), -math.inf)])
def test_beyond_every_float_is_an_infinity_unless_strict(value, infinity):
    # A float parameter takes it as the infinity 1e400 is; a strict one
    # raises float()'s own OverflowError, its text unchanged.
    assert g(value) == infinity
    with pytest.raises(OverflowError) as expected:
        float(value)
    with pytest.raises(OverflowError) as error:
        strict(value)
    assert str(error.value) == str(expected.value)


@pytest.mark.parametrize("value, shown", [(float("nan"), "nan"), (float("inf"), "inf"),
                                          (-float("inf"), "-inf"), (10**400, "inf"),
                                          (-10**400, "-inf")])
def test_finite_float_refuses_what_is_not_finite(value, shown):
    with pytest.raises(ValueError) as error:
        tensors(T, rate=value)
    assert str(error.value) == "Invalid rate value: %s (must be finite)" % shown


@pytest.mark.parametrize("value, shown", [
    (float("nan"), "nan"), (float("inf"), "inf"), (-1e400, "-inf"), (np.float32("nan"), "nan"),
    (torch.tensor(float("inf")), "inf"), (decimal.Decimal("-Infinity"), "-inf"),
    (decimal.Decimal("NaN"), "nan")])
@pytest.mark.parametrize("call, name", [(lambda v: f(1, n=v), "n"), (lambda v: text(v), "n"),
                                        (lambda v: Layer().method(v, 0), "a")])
def test_int_refuses_what_has_no_integer_value_naming_the_argument(call, name, value, shown):
    # int() would refuse these unnamed, with ValueError or OverflowError.
    with pytest.raises(ValueError) as error:
        call(value)
    assert str(error.value) == "Invalid %s value: %s (must be finite)" % (name, shown)


@pytest.mark.parametrize("value, message", [
    (-1, "Invalid clip value: -1.0 (must not be negative)"),
    (-5e-324, "Invalid clip value: -5e-324 (must not be negative)"),
    (float("nan"), "Invalid clip value: nan (must be finite)"),
    (float("inf"), "Invalid clip value: inf (must be finite)")])
def test_non_negative_float_refuses_negative_and_non_finite_values(value, message):
    with pytest.raises(ValueError) as error:
        clipped(value)
    assert str(error.value) == message


def test_conversion_happens_before_the_body():
    seen = []

    @bind
    def g(a: int, b: int):
        seen.append((a, b))

    with pytest.raises(TypeError):
        g(1, "2")
    assert seen == []


def test_converters_must_name_a_parameter():
    with pytest.raises(TypeError, match="converters name no parameter: other"):
        bind(converters={"other": to_exact_bool})(lambda a: a)
