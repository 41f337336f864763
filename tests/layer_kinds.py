"""The quantized layer kinds that share one storage and update implementation."""

import pytest
import torch

from norax.kvq_trainable import KVQTrainableEmbedding, KVQTrainableLinear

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
