"""Outputs of the quantized layers may be changed in place, as nn.Linear's,
nn.Embedding's and the convolutions' can, in every mode, and the backward
pass after the change gives the gradients of the same computation made out
of place."""

import copy

import pytest
import torch
import torch.nn as nn

from norax import _C
from norax.kvq_trainable import (KVQTrainableConv1d, KVQTrainableConv2d,
                                 KVQTrainableConvTranspose2d, KVQTrainableEmbedding,
                                 KVQTrainableLinear, get_kvq_layers, make_kvq_trainable)

from layer_kinds import coded, float_twin, in_mode, weight_gradient


def linear(cols, rows, bias=True, dtype=torch.float32):
    torch.manual_seed(rows * cols)
    layer = KVQTrainableLinear.from_linear(nn.Linear(cols, rows, bias=bias)).to(dtype)
    if bias:
        with torch.no_grad():
            layer.bias.uniform_(-1, 1)  # some outputs below zero, some above
    return layer


def floats(*shape, dtype=torch.float32):
    return lambda: torch.randn(*shape, dtype=dtype)


def tokens(*shape, rows=20):
    return lambda: torch.randint(0, rows, shape)


# name: (layer, input); the CPU products' direct path takes batches of up to
# 16 rows, the GEMM path more, and float64 takes the rebuilt-weight path.
LINEAR = {
    "linear 1-D": (lambda: linear(6, 5), floats(6)),
    "linear 2-D": (lambda: linear(6, 5), floats(3, 6)),
    "linear 3-D": (lambda: linear(6, 5), floats(2, 3, 6)),
    "linear 3-D without bias": (lambda: linear(6, 5, bias=False), floats(2, 3, 6)),
    "linear 3-D, GEMM batch": (lambda: linear(40, 24), floats(4, 5, 40)),
    "linear 1-D float64": (lambda: linear(6, 5, dtype=torch.float64),
                           floats(6, dtype=torch.float64)),
    "linear 3-D float64": (lambda: linear(6, 5, dtype=torch.float64),
                           floats(2, 3, 6, dtype=torch.float64)),
    "linear 2-D bfloat16": (lambda: linear(6, 5), floats(3, 6, dtype=torch.bfloat16)),
}
EMBEDDING = {
    "embedding 1-D": (lambda: KVQTrainableEmbedding(20, 6), tokens(5)),
    "embedding 2-D": (lambda: KVQTrainableEmbedding(20, 6), tokens(2, 3)),
    "embedding padding_idx": (
        lambda: KVQTrainableEmbedding.from_embedding(nn.Embedding(20, 6, padding_idx=0)),
        lambda: torch.tensor([[0, 3, 0], [5, 0, 7]])),
    "embedding float16 output": (lambda: KVQTrainableEmbedding(20, 6).half(), tokens(2, 3)),
}
CONVOLUTION = {
    "conv1d": (lambda: KVQTrainableConv1d(2, 3, 3), floats(2, 2, 7)),
    "conv2d without bias": (lambda: KVQTrainableConv2d(2, 3, 3, padding=1, bias=False),
                            floats(2, 2, 5, 5)),
    "conv_transpose2d": (lambda: KVQTrainableConvTranspose2d(2, 3, 3, stride=2),
                         floats(2, 2, 4, 4)),
}


CASES = [(name, mode) for name in {**LINEAR, **EMBEDDING}
         for mode in ("frozen", "shadow", "streaming")] + [(name, "frozen") for name in CONVOLUTION]


def gradients(layer, x, in_place):
    """Output and every gradient one backward pass leaves, after a scaling
    and a relu made in place or out of place."""
    leaf = x.clone().requires_grad_() if x.is_floating_point() else x
    out = layer(leaf)
    scale = torch.linspace(-2, 3, out.numel()).reshape(out.shape).to(out.dtype)
    out = out.mul_(scale).relu_() if in_place else out.mul(scale).relu()
    if out.requires_grad:  # a frozen embedding's lookup has nothing to train
        out.float().sum().backward()
    found = {"output": out.detach(), "input": getattr(leaf, "grad", None)}
    for name, param in layer.named_parameters():
        found[name] = param.grad
    found["pending"] = (getattr(layer, "_grad_scales", None),
                        getattr(layer, "_grad_packed_signs", None))
    return found


@pytest.mark.parametrize("name, mode", CASES)
def test_output_changed_in_place_gives_the_out_of_place_gradients(name, mode):
    build, make_input = {**LINEAR, **EMBEDDING, **CONVOLUTION}[name]
    layer = in_mode(build(), mode)
    torch.manual_seed(1)
    x = make_input()
    got = gradients(copy.deepcopy(layer), x, in_place=True)
    want = gradients(copy.deepcopy(layer), x, in_place=False)
    assert got.keys() == want.keys()
    for key, value in want.items():
        if key == "pending":
            assert (value[0] is None) == (mode != "streaming")
        for a, b in zip(got[key], value) if key == "pending" else [(got[key], value)]:
            assert (a is None) == (b is None), key
            if b is not None:
                assert a.dtype == b.dtype and torch.equal(a, b), key


@pytest.mark.parametrize("mode", ["frozen", "shadow", "streaming"])
def test_relu_in_place_between_converted_linear_layers_matches_the_float_model(mode):
    torch.manual_seed(2)
    model = nn.Sequential(nn.Linear(64, 64), nn.ReLU(inplace=True), nn.Linear(64, 8))
    make_kvq_trainable(model, min_params=100, verbose=False)
    for layer in get_kvq_layers(model):
        in_mode(layer, mode)
    twin = nn.Sequential(*(float_twin(layer) if isinstance(layer, KVQTrainableLinear)
                           else layer for layer in model))
    x = torch.randn(4, 64)
    results = []
    for net in (model, twin):
        leaf = x.clone().requires_grad_()
        net(leaf).sum().backward()
        results.append((leaf.grad, [layer.bias.grad for layer in (net[0], net[2])]))
    (got_x, got_bias), (want_x, want_bias) = results
    torch.testing.assert_close(got_x, want_x)
    for index, (got, want) in enumerate(zip(got_bias, want_bias)):
        if mode == "streaming":
            assert got is None  # a streaming layer's bias gets no gradient
            grad = weight_gradient(model[2 * index])
            want_grad = coded(twin[2 * index].weight.grad)
            assert torch.cosine_similarity(grad, want_grad, dim=0) > 0.999
        else:
            torch.testing.assert_close(got, want)
        if mode == "shadow":
            torch.testing.assert_close(weight_gradient(model[2 * index]),
                                       twin[2 * index].weight.grad.reshape(-1),
                                       rtol=1e-2, atol=1e-3)  # float16 gradient


def tiny_ctrl():
    from transformers import CTRLConfig, CTRLLMHeadModel
    return CTRLLMHeadModel(CTRLConfig(vocab_size=50, n_positions=16, n_embd=32, dff=64,
                                      n_layer=2, n_head=4, resid_pdrop=0.0, embd_pdrop=0.0,
                                      attn_pdrop=0.0))


def tiny_falcon():
    from transformers import FalconConfig, FalconForCausalLM
    return FalconForCausalLM(FalconConfig(vocab_size=50, hidden_size=32, num_hidden_layers=2,
                                          num_attention_heads=4, hidden_dropout=0.0,
                                          attention_dropout=0.0))


# CTRL scales its input embeddings in place; Falcon's training forward
# changes a linear layer's output in place.
@pytest.mark.parametrize("build", [tiny_ctrl, tiny_falcon], ids=["ctrl", "falcon"])
def test_transformers_models_train_in_streaming_mode(build):
    torch.manual_seed(3)
    model = build()
    make_kvq_trainable(model, min_params=100, verbose=False)
    ids = torch.randint(0, 50, (2, 8))
    model.train()
    with torch.no_grad():
        frozen_loss = model(ids, labels=ids).loss
    layers = get_kvq_layers(model)
    for layer in layers:
        layer.enable_streaming_training()
    loss = model(ids, labels=ids).loss
    loss.backward()
    torch.testing.assert_close(loss.detach(), frozen_loss)
    assert all(layer.has_streaming_gradient() for layer in layers)


def buffers(layer):
    return [getattr(layer, name) for name in ("weight_int4", "weight_scale", "error_packed",
                                              "error_scale", "outlier_values",
                                              "outlier_indices")]


# name: (the extension's result for a leading shape and the `fused` flag, its size)
PRODUCTS = {
    "kvq_linear": lambda layer, lead, fused: _C.kvq_linear(
        torch.randn(*lead, 6), *buffers(layer), 5, 6, 2, layer.bias, 1024, fused=fused),
    "kvq_linear_input_grad": lambda layer, lead, fused: _C.kvq_linear_input_grad(
        torch.randn(*lead, 5), *buffers(layer), 5, 6, 2, 1024, fused=fused),
    "kvq_embedding_lookup": lambda layer, lead, fused: _C.kvq_embedding_lookup(
        torch.randint(0, 5, lead), *buffers(layer), 5, 6, 2, fused=fused),
}


@pytest.mark.parametrize("lead", [(), (3,), (20,), (2, 3), (2, 10)])
@pytest.mark.parametrize("fused", [True, False], ids=["fused", "device-generic"])
@pytest.mark.parametrize("product", PRODUCTS)
def test_the_extensions_products_are_no_views(product, fused, lead):
    # The device-generic path is the one CUDA tensors take.
    if product == "kvq_embedding_lookup" and lead == ():
        lead = (4,)
    layer = linear(6, 5)
    out = PRODUCTS[product](layer, lead, fused)
    assert not out._is_view() and out.shape[:-1] == lead
