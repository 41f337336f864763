"""The quantized layer kinds that share one storage and update implementation."""

import pytest
import torch

from norax.kvq_trainable import (KVQTrainableEmbedding, KVQTrainableLinear,
                                 _compress_torva_grad, _decompress_torva_grad)

KINDS = ("linear", "embedding")


@pytest.fixture(params=KINDS)
def kind(request):
    return request.param


def layer_from(kind, weight, error_bits=2):
    """A frozen layer of `kind` holding the (rows, cols) `weight`."""
    rows, cols = weight.shape
    if kind == "linear":
        source = torch.nn.Linear(cols, rows, bias=False)
        source.weight.data.copy_(weight)
        return KVQTrainableLinear.from_linear(source, error_bits=error_bits)
    source = torch.nn.Embedding(rows, cols, _weight=weight.clone())
    return KVQTrainableEmbedding.from_embedding(source, error_bits=error_bits)


def in_streaming_mode(layer):
    """`layer` after enable_streaming_training()."""
    layer.enable_streaming_training()
    return layer


def in_mode(layer, mode):
    """`layer` put in training mode `mode` ("shadow" or "streaming"; anything
    else leaves it as it is)."""
    if mode == "shadow":
        layer.enable_training()
    elif mode == "streaming":
        layer.enable_streaming_training()
    return layer


def dims(layer):
    """(rows, cols) of a layer's quantized weight."""
    if isinstance(layer, KVQTrainableLinear):
        return layer.out_features, layer.in_features
    return layer.num_embeddings, layer.embedding_dim


def set_dims(layer, rows, cols):
    if isinstance(layer, KVQTrainableLinear):
        layer.out_features, layer.in_features = rows, cols
    else:
        layer.num_embeddings, layer.embedding_dim = rows, cols


def run_backward(layer, seed, positions=4):
    """One backward pass through a streaming layer with a random output weighting."""
    torch.manual_seed(seed)
    rows, cols = dims(layer)
    if isinstance(layer, KVQTrainableLinear):
        x = torch.randn(positions, cols)
        weighting = torch.randn(positions, rows)
    else:
        x = torch.randint(0, rows, (positions, rows))
        weighting = torch.randn(positions, rows, cols)
    (layer(x) * weighting).sum().backward()


def update_state(layer):
    """Copies of everything an update may change: the module's state, the
    pending gradient and every plain attribute of the update rule (the
    accumulator's limbs included)."""
    from norax.kvq_trainable import KVQ4Accumulator
    state = {"state_dict": {name: t.clone() for name, t in layer.state_dict().items()}}
    for name, value in vars(layer).items():
        if name == "_outlier_table_cache":
            continue  # a cache of the buffers, not state
        if isinstance(value, KVQ4Accumulator):
            state[name] = [getattr(value, limb).clone() for limb in value.__slots__]
        elif torch.is_tensor(value):
            state[name] = value.clone()
        elif value is None or isinstance(value, (bool, int, float, str, tuple)):
            state[name] = value
    return state


def assert_same_state(after, before):
    """Two update_state results hold the same values bit for bit."""
    assert after.keys() == before.keys()
    for name, value in before.items():
        if name == "state_dict":
            assert_same_state(after[name], value)
        elif isinstance(value, list):
            assert_same_state(dict(enumerate(after[name])), dict(enumerate(value)))
        elif torch.is_tensor(value):
            other = after[name]
            assert torch.is_tensor(other) and other.dtype == value.dtype, name
            assert other.shape == value.shape, name
            assert torch.equal(other.flatten().view(torch.uint8),
                               value.flatten().view(torch.uint8)), name
        else:
            assert after[name] == value, name


def float_twin(layer):
    """The float layer a quantized linear or embedding layer computes: its
    rebuilt weight (a shadow weight as the forward widens it) and its bias."""
    weight = layer.weight.detach().float()
    if isinstance(layer, KVQTrainableEmbedding):
        return torch.nn.Embedding(*weight.shape, padding_idx=layer.padding_idx, _weight=weight)
    twin = torch.nn.Linear(layer.in_features, layer.out_features, bias=layer.bias is not None)
    with torch.no_grad():
        twin.weight.copy_(weight)
        if layer.bias is not None:
            twin.bias.copy_(layer.bias)
    return twin


def weight_gradient(layer):
    """What backward passes left for a streaming or shadow layer's weight,
    flat and float32: the pending gradient decoded, or the shadow's .grad."""
    if getattr(layer, "_streaming_mode", False):
        return _decompress_torva_grad(layer._grad_scales, layer._grad_packed_signs,
                                      layer._grad_n, layer._grad_n_groups, "cpu")
    return layer._shadow_weight.grad.float().reshape(-1)


def coded(grad):
    """A float weight gradient as a streaming layer keeps it, decoded."""
    scales, signs, _, n, n_groups = _compress_torva_grad(grad)
    return _decompress_torva_grad(scales, signs, n, n_groups, "cpu")
