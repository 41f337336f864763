"""Modules that hold one weight parameter (transformers' tied weights): the
converter makes a module alike the one whose weight it holds that module's
quantized layer, as the loader does, and converts any other tie apart."""

import copy
import types
import warnings

import pytest
import torch
import torch.nn as nn
import transformers

from draws import normal_draws
from layer_kinds import coded, in_mode, weight_gradient
from norax.kvq_trainable import KVQTrainableEmbedding, KVQTrainableLinear, make_kvq_trainable
from test_loader_layouts import tiny_config

QUANTIZED = (KVQTrainableLinear, KVQTrainableEmbedding)

drawn = normal_draws(0)


class Pair(nn.Module):
    """Two layers, `b` given `a`'s weight by `tie`, both called."""

    def __init__(self, a, b, tie):
        super().__init__()
        self.a, self.b = a, b
        tie(a, b)

    def forward(self, x):
        return self.a(x).tanh() * self.b(x.flip(-1))


def weight_and_bias(a, b):
    b.weight, b.bias = a.weight, a.bias


def weight_only(a, b):
    b.weight = a.weight


def with_a_hook(a, b):
    b.weight, b.bias = a.weight, a.bias
    b.register_forward_hook(lambda module, args, out: out * 2)


def with_another_attribute(a, b):
    b.weight, b.bias = a.weight, a.bias
    b.note = "b"


def doubled_output(module, args, out):
    return out * 2


def the_same_hook_on_each(a, b):
    # as transformers' gradient checkpointing hooks every input embedding
    b.weight, b.bias = a.weight, a.bias
    for layer in (a, b):
        layer.register_forward_hook(doubled_output)


def each_with_its_forward_bound_again(a, b):
    # what accelerate's remove_hook_from_module leaves on every holder
    b.weight, b.bias = a.weight, a.bias
    for layer in (a, b):
        layer.forward = types.MethodType(type(layer).forward, layer)


def a_backward_hook_removed(a, b):
    b.weight, b.bias = a.weight, a.bias
    b.register_full_backward_hook(lambda module, grad_in, grad_out: None).remove()


class Refusing:
    """A value whose comparison fails with `error`, from `__eq__` or from
    the truth of its result."""

    def __init__(self, error, where):
        self.error, self.where = error, where

    def __eq__(self, other):
        if self.where == "__eq__":
            raise self.error("cannot compare")
        return self

    def __bool__(self):
        raise self.error("no truth value")

    __hash__ = object.__hash__


def refusing(error, where):
    return lambda: Refusing(error, where)


def one_in_eval_mode(a, b):
    b.weight, b.bias = a.weight, a.bias
    b.eval()


def each_holding(make, buffer=False):
    """A tie whose two layers each hold a tensor of `make` (equal values),
    as an attribute or a buffer: one that cannot be compared counts as
    unequal."""
    def tie(a, b):
        b.weight, b.bias = a.weight, a.bias
        for layer in (a, b):
            if buffer:
                layer.register_buffer("extra", make())
            else:
                layer.extra = make()
    return tie


def sparse():
    return torch.eye(4).to_sparse()


def nested(layout):
    def make():
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")   # the strided layout is a prototype
            return torch.nested.nested_tensor([torch.ones(2), torch.ones(3)], layout=layout)
    return make


def linear():
    return nn.Linear(32, 32)


def embedding(padding_idx=None):
    return lambda: nn.Embedding(40, 32, padding_idx=padding_idx)


def conv2d():
    return nn.Conv2d(4, 4, 3, padding=1)


IDS = torch.tensor([[1, 5, 9, 3], [0, 2, 39, 7]])
# name: (make a, make b, tie, input, whether the two become one layer)
TIES = {
    "linear, bias tied too": (linear, linear, weight_and_bias, drawn(3, 32), True),
    "linear without biases": (lambda: nn.Linear(32, 32, bias=False),
                              lambda: nn.Linear(32, 32, bias=False), weight_only,
                              drawn(3, 32), True),
    "embedding": (embedding(3), embedding(3), weight_only, IDS, True),
    "conv2d, bias tied too": (conv2d, conv2d, weight_and_bias, drawn(2, 4, 5, 5), True),
    "linear with a bias of its own": (linear, linear, weight_only, drawn(3, 32), False),
    "embedding of another padding row": (embedding(3), embedding(4), weight_only, IDS, False),
    "one of them hooked": (linear, linear, with_a_hook, drawn(3, 32), False),
    "another attribute": (linear, linear, with_another_attribute, drawn(3, 32), False),
    "one of them in eval mode": (linear, linear, one_in_eval_mode, drawn(3, 32), True),
    "the same hook on each": (linear, linear, the_same_hook_on_each, drawn(3, 32), True),
    "a backward hook removed": (linear, linear, a_backward_hook_removed, drawn(3, 32),
                                True),
    "each with its forward bound again": (linear, linear, each_with_its_forward_bound_again,
                                          drawn(3, 32), True),
    **{"a comparison raising %s from %s" % (error.__name__, where):
       (linear, linear, each_holding(refusing(error, where)), drawn(3, 32), False)
       for error in (AttributeError, KeyError, AssertionError, ZeroDivisionError)
       for where in ("__eq__", "__bool__")},
    "sparse attributes": (linear, linear, each_holding(sparse), drawn(3, 32), False),
    "sparse buffers": (linear, linear, each_holding(sparse, buffer=True), drawn(3, 32),
                       False),
    "nested attributes": (linear, linear, each_holding(nested(torch.strided)),
                          drawn(3, 32), False),
    "jagged nested attributes": (linear, linear, each_holding(nested(torch.jagged)),
                                 drawn(3, 32), False),
}


@pytest.mark.parametrize("mode", ["frozen", "shadow", "streaming"])
@pytest.mark.parametrize("case", TIES)
def test_a_layer_alike_the_one_whose_weight_it_holds_becomes_its_layer(capsys, case, mode):
    make_a, make_b, tie, x, one = TIES[case]
    torch.manual_seed(6)
    model = Pair(make_a(), make_b(), tie)
    twin = copy.deepcopy(model) if one else None
    expected = model(x)
    weight = model.a.weight
    make_kvq_trainable(model, error_bits=8, min_params=0)
    lines = capsys.readouterr().out.splitlines()
    assert (model.a is model.b) == one
    assert lines[0] == "TORVA: %d layers converted, 0 skipped" % (1 if one else 2)
    # a tie converted apart is named, with why
    assert [line.split(":")[1] for line in lines
            if line.startswith("  Tied weights converted apart")] == ([] if one else [" a and b"])
    assert lines[2].startswith("  Compressed params: " + format(weight.numel() * (1 if one else 2),
                                                                 ","))
    if isinstance(model.a, QUANTIZED):
        in_mode(model.a, mode)
    if model.b is not model.a and isinstance(model.b, QUANTIZED):
        in_mode(model.b, mode)
    got = model(x)
    assert ((got - expected).norm() / expected.norm()).item() < 0.02
    if mode == "frozen" or not one or not isinstance(model.a, QUANTIZED):
        return   # the convolutions train their bias only
    got.square().sum().backward()
    # The one layer gets the share of each place: those the float model's
    # two layers get on the weight the layer computes with.  A streaming
    # layer codes their float32 sum once per pass; the float16 shadow adds
    # each share as it comes, rounded to its dtype.  (Against the float
    # model's own weight no bound holds for a streaming layer: a sign code
    # flips wherever the gradient is near zero, as in a whole row where an
    # input's entry is.)
    for place in (twin.a, twin.b):
        place.weight = nn.Parameter(model.a.weight.detach().float().clone())
    twin(x).square().sum().backward()
    shares = twin.a.weight.grad, twin.b.weight.grad
    assert torch.equal(weight_gradient(model.a),
                       coded(shares[0] + shares[1]) if mode == "streaming"
                       else (shares[0].half() + shares[1].half()).float().reshape(-1))
    if mode == "streaming":
        assert model.a.update_from_gradient(1e-2)
        assert model.a is model.b


def tie_groups(model):
    """The paths of the candidate layers holding one weight parameter, per
    weight, each group split by class (a head tied to an embedding apart)."""
    groups = {}
    for path, module in model.named_modules(remove_duplicate=False):
        weight = module._parameters.get("weight")
        if isinstance(module, (nn.Linear, nn.Embedding)) and weight is not None:
            groups.setdefault((id(weight), type(module)), []).append(path)
    return [paths for paths in groups.values()]


def zamba2():
    return transformers.AutoModelForCausalLM.from_config(tiny_config("zamba2", True))


def prophetnet():
    return transformers.ProphetNetForConditionalGeneration(tiny_config("prophetnet", True))


def bart(**overrides):
    return transformers.BartForConditionalGeneration(transformers.BartConfig(
        vocab_size=64, d_model=16, encoder_layers=1, decoder_layers=1, encoder_attention_heads=2,
        decoder_attention_heads=2, encoder_ffn_dim=32, decoder_ffn_dim=32,
        max_position_embeddings=32, scale_embedding=True, **overrides))


def bart_training_with_its_encoder_in_eval():
    """The encoder in eval mode, to switch off its dropout (none here, so
    that the two modes compute alike): its embedding holds the shared
    table with another training flag than the decoder's."""
    model = bart(dropout=0.0, attention_dropout=0.0, activation_dropout=0.0).train()
    model.model.encoder.eval()
    return model


def t5():
    return transformers.T5ForConditionalGeneration(transformers.T5Config(
        vocab_size=64, d_model=16, d_kv=4, d_ff=32, num_layers=1, num_heads=2))


def seq2seq_run(model):
    ids = torch.randint(3, 64, (2, 6), generator=torch.Generator().manual_seed(2))
    return model(input_ids=ids, decoder_input_ids=ids).logits


def causal_run(model):
    ids = torch.randint(3, 64, (2, 6), generator=torch.Generator().manual_seed(2))
    return model(ids).logits


def in_eval(build):
    return lambda: build().eval()


def checkpointed(build, enable):
    """`build`'s model with transformers' activation checkpointing on, which
    hooks the input embedding of every part of the model alike."""
    def checkpointed_model():
        model = build()
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", FutureWarning)   # the older name is deprecated
            getattr(model, enable)()
        return model
    return checkpointed_model


@pytest.mark.parametrize("build, run, tied", [
    (in_eval(zamba2), causal_run, 22),
    (in_eval(prophetnet), seq2seq_run, 1),
    (in_eval(bart), seq2seq_run, 1),
    (bart_training_with_its_encoder_in_eval, seq2seq_run, 1),
    (in_eval(t5), seq2seq_run, 1),
    (in_eval(checkpointed(bart, "gradient_checkpointing_enable")), seq2seq_run, 1),
    (in_eval(checkpointed(t5, "activation_checkpointing_enable")), seq2seq_run, 1),
], ids=["zamba2", "prophetnet", "bart", "bart, its encoder in eval", "t5",
        "bart, gradient checkpointing", "t5, activation checkpointing"])
def test_a_transformers_models_tied_layers_stay_one_through_a_streaming_update(build, run,
                                                                               tied):
    torch.manual_seed(0)
    model = build()
    groups = tie_groups(model)
    assert sum(len(paths) > 1 for paths in groups) == tied
    expected = run(model)
    make_kvq_trainable(model, error_bits=8, min_params=0, verbose=False)
    layers = {id(m): m for m in model.modules() if isinstance(m, QUANTIZED)}
    assert len({id(model.get_submodule(paths[0])) for paths in groups}) == len(groups)
    got = run(model)
    assert ((got - expected).norm() / expected.norm()).item() < 0.02
    for layer in layers.values():
        layer.enable_streaming_training()
    run(model).square().mean().backward()
    for layer in layers.values():
        layer.update_from_gradient(1e-3)
    for paths in groups:
        assert len({id(model.get_submodule(path)) for path in paths}) == 1, paths
    assert torch.isfinite(run(model)).all()
    if getattr(model, "_require_grads_hooks", None):
        # the hook runs once per call of the one table, and its handles remove it
        assert run(model).requires_grad
        model.disable_input_require_grads()
        assert not any(layer._forward_hooks for layer in layers.values())


@pytest.mark.parametrize("held", ["a", "b"])
def test_either_layer_of_a_tie_the_caller_holds_is_named(capsys, held):
    """Both holders of a tie are replaced by one layer, and whichever float
    layer the caller keeps is named on the summary's last line."""
    model = Pair(linear(), linear(), weight_and_bias)
    kept = getattr(model, held)
    make_kvq_trainable(model, min_params=0)
    assert model.a is model.b and isinstance(model.a, KVQTrainableLinear)
    assert capsys.readouterr().out.splitlines()[-1] == (
        "  Replaced layers still referenced, whose float weights stay in memory while those "
        "references live: " + held)
    del kept


@pytest.mark.parametrize("referred", ["a", "b"])
def test_a_tie_kept_dense_names_the_layer_the_model_refers_to(capsys, referred):
    model = Pair(linear(), linear(), weight_and_bias)
    a, b = model.a, model.b
    model.others = [getattr(model, referred)]
    make_kvq_trainable(model, min_params=0)
    lines = capsys.readouterr().out.splitlines()
    assert (model.a, model.b) == (a, b) and lines[0] == "TORVA: 0 layers converted, 1 skipped"
    assert lines[-1] == ("  Skipped, the model refers to them other than as child modules: "
                         + referred)


def test_an_output_head_tied_to_its_embedding_is_named_as_the_expected_untie(capsys):
    model = nn.Sequential(nn.Embedding(64, 32), nn.Linear(32, 64, bias=False))
    model[1].weight = model[0].weight
    make_kvq_trainable(model, min_params=0)
    assert isinstance(model[0], KVQTrainableEmbedding) and isinstance(model[1], KVQTrainableLinear)
    assert capsys.readouterr().out.splitlines()[-1] == (
        "  Tied weights converted apart, as expected of an embedding and its output head (each "
        "is now stored and trains on its own): 0 and 1")
