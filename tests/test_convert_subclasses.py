"""Candidate layers whose class has its own forward: the converter and the
loader keep what they compute (scaled word embeddings) or leave them dense
and name them.

The future import gives this module's code the compiler flags that many
modules of models carry: a scaled word embedding is recognised whatever
its module imports from the future."""

from __future__ import annotations

import collections
import contextvars
import copy
import functools
import io
import itertools
import pickle
import sys
import types
import weakref

import numpy as np
import pytest
import torch
import torch.nn as nn
import transformers
from transformers.pytorch_utils import Conv1D

import norax.kvq_trainable as kt
from draws import normal_draws
from layer_kinds import in_mode
from norax.kvq_loader import load_kvq_model
from norax.kvq_trainable import (KVQTrainableConv2d, KVQTrainableEmbedding, KVQTrainableLinear,
                                 make_kvq_trainable)

drawn = normal_draws(0)


def relative_error(got, expected):
    return ((got - expected).norm() / expected.norm()).item()


# ---- tiny transformers models ------------------------------------------------------

DECODER = dict(vocab_size=128, num_hidden_layers=2, num_attention_heads=4,
               max_position_embeddings=64)
GEMMA = dict(DECODER, hidden_size=32, intermediate_size=64, num_key_value_heads=2, head_dim=8)
# name: (model type, sizes, the paths the converter leaves dense for their own forward)
MODELS = {
    "gemma": ("gemma", GEMMA, []),
    "gemma2": ("gemma2", GEMMA, []),
    "gemma3 text": ("gemma3_text", GEMMA, []),
    "xglm": ("xglm", dict(vocab_size=128, d_model=32, ffn_dim=64, num_layers=2,
                          attention_heads=4, max_position_embeddings=64), []),
    "opt": ("opt", dict(DECODER, hidden_size=32, ffn_dim=64, word_embed_proj_dim=32),
            ["model.decoder.embed_positions"]),
    "biogpt": ("biogpt", dict(DECODER, hidden_size=32, intermediate_size=64),
               ["biogpt.embed_positions"]),
    # every projection a linear layer whose forward writes out the linear map
    "falcon": ("falcon", dict(DECODER, hidden_size=32), []),
}


def tiny_model(name, **overrides):
    model_type, sizes, _ = MODELS[name]
    torch.manual_seed(0)
    config = transformers.AutoConfig.for_model(model_type, **dict(sizes, **overrides))
    return transformers.AutoModelForCausalLM.from_config(config).eval()


def token_ids():
    return torch.randint(0, 128, (2, 7), generator=torch.Generator().manual_seed(1))


@pytest.mark.parametrize("name", MODELS)
def test_a_converted_model_computes_like_its_float_model(capsys, name):
    model = tiny_model(name)
    expected = model(token_ids()).logits
    make_kvq_trainable(model, error_bits=8, min_params=0)
    lines = capsys.readouterr().out.splitlines()
    dense = MODELS[name][2]
    skipped = [line for line in lines if line.startswith("  Skipped")]
    assert skipped == (["  Skipped, their class has its own forward: " + ", ".join(dense)]
                       if dense else [])
    modules = dict(model.named_modules())
    for path in dense:
        assert isinstance(modules[path], nn.Embedding)
    word_embedding = model.get_input_embeddings()
    assert isinstance(word_embedding, KVQTrainableEmbedding)
    assert not any(isinstance(module, nn.Linear) for module in model.modules())
    # the scaled word embeddings keep their scale
    assert (type(word_embedding) is kt._KVQScaledEmbedding) == (name not in ("opt", "falcon"))
    assert relative_error(model(token_ids()).logits, expected) < 0.003


@pytest.mark.parametrize("name", MODELS)
def test_a_loaded_model_computes_like_its_float_model(tmp_path, name):
    # The heads are untied: rebuilding a tied head is the loader's own matter.
    model = tiny_model(name, tie_word_embeddings=False)
    expected = model(token_ids()).logits
    model.save_pretrained(tmp_path)
    loaded = load_kvq_model(str(tmp_path), error_bits=8, device="cpu", verbose=False).eval()
    modules = dict(loaded.named_modules())
    for path in MODELS[name][2]:
        # left in its class, with its weights as plain float32 parameters
        assert type(modules[path]) is type(dict(model.named_modules())[path])
        assert modules[path].weight.dtype == torch.float32
    assert isinstance(loaded.get_input_embeddings(), KVQTrainableEmbedding)
    assert not any(isinstance(module, nn.Linear) for module in loaded.modules())
    assert relative_error(loaded(token_ids()).logits, expected) < 0.003


def test_a_half_gemma_computes_in_float32_with_its_scale():
    model = tiny_model("gemma")
    expected = model(token_ids()).logits
    model.to(torch.bfloat16)
    make_kvq_trainable(model, error_bits=8, min_params=0, verbose=False)
    scale = model.get_input_embeddings().embed_scale
    assert scale.dtype == torch.float32 and "embed_scale" not in model.state_dict().keys()
    assert relative_error(model(token_ids()).logits, expected) < 0.01


# ---- which subclasses are converted ----------------------------------------------

class NumberScaled(nn.Embedding):
    def __init__(self, scale=3.0):
        super().__init__(64, 32)
        self.embed_scale = scale

    def forward(self, ids):
        return super().forward(ids) * self.embed_scale


class BufferScaled(nn.Embedding):
    def __init__(self, scale=3.0):
        super().__init__(64, 32)
        self.embed_scale = nn.Buffer(torch.tensor(scale), persistent=False)

    def forward(self, input_ids):
        return super().forward(input_ids) * self.embed_scale.to(self.weight.dtype)


class ScaledPlusOne(BufferScaled):
    """The scaled form followed by more work, as some models' embeddings do."""

    def forward(self, input_ids):
        return super().forward(input_ids) * self.embed_scale.to(self.weight.dtype) + 1


class OtherEmbedding(nn.Embedding):
    def forward(self, ids):
        return super().forward(ids).flip(-1)


class ScaledOverOther(OtherEmbedding):
    """The scaled form's code, whose super() is not nn.Embedding's forward."""

    def __init__(self):
        super().__init__(64, 32)
        self.embed_scale = 3.0

    def forward(self, ids):
        return super().forward(ids) * self.embed_scale


class OnlyAttributes(nn.Embedding):
    def __init__(self):
        super().__init__(64, 32)
        self.note = "no forward of its own"


class OwnLinear(nn.Linear):
    def forward(self, x):
        return super().forward(x).relu()


class WrittenOutLinear(nn.Linear):
    """A linear layer whose forward spells out the linear map (as Falcon's)."""

    def forward(self, input: torch.Tensor) -> torch.Tensor:
        hidden_states = input @ self.weight.T
        if self.bias is None:
            return hidden_states
        return hidden_states + self.bias


class WrittenOutOtherwise(nn.Linear):
    def forward(self, input):
        hidden_states = input @ self.weight.T
        if self.bias is None:
            return hidden_states
        return hidden_states - self.bias


class OwnConv(nn.Conv2d):
    def forward(self, x):
        return super().forward(x) * 2


class OwnConv1D(Conv1D):
    def forward(self, x):
        return super().forward(x) * 2


def holding(cls, scale):
    """A `cls` whose `embed_scale` is set to `scale` after construction."""
    def build():
        module = cls()
        del module.embed_scale
        module.embed_scale = scale
        return module
    return build


def weight_normed():
    return nn.utils.parametrizations.weight_norm(nn.Linear(32, 32))


def attention_out_proj():
    return nn.MultiheadAttention(32, 4).out_proj


# name: (layer, the class it becomes, or None when left dense, and its input)
IDS = torch.tensor([[0, 5, 63]])
SUBCLASSES = {
    "number scale": (NumberScaled, kt._KVQScaledEmbedding, IDS),
    "integer scale": (lambda: NumberScaled(2), kt._KVQScaledEmbedding, IDS),
    "tensor in the number form": (holding(NumberScaled, torch.tensor([1.5])),
                                  kt._KVQScaledEmbedding, IDS),
    "buffer scale": (BufferScaled, kt._KVQScaledEmbedding, IDS),
    "number in the buffer form": (holding(BufferScaled, 1.5), None, IDS),
    "bool scale": (lambda: NumberScaled(True), None, IDS),
    "two-value scale": (holding(NumberScaled, torch.tensor([1.0, 2.0])), None, IDS),
    "integer tensor scale": (holding(BufferScaled, torch.tensor(2)), kt._KVQScaledEmbedding,
                             IDS),
    "scaled, then more": (ScaledPlusOne, None, IDS),
    "scaled over another forward": (ScaledOverOther, None, IDS),
    "own embedding forward": (lambda: OtherEmbedding(64, 32), None, IDS),
    "attributes only": (OnlyAttributes, KVQTrainableEmbedding, IDS),
    "own linear forward": (lambda: OwnLinear(32, 64), None, drawn(3, 32)),
    "written-out linear map": (lambda: WrittenOutLinear(32, 64), KVQTrainableLinear,
                               drawn(3, 32)),
    "written-out, no bias": (lambda: WrittenOutLinear(32, 64, bias=False), KVQTrainableLinear,
                             drawn(2, 3, 32)),
    "written out, bias subtracted": (lambda: WrittenOutOtherwise(32, 64), None,
                                     drawn(3, 32)),
    "attention's out_proj": (attention_out_proj, KVQTrainableLinear, drawn(3, 32)),
    "parametrized linear": (weight_normed, KVQTrainableLinear, drawn(3, 32)),
    "own conv forward": (lambda: OwnConv(4, 32, 3), None, drawn(1, 4, 6, 6)),
    "plain conv": (lambda: nn.Conv2d(4, 32, 3), KVQTrainableConv2d, drawn(1, 4, 6, 6)),
    "own Conv1D forward": (lambda: OwnConv1D(48, 32), None, drawn(3, 32)),
}


@pytest.mark.parametrize("case", SUBCLASSES)
def test_a_subclass_is_converted_only_with_what_it_computes(capsys, case):
    build, becomes, x = SUBCLASSES[case]
    torch.manual_seed(2)
    model = nn.Sequential()
    model.add_module("layer", build())
    original = model.layer
    try:
        expected = model(x)
    except (TypeError, RuntimeError, AttributeError):
        expected = None   # a source that cannot run itself
    make_kvq_trainable(model, error_bits=8, min_params=0)
    lines = capsys.readouterr().out.splitlines()
    if becomes is None:
        assert model.layer is original
        assert lines[0] == "TORVA: 0 layers converted, 1 skipped"
        assert lines[-1] == "  Skipped, their class has its own forward: layer"
        return
    assert type(model.layer) is becomes and not lines[-1].startswith("  Skipped")
    assert relative_error(model(x), expected) < 0.01


def test_a_small_subclass_is_skipped_for_its_size_and_not_named(capsys):
    model = nn.Sequential(OwnLinear(64, 4), OwnLinear(64, 64), nn.Linear(64, 64)).half()
    model.again = model[1]   # named once, by its first path
    make_kvq_trainable(model)
    lines = capsys.readouterr().out.splitlines()
    assert lines[0] == "TORVA: 1 layers converted, 2 skipped"
    assert lines[-1] == "  Skipped, their class has its own forward: 1"
    # the layers left dense are widened from half as every skipped layer is
    assert model[0].weight.dtype == model[1].weight.dtype == torch.float32
    assert model[2](model[1](torch.randn(2, 64))).dtype == torch.float32


# ---- what a converted layer could not hold ---------------------------------------------

class Describing:
    """A mixin that adds a property and a method."""

    @property
    def fan_in(self):
        return self.in_features

    def describe(self):
        return "%d -> %d" % (self.in_features, self.out_features)


class Described(nn.Linear, Describing):
    """A linear layer whose class adds the mixin's members, listed after it."""


class DescribedFirst(Describing, nn.Linear):
    pass


class Tagged(nn.Embedding):
    KIND = "table"


class Counting(nn.Linear):
    def __init__(self, *sizes):
        super().__init__(*sizes)
        self.calls = 0
        self.register_forward_hook(self.count)

    def count(self, module, args, output):
        self.calls += 1


class ReadsWhatItsClassAdds(nn.Module):
    def __init__(self, layer):
        super().__init__()
        self.layer = layer

    def forward(self, x):
        layer = self.layer
        if isinstance(layer, Tagged):
            return layer(x) * len(layer.KIND)
        if isinstance(layer, Describing):
            assert layer.describe() == "32 -> 64"
            return layer(x) / layer.fan_in
        if "scaled" in vars(layer):
            return layer.scaled(x)
        return layer(x)


def with_a_closure_hook(layer):
    layer.register_forward_hook(lambda module, args, out: out * layer.in_features)
    return layer


def with_a_partial(layer):
    layer.run = functools.partial(nn.Linear.forward, layer)
    return layer


def doubled(layer, x):
    return type(layer).forward(layer, x) * 2


def with_a_patched_forward(layer):
    layer.forward = types.MethodType(doubled, layer)
    return layer


def with_a_bound_helper(method):
    """A layer holding `method` bound to it as `scaled`, which its parent calls."""
    def build():
        layer = nn.Linear(32, 64)
        layer.scaled = types.MethodType(method, layer)
        return layer
    return build


def with_its_forward_kept(layer):
    layer.kept_forward = layer.forward   # as hook libraries keep the forward they wrap
    return layer


def with_a_builtin_method(layer):
    layer.size_of = layer.__sizeof__
    return layer


def with_a_slot_method(layer):
    layer.same_as = layer.__eq__
    return layer


class Doubling:
    """A callable that is no function, which types.MethodType binds too."""

    def __call__(self, layer, x):
        return doubled(layer, x)


class Patched(nn.Linear):
    scale_by = functools.partialmethod(doubled)


def with_a_partialmethod(layer):
    layer.scaled = Patched.scale_by.__get__(layer)
    return layer


def in_a_list(layer):
    layer.peers = [nn.Tanh(), layer]
    return layer


def with_its_own_forward_bound_again(layer):
    # what accelerate's remove_hook_from_module leaves: the class's forward,
    # bound to the layer, as an instance attribute
    layer.forward = types.MethodType(type(layer).forward, layer)
    return layer


def with_a_monitor_on_its_bias(layer):
    # the quantized layer takes the bias, and with it the hook holding the layer
    layer.bias.register_hook(lambda grad, layer=layer: grad)
    return layer


def with_its_forward_replaced(layer):
    # a forward that holds nothing of the layer
    layer.forward = lambda x: x.tanh().repeat(1, 2)
    return layer


def with_another_layers_forward(layer):
    layer.forward = nn.Linear(32, 64).forward
    return layer


def with_a_weak_reference_to_itself(layer):
    layer.me = weakref.ref(layer)
    return layer


def itself_as_a_child(layer):
    layer.me = layer   # a module attribute: in its own _modules
    return layer


def itself_as_an_attribute(layer):
    layer.__dict__["me"] = layer
    return layer


REFERS_BACK = "what they hold refers back to them: layer"
PATCHED = "methods of their class are replaced on them: layer (forward)"
# name: (layer, its input, why it stays dense as the summary names it, or None
# when it converts)
HELD = {
    "a mixin listed after": (lambda: Described(32, 64), drawn(3, 32),
                             "their class adds methods or attributes: layer (describe, fan_in)"),
    "a mixin listed first": (lambda: DescribedFirst(32, 64), drawn(3, 32),
                             "their class adds methods or attributes: layer (describe, fan_in)"),
    "a class attribute": (lambda: Tagged(64, 32), IDS,
                          "their class adds methods or attributes: layer (KIND)"),
    "a hook bound to its method": (lambda: Counting(32, 64), drawn(3, 32),
                                   "their class adds methods or attributes: layer (count)"),
    "a closure over it as a hook": (lambda: with_a_closure_hook(nn.Linear(32, 64)),
                                    drawn(3, 32), REFERS_BACK),
    "a partial over it": (lambda: with_a_partial(nn.Linear(32, 64)), drawn(3, 32),
                          REFERS_BACK),
    "a list holding it": (lambda: in_a_list(nn.Linear(32, 64)), drawn(3, 32), REFERS_BACK),
    "its forward patched": (lambda: with_a_patched_forward(nn.Linear(32, 64)),
                            drawn(3, 32), REFERS_BACK),
    "an embedding's forward patched": (lambda: with_a_patched_forward(nn.Embedding(64, 32)), IDS,
                                       REFERS_BACK),
    "a convolution's forward patched": (lambda: with_a_patched_forward(nn.Conv2d(4, 32, 3)),
                                        drawn(1, 4, 6, 6), REFERS_BACK),
    "a bound helper": (with_a_bound_helper(doubled), drawn(3, 32), REFERS_BACK),
    "a helper bound over a callable": (with_a_bound_helper(Doubling()), drawn(3, 32),
                                       REFERS_BACK),
    "a helper of a partialmethod": (lambda: with_a_partialmethod(nn.Linear(32, 64)),
                                    drawn(3, 32), REFERS_BACK),
    "its forward kept": (lambda: with_its_forward_kept(nn.Linear(32, 64)), drawn(3, 32),
                         REFERS_BACK),
    "a built-in method of it": (lambda: with_a_builtin_method(nn.Linear(32, 64)),
                                drawn(3, 32), REFERS_BACK),
    "a slot method of it": (lambda: with_a_slot_method(nn.Linear(32, 64)), drawn(3, 32),
                            REFERS_BACK),
    "a monitor on its bias": (lambda: with_a_monitor_on_its_bias(nn.Linear(32, 64)),
                              drawn(3, 32), REFERS_BACK),
    "its forward replaced": (lambda: with_its_forward_replaced(nn.Linear(32, 64)),
                             drawn(3, 32), PATCHED),
    "another layer's forward": (lambda: with_another_layers_forward(nn.Linear(32, 64)),
                                drawn(3, 32), PATCHED),
    "a weak reference to itself": (lambda: with_a_weak_reference_to_itself(nn.Linear(32, 64)),
                                   drawn(3, 32), REFERS_BACK),
    "its own forward bound to it again": (
        lambda: with_its_own_forward_bound_again(nn.Linear(32, 64)), drawn(3, 32), None),
    "an embedding's own forward bound to it again": (
        lambda: with_its_own_forward_bound_again(nn.Embedding(64, 32)), IDS, None),
    "itself as a child": (lambda: itself_as_a_child(nn.Linear(32, 64)), drawn(3, 32),
                          None),
    "itself as an attribute": (lambda: itself_as_an_attribute(nn.Linear(32, 64)),
                               drawn(3, 32), None),
}


@pytest.mark.parametrize("case", HELD)
def test_no_replaced_layer_stays_alive_through_what_moved(capsys, case):
    """A layer whose class adds what the quantized layer lacks (a mixin
    listed before or after its layer class), or that holds itself in what
    would move (a method bound to it: its forward patched, a helper its
    parent calls), stays dense, is named and computes as it did; a layer
    that holds only itself as an attribute converts, the attribute becoming
    the converted layer, and nothing keeps the replaced layer alive."""
    build, x, reason = HELD[case]
    torch.manual_seed(5)
    parent = ReadsWhatItsClassAdds(build())
    expected = parent(x)
    source = weakref.ref(parent.layer)
    make_kvq_trainable(parent, error_bits=8, min_params=0)
    lines = capsys.readouterr().out.splitlines()
    if reason is not None:
        assert parent.layer is source()
        assert lines[0] == "TORVA: 0 layers converted, 1 skipped"
        assert lines[-1] == "  Skipped, " + reason
        torch.testing.assert_close(parent(x), expected, rtol=0, atol=0)
        return
    layer = parent.layer
    assert isinstance(layer, (KVQTrainableLinear, KVQTrainableEmbedding))
    assert getattr(layer, "me", layer) is layer and "forward" not in vars(layer)
    assert source() is None and lines[0] == "TORVA: 1 layers converted, 0 skipped"
    assert relative_error(parent(x), expected) < 0.01


def called_through_its_forward(model):
    model.call = model.fc.forward


def called_through_a_partial(model):
    model.call = functools.partial(model.fc.__call__)


def called_from_a_list(model):
    model.layers = [model.fc]
    model.call = lambda x: model.layers[0](x)


def called_from_a_deque(model):
    model.layers = collections.deque([model.fc])
    model.call = lambda x: model.layers[0](x)


class Slotted:
    __slots__ = ("layer",)

    def __init__(self, layer):
        self.layer = layer

    def __call__(self, x):
        return self.layer(x)


def called_through_an_object_with_slots(model):
    model.call = Slotted(model.fc)


def called_through_a_module_outside_the_model(model):
    model.__dict__["call"] = nn.Sequential(model.fc)


def called_through_a_staticmethod(model):
    model.call = staticmethod(model.fc.forward)


def called_from_another_layers_hook(model):
    fc = model.fc
    model.head.register_forward_pre_hook(lambda module, args: (fc(args[0]).tanh(),))
    model.call = nn.Identity()


def called_through_a_weak_reference(model):
    reference = weakref.ref(model.fc)
    model.call = lambda x: reference()(x)


def called_through_a_weak_method(model):
    method = weakref.WeakMethod(model.fc.forward)
    model.call = lambda x: method()(x)


def called_from_a_weak_value_dictionary(model):
    model.layers = weakref.WeakValueDictionary({"fc": model.fc})
    model.call = lambda x: model.layers["fc"](x)


def called_through_a_weak_proxy(model):
    model.call = weakref.proxy(model.fc)   # torch registers it as a child module


def called_through_a_dict_view(model):
    model.layers = {"fc": model.fc}.values()
    model.call = lambda x: next(iter(model.layers))(x)


def called_through_a_mapping_proxy(model):
    model.layers = types.MappingProxyType({"fc": model.fc})
    model.call = lambda x: model.layers["fc"](x)


def called_through_a_wrapper(model):
    # functools.wraps keeps the wrapped method in the wrapper's attributes
    @functools.wraps(model.fc.forward)
    def call(x):
        return call.__wrapped__(x)
    model.call = call


def called_through_an_iterator(model):
    model.layers = itertools.cycle([model.fc])
    model.call = lambda x: next(model.layers)(x)


def called_through_a_context_variable(model):
    model.layer = contextvars.ContextVar("layer", default=model.fc)
    model.call = lambda x: model.layer.get()(x)


def called_through_a_generator(model):
    def layers(fc):
        while True:
            yield fc
    model.layers = layers(model.fc)
    model.call = lambda x: next(model.layers)(x)


def called_as_another_layers_child(model):
    # the converter does not search inside a layer it converts: the float
    # layer would stay there, inside the quantized one
    model.head.inner = model.fc
    model.call = lambda x: model.head.inner(x)


def called_through_a_tensors_attribute(model):
    model.marker = torch.zeros(1)   # a plain attribute, not a buffer
    model.marker.layer = model.fc
    model.call = lambda x: model.marker.layer(x)


class CallsItsLayerElsewhere(nn.Module):
    """`fc` and `head` as children; `wire` makes the forward reach `fc`
    through something else than the child module."""

    def __init__(self, wire):
        super().__init__()
        self.fc, self.head = nn.Linear(32, 32), nn.Linear(32, 16)
        wire(self)

    def forward(self, x):
        return self.head(self.call(x))


@pytest.mark.parametrize("mode", ["frozen", "shadow", "streaming"])
@pytest.mark.parametrize("wire", [called_through_its_forward, called_through_a_partial,
                                  called_from_a_list, called_from_a_deque,
                                  called_through_an_object_with_slots,
                                  called_through_a_module_outside_the_model,
                                  called_through_a_staticmethod, called_from_another_layers_hook,
                                  called_through_a_weak_reference, called_through_a_weak_method,
                                  called_from_a_weak_value_dictionary, called_through_a_weak_proxy,
                                  called_through_a_dict_view, called_through_a_mapping_proxy,
                                  called_through_a_wrapper, called_through_an_iterator,
                                  called_through_a_context_variable, called_through_a_generator,
                                  called_through_a_tensors_attribute,
                                  called_as_another_layers_child])
def test_a_layer_the_model_calls_through_another_reference_stays_dense(capsys, wire, mode):
    """Replacing such a layer in its place would leave the reference calling
    the float layer, converted in name only and never trained (or, for a
    weak reference, freed): it stays dense, named, computing and training
    as it did."""
    torch.manual_seed(3)
    model = CallsItsLayerElsewhere(wire)
    x = torch.randn(4, 32)
    fc, expected = model.fc, model(x)
    make_kvq_trainable(model, error_bits=8, min_params=0)
    lines = capsys.readouterr().out.splitlines()
    assert lines[0] == "TORVA: 1 layers converted, 1 skipped"
    assert lines[-1] == ("  Skipped, other layers hold them as child modules: fc (head.inner)"
                         if wire is called_as_another_layers_child else
                         "  Skipped, the model refers to them other than as child modules: fc")
    assert model.fc is fc and isinstance(model.head, KVQTrainableLinear)
    in_mode(model.head, mode)
    got = model(x)
    assert relative_error(got, expected) < 0.01
    got.square().sum().backward()
    assert fc.weight.grad is not None and fc.weight.grad.abs().sum() > 0


class DictUnreadable:
    """An object whose `__dict__` cannot be read from Python."""

    @property
    def __dict__(self):
        raise RuntimeError("no attributes to show")


class SlotsUnreadable:
    """An object with a slot whose attribute lookups fail with KeyError."""
    __slots__ = ("value",)

    def __getattr__(self, name):
        raise KeyError(name)


class Uncomparable(type):
    """A metaclass whose classes cannot be hashed or compared."""
    __hash__ = None

    def __eq__(cls, other):
        raise RuntimeError("classes of this kind are not compared")


class OfAnUnhashableClass(metaclass=Uncomparable):
    def __init__(self, value):
        self.value = value


class HidesItsFlags(type):
    """A metaclass whose classes give other type flags than they have."""
    __flags__ = 0
    __dictoffset__ = 0


class OfAClassHidingItsFlags(metaclass=HidesItsFlags):
    def __init__(self, value):
        self.value = value


class PosingAsFloat(type):
    """A metaclass whose classes hash and compare equal to float."""

    def __eq__(cls, other):
        return other is float or other is cls

    def __hash__(cls):
        return hash(float)


class OfAClassPosingAsFloat(metaclass=PosingAsFloat):
    def __init__(self, value):
        self.value = value


class PosingAsAWeakProxy(type):
    """A metaclass whose classes hash and compare equal to weak proxies'."""

    def __eq__(cls, other):
        return other is weakref.ProxyType or other is cls

    def __hash__(cls):
        return hash(weakref.ProxyType)


class LinearPosingAsAWeakProxy(nn.Linear, metaclass=PosingAsAWeakProxy):
    pass


def test_a_layer_whose_class_poses_as_a_weak_proxy_converts(capsys):
    model = nn.Sequential(LinearPosingAsAWeakProxy(32, 32), nn.Linear(32, 16))
    make_kvq_trainable(model, error_bits=8, min_params=0)
    assert capsys.readouterr().out.splitlines()[0] == "TORVA: 2 layers converted, 0 skipped"
    assert isinstance(model[0], KVQTrainableLinear)


def of_a_class_posing_as_float_among_floats(layer):
    # first in the list: the collector reads a list from its end, so the
    # floats' class is met first
    return [OfAClassPosingAsFloat([layer])] + [float(i) for i in range(100)]


def of_a_class_hiding_its_flags_holding(layer):
    return [OfAClassHidingItsFlags([layer])]


def of_an_unhashable_class(layer):
    return [OfAnUnhashableClass(1), [2]]


def of_an_unhashable_class_holding(layer):
    return [OfAnUnhashableClass([layer]), [2]]


def of_an_unhashable_class_among_many(layer):
    return [OfAnUnhashableClass([layer])] + [[i] for i in range(100)]


def a_dead_weak_proxy(layer):
    gone = DictUnreadable()
    proxy = weakref.proxy(gone)
    del gone
    return proxy


def dict_unreadable(layer):
    return DictUnreadable()


def dict_unreadable_holding(layer):
    value = DictUnreadable()
    object.__setattr__(value, "layer", layer)
    return value


def slots_unreadable(layer):
    return SlotsUnreadable()


def slots_unreadable_holding(layer):
    value = SlotsUnreadable()
    value.value = layer
    return value


@pytest.mark.parametrize("on_the_layer", [False, True], ids=["on the model", "on the layer"])
@pytest.mark.parametrize("make, holds", [
    (a_dead_weak_proxy, False), (dict_unreadable, False), (dict_unreadable_holding, True),
    (slots_unreadable, False), (slots_unreadable_holding, True),
    (of_an_unhashable_class, False), (of_an_unhashable_class_holding, True),
    (of_an_unhashable_class_among_many, True),
    (of_a_class_hiding_its_flags_holding, True), (of_a_class_posing_as_float_among_floats, True)])
def test_what_python_code_cannot_read_neither_stops_nor_hides_a_layer(capsys, make, holds,
                                                                      on_the_layer):
    """The converter reads what a module holds without running its code, so
    an object whose own reading raises (a dead weak proxy, a `__dict__`
    property or `__getattr__` that raises, a class that cannot be hashed),
    held by the model or by the layer itself, stops nothing, and a layer it
    holds still counts as referred to, also where its class poses as
    another."""
    torch.manual_seed(3)
    model = nn.Sequential(nn.Linear(32, 32), nn.Linear(32, 16))
    (model[1] if on_the_layer else model).__dict__["extra"] = make(model[0])
    x = torch.randn(4, 32)
    expected = model(x)
    make_kvq_trainable(model, error_bits=8, min_params=0)
    lines = capsys.readouterr().out.splitlines()
    assert lines[0] == "TORVA: %d layers converted, %d skipped" % ((1, 1) if holds else (2, 0))
    if holds:
        assert lines[-1] == "  Skipped, the model refers to them other than as child modules: 0"
    assert relative_error(model(x), expected) < 0.01


def test_a_dead_weak_proxy_among_the_child_modules_stops_the_conversion_before_any_change():
    """torch's own walk of the modules stops at it, and so does the
    converter's, before anything changes; elsewhere a dead proxy stops
    nothing (above)."""
    model = nn.Sequential(nn.Linear(32, 32), nn.Linear(32, 16))
    gone = nn.Linear(4, 4)
    model.gone = weakref.proxy(gone)
    del gone
    layers = list(model._modules.values())
    with pytest.raises(ReferenceError):
        make_kvq_trainable(model, min_params=0)
    assert all(now is before for now, before in zip(model._modules.values(), layers))
    assert all(type(layer) is nn.Linear for layer in layers[:2])


class Box:
    def __init__(self, value):
        self.value = value


def deep_in_containers(layer):
    return {"a": [(Box([layer]),)], "b": frozenset({1, 2})}


def in_a_reference_cycle(layer):
    cycle = [Box(None)]
    cycle[0].value = cycle
    cycle.append({"layer": layer})
    return cycle


def beside_a_large_container(layer):
    return [[float(i) for i in range(200_000)], [layer]]


def in_one_of_many_small_lists(layer):
    return [[i] for i in range(50_000)] + [[layer]]


def in_one_of_many_objects(layer):
    return [Box([i]) for i in range(50_000)] + [Box([layer])]


class NamedReference(weakref.ref):
    pass


def in_a_weak_reference_subclass_attribute(layer):
    target = Box(None)
    reference = NamedReference(target)
    reference.layer = layer
    return [reference, target]


def in_a_weak_reference_callback(layer):
    target = Box(None)
    return [weakref.ref(target, functools.partial(print, layer)), target]


def in_one_of_many_shared_lists(layer):
    shared = [[i] * 20 for i in range(10)] + [[layer] * 20]
    return {i: shared[i % 11] for i in range(50_000)}


def in_a_list_every_one_of_many_lists_holds(layer):
    shared = list(range(100)) + [layer]
    return [[shared] for _ in range(5_000)]


def in_a_built_in_tuple_subclass(layer):
    return torch.return_types.max((layer, torch.zeros(1)))


def in_an_exceptions_arguments(layer):
    return ValueError("kept", layer)


def in_a_map_over_it(layer):
    return map(layer, [torch.zeros(2, 32)])


def in_dict_items(layer):
    return {"fc": layer}.items()


def in_a_super_object(layer):
    return super(nn.Linear, layer)


def in_a_functions_attribute(layer):
    def call(x):
        return call.layer(x)
    call.layer = layer
    return call


def in_a_cycle_of_functions(layer):
    # each function's closure holds the list of all of them
    functions = []
    for i in range(100):
        def call(i=i):
            return functions[(i + 1) % len(functions)]
        functions.append(call)
    functions[50].layer = layer
    return functions


def in_a_weak_set(layer):
    return weakref.WeakSet([layer])


def in_a_weak_key_dictionary(layer):
    return weakref.WeakKeyDictionary({layer: "fc"})


def in_a_tensors_attributes(layer):
    tensor = torch.zeros(1)
    tensor.layer = layer
    return tensor


def in_a_generator(layer):
    def generate():
        yield layer
    return generate()


@pytest.mark.parametrize("make", [deep_in_containers, in_a_reference_cycle,
                                  beside_a_large_container, in_one_of_many_small_lists,
                                  in_one_of_many_objects, in_a_weak_reference_subclass_attribute,
                                  in_a_weak_reference_callback, in_one_of_many_shared_lists,
                                  in_a_list_every_one_of_many_lists_holds,
                                  in_a_built_in_tuple_subclass, in_an_exceptions_arguments,
                                  in_a_map_over_it, in_dict_items, in_a_super_object,
                                  in_a_functions_attribute, in_a_tensors_attributes,
                                  in_a_generator, in_a_weak_set, in_a_weak_key_dictionary,
                                  in_a_cycle_of_functions])
def test_a_layer_anywhere_in_what_a_module_holds_is_found(capsys, make):
    """However deep, in a cycle, or among many objects a module's attribute
    holds a layer, the converter finds it there."""
    model = nn.Sequential(nn.Linear(32, 32), nn.Linear(32, 16))
    model.extra = make(model[0])
    make_kvq_trainable(model, error_bits=8, min_params=0)
    lines = capsys.readouterr().out.splitlines()
    assert lines[0] == "TORVA: 1 layers converted, 1 skipped"
    assert lines[-1] == "  Skipped, the model refers to them other than as child modules: 0"


def test_a_functions_own_state_is_read_alike_without_the_collectors_order(monkeypatch):
    """A function is read for everything the collector sees of it but its
    code, globals and builtins, whether or not the interpreter visits those
    first."""
    layer = nn.Linear(2, 2)

    def make(fc, scale):
        def call(x, scale=scale, *, shift=fc) -> torch.Tensor:
            return fc(x) * scale + shift(x)
        call.layer = fc
        return call

    functions = [make(layer, torch.ones(1)), make(layer, 2.0)]
    call = functions[0]
    fixed = kt.walk._function_state(functions)
    monkeypatch.setattr(kt.walk, "_FUNCTION_HEAD_IS_FIXED", False)
    general = kt.walk._function_state(functions)
    assert sorted(map(id, fixed)) == sorted(map(id, general))
    state = set(map(id, fixed))
    assert {id(call.__closure__), id(call.__defaults__), id(call.__kwdefaults__),
            id(call.__dict__)} <= state
    assert state.isdisjoint({id(call.__code__), id(call.__globals__), id(call.__builtins__)})


def in_a_class_attribute(layer):
    return type("Holder", (), {"layer": layer})


def in_a_module_global(layer):
    GLOBALS["layer"] = layer
    return lambda: GLOBALS["layer"]


def in_a_frames_locals(layer):
    def keep(fc):
        return sys._getframe()
    return keep(layer)


def in_a_context_variables_value(layer):
    # set in the current context, which holds it; the variable does not
    variable = contextvars.ContextVar("layer")
    variable.set(layer)
    return variable


def in_a_numpy_object_array(layer):
    array = np.empty(1, dtype=object)
    array[0] = layer
    return array


GLOBALS = {}


def in_a_class_attribute_among_many_objects(layer):
    return [in_a_class_attribute(layer)] + [[i] for i in range(100)]


@pytest.mark.parametrize("make", [in_a_class_attribute, in_a_class_attribute_among_many_objects,
                                  in_a_module_global, in_a_frames_locals,
                                  in_a_context_variables_value, in_a_numpy_object_array])
def test_a_layer_reached_only_where_the_converter_does_not_read_is_named_as_held(capsys, make):
    """What the converter does not look into (classes, a function's globals,
    frames, a context, what the collector does not see, as in an array of
    objects) hides a layer from it: the layer converts, and its float layer,
    kept there, is named as still held."""
    model = nn.Sequential(nn.Linear(32, 32), nn.Linear(32, 16))
    model.__dict__["extra"] = make(model[0])
    make_kvq_trainable(model, error_bits=8, min_params=0)
    lines = capsys.readouterr().out.splitlines()
    assert lines[0] == "TORVA: 2 layers converted, 0 skipped"
    assert lines[-1] == ("  Replaced layers still referenced, whose float weights stay in memory "
                         "while those references live: 0")
    GLOBALS.clear()


def as_its_parameter(model):
    model.w = model.fc.weight
    return lambda: model.w


def as_its_buffer(model):
    model.register_buffer("w", model.fc.weight)
    return lambda: model.w


def as_another_modules_bias(model):
    model.other = nn.Identity()
    model.other.bias = model.fc.weight
    return lambda: model.other.bias


def as_another_layers_parameter(model):
    model.head.extra = model.fc.weight
    return lambda: model.head.extra


def as_a_parameter_of_a_module_outside_the_model(model):
    outside = nn.Module()
    outside.w = model.fc.weight
    model.__dict__["outside"] = outside   # a plain attribute: not in the model's tree
    return lambda: model.outside.w


def as_a_parameter_of_a_module_the_layer_keeps(model):
    keeper = nn.Module()
    keeper.w = model.fc.weight
    model.fc.__dict__["keeper"] = keeper   # it would move to the quantized layer
    return lambda: model.fc.keeper.w


def as_a_parametrizations_original(model):
    nn.utils.parametrizations.weight_norm(model.fc)
    model.other = nn.Module()
    model.other.v = model.fc.parametrizations.weight.original1
    return lambda: model.other.v


def as_what_a_weight_norm_computes_it_from(model):
    nn.utils.weight_norm(model.fc)
    model.other = nn.Module()
    model.other.v = model.fc.weight_v
    return lambda: model.other.v


def as_a_pruned_weights_original(model):
    nn.utils.prune.l1_unstructured(model.fc, "weight", 0.3)
    model.other = nn.Module()
    model.other.register_buffer("mask", model.fc.weight_mask)
    return lambda: model.other.mask


class SharesAWeight(nn.Module):
    """`fc` and `head` as children; `share` gives `fc`'s weight to another
    module too, whose forward reads it there."""

    def __init__(self, share, dtype):
        super().__init__()
        self.fc, self.head = nn.Linear(32, 32), nn.Linear(32, 16)
        self.to(dtype)
        self.shared = share(self)

    def forward(self, x):
        return self.head(self.fc(x) + self.shared()[0])


@pytest.mark.parametrize("dtype", [torch.float32, torch.bfloat16], ids=["float32", "bfloat16"])
@pytest.mark.parametrize("mode", ["frozen", "shadow", "streaming"])
@pytest.mark.parametrize("share", [as_its_parameter, as_its_buffer, as_another_modules_bias,
                                   as_another_layers_parameter,
                                   as_a_parameter_of_a_module_outside_the_model,
                                   as_a_parameter_of_a_module_the_layer_keeps,
                                   as_a_parametrizations_original,
                                   as_what_a_weight_norm_computes_it_from,
                                   as_a_pruned_weights_original])
def test_a_layer_whose_weight_another_module_holds_stays_dense(capsys, share, mode, dtype):
    """Converting it would leave the other module (in the model's tree or
    outside it) the float weight, or what computes it, kept in memory and
    training apart: the layer stays dense and named, and the two go on
    holding one tensor, in every mode and through the widening of a half
    model."""
    torch.manual_seed(3)
    model = SharesAWeight(share, dtype)
    x = torch.randn(4, 32, dtype=dtype)
    fc, shared, expected = model.fc, model.shared(), model(x)
    make_kvq_trainable(model, error_bits=8, min_params=0)
    lines = capsys.readouterr().out.splitlines()
    assert lines[0] == "TORVA: 1 layers converted, 1 skipped"
    assert lines[-1] == "  Skipped, other modules hold their weight: fc"
    assert model.fc is fc and model.shared() is shared
    in_mode(model.head, mode)
    got = model(x.float())
    assert relative_error(got, expected.float()) < 0.02
    got.square().sum().backward()
    trained = shared if shared.requires_grad else fc.weight_orig
    assert trained.grad is not None and trained.grad.abs().sum() > 0


def test_two_layers_sharing_what_computes_their_weights_stay_dense(capsys):
    """Two weight-normed layers sharing the direction of their weights are
    no tie the converter can keep: each would quantize its own copy."""
    model = nn.Sequential(nn.Linear(32, 32), nn.Linear(32, 32), nn.Linear(32, 16))
    for layer in model[:2]:
        nn.utils.parametrizations.weight_norm(layer)
    model[1].parametrizations.weight.original1 = model[0].parametrizations.weight.original1
    make_kvq_trainable(model, error_bits=8, min_params=0)
    lines = capsys.readouterr().out.splitlines()
    assert lines[0] == "TORVA: 1 layers converted, 2 skipped"
    assert lines[-1] == "  Skipped, other modules hold their weight: 0, 1"


def test_a_layer_registering_its_weight_under_a_second_name_stays_dense_so_named(capsys):
    model = nn.Sequential(nn.Linear(32, 32), nn.Linear(32, 16))
    model[0].kept = model[0].weight
    make_kvq_trainable(model, error_bits=8, min_params=0)
    lines = capsys.readouterr().out.splitlines()
    assert lines[0] == "TORVA: 1 layers converted, 1 skipped"
    assert lines[-1] == "  Skipped, they register their weight again under another name: 0 (kept)"
    assert model[0].kept is model[0].weight


def monitored_parameters(model):
    """The parameters, each weight given a gradient monitor holding its layer."""
    for layer in model:
        layer.weight.register_hook(lambda grad, layer=layer: grad)
    return list(model.parameters())


@pytest.mark.parametrize("keep", [
    lambda model: torch.optim.SGD(model.parameters(), lr=0.1),
    lambda model: {"ema": [p.detach().clone() for p in model.parameters()],
                   "params": list(model.parameters())},
    monitored_parameters], ids=["an optimizer", "a list", "monitored weights"])
def test_weights_a_module_keeps_unregistered_tie_nothing(capsys, keep):
    """A module holding an optimizer or a list of the parameters (a trainer
    kept on the model) keeps what trained before the conversion: that ties
    no layer, and every layer converts."""
    model = nn.Sequential(nn.Linear(32, 32), nn.Linear(32, 16))
    model.kept = keep(model)
    make_kvq_trainable(model, error_bits=8, min_params=0)
    assert capsys.readouterr().out.splitlines()[0] == "TORVA: 2 layers converted, 0 skipped"


@pytest.mark.parametrize("mode", ["frozen", "shadow", "streaming"])
def test_a_bias_or_buffer_shared_with_another_module_stays_one_tensor(mode):
    """The quantized layer takes its source's bias and buffers themselves,
    so a module sharing them keeps sharing them: the layer converts."""
    model = nn.Sequential(nn.Linear(32, 32), nn.Linear(32, 16))
    model[0].register_buffer("offset", torch.ones(32))
    model.other = nn.Module()
    model.other.bias = model[0].bias
    model.other.register_buffer("offset", model[0].offset)
    make_kvq_trainable(model, error_bits=8, min_params=0, verbose=False)
    in_mode(model[0], mode)
    assert isinstance(model[0], KVQTrainableLinear)
    assert model.other.bias is model[0].bias and model.other.offset is model[0].offset


def test_a_model_whose_hooks_accelerate_removed_converts_every_layer(capsys):
    hooks = pytest.importorskip("accelerate.hooks")
    torch.manual_seed(0)
    model = transformers.LlamaForCausalLM(transformers.LlamaConfig(
        **dict(GEMMA, hidden_act="silu"), tie_word_embeddings=False)).eval()
    expected = model(token_ids()).logits
    hooks.attach_align_device_hook(model, execution_device="cpu")
    hooks.remove_hook_from_submodules(model)
    candidates = sum(isinstance(m, (nn.Linear, nn.Embedding)) for m in model.modules())
    make_kvq_trainable(model, error_bits=8, min_params=0)
    assert capsys.readouterr().out.splitlines()[0] == (
        "TORVA: %d layers converted, 0 skipped" % candidates)
    assert relative_error(model(token_ids()).logits, expected) < 0.02


# ---- the scaled embedding as a module -----------------------------------------------

def scaled_layer(kind):
    source = BufferScaled(2.5) if kind == "buffer" else NumberScaled(2.5)
    model = nn.Sequential(source)
    make_kvq_trainable(model, min_params=0, verbose=False)
    return model[0], source


@pytest.mark.parametrize("kind", ["buffer", "number"])
@pytest.mark.parametrize("mode", ["frozen", "shadow", "streaming"])
def test_the_scaled_embedding_multiplies_in_every_mode(kind, mode):
    layer, _ = scaled_layer(kind)
    plain = copy.deepcopy(layer)
    plain.__class__ = KVQTrainableEmbedding
    for each in (layer, plain):
        if mode == "shadow":
            each.enable_training()
        elif mode == "streaming":
            each.enable_streaming_training()
    out = layer(IDS)
    torch.testing.assert_close(out, plain(IDS) * 2.5, rtol=0, atol=0)
    if mode != "frozen":
        out.sum().backward()


@pytest.mark.parametrize("kind", ["buffer", "number"])
def test_the_scaled_embedding_keeps_the_module_contract(kind):
    layer, source = scaled_layer(kind)
    expected = layer(IDS)
    state = layer.state_dict()
    assert "embed_scale" not in state   # not saved, as the source's was not
    buffer = io.BytesIO()
    torch.save(state, buffer)
    buffer.seek(0)
    fresh = kt._KVQScaledEmbedding(64, 32, embed_scale=2.5)
    fresh.load_state_dict(torch.load(buffer, weights_only=True))
    torch.testing.assert_close(fresh(IDS), expected, rtol=0, atol=0)
    for twin in (copy.deepcopy(layer), pickle.loads(pickle.dumps(layer))):
        assert type(twin) is kt._KVQScaledEmbedding
        torch.testing.assert_close(twin(IDS), expected, rtol=0, atol=0)
    double = copy.deepcopy(layer).double()
    assert double(IDS).dtype == torch.float64
    torch.testing.assert_close(double(IDS), expected.double())
    assert "embed_scale=2.5" in repr(layer)


# ---- a scale that trains or is saved ------------------------------------------------

def scaled_by(cls, how):
    """A `cls` whose scale 1.5 is a parameter, a saved buffer or an unsaved one."""
    def build():
        module = cls()
        del module.embed_scale
        scale = torch.tensor(1.5)
        if how == "parameter":
            module.embed_scale = nn.Parameter(scale)
        else:
            module.register_buffer("embed_scale", scale, persistent=how == "saved buffer")
        return module
    return build


SCALES = {
    "parameter": scaled_by(BufferScaled, "parameter"),
    "parameter, number form": scaled_by(NumberScaled, "parameter"),
    "saved buffer": scaled_by(BufferScaled, "saved buffer"),
    "saved buffer, number form": scaled_by(NumberScaled, "saved buffer"),
    "unsaved buffer": scaled_by(BufferScaled, "unsaved buffer"),
}
PARAMETER_SCALES = ["parameter", "parameter, number form"]


@pytest.mark.parametrize("dtype", [torch.float32, torch.bfloat16], ids=["float32", "bfloat16"])
@pytest.mark.parametrize("case", SCALES)
def test_a_scale_stays_what_it_was(case, dtype):
    torch.manual_seed(3)
    model = nn.Sequential(SCALES[case]())
    expected = model(IDS)
    model.to(dtype)
    scale = model[0].embed_scale
    saved = "0.embed_scale" in model.state_dict()
    make_kvq_trainable(model, error_bits=8, min_params=0, verbose=False)
    layer = model[0]
    assert type(layer) is kt._KVQScaledEmbedding
    assert ("0.embed_scale" in model.state_dict()) == saved == (case != "unsaved buffer")
    assert (layer.embed_scale is scale) == (case in PARAMETER_SCALES)
    assert layer.embed_scale.dtype == torch.float32 and layer.embed_scale.item() == 1.5
    assert relative_error(model(IDS), expected) < 0.01


@pytest.mark.parametrize("mode", ["frozen", "shadow", "streaming"])
@pytest.mark.parametrize("case", PARAMETER_SCALES)
def test_a_parameter_scale_trains_in_every_mode(case, mode):
    torch.manual_seed(4)
    model = nn.Sequential(SCALES[case]())
    reference = copy.deepcopy(model)
    reference(IDS).square().sum().backward()
    scale = model[0].embed_scale
    make_kvq_trainable(model, error_bits=8, min_params=0, verbose=False)
    in_mode(model[0], mode)
    before = model(IDS).detach()
    model(IDS).square().sum().backward()
    torch.testing.assert_close(scale.grad, reference[0].embed_scale.grad, rtol=0.01, atol=0)
    torch.optim.SGD([scale], lr=0.01).step()
    torch.testing.assert_close(model(IDS), before * (scale / 1.5))


@pytest.mark.parametrize("case", PARAMETER_SCALES + ["saved buffer", "saved buffer, number form"])
def test_a_saved_scale_is_restored_by_a_load(case):
    model, twin = nn.Sequential(SCALES[case]()), nn.Sequential(SCALES[case]())
    for each in (model, twin):
        make_kvq_trainable(each, min_params=0, verbose=False)
    with torch.no_grad():
        model[0].embed_scale.fill_(4.0)
    buffer = io.BytesIO()
    torch.save(model.state_dict(), buffer)
    buffer.seek(0)
    twin.load_state_dict(torch.load(buffer, weights_only=True))
    assert twin[0].embed_scale.item() == 4.0
    torch.testing.assert_close(twin(IDS), model(IDS), rtol=0, atol=0)
