"""Model conversion: make_kvq_trainable, its finder and summary, get_kvq_layers;
converted models under torch.jit and torch.compile."""

import copy
import itertools
import math
import re
import sys
import warnings
import weakref

import pytest
import torch
import torch.nn as nn

import norax.kvq_trainable as kt
from draws import normal_draws
from layer_kinds import coded, in_mode, weight_gradient
from norax.kvq_trainable import (KVQTrainableConv1d, KVQTrainableConv2d,
                                 KVQTrainableConvTranspose2d, KVQTrainableEmbedding,
                                 KVQTrainableLinear, get_kvq_layers, make_kvq_trainable)

UNSUPPORTED_WIDTH = r"^error_bits must be 1, 2, 4 or 8 \(the width of the error term\), got 3$"
BUFFERS = ("weight_int4", "weight_scale", "error_packed", "error_scale", "outlier_values",
           "outlier_indices")

drawn = normal_draws(0)


def summary(capsys, model, **kwargs):
    assert make_kvq_trainable(model, **kwargs) is model
    return capsys.readouterr().out.splitlines()


def assert_same_buffers(a, b):
    for name in BUFFERS:
        x, y = getattr(a, name), getattr(b, name)
        assert (x is None) == (y is None), name
        if x is not None:
            assert x.dtype == y.dtype and torch.equal(x, y), name


class Mixed(nn.Module):
    """One candidate of every kind, one of them nested, and a parameter of its own."""

    def __init__(self):
        super().__init__()
        self.embed = nn.Embedding(50, 32)
        self.block = nn.Sequential(nn.Conv2d(3, 32, 3, padding=1), nn.ReLU(),
                                   nn.ConvTranspose2d(32, 16, 2, stride=2))
        self.audio = nn.Conv1d(4, 32, 9)
        self.head = nn.Linear(32, 40)
        self.scale = nn.Parameter(torch.ones(1, dtype=torch.float16))

    def forward(self, tokens, image, wave):
        e = self.embed(tokens).mean(1)
        i = self.block(image).mean((1, 2, 3))
        a = self.audio(wave).mean((1, 2))
        return self.head(e) * self.scale + i[:, None] + a[:, None]


def mixed_inputs():
    return (torch.randint(0, 50, (2, 5)), torch.randn(2, 3, 6, 6), torch.randn(2, 4, 20))


# ---- summary -------------------------------------------------------------------

def test_summary_of_one_converted_and_one_skipped_layer(capsys):
    model = nn.Sequential(nn.Linear(64, 32), nn.Linear(16, 32).half())
    assert summary(capsys, model, error_bits=4) == [
        "TORVA: 1 layers converted, 1 skipped",
        "  Compression: 5.3x vs FP32",
        "  Compressed params: 2,048 (80.0%)",
        "  Trainable: 100%",
    ]
    assert isinstance(model[0], KVQTrainableLinear) and model[0].error_bits == 4
    # a skipped half layer is widened like every other module of the model
    assert type(model[1]) is nn.Linear and model[1].weight.dtype == torch.float32


@pytest.mark.parametrize("bits, text", [(1, "7.1"), (2, "6.4"), (4, "5.3"), (8, "4.0")])
def test_compression_estimate_per_width(capsys, bits, text):
    lines = summary(capsys, nn.Sequential(nn.Linear(64, 32)), error_bits=bits)
    assert lines[1] == "  Compression: " + text + "x vs FP32"


@pytest.mark.parametrize("total, kvq, memory", [
    (2_000_000_000, 1_500_000_000, "  Memory: 8.0GB FP32 -> 2.9GB TORVA"),
    (1_000_000_000, 1_000_000_000, "  Memory: 4.0GB FP32 -> 0.6GB TORVA"),
    (999_999_999, 999_999_999, None),
])
def test_memory_line_from_a_billion_candidate_weights(capsys, total, kvq, memory):
    kt._print_conversion_summary(1, 0, total, kvq, 2)
    lines = capsys.readouterr().out.splitlines()
    assert len(lines) == (5 if memory else 4)
    assert lines[-1] == (memory or "  Trainable: 100%")


def test_second_conversion_leaves_quantized_layers_alone_and_counts_them(capsys):
    model = nn.Sequential(nn.Linear(64, 32), nn.Linear(32, 32), nn.Linear(32, 8))
    make_kvq_trainable(model, error_bits=4)
    capsys.readouterr()
    model[0].enable_training()
    model[1].bias.data = model[1].bias.data.half()
    shadow = model[0]._shadow_weight
    # the two quantized layers count at their own width (4 bits), not the call's
    assert summary(capsys, model) == [
        "TORVA: 0 layers converted, 1 skipped, 2 already quantized",
        "  Compression: 5.3x vs FP32",
        "  Compressed params: 3,072 (92.3%)",
        "  Trainable: 100%",
    ]
    assert model[0]._shadow_weight is shadow and shadow.dtype == torch.float16
    assert model[1].bias.dtype == torch.float16 and model[1].weight_scale.dtype == torch.float16


def test_model_of_quantized_layers_only_reports_them(capsys):
    model = nn.Sequential(KVQTrainableLinear(64, 32, error_bits=8))
    assert summary(capsys, model) == [
        "TORVA: 0 layers converted, 0 skipped, 1 already quantized",
        "  Compression: 4.0x vs FP32",
        "  Compressed params: 2,048 (100.0%)",
        "  Trainable: 100%",
    ]


def test_model_without_candidates_prints_zero_percent(capsys):
    assert summary(capsys, nn.Sequential(nn.ReLU())) == [
        "TORVA: 0 layers converted, 0 skipped",
        "  Compression: 6.4x vs FP32",
        "  Compressed params: 0 (0.0%)",
        "  Trainable: 100%",
    ]


def test_quiet_conversion_prints_nothing(capsys):
    make_kvq_trainable(nn.Sequential(nn.Linear(64, 32)), verbose=0)
    assert capsys.readouterr().out == ""


# ---- arguments -------------------------------------------------------------------

@pytest.mark.parametrize("kwargs, refusal", [
    (dict(error_bits="2"),
     TypeError("Argument 'error_bits' has incorrect type (expected int, got str)")),
    (dict(min_params=None),
     TypeError("Argument 'min_params' has incorrect type (expected int, got NoneType)")),
    # What has no integer value, named as int() would not name it.
    (dict(min_params=float("nan")), ValueError("Invalid min_params value: nan (must be finite)")),
    (dict(min_params=float("inf")), ValueError("Invalid min_params value: inf (must be finite)")),
    (dict(min_params=1e400), ValueError("Invalid min_params value: inf (must be finite)")),
    (dict(min_params=torch.tensor(-math.inf)),
     ValueError("Invalid min_params value: -inf (must be finite)")),
    (dict(error_bits=float("nan")), ValueError("Invalid error_bits value: nan (must be finite)")),
])
def test_arguments_that_are_no_count_raise_before_any_change(kwargs, refusal):
    model = nn.Sequential(nn.Linear(64, 32)).half()
    with pytest.raises(type(refusal)) as error:
        make_kvq_trainable(model, **kwargs)
    assert str(error.value) == str(refusal)
    assert type(model[0]) is nn.Linear and model[0].weight.dtype == torch.float16


@pytest.mark.parametrize("model, hint", [
    (nn.Linear(64, 32, device="meta").state_dict(), True),
    (dict(nn.Linear(64, 32, device="meta").state_dict()), True),
    (torch.ones(3), False),
    (nn.Linear, False),
    (None, False),
])
def test_what_is_no_module_is_refused_naming_what_was_given(model, hint):
    # A state dict, a tensor or a module class is what a user passes first
    # by mistake: what was given is named, and a state dict gets a way on.
    with pytest.raises(TypeError) as error:
        make_kvq_trainable(model, verbose=False)
    given = {dict: "dict", torch.Tensor: "torch.Tensor of dtype torch.float32 and shape (3,)",
             type: "type", type(None): "NoneType"}.get(type(model), "collections.OrderedDict")
    assert str(error.value).startswith("make_kvq_trainable expects a torch.nn.Module (the model "
                                       "to convert), got " + given)
    assert ("load the state into it (model.load_state_dict(state)), then convert the model"
            in str(error.value)) == hint


def test_float_arguments_are_truncated(capsys):
    lines = summary(capsys, nn.Sequential(nn.Linear(64, 32)), error_bits=4.9,
                    min_params=2048.7)
    assert lines[:2] == ["TORVA: 1 layers converted, 0 skipped", "  Compression: 5.3x vs FP32"]


@pytest.mark.parametrize("min_params, converted", [(2048, True), (2049, False), (0, True)])
def test_min_params_boundary(min_params, converted):
    model = nn.Sequential(nn.Linear(64, 32))
    make_kvq_trainable(model, min_params=min_params, verbose=False)
    assert isinstance(model[0], KVQTrainableLinear) == converted


def meta_linear():
    return nn.Linear(64, 32, device="meta")


@pytest.mark.parametrize("late, kwargs, match", [
    pytest.param(meta_linear, {}, "meta device", id="meta"),
    pytest.param(lambda: nn.Linear(0, 8), dict(min_params=0), "has no weights", id="empty"),
    pytest.param(lambda: nn.Embedding(0, 8), dict(min_params=0), "has no weights",
                 id="empty embedding"),
    pytest.param(lambda: nn.Conv2d(16, 8, 3, device="meta"), {}, "meta device",
                 id="meta conv"),
    pytest.param(lambda: nn.Linear(64, 32), dict(error_bits=3), UNSUPPORTED_WIDTH,
                 id="bits"),
])
def test_a_refused_candidate_leaves_the_model_as_it_was(capsys, late, kwargs, match):
    model = nn.Sequential(nn.Linear(64, 32), nn.LayerNorm(32).half(), nn.Linear(4, 4).half())
    model.late = late()
    before = list(model.children())
    with pytest.raises(ValueError, match=match):
        make_kvq_trainable(model, **kwargs)
    assert capsys.readouterr().out == ""
    assert list(model.children()) == before
    assert model[1].weight.dtype == model[2].weight.dtype == torch.float16


@pytest.mark.parametrize("bits", [3, -8])
@pytest.mark.parametrize("build", [
    pytest.param(lambda: nn.Sequential(nn.Linear(64, 32)), id="a layer to convert"),
    pytest.param(lambda: nn.Sequential(nn.Linear(4, 4)), id="every layer skipped"),
    pytest.param(lambda: nn.Sequential(nn.ReLU()), id="no layers"),
    pytest.param(lambda: nn.Linear(64, 64), id="the model one layer"),
])
def test_unsupported_bits_are_refused_whatever_the_model_holds(capsys, build, bits):
    model = build()
    before = list(model.modules())
    with pytest.raises(ValueError) as error:
        make_kvq_trainable(model, error_bits=bits)
    assert str(error.value) == ("error_bits must be 1, 2, 4 or 8 (the width of the error term), "
                                "got %d" % bits)
    assert capsys.readouterr().out == "" and list(model.modules()) == before


@pytest.mark.parametrize("build, kind, method", [
    (lambda: nn.Linear(64, 64), "torch.nn.modules.linear.Linear",
     "KVQTrainableLinear.from_linear"),
    (lambda: nn.Embedding(64, 64), "torch.nn.modules.sparse.Embedding",
     "KVQTrainableEmbedding.from_embedding"),
    (lambda: nn.Conv1d(8, 8, 3), "torch.nn.modules.conv.Conv1d", "KVQTrainableConv1d.from_conv1d"),
    (lambda: nn.Conv2d(8, 8, 3), "torch.nn.modules.conv.Conv2d", "KVQTrainableConv2d.from_conv2d"),
    (lambda: nn.ConvTranspose2d(8, 8, 3), "torch.nn.modules.conv.ConvTranspose2d",
     "KVQTrainableConvTranspose2d.from_conv_transpose2d"),
    (lambda: kt.Conv1D(64, 64), "transformers.pytorch_utils.Conv1D", None),
], ids=["linear", "embedding", "conv1d", "conv2d", "conv_transpose2d", "Conv1D"])
def test_a_model_that_is_one_layer_is_refused_naming_what_converts_it(capsys, build, kind, method):
    # The converter replaces layers in their parents: the model itself
    # would stay dense ("0 layers converted").
    model = build().half()
    weight = model.weight
    with pytest.raises(ValueError) as error:
        make_kvq_trainable(model, min_params=0)
    way = ("convert a model around it, which keeps its hooks and what it holds (model = "
           "torch.nn.Sequential(layer); make_kvq_trainable(model); layer = model[0])")
    if method is not None:
        way += "; a plain layer also converts with %s(layer)" % method
    assert str(error.value) == ("make_kvq_trainable converts the layers inside a model and "
                                "cannot replace the model itself, a %s: %s" % (kind, way))
    assert capsys.readouterr().out == ""
    assert model.weight is weight and weight.dtype == torch.float16


def doubled_by_a_hook(layer):
    layer.register_forward_hook(lambda module, args, output: output * 2)
    return layer


def bart_positions():
    Positions = pytest.importorskip(
        "transformers.models.bart.modeling_bart").BartLearnedPositionalEmbedding
    return Positions(64, 32)


@pytest.mark.parametrize("build, x", [
    pytest.param(lambda: doubled_by_a_hook(nn.Linear(32, 48)), drawn(5, 32),
                 id="a forward hook"),
    pytest.param(lambda: nn.utils.weight_norm(nn.Linear(32, 48)), drawn(5, 32),
                 id="weight_norm"),
    pytest.param(bart_positions, torch.arange(12).reshape(2, 6), id="a class with its own forward"),
])
def test_the_lone_layer_advice_keeps_what_the_layer_holds(build, x):
    """The route the refusal points to first, a model around the layer,
    computes what the layer computes, on its quantized weight."""
    torch.manual_seed(0)
    layer = build()
    with torch.no_grad():
        if isinstance(layer, nn.Linear):
            # a weight the hook does not recompute from, to show a stale one
            layer.weight.mul_(3)
        expected = layer(x)
    model = nn.Sequential(layer)
    make_kvq_trainable(model, error_bits=8, min_params=0, verbose=False)
    with torch.no_grad():
        got = model[0](x)
    assert (got - expected).norm() / expected.norm() < 0.01


def test_a_layer_holding_layers_of_its_own_converts_them():
    # A candidate with candidates inside is a model: its inner layers
    # convert, its own weight stays dense as before.
    class Holder(nn.Linear):
        def __init__(self):
            super().__init__(64, 64)
            self.inner = nn.Linear(64, 64)

    model = Holder()
    make_kvq_trainable(model, min_params=0, verbose=False)
    assert type(model.inner) is KVQTrainableLinear and type(model.weight) is nn.Parameter


# ---- a refused conversion changes nothing ---------------------------------------

def changed(change):
    """A builder of a 64 x 64 linear layer of `dtype` whose weight `change` alters in place."""
    def build(dtype):
        layer = nn.Linear(64, 64).to(dtype)
        with torch.no_grad():
            change(layer.weight)
        return layer
    return build


def at_one_place(value):
    def change(weight):
        weight[3, 5] = value
    return change


def alternating(magnitude, rows, cols):
    return torch.tensor([1.0, -1.0]).repeat(rows, cols // 2) * magnitude


def error_step_beyond_float16(magnitude):
    """Rows whose 2-bit error step overflows float16 while their four-bit step
    does not: one large value beside many that pull the refined step down."""
    weight = alternating(magnitude, 4, 256)
    weight[0] = 0.51 * magnitude / 7
    weight[0, 0] = magnitude
    return weight


def holding(weight):
    def build(dtype):
        layer = nn.Linear(weight.shape[1], weight.shape[0]).to(dtype)
        layer.weight = nn.Parameter(weight.to(dtype), requires_grad=False)
        return layer
    return build


def integer_linear(dtype):
    layer = nn.Linear(64, 64)
    layer.weight = nn.Parameter(torch.ones(64, 64, dtype=torch.int32), requires_grad=False)
    return layer


def replaced(name, tensor):
    def build(dtype):
        layer = nn.Linear(64, 64).to(dtype)
        setattr(layer, name, nn.Parameter(tensor, requires_grad=False))
        return layer
    return build


def bad_padding(dtype):
    table = nn.Embedding(100, 16).to(dtype)
    table.padding_idx = 100
    return table


def hooked(register):
    def build(dtype):
        layer = nn.Linear(64, 64).to(dtype)
        register(layer)
        return layer
    return build


def old_backward_hook(layer):
    layer.register_backward_hook(lambda *args: None)


def normed_bias(layer):
    nn.utils.weight_norm(layer, name="bias", dim=0)


def positive_bias(layer):
    """A bias kept positive by a parametrization, beside a parametrized weight."""
    nn.utils.parametrizations.weight_norm(layer)
    nn.utils.parametrize.register_parametrization(layer, "bias", nn.Softplus())


BOTH = (torch.float32, torch.float16)
REFUSALS = [
    pytest.param(changed(at_one_place(float("nan"))), {}, ValueError,
                 "layer 'last': weight holds NaN or infinite values", BOTH, id="nan"),
    pytest.param(changed(at_one_place(float("inf"))), {}, ValueError,
                 "layer 'last': weight holds NaN or infinite values", BOTH, id="inf"),
    pytest.param(changed(at_one_place(1e6)), {}, ValueError,
                 "layer 'last': weight holds outliers beyond float16", (torch.float32,),
                 id="outlier beyond float16"),
    pytest.param(holding(alternating(5e5, 64, 64)), {}, ValueError,
                 "layer 'last': weight_scale does not fit float16", (torch.float32,),
                 id="weight_scale beyond float16"),
    pytest.param(holding(error_step_beyond_float16(2.5e5)), {}, ValueError,
                 "layer 'last': error_scale does not fit float16", (torch.float32,),
                 id="error_scale beyond float16"),
    pytest.param(lambda dtype: nn.Linear(64, 64, dtype=torch.complex64), {}, TypeError,
                 "layer 'last': weight has dtype ComplexFloat", BOTH, id="complex"),
    pytest.param(integer_linear, {}, TypeError, "layer 'last': weight has dtype Int", BOTH,
                 id="integer"),
    pytest.param(changed(lambda w: w.mul_(1e-4)), {}, UserWarning,
                 "^last: KVQTrainableLinear with a 64 x 64 weight: 64 of its 64 rows", BOTH,
                 id="tiny weights under an error filter"),
    pytest.param(lambda dtype: nn.Linear(64, 32, device="meta", dtype=dtype), {}, ValueError,
                 "layer 'last': a quantized layer cannot be built on the meta device", BOTH,
                 id="meta"),
    pytest.param(lambda dtype: nn.Linear(0, 8).to(dtype), dict(min_params=0), ValueError,
                 "layer 'last': KVQTrainableLinear.* has no weights", BOTH, id="empty"),
    pytest.param(replaced("weight", torch.ones(32, 64)), {}, ValueError,
                 r"layer 'last': weight of shape \(32, 64\) does not match", BOTH,
                 id="weight shape"),
    pytest.param(replaced("bias", torch.ones(64, dtype=torch.int32)), {}, TypeError,
                 "layer 'last': bias has dtype torch.int32", BOTH, id="integer bias"),
    pytest.param(bad_padding, {}, ValueError, "layer 'last': Padding_idx", BOTH,
                 id="padding_idx"),
    pytest.param(lambda dtype: nn.Linear(64, 64).to(dtype), dict(error_bits=3), ValueError,
                 UNSUPPORTED_WIDTH, BOTH, id="error_bits"),
    pytest.param(hooked(old_backward_hook), {}, ValueError,
                 "layer 'last': a hook of register_backward_hook cannot move", BOTH,
                 id="non-full backward hook"),
    pytest.param(hooked(normed_bias), {}, ValueError,
                 "layer 'last': forward pre-hooks recompute 'bias'", (torch.float32,),
                 id="recomputed bias"),
    pytest.param(hooked(positive_bias), {}, ValueError,
                 "layer 'last': parametrizations compute 'bias'; only one of 'weight'", BOTH,
                 id="parametrized bias"),
]


def model_state(model):
    """Every place of every module, and every parameter and buffer with its data."""
    tensors = list(model.named_parameters(remove_duplicate=False))
    tensors += list(model.named_buffers(remove_duplicate=False))
    return (list(model.named_modules(remove_duplicate=False)),
            [(name, t, t.data, t.dtype, t.detach().clone()) for name, t in tensors])


def assert_same_state(model, before):
    modules, tensors = model_state(model)
    assert [(n, id(m)) for n, m in modules] == [(n, id(m)) for n, m in before[0]]
    assert len(tensors) == len(before[1])
    for (name, t, data, dtype, values), (_, t0, data0, dtype0, values0) in zip(tensors,
                                                                             before[1]):
        assert t is t0 and dtype == dtype0, name
        if t.device.type != "meta":
            assert data.data_ptr() == data0.data_ptr(), name
            torch.testing.assert_close(values, values0, rtol=0, atol=0, equal_nan=True)


@pytest.mark.parametrize("shared", [False, True], ids=["one place", "shared"])
@pytest.mark.parametrize("dtype", BOTH)
@pytest.mark.parametrize("late, kwargs, error, match, dtypes", REFUSALS)
def test_a_refused_conversion_changes_nothing(capsys, late, kwargs, error, match, dtypes, dtype,
                                              shared):
    if dtype not in dtypes:
        pytest.skip("%s cannot hold this weight" % dtype)
    model = nn.Module()
    model.first = nn.Linear(64, 64)
    model.norm = nn.BatchNorm1d(64)
    model.small = nn.Linear(64, 4)
    model.to(dtype)
    if shared:
        model.again = model.first
    model.last = late(dtype)
    before = model_state(model)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(error, match=match):
            make_kvq_trainable(model, **dict(dict(min_params=1000), **kwargs))
    assert capsys.readouterr().out == ""
    assert_same_state(model, before)


def weights_at_the_edges():
    """Weights whose rows lie where a step's refinement decides the store's
    outcome: largest magnitudes around 4.3e-4 (below it the float16 scale
    leaves its normal range) and around the float16 limits of the outliers,
    of the four-bit step and of the error step."""
    g = torch.Generator().manual_seed(11)
    small = torch.tensor([3.0e-4, 3.5e-4, 4.0e-4, 4.2e-4, 4.3e-4, 4.4e-4, 4.6e-4, 5e-4, 5.9e-4,
                          0.0])
    cases = []
    for dtype in (torch.float32, torch.float16, torch.bfloat16, torch.float64):
        rows = (torch.rand(10, 32, generator=g) * 2 - 1) * small[:, None]
        rows[:, 0] = small
        cases.append(("small rows", rows.to(dtype), 2))
    for m in (2.5e5, 4.5e5, 5e5):
        for bits in (1, 2, 4, 8):
            cases.append(("error step %g" % m, error_step_beyond_float16(m), bits))
    for m in (4.575e5, 4.585e5, 4.6e5):
        cases.append(("four-bit step %g" % m, alternating(m, 4, 64), 2))
    for value, dtype in ((65519.0, torch.float32), (65521.0, torch.float32),
                         (65519.998, torch.float64), (65519.9985, torch.float64)):
        spiky = torch.randn(8, 64, generator=g, dtype=torch.float64)
        spiky[2, 3] = value
        cases.append(("outlier %r" % value, spiky.to(dtype), 2))
    return cases


def verdict(build):
    """(the refusal's class or None, the tiny-weight warnings) of a build."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            build()
        except ValueError as refused:
            return type(refused), []
    return None, [str(w.message) for w in caught if w.category is UserWarning]


def test_the_converter_refuses_exactly_what_the_store_refuses():
    outcomes = set()
    for what, weight, bits in weights_at_the_edges():
        source = holding(weight)(weight.dtype)
        direct = verdict(lambda: KVQTrainableLinear.from_linear(source, error_bits=bits))
        model = nn.Sequential()
        model.add_module("x", holding(weight)(weight.dtype))
        converted = verdict(lambda: make_kvq_trainable(model, error_bits=bits, min_params=0,
                                                       verbose=False))
        assert converted == (direct[0], ["x: " + text for text in direct[1]]), what
        assert isinstance(model.x, nn.Linear if direct[0] else KVQTrainableLinear), what
        outcomes.add((direct[0], bool(direct[1])))
    # The table reaches refusals, warnings and plain stores alike.
    assert outcomes == {(ValueError, False), (None, True), (None, False)}


def test_tiny_weights_warn_once_per_layer_naming_its_path():
    torch.manual_seed(5)
    model = nn.Module()
    model.enc = nn.Sequential(nn.Linear(64, 4), nn.ReLU(), nn.Linear(64, 4))
    model.enc.fc = model.enc[0]   # one layer in two places warns once
    model.head = nn.Linear(64, 4)
    with torch.no_grad():
        for layer in (model.enc[0], model.enc[2]):
            layer.weight.mul_(1e-4)
    direct = verdict(lambda: KVQTrainableLinear.from_linear(copy.deepcopy(model.enc[2])))[1]
    assert len(direct) == 1 and direct[0].startswith("KVQTrainableLinear with a 4 x 64 weight")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("default")   # shows each distinct text once
        make_kvq_trainable(model, min_params=0, verbose=False)
    assert [str(w.message) for w in caught] == ["enc.0: " + direct[0], "enc.2: " + direct[0]]
    # The store did not warn again, and remembers the warning as its own store does.
    assert model.enc.fc is model.enc[0] and model.enc[0]._warned_small_rows
    assert "_warned_small_rows" not in model.head.__dict__


def test_a_bias_shared_with_a_widened_module_is_widened_in_the_converted_layer():
    model = nn.Sequential(nn.Linear(64, 64), nn.LayerNorm(64)).half()
    model[1].bias = model[0].bias
    make_kvq_trainable(model, verbose=False)
    assert model[0].bias.dtype == model[1].bias.dtype == torch.float32
    assert torch.equal(model[0].bias, model[1].bias)


# ---- the finder and the replacement ------------------------------------------------

def test_every_kind_is_replaced_and_computes_close_to_the_original(capsys):
    torch.manual_seed(0)
    model = Mixed()
    inputs = mixed_inputs()
    originals = {name: m for name, m in model.named_modules()}
    expected = model(*inputs)
    lines = summary(capsys, model, min_params=0)
    assert lines[0] == "TORVA: 5 layers converted, 0 skipped"
    kinds = {"embed": KVQTrainableEmbedding, "block.0": KVQTrainableConv2d,
             "block.2": KVQTrainableConvTranspose2d, "audio": KVQTrainableConv1d,
             "head": KVQTrainableLinear}
    modules = dict(model.named_modules())
    for name, cls in kinds.items():
        assert type(modules[name]) is cls, name
    # each converted layer holds exactly what its class method makes of the old layer
    from_ = {KVQTrainableEmbedding: "from_embedding", KVQTrainableConv2d: "from_conv2d",
             KVQTrainableConvTranspose2d: "from_conv_transpose2d",
             KVQTrainableConv1d: "from_conv1d", KVQTrainableLinear: "from_linear"}
    for name, cls in kinds.items():
        assert_same_buffers(modules[name], getattr(cls, from_[cls])(originals[name]))
    assert model.scale.dtype == torch.float32
    got = model(*inputs)
    assert (got - expected).norm() / expected.norm() < 0.1
    assert get_kvq_layers(model) == [model.embed, model.head]


def test_only_biases_receive_gradients():
    torch.manual_seed(1)
    model = make_kvq_trainable(Mixed(), min_params=0, verbose=False)
    model(*mixed_inputs()).square().sum().backward()
    with_grad = sorted(n for n, p in model.named_parameters() if p.grad is not None)
    assert with_grad == ["audio.bias", "block.0.bias", "block.2.bias", "head.bias", "scale"]
    assert all(b.grad is None for b in model.buffers())


def test_a_matched_layer_is_not_searched_inside_and_linear_wins_over_embedding(capsys):
    class Both(nn.Linear, nn.Embedding):
        def __init__(self):
            nn.Module.__init__(self)
            self.in_features, self.out_features = 64, 32
            self.weight = nn.Parameter(torch.randn(32, 64))
            self.bias = None
            self.inner = nn.Linear(64, 64)

    model = nn.Sequential(Both())
    inner = model[0].inner
    make_kvq_trainable(model)
    # judged as a linear layer (as an embedding, its forward would be its
    # own), it keeps what nn.Embedding adds to it, dense
    assert capsys.readouterr().out.splitlines()[-1] == (
        "  Skipped, their class adds methods or attributes: 0 (_fill_padding_idx_with_zero, "
        "from_pretrained)")
    assert type(model[0]) is Both and type(inner) is nn.Linear


def twice_in_one_parent():
    shared = nn.Linear(64, 64)
    return nn.Sequential(shared, nn.ReLU(), shared), lambda m: [m[0], m[2]]


def under_two_parents():
    shared = nn.Linear(64, 64)
    return (nn.Sequential(nn.Sequential(shared), nn.ReLU(), nn.Sequential(shared)),
            lambda m: [m[0][0], m[2][0]])


def inside_a_block_used_twice():
    block = nn.Sequential(nn.Linear(64, 64), nn.Tanh())
    return nn.Sequential(block, block), lambda m: [m[0][0], m[1][0]]


@pytest.mark.parametrize("build", [twice_in_one_parent, under_two_parents,
                                   inside_a_block_used_twice])
@pytest.mark.parametrize("min_params, first_line, counted", [
    pytest.param(1024, "TORVA: 1 layers converted, 0 skipped", "4,096 (100.0%)", id="converted"),
    pytest.param(5000, "TORVA: 0 layers converted, 1 skipped", "0 (0.0%)", id="skipped"),
])
def test_a_layer_in_several_places_is_converted_once_and_stays_shared(
        capsys, build, min_params, first_line, counted):
    torch.manual_seed(4)
    model, places = build()
    x = torch.randn(3, 64)
    expected = model(x)
    # The same model with its one layer converted by hand and put in every place.
    reference = copy.deepcopy(model)
    if min_params == 1024:
        shared = places(reference)[0]
        converted = KVQTrainableLinear.from_linear(shared)
        for path, module in list(reference.named_modules(remove_duplicate=False)):
            if module is shared:
                reference.set_submodule(path, converted)
    lines = summary(capsys, model, min_params=min_params)
    assert lines[0] == first_line and lines[2] == "  Compressed params: " + counted
    first, second = places(model)
    assert first is second
    assert type(first) is (KVQTrainableLinear if min_params == 1024 else nn.Linear)
    if min_params == 1024:
        assert_same_buffers(first, converted)
        assert torch.equal(first.bias, converted.bias)
    else:
        assert torch.equal(model(x), expected)
    assert torch.equal(model(x), reference(x))


class KeepsAnAlias(nn.Module):
    """A parent whose child `alias` follows `fc1` in every assignment."""

    def __init__(self):
        super().__init__()
        self.fc1, self.fc2, self.fc3 = nn.Linear(64, 64), nn.Linear(64, 64), nn.Linear(64, 32)

    def __setattr__(self, name, value):
        super().__setattr__(name, value)
        if name == "fc1":
            super().__setattr__("alias", value)

    def forward(self, x):
        return self.fc3(self.fc2(self.alias(x)))


def an_alias_kept_in_step():
    return KeepsAnAlias(), lambda m: [m.fc1, m.alias, m.fc2, m.fc3]


def a_finalizer_setting_a_later_place():
    model = nn.Sequential(nn.Linear(64, 64), nn.Linear(64, 64), nn.Linear(64, 32))
    # when the first replaced layer is freed, another module takes the last place
    weakref.finalize(model[0], setattr, model, "2", nn.Linear(64, 32))
    return model, lambda m: list(m)


@pytest.mark.parametrize("build", [an_alias_kept_in_step, a_finalizer_setting_a_later_place])
def test_a_place_that_changes_during_the_conversion_is_replaced_as_found(capsys, build):
    """Setting one place may change another: each place found still takes
    the layer that replaces the one found there."""
    torch.manual_seed(4)
    model, places = build()
    x = torch.randn(3, 64)
    expected = model(x)
    assert summary(capsys, model, error_bits=8)[0] == "TORVA: 3 layers converted, 0 skipped"
    assert all(type(layer) is KVQTrainableLinear for layer in places(model))
    assert (model(x) - expected).norm() / expected.norm() < 0.02


def test_a_failure_leaves_the_earlier_layers_replaced_and_nothing_widened(capsys,
                                                                            monkeypatch):
    model = nn.Sequential(*[nn.Linear(64, 32) for _ in range(5)])
    model.extra = nn.LayerNorm(8).half()
    shared = model[0].bias = model[4].bias = nn.Parameter(torch.zeros(32, dtype=torch.float16))
    calls = []
    original = KVQTrainableLinear.from_linear.__func__

    def failing(cls, linear, error_bits=2):
        calls.append(linear)
        if len(calls) == 3:
            raise RuntimeError("no room")
        return original(cls, linear, error_bits=error_bits)

    monkeypatch.setattr(KVQTrainableLinear, "from_linear", classmethod(failing))
    with pytest.raises(RuntimeError, match="no room"):
        make_kvq_trainable(model)
    assert capsys.readouterr().out == ""
    assert [type(m) for m in model[:5]] == [KVQTrainableLinear] * 2 + [nn.Linear] * 3
    # The model is widened only once every layer is converted, a bias that a
    # converted layer shares with one left as it was included.
    assert model.extra.weight.dtype == torch.float16
    assert model[0].bias is model[4].bias is shared and shared.dtype == torch.float16


class RefusesQuantizedLayers(nn.Sequential):
    """A parent whose own __setattr__ raises when given a quantized layer
    while `refusing`: before it stores it, or after (a validator)."""

    refusing = True
    after_the_store = False

    def __setattr__(self, name, value):
        refused = self.refusing and isinstance(value, KVQTrainableLinear)
        if refused and not self.after_the_store:
            raise RuntimeError("this parent takes float layers only")
        super().__setattr__(name, value)
        if refused:
            raise RuntimeError("this parent takes float layers only")


class SetsEachPlaceOnce(RefusesQuantizedLayers):
    """A refusing parent, after the store, that lets each place change once."""

    after_the_store = True

    def __setattr__(self, name, value):
        if name in self._modules and name in self.__dict__.setdefault("changed", set()):
            raise RuntimeError("place %s was changed before" % name)
        if name in self._modules:
            self.changed.add(name)
        super().__setattr__(name, value)


def a_layer_in_three_places(under_weight_norm, parent=None, place=None):
    """A model whose layer `shared` stands in three places (`[1][0]` to
    `[3][0]`), a converted layer before it, `parent` the kind of the parent
    of one place, and a hook on `shared` noting the id of the module each
    call ran on (a hook holding the module would keep it dense)."""
    first, shared = nn.Linear(64, 64), nn.Linear(64, 64)
    if under_weight_norm:
        shared = torch.nn.utils.weight_norm(shared)
    parents = [nn.Sequential(shared) for _ in range(3)]
    if parent is not None:
        parents[place] = parent(shared)
    model = nn.Sequential(first, *parents)
    model.norm = nn.LayerNorm(64).half()
    calls = []
    handle = shared.register_forward_hook(lambda module, args, out: calls.append(id(module)))
    return model, shared, calls, handle


def assert_float_everywhere(model, shared, calls, handle, x, expected):
    """`shared` is in each of its places, as it was: it computes as before,
    with its hook, whose handle still removes it, and nothing was widened."""
    assert model[1][0] is model[2][0] is model[3][0] is shared
    assert model.norm.weight.dtype == torch.float16
    with torch.no_grad():
        calls.clear()
        assert torch.equal(model[1:4](x), expected)
        assert calls == [id(shared)] * 3
        handle.remove()
        model[1:4](x)
        assert calls == [id(shared)] * 3


def assert_converted_everywhere(model, x, expected):
    """One quantized layer in every place of `shared`, computing as it did."""
    layer = model[1][0]
    assert type(layer) is KVQTrainableLinear and model[2][0] is layer and model[3][0] is layer
    with torch.no_grad():
        assert (model[1:4](x) - expected).norm() / expected.norm() < 0.02


@pytest.mark.parametrize("after_the_store", [False, True], ids=["before-its-store",
                                                                "after-its-store"])
@pytest.mark.parametrize("refusing_place", [0, 1, 2], ids=["first-place", "middle-place",
                                                           "last-place"])
@pytest.mark.parametrize("under_weight_norm", [False, True], ids=["plain", "weight-norm"])
def test_a_layer_a_parent_refuses_goes_back_everywhere_as_it_was(capsys, refusing_place,
                                                                  under_weight_norm,
                                                                  after_the_store):
    """The conversion stops at that layer: the layers before it are converted
    in every place, it stays the float layer in every place, with its hooks
    and their handles, and nothing has been widened.  Converted again once
    the parent accepts, it is one quantized layer in every place."""
    torch.manual_seed(5)
    model, shared, calls, handle = a_layer_in_three_places(
        under_weight_norm, RefusesQuantizedLayers, refusing_place)
    model[1 + refusing_place].after_the_store = after_the_store
    x = torch.randn(3, 64)
    with torch.no_grad():
        expected = model[1:4](x)
    with pytest.raises(RuntimeError, match="takes float layers only") as error:
        make_kvq_trainable(model)
    assert not hasattr(error.value, "__notes__")
    assert capsys.readouterr().out == ""
    assert type(model[0]) is KVQTrainableLinear
    assert_float_everywhere(model, shared, calls, handle, x, expected)
    if under_weight_norm:
        with torch.no_grad():
            # the weight is still computed from its norm and direction
            shared.weight_g.mul_(0)
            assert torch.equal(shared(x), shared.bias.expand(3, 64))
            shared.weight_g.copy_(torch.nn.utils.weight_norm(nn.Linear(64, 64)).weight_g)
            expected = model[1:4](x)
    model[1 + refusing_place].refusing = False
    assert summary(capsys, model, error_bits=8)[0] == ("TORVA: 1 layers converted, 0 skipped, "
                                                       "1 already quantized")
    assert_converted_everywhere(model, x, expected)


@pytest.mark.parametrize("under_weight_norm", [False, True], ids=["plain", "weight-norm"])
def test_a_place_that_will_not_take_the_float_layer_back_is_named(under_weight_norm):
    """The hooks go back to the float layer all the same, and the quantized
    layer left in that place computes with hooks of its own."""
    torch.manual_seed(5)
    model, shared, calls, handle = a_layer_in_three_places(under_weight_norm,
                                                            SetsEachPlaceOnce, 1)
    x = torch.randn(3, 64)
    with torch.no_grad():
        expected = shared(x)
    with pytest.raises(RuntimeError, match="takes float layers only") as error:
        make_kvq_trainable(model, error_bits=8)
    assert error.value.__notes__ == [
        "make_kvq_trainable: layer '1.0' could not be put back in '2.0' (RuntimeError: "
        "place 0 was changed before), which still holds its quantized layer"]
    left = model[2][0]
    assert model[1][0] is model[3][0] is shared and type(left) is KVQTrainableLinear
    with torch.no_grad():
        calls.clear()
        assert torch.equal(shared(x), expected) and calls == [id(shared)]
        handle.remove()
        assert (left(x) - expected).norm() / expected.norm() < 0.02
        assert calls == [id(shared), id(left)]   # its own copy, which the handle does not reach
        shared(x)
        assert calls == [id(shared), id(left)]


def test_an_interrupt_anywhere_in_a_placement_leaves_the_layer_whole():
    """An interrupt at any line the placement of a layer runs (the
    converter's, the hook transfer's, a parent's __setattr__) leaves it float
    in every place, with its hooks and their handles, or converted in every
    place; a conversion run again converts it, one quantized layer in every
    place."""
    torch.manual_seed(5)
    x = torch.randn(3, 64)
    for under_weight_norm in (False, True):
        positions = itertools.count()
        outcomes = set()
        while True:
            torch.manual_seed(5)
            model, shared, calls, handle = a_layer_in_three_places(under_weight_norm)
            with torch.no_grad():
                expected = model[1:4](x)
            try:
                with interrupted_at(next(positions), shared):
                    make_kvq_trainable(model, error_bits=8, verbose=False)
            except KeyboardInterrupt:
                pass
            else:
                break
            if model[1][0] is shared:
                assert_float_everywhere(model, shared, calls, handle, x, expected)
                outcomes.add("float")
            else:
                assert_converted_everywhere(model, x, expected)
                outcomes.add("converted")
            # (held here, the replaced layer would cost the conversion a
            # collection of the whole heap)
            del shared
            make_kvq_trainable(model, error_bits=8, verbose=False)
            assert_converted_everywhere(model, x, expected)
        assert outcomes == {"float", "converted"}


class interrupted_at:
    """A context in which a KeyboardInterrupt comes at the `position`-th line
    run in the placement of `layer`: from the call that gives its quantized
    layer what it takes over to the one that notes what it gave back, in the
    converter's files or in a __setattr__."""

    def __init__(self, position, layer):
        self.lines = itertools.count()
        self.position, self.layer, self.placing = position, layer, False

    def local(self, frame, event, arg):
        if event == "line" and self.placing and next(self.lines) == self.position:
            raise KeyboardInterrupt
        return self.local

    def call(self, frame, event, arg):
        code = frame.f_code
        if code is kt.hooks._take_over.__code__ and frame.f_locals["source"] is self.layer:
            self.placing = True
        elif code is kt.conversion._given_back.__code__:
            self.placing = False
        if code.co_filename in (kt.conversion.__file__, kt.hooks.__file__) or (
                code.co_name == "__setattr__"):
            return self.local
        return None

    def __enter__(self):
        sys.settrace(self.call)

    def __exit__(self, *exc):
        sys.settrace(None)


def test_half_model_with_batch_norm_still_runs_after_conversion():
    torch.manual_seed(2)
    model = nn.Sequential(nn.Conv2d(3, 16, 3), nn.BatchNorm2d(16), nn.ReLU(),
                          nn.Conv2d(16, 8, 1))
    model[1].running_mean.normal_()
    model[1].running_var.uniform_(0.5, 2.0)
    model.eval()
    x = torch.randn(2, 3, 8, 8)
    expected = model(x)
    model.half()
    make_kvq_trainable(model, min_params=0, verbose=False)
    bn = model[1]
    assert bn.weight.dtype == bn.running_mean.dtype == bn.running_var.dtype == torch.float32
    assert bn.num_batches_tracked.dtype == torch.int64
    for x_dtype in (torch.float32, torch.float16):
        got = model(x.to(x_dtype)).float()
        assert (got - expected).norm() / expected.norm() < 0.06


def batch_norm_with_a_float64_buffer():
    bn = nn.BatchNorm1d(4).half()
    bn.running_mean = bn.running_mean.double()
    return nn.Sequential(bn)


F16, F32, F64 = torch.float16, torch.float32, torch.float64


def float64_model():
    return nn.Sequential(nn.Linear(8, 8), nn.LayerNorm(8), nn.Linear(8, 8)).double()


@pytest.mark.parametrize("build, min_params, x_dtype, dtypes", [
    # a float64 model stays one, skipped layers included, and still runs
    pytest.param(float64_model, 1024, F64,
                 {"0.weight": F64, "1.weight": F64, "1.bias": F64, "2.bias": F64},
                 id="float64, skipped"),
    pytest.param(float64_model, 0, F64, {"0.bias": F64, "1.weight": F64, "1.bias": F64},
                 id="float64, converted"),
    pytest.param(lambda: nn.Sequential(nn.Linear(8, 8), nn.LayerNorm(8).half()), 0, F32,
                 {"1.weight": F32, "1.bias": F32}, id="half norm"),
    # buffers follow only the widened parameters of their module, from half
    pytest.param(batch_norm_with_a_float64_buffer, 0, None,
                 {"0.weight": F32, "0.running_mean": F64, "0.running_var": F32,
                  "0.num_batches_tracked": torch.int64}, id="half norm, float64 buffer"),
    pytest.param(lambda: nn.Sequential(nn.BatchNorm1d(4, affine=False).half()), 0, None,
                 {"0.running_mean": F16, "0.running_var": F16}, id="buffers without parameters"),
])
def test_float32_rule_widens_half_parameters_and_their_buffers(build, min_params, x_dtype,
                                                               dtypes):
    torch.manual_seed(5)
    model = build().eval()
    x = torch.randn(3, 8, dtype=x_dtype) if x_dtype is not None else None
    expected = copy.deepcopy(model).to(x_dtype)(x) if x is not None else None
    make_kvq_trainable(model, min_params=min_params, verbose=False)
    state = dict(model.named_parameters())
    state.update(model.named_buffers())
    assert {name: state[name].dtype for name in dtypes} == dtypes
    if x is not None:
        got = model(x)
        assert got.dtype == x_dtype and (got - expected).norm() / expected.norm() < 0.05


def embedding_norm_linear():
    return nn.Sequential(nn.Embedding(100, 32), nn.LayerNorm(32), nn.Linear(32, 100))


def with_a_dense_linear():
    return nn.Sequential(nn.Embedding(120, 40), nn.LayerNorm(40), nn.Linear(40, 120),
                         nn.Linear(120, 4))


def gpt2_style():
    """transformers' Conv1D layers below min_params, between dense embeddings."""
    Conv1D = pytest.importorskip("transformers.pytorch_utils").Conv1D
    return nn.Sequential(nn.Embedding(100, 16), nn.LayerNorm(16), Conv1D(48, 16),
                         nn.GELU(), Conv1D(16, 48))


@pytest.mark.parametrize("dtype", [F64, F32, F16, torch.bfloat16],
                         ids=["float64", "float32", "float16", "bfloat16"])
@pytest.mark.parametrize("build, min_params", [
    pytest.param(embedding_norm_linear, 16, id="all converted"),
    pytest.param(with_a_dense_linear, 1000, id="a linear stays dense"),
    pytest.param(gpt2_style, 10 ** 6, id="Conv1D skipped"),
])
def test_every_float_model_runs_forward_and_backward_after_conversion(build, min_params,
                                                                      dtype):
    torch.manual_seed(6)
    model = build().to(dtype)
    # a float64 model computes in float64; a half one in float32 after widening
    computes_in = F64 if dtype == F64 else F32
    x = torch.randint(0, 100, (3, 7))
    expected = copy.deepcopy(model).to(computes_in)(x)
    make_kvq_trainable(model, min_params=min_params, verbose=False)
    assert model[0](x).dtype == computes_in
    got = model(x)
    assert got.dtype == computes_in
    got.square().sum().backward()
    assert model[1].weight.grad.dtype == model[1].weight.dtype == computes_in
    assert (got - expected).norm() / expected.norm() < 0.1


def test_conv1d_of_transformers_becomes_a_linear_layer_of_its_transpose():
    Conv1D = pytest.importorskip("transformers.pytorch_utils").Conv1D
    torch.manual_seed(3)
    hf = Conv1D(192, 64)  # nf 192, nx 64: weight [64, 192]
    hf.bias.data.normal_()
    hf.half()
    model = nn.Sequential(hf)
    weight = hf.weight.data.float()
    x = torch.randn(3, 64)
    expected = hf.float()(x)
    hf.half()
    make_kvq_trainable(model, verbose=False)
    layer = model[0]
    assert type(layer) is KVQTrainableLinear
    assert (layer.in_features, layer.out_features) == (64, 192)
    reference = nn.Linear(64, 192)
    reference.weight.data = weight.t().contiguous()
    assert_same_buffers(layer, KVQTrainableLinear.from_linear(reference))
    assert torch.equal(layer.bias, hf.bias.float()) and layer.bias.dtype == torch.float32
    got = layer(x)
    assert (got - expected).norm() / expected.norm() < 0.05


def test_without_conv1d_support_the_finder_searches_inside(monkeypatch):
    Conv1D = pytest.importorskip("transformers.pytorch_utils").Conv1D
    hf = Conv1D(192, 64).half()
    hf.inner = nn.Linear(64, 32)
    model = nn.Sequential(hf)
    monkeypatch.setattr(kt, "HAS_CONV1D", False)
    make_kvq_trainable(model, verbose=False)
    assert model[0] is hf and hf.weight.dtype == torch.float32
    assert type(hf.inner) is KVQTrainableLinear


def test_get_kvq_layers_lists_linear_and_embedding_layers_in_module_order():
    assert get_kvq_layers(nn.Sequential(nn.Linear(2, 2))) == []
    model = make_kvq_trainable(Mixed(), min_params=0, verbose=False)
    model.embed, model.head = model.head, model.embed
    assert get_kvq_layers(model=model) == [model.embed, model.head]
    with pytest.raises(TypeError):
        get_kvq_layers(model, model)


# ---- torch.jit and torch.compile -------------------------------------------------

def in_streaming(layer):
    layer.enable_streaming_training()
    return layer


# name: (a layer or a converted model, its inputs)
JIT_CASES = {
    "linear": (lambda: KVQTrainableLinear(16, 8), lambda: (torch.randn(2, 16),)),
    "linear streaming": (lambda: in_streaming(KVQTrainableLinear(16, 8)),
                         lambda: (torch.randn(2, 16),)),
    "embedding": (lambda: KVQTrainableEmbedding(50, 16), lambda: (torch.randint(0, 50, (2, 5)),)),
    "conv1d": (lambda: KVQTrainableConv1d(3, 4, 3), lambda: (torch.randn(1, 3, 10),)),
    "conv2d": (lambda: KVQTrainableConv2d(3, 4, 3), lambda: (torch.randn(1, 3, 8, 8),)),
    "conv_transpose2d": (lambda: KVQTrainableConvTranspose2d(3, 4, 3),
                         lambda: (torch.randn(1, 3, 8, 8),)),
    "converted model": (lambda: make_kvq_trainable(Mixed(), min_params=0, verbose=False),
                        mixed_inputs),
}


@pytest.mark.parametrize("entry", ["torch.jit.trace", "torch.jit.script"])
@pytest.mark.parametrize("case", JIT_CASES)
def test_torch_jit_is_refused_in_words(case, entry):
    torch.manual_seed(2)
    build, make_inputs = JIT_CASES[case]
    module, inputs = build(), make_inputs()
    with pytest.raises(NotImplementedError) as refused:
        if entry == "torch.jit.trace":
            torch.jit.trace(module, inputs, check_trace=False)
        else:
            torch.jit.script(module)
    first_line = str(refused.value).splitlines()[0]
    assert re.match(r"KVQTrainable\w+ does not support %s: " % re.escape(entry), first_line)
    assert "torch.compile" in first_line
    assert not torch.jit.is_tracing()


def test_torch_compile_gives_the_eager_results():
    torch.manual_seed(3)
    model = make_kvq_trainable(Mixed(), min_params=0, verbose=False)
    for layer in get_kvq_layers(model):
        layer.enable_streaming_training()
    compiled_model = copy.deepcopy(model)
    compiled = torch.compile(compiled_model)
    inputs = mixed_inputs()
    expected, got = model(*inputs), compiled(*inputs)
    torch.testing.assert_close(got, expected)  # the compiler fuses the model's own means
    expected.square().sum().backward()
    got.square().sum().backward()
    for layer, twin in zip(get_kvq_layers(model), get_kvq_layers(compiled_model)):
        assert torch.equal(twin._grad_scales, layer._grad_scales)
        assert torch.equal(twin._grad_packed_signs, layer._grad_packed_signs)


# ---- what the user set on a layer ------------------------------------------------

def every_kind():
    """A model holding one candidate of every kind, transformers' Conv1D included."""
    model = Mixed()
    Conv1D = pytest.importorskip("transformers.pytorch_utils").Conv1D
    model.hf = Conv1D(48, 32)
    return model


KIND_PATHS = ("embed", "block.0", "block.2", "audio", "head", "hf")


@pytest.mark.parametrize("frozen, eval_paths", [
    pytest.param(KIND_PATHS, KIND_PATHS, id="all frozen, all in eval"),
    pytest.param(("block.0", "hf"), ("audio", "embed"), id="some"),
    pytest.param((), (), id="none"),
])
def test_each_converted_layer_keeps_its_bias_trainability_and_training_flag(frozen, eval_paths):
    model = every_kind()
    modules = dict(model.named_modules())
    for path in frozen:
        modules[path].requires_grad_(False)
    for path in eval_paths:
        modules[path].eval()
    make_kvq_trainable(model, min_params=0, verbose=False)
    modules = dict(model.named_modules())
    assert all(type(modules[p]).__name__.startswith("KVQTrainable") for p in KIND_PATHS)
    trainable = {n for n, p in model.named_parameters() if p.requires_grad}
    assert trainable == {p + ".bias" for p in KIND_PATHS if p not in frozen and p != "embed"} | {
        "scale"}
    assert {p for p in KIND_PATHS if not modules[p].training} == set(eval_paths)


@pytest.mark.parametrize("make, method", [
    (lambda: nn.Linear(8, 4), KVQTrainableLinear.from_linear),
    (lambda: nn.Embedding(8, 4), KVQTrainableEmbedding.from_embedding),
    (lambda: nn.Conv1d(2, 4, 3), KVQTrainableConv1d.from_conv1d),
    (lambda: nn.Conv2d(2, 4, 3), KVQTrainableConv2d.from_conv2d),
    (lambda: nn.ConvTranspose2d(2, 4, 3), KVQTrainableConvTranspose2d.from_conv_transpose2d),
], ids=["linear", "embedding", "conv1d", "conv2d", "conv_transpose2d"])
@pytest.mark.parametrize("settled", [True, False], ids=["frozen, eval", "trainable, train"])
def test_the_class_methods_keep_what_the_user_set_on_the_source(make, method, settled):
    source = make()
    source.requires_grad_(not settled).train(not settled)
    layer = method(source)
    assert layer.training == (not settled)
    if getattr(source, "bias", None) is not None:
        assert layer.bias.requires_grad == (not settled)
        # a layer made apart from a model leaves its source's bias to the source
        assert layer.bias is not source.bias


# ---- modules that read a converted child's tensors ------------------------------

def attention(d):
    return nn.MultiheadAttention(d, 4, batch_first=True), lambda m, x: m(x, x, x)[0]


def encoder_layer(d):
    return (nn.TransformerEncoderLayer(d, 4, 2 * d, dropout=0.0, batch_first=True),
            lambda m, x: m(x))


def decoder_layer(d):
    return (nn.TransformerDecoderLayer(d, 4, 2 * d, dropout=0.0, batch_first=True),
            lambda m, x: m(x, x.flip(1)))


def transformer(d):
    return (nn.Transformer(d, 4, 1, 1, 2 * d, dropout=0.0, batch_first=True),
            lambda m, x: m(x, x.flip(1)))


@pytest.mark.parametrize("dtype", [F16, torch.bfloat16, F32], ids=["float16", "bfloat16",
                                                                   "float32"])
@pytest.mark.parametrize("build", [attention, encoder_layer, decoder_layer, transformer])
def test_attention_blocks_that_read_out_proj_directly_run_after_conversion(build, dtype):
    torch.manual_seed(7)
    module, run = build(32)
    x = torch.randn(2, 5, 32)
    expected = run(module.eval(), x)
    module.to(dtype)
    make_kvq_trainable(module, error_bits=8, min_params=0, verbose=False)
    assert all(type(m) is not nn.Linear for m in module.modules())
    assert all(p.dtype == F32 for p in module.parameters())
    got = run(module, x)
    assert (got - expected).norm() / expected.norm() < 0.01
    with torch.no_grad():   # the encoder's fused inference path reads every weight
        assert (run(module, x) - expected).norm() / expected.norm() < 0.01
    module.train()
    run(module, x).square().sum().backward()
    assert all(p.grad is not None for p in module.parameters())


@pytest.mark.parametrize("dtype", [F32, torch.bfloat16], ids=["float32", "bfloat16"])
def test_a_converted_mamba_reads_its_convolution_weight(dtype):
    transformers = pytest.importorskip("transformers")
    torch.manual_seed(8)
    config = transformers.MambaConfig(vocab_size=96, hidden_size=32, state_size=8,
                                      num_hidden_layers=2, intermediate_size=64,
                                      conv_kernel=4, time_step_rank=8)
    model = transformers.MambaForCausalLM(config).eval()
    ids = torch.randint(0, 96, (2, 9))
    expected = model(ids).logits
    model.to(dtype)
    make_kvq_trainable(model, error_bits=8, min_params=0, verbose=False)
    conv = model.backbone.layers[0].mixer.conv1d
    assert type(conv) is KVQTrainableConv1d and conv.weight.shape == (64, 1, 4)
    got = model(ids).logits
    assert (got - expected).norm() / expected.norm() < 0.01


def tiny_mamba():
    transformers = pytest.importorskip("transformers")
    config = transformers.MambaConfig(vocab_size=96, hidden_size=32, state_size=8,
                                      num_hidden_layers=1, intermediate_size=64,
                                      conv_kernel=4, time_step_rank=8)
    return (transformers.MambaForCausalLM(config), "backbone.layers.0.mixer.dt_proj",
            lambda m: m(torch.randint(0, 96, (2, 9), generator=torch.Generator().manual_seed(1))
                        ).logits)


def tiny_encoder_layer():
    return (nn.TransformerEncoderLayer(32, 4, 64, dropout=0.0, batch_first=True),
            "self_attn.out_proj",
            lambda m: m(torch.randn(2, 5, 32, generator=torch.Generator().manual_seed(1))))


@pytest.mark.parametrize("build", [tiny_encoder_layer, tiny_mamba])
def test_a_weight_read_directly_trains_in_streaming_mode(build):
    """A module that reads a streaming child's `weight` instead of calling it
    (MultiheadAttention's out_proj, Mamba's dt_proj) leaves that child the
    float model's weight gradient, under the marker rule of every backward,
    and its bias, read the same way, the float model's bias gradient."""
    torch.manual_seed(9)
    model, path, run = build()
    make_kvq_trainable(model, error_bits=8, min_params=0, verbose=False)
    layer = model.get_submodule(path)
    twin = copy.deepcopy(model)
    twin_layer = nn.Linear(layer.in_features, layer.out_features)
    with torch.no_grad():
        twin_layer.weight.copy_(layer.weight)
        twin_layer.bias.copy_(layer.bias)
    twin.set_submodule(path, twin_layer)
    for quantized in kt.get_kvq_layers(model):
        quantized.enable_streaming_training()
    run(twin).square().sum().backward()
    assert layer.weight.grad_fn is not None   # a read while autograd records
    torch.autograd.grad(run(model).square().sum(), layer.bias)
    assert not layer.has_streaming_gradient()   # autograd.grad accumulates nothing
    run(model).square().sum().backward()
    assert torch.equal(weight_gradient(layer), coded(twin_layer.weight.grad))
    assert torch.equal(layer.bias.grad, twin_layer.bias.grad)
    with torch.no_grad():
        assert layer.weight.grad_fn is None
    layer.disable_streaming_training()
    assert layer.weight.grad_fn is None and not layer.weight.requires_grad


# ---- hooks of a converted layer ----------------------------------------------------

def kind_model(kind):
    """A one-layer model of `kind` (under the path 'layer') and its input."""
    Conv1D = pytest.importorskip("transformers.pytorch_utils").Conv1D
    layer, x = {
        "linear": (lambda: nn.Linear(32, 64), lambda: torch.randn(3, 32)),
        "embedding": (lambda: nn.Embedding(64, 32), lambda: torch.tensor([[1, 5, 9]])),
        "conv1d": (lambda: nn.Conv1d(4, 32, 3), lambda: torch.randn(2, 4, 9)),
        "conv2d": (lambda: nn.Conv2d(4, 32, 3), lambda: torch.randn(2, 4, 6, 6)),
        "conv_transpose2d": (lambda: nn.ConvTranspose2d(32, 4, 3),
                             lambda: torch.randn(2, 32, 5, 5)),
        "Conv1D": (lambda: Conv1D(64, 32), lambda: torch.randn(3, 32)),
    }[kind]
    model = nn.Sequential()
    model.add_module("layer", layer())
    return model, x()


KINDS = ("linear", "embedding", "conv1d", "conv2d", "conv_transpose2d", "Conv1D")


def register_every_hook(module, calls):
    """Register one hook of every movable kind on `module`; returns the handles."""
    def note(name):
        def hook(mod, *args, **kwargs):
            calls.append((name, mod))
        return hook
    return [
        module.register_forward_pre_hook(note("pre")),
        module.register_forward_pre_hook(note("pre kwargs"), with_kwargs=True),
        module.register_forward_hook(note("forward")),
        module.register_forward_hook(note("forward kwargs"), with_kwargs=True,
                                     always_call=True),
        module.register_full_backward_pre_hook(note("backward pre")),
        module.register_full_backward_hook(note("backward")),
    ]


def recomputed(wrap):
    """A builder of a layer of `kind` that `wrap` reparametrizes, with a new
    state loaded after its last forward."""
    def build(kind):
        torch.manual_seed(9)
        model, x = kind_model(kind)
        wrap(model.layer)
        model(x)
        state = {name: t * 1.5 + 0.01 if t.is_floating_point() else t
                 for name, t in model.state_dict().items()}
        model.load_state_dict(state)
        return model, x
    return build


WEIGHT_HOOKS = {
    "weight_norm": recomputed(nn.utils.weight_norm),
    "spectral_norm": recomputed(nn.utils.spectral_norm),
    "pruning": recomputed(lambda m: nn.utils.prune.l1_unstructured(m, "weight", 0.3)),
    "parametrized weight_norm": recomputed(nn.utils.parametrizations.weight_norm),
}


CONSUMED = ["weight_norm", "spectral_norm", "pruning"]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("wrap", [None] + CONSUMED, ids=["alone"] + CONSUMED)
def test_hooks_move_to_the_converted_layer_and_their_handles_still_remove_them(wrap, kind):
    """Also beside a weight hook that the conversion consumes."""
    model, x = kind_model(kind) if wrap is None else WEIGHT_HOOKS[wrap](kind)
    source = model.layer
    model.again = source   # one layer in two places keeps its hooks once
    calls = []
    handles = register_every_hook(source, calls)
    make_kvq_trainable(model, min_params=0, verbose=False)
    layer = model.layer
    assert type(layer).__name__.startswith("KVQTrainable") and model.again is layer
    if kind == "embedding":
        layer.enable_training()   # for a gradient to pass backward
    layer(x).sum().backward()
    assert calls == [(name, layer) for name in ("pre", "pre kwargs", "forward",
                                                "forward kwargs", "backward pre", "backward")]
    for handle in handles:
        handle.remove()
    calls.clear()
    # a kwargs pre-hook left without its kwargs flag would be called wrongly here
    layer(x).sum().backward()
    assert calls == []
    if wrap is not None:
        # the source keeps its hooks, the consumed one included, and computes as it did
        torch.testing.assert_close(source(x), WEIGHT_HOOKS[wrap](kind)[0].layer(x), rtol=0,
                                   atol=0)
        assert [name for name, _ in calls] == ["pre", "pre kwargs", "forward", "forward kwargs"]


@pytest.mark.parametrize("kind", ["linear", "embedding"])
@pytest.mark.parametrize("wrap", [None, "weight_norm"], ids=["alone", "weight_norm"])
def test_a_layer_kept_by_another_model_shares_no_hooks_with_its_replacement(wrap, kind):
    """A layer object used by a teacher and a student, of which only the
    student is converted: each runs its own hooks from then on, and the
    handles of the hooks registered before act on the converted layer."""
    model, x = kind_model(kind) if wrap is None else WEIGHT_HOOKS[wrap](kind)
    source = model.layer
    teacher = nn.Sequential(source)
    calls = []
    handle = source.register_forward_hook(lambda mod, args, out: calls.append(mod))
    make_kvq_trainable(model, min_params=0, verbose=False)
    layer = model.layer
    expected = teacher(x).detach().clone()
    assert calls == [source]
    zeroing = source.register_forward_hook(lambda mod, args, out: torch.zeros_like(out))
    assert layer(x).abs().sum() > 0 and calls == [source, layer]
    assert teacher(x).abs().sum() == 0
    zeroing.remove()
    layer.register_forward_hook(lambda mod, args, out: out * 0)
    torch.testing.assert_close(teacher(x), expected, rtol=0, atol=0)
    calls.clear()
    handle.remove()
    layer(x)
    teacher(x)
    assert calls == [source]   # removed from the converted layer, kept by the source


def test_a_streaming_layer_keeps_its_gradient_under_a_full_backward_hook():
    model, x = kind_model("linear")
    seen = []
    model.layer.register_full_backward_hook(lambda mod, gin, gout: seen.append(gout[0].shape))
    make_kvq_trainable(model, min_params=0, verbose=False)
    model.layer.enable_streaming_training()
    model(x).square().sum().backward()
    assert seen == [(3, 64)] and model.layer.has_streaming_gradient()


@pytest.mark.parametrize("kind", ["linear", "embedding", "conv2d", "Conv1D"])
@pytest.mark.parametrize("wrap", WEIGHT_HOOKS)
def test_a_weight_that_a_pre_hook_recomputes_is_converted_as_the_hook_gives_it(wrap, kind):
    model, x = WEIGHT_HOOKS[wrap](kind)
    reference, _ = WEIGHT_HOOKS[wrap](kind)
    expected = reference.eval()(x)
    calls = []
    model.layer.register_forward_pre_hook(lambda mod, args: calls.append(mod))
    source = model.layer
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        make_kvq_trainable(model, error_bits=8, min_params=0, verbose=False)
    assert type(model.layer).__name__.startswith("KVQTrainable")
    got = model.eval()(x)
    assert (got - expected).norm() / expected.norm() < 0.003
    # the user's own pre-hook moved; the one the quantized weight replaces did not
    assert calls == [model.layer] and len(model.layer._forward_pre_hooks) == 1
    assert len(source._forward_pre_hooks) == (2 if wrap != "parametrized weight_norm" else 1)


@pytest.mark.parametrize("dtype, bias_dtype", [(F16, F32), (torch.bfloat16, F32), (F32, F32),
                                               (F64, F64)],
                         ids=["float16", "bfloat16", "float32", "float64"])
@pytest.mark.parametrize("kind", [k for k in KINDS if k != "embedding"])
def test_a_converted_bias_leaves_half_precision_with_its_decoded_weight(kind, dtype, bias_dtype):
    model, x = kind_model(kind)
    model.to(dtype).layer.bias.requires_grad_(False)
    make_kvq_trainable(model, min_params=0, verbose=False)
    bias = model.layer.bias
    assert bias.dtype == bias_dtype and not bias.requires_grad
    assert model.layer.weight.dtype == F32
    assert model(x.to(bias_dtype)).dtype == bias_dtype


# ---- a bias held by several modules --------------------------------------------------

def tiny_bert_for_masked_lm():
    transformers = pytest.importorskip("transformers")
    config = transformers.BertConfig(vocab_size=96, hidden_size=32, num_hidden_layers=1,
                                     num_attention_heads=4, intermediate_size=64)
    torch.manual_seed(12)
    return transformers.BertForMaskedLM(config)


@pytest.mark.parametrize("dtype", [F32, F16], ids=["float32", "float16"])
@pytest.mark.parametrize("mode", ["frozen", "shadow", "streaming"])
def test_bert_prediction_bias_stays_one_parameter_through_training(mode, dtype):
    model = tiny_bert_for_masked_lm().to(dtype)
    head = model.cls.predictions
    bias = head.bias
    assert head.decoder.bias is bias
    make_kvq_trainable(model, min_params=0, verbose=False)
    assert type(head.decoder) is KVQTrainableLinear
    assert head.decoder.bias is head.bias is bias and bias.dtype == F32
    in_mode(head.decoder, mode)
    before = bias.detach().clone()
    ids = torch.randint(0, 96, (2, 7), generator=torch.Generator().manual_seed(3))
    model(ids).logits.square().mean().backward()
    torch.optim.SGD([bias], lr=1.0).step()
    assert head.decoder.bias is head.bias is bias
    # a streaming layer gives its bias no gradient; the other modes train it
    assert (bias.grad is None) == (mode == "streaming")
    assert torch.equal(bias, before) == (mode == "streaming")
    state = model.state_dict()
    assert torch.equal(state["cls.predictions.bias"], state["cls.predictions.decoder.bias"])


def two_layers(kind):
    """Two layers of `kind` with 32 outputs each, and an input of each."""
    Conv1D = pytest.importorskip("transformers.pytorch_utils").Conv1D
    return {
        "linear": lambda: ((nn.Linear(16, 32), torch.randn(3, 16)),
                           (nn.Linear(8, 32), torch.randn(3, 8))),
        "conv1d": lambda: ((nn.Conv1d(4, 32, 3), torch.randn(2, 4, 9)),
                           (nn.Conv1d(2, 32, 1), torch.randn(2, 2, 5))),
        "conv2d": lambda: ((nn.Conv2d(4, 32, 3), torch.randn(2, 4, 6, 6)),
                           (nn.Conv2d(2, 32, 1), torch.randn(2, 2, 3, 3))),
        "conv_transpose2d": lambda: ((nn.ConvTranspose2d(4, 32, 3), torch.randn(2, 4, 5, 5)),
                                     (nn.ConvTranspose2d(2, 32, 2), torch.randn(2, 2, 3, 3))),
        "Conv1D": lambda: ((Conv1D(32, 16), torch.randn(3, 16)), (Conv1D(32, 8), torch.randn(3, 8))),
    }[kind]()


@pytest.mark.parametrize("dtype, widened", [(F16, F32), (F32, F32), (F64, F64)],
                         ids=["float16", "float32", "float64"])
@pytest.mark.parametrize("kind", [k for k in KINDS if k != "embedding"])
def test_a_bias_shared_by_two_layers_and_a_norm_stays_one_parameter(kind, dtype, widened):
    torch.manual_seed(13)
    (first, x1), (second, x2) = two_layers(kind)
    model = nn.Module()
    model.first, model.second, model.norm = first, second, nn.LayerNorm(32)
    model.to(dtype)
    shared = model.second.bias = model.norm.bias = model.first.bias
    make_kvq_trainable(model, min_params=0, verbose=False)
    assert type(model.first).__name__.startswith("KVQTrainable")
    assert type(model.second) is type(model.first)
    assert model.first.bias is model.second.bias is model.norm.bias is shared
    assert shared.dtype == widened   # widened once, in place of its data
    loss = (model.first(x1.to(widened)).sum() + model.second(x2.to(widened)).sum()
            + model.norm(torch.randn(3, 32, dtype=widened)).sum())
    loss.backward()
    assert shared.grad is not None and shared.grad.dtype == widened


# ---- what a converted layer holds of its own --------------------------------------------

class ReadsItsChild(nn.Module):
    """A parent whose forward reads what was added to its child."""

    def __init__(self, layer):
        super().__init__()
        self.layer = layer

    def forward(self, x):
        layer = self.layer
        out = layer.post(layer(x) * layer.gain + layer.shift)
        return out + layer.offset * layer.mask.mean()


def add_own_state(layer, subclass):
    """`layer` given an attribute, a parameter, a saved and an unsaved buffer
    and a child module, and a value for a name the quantized layer sets; as
    a subclass that adds them, or set on the layer itself."""
    if subclass:
        layer.__class__ = type("With" + type(layer).__name__, (type(layer),), {})
    layer.gain = 2.5
    layer.notes = ["kept as it is"]
    layer.shift = nn.Parameter(torch.tensor(0.5))
    layer.register_buffer("offset", torch.tensor(1.0))
    layer.register_buffer("mask", torch.ones(3), persistent=False)
    layer.post = nn.Tanh()
    layer.error_bits = 99
    return layer


# what the candidate classes hold that a quantized layer does not take
CANDIDATE_STATE = {"max_norm", "sparse", "scale_grad_by_freq", "transposed",
                   "_reversed_padding_repeated_twice", "nf", "nx"}


@pytest.mark.parametrize("subclass", [False, True], ids=["plain layer", "subclass"])
@pytest.mark.parametrize("kind, mode", [(kind, "frozen") for kind in KINDS] + [
    (kind, mode) for kind in ("linear", "embedding", "Conv1D") for mode in ("shadow",
                                                                            "streaming")])
def test_a_converted_layer_keeps_what_was_added_to_it(kind, mode, subclass):
    torch.manual_seed(14)
    model, x = kind_model(kind)
    source = add_own_state(model.layer, subclass)
    added = {name: getattr(source, name) for name in ("notes", "shift", "offset", "mask", "post")}
    parent = ReadsItsChild(source)
    expected = parent(x)
    twin = ReadsItsChild(add_own_state(kind_model(kind)[0].layer, subclass))
    for each in (parent, twin):
        make_kvq_trainable(each, error_bits=8, min_params=0, verbose=False)
    layer = parent.layer
    assert type(layer).__name__.startswith("KVQTrainable") and layer.error_bits == 8
    assert layer.gain == 2.5 and all(getattr(layer, n) is t for n, t in added.items())
    assert not CANDIDATE_STATE & set(vars(layer))
    state = parent.state_dict()
    assert {"layer.shift", "layer.offset"} <= set(state) and "layer.mask" not in state
    twin.load_state_dict(state)
    torch.testing.assert_close(twin(x), parent(x), rtol=0, atol=0)
    in_mode(layer, mode)
    got = parent(x)
    assert (got - expected).norm() / expected.norm() < 0.01
    got.square().sum().backward()
    assert layer.shift.grad is not None


@pytest.mark.parametrize("dtype", [F16, torch.bfloat16], ids=["float16", "bfloat16"])
def test_what_a_half_layer_added_is_widened_with_its_bias(dtype):
    model, x = kind_model("linear")
    source = add_own_state(model.layer, subclass=True)
    parent = ReadsItsChild(source).to(dtype)
    added = (source.bias, source.shift, source.offset, source.mask)
    make_kvq_trainable(parent, min_params=0, verbose=False)
    layer = parent.layer
    assert all(got is kept and got.dtype == F32 for got, kept in zip(
        (layer.bias, layer.shift, layer.offset, layer.mask), added))
    assert parent(x).dtype == F32


@pytest.mark.parametrize("wrap", WEIGHT_HOOKS)
def test_what_computed_the_weight_is_not_taken_over(wrap):
    model, x = WEIGHT_HOOKS[wrap]("linear")
    model.layer.gain = 2.5
    make_kvq_trainable(model, min_params=0, verbose=False)
    layer = model.layer
    assert layer.gain == 2.5
    # weight_g and weight_v, weight_orig, weight_u and weight_mask, parametrizations
    assert [name for name, _ in layer.named_parameters()] == ["bias"]
    assert set(dict(layer.named_buffers())) <= set(BUFFERS)
    assert list(layer.children()) == []
