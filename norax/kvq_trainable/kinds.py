# The kinds of candidate layers: the classes the converter replaces, the
# quantized class and class method that replace each, and what is checked
# of a candidate before the model changes.

import functools
from typing import Callable, NamedTuple, Optional

import torch
import torch.nn as nn

from .. import _C
from .. import kvq_trainable as _pkg
from .storage import _refuse_shape, _refuse_meta, _refuse_empty, _refuse_source
from .layers import (_LINEAR_SIZES, KVQTrainableLinear, _embedding_padding_idx, _EMBEDDING_SIZES,
                     KVQTrainableEmbedding, _refuse_conv_source, KVQTrainableConv2d,
                     KVQTrainableConv1d, KVQTrainableConvTranspose2d)


# Layer kinds that the converter replaces; their own parameters keep their
# dtype, whether they are converted or skipped.
_CONVERTIBLE_TYPES = (nn.Linear, nn.Embedding, nn.Conv1d, nn.Conv2d, nn.ConvTranspose2d)
# The quantized layers, whose buffers are the stored format.
_KVQ_LAYER_TYPES = (KVQTrainableLinear, KVQTrainableEmbedding, KVQTrainableConv2d,
                    KVQTrainableConv1d, KVQTrainableConvTranspose2d)


class _LayerKind(NamedTuple):
    """What the converter knows of one kind of candidate layer."""
    candidate: Optional[type]  # the class a candidate is an instance of (None: not installed)
    layer: type                # the quantized class that replaces it
    example: Callable          # a small plain layer of the candidate class, whose names
                               # are that class's own state
    method: Optional[str]      # the class method of `layer` that converts one such layer
                               # (None: there is none)


# The kinds of candidate layers by the converter's tag, in the order a
# candidate is matched against them: the first match decides.
_LAYER_KINDS = {
    "linear": _LayerKind(nn.Linear, KVQTrainableLinear, lambda: nn.Linear(1, 1), "from_linear"),
    "embedding": _LayerKind(nn.Embedding, KVQTrainableEmbedding, lambda: nn.Embedding(1, 1),
                            "from_embedding"),
    "conv2d": _LayerKind(nn.Conv2d, KVQTrainableConv2d, lambda: nn.Conv2d(1, 1, 1),
                         "from_conv2d"),
    "conv_transpose2d": _LayerKind(nn.ConvTranspose2d, KVQTrainableConvTranspose2d,
                                   lambda: nn.ConvTranspose2d(1, 1, 1), "from_conv_transpose2d"),
    "conv1d_native": _LayerKind(nn.Conv1d, KVQTrainableConv1d, lambda: nn.Conv1d(1, 1, 1),
                                "from_conv1d"),
    # transformers' Conv1D, converted as the linear layer of its transposed weight.
    "conv1d_hf": _LayerKind(_pkg.Conv1D, KVQTrainableLinear, lambda: _pkg.Conv1D(1, 1), None),
}


_HALF_DTYPES = (torch.float16, torch.bfloat16)


def _layer_tag(child):
    """The converter's tag for a candidate layer, or None; the first match decides."""
    for tag, kind in _LAYER_KINDS.items():
        if kind.candidate is _pkg.Conv1D and not _pkg.HAS_CONV1D:
            continue  # transformers' Conv1D counts only while HAS_CONV1D says it is there
        if kind.candidate is not None and isinstance(child, kind.candidate):
            return tag
    return None


def _layer_matrix(child, layer_type):
    """The (rows, cols) matrix that the store of candidate `child` codes."""
    weight = child.weight.data
    if layer_type == "conv1d_hf":
        return weight.t()
    if layer_type in ("linear", "embedding"):
        return weight
    return weight.reshape(weight.shape[0], -1)


def _refuse_layer(child, layer_type):
    """Refuse what the class method would refuse of `child` before quantizing."""
    if layer_type == "conv1d_hf":
        # Converted as the linear layer of its transposed [out, in] weight.
        _refuse_meta(child.weight.device)
        _refuse_empty(KVQTrainableLinear, tuple(child.weight.shape)[::-1],
                      in_features=child.weight.shape[0], out_features=child.nf)
        _refuse_shape(tuple(child.weight.shape)[::-1], (child.nf, child.weight.shape[0]),
                      "weight")
    elif layer_type == "linear":
        _refuse_source(KVQTrainableLinear, child, _LINEAR_SIZES)
        _refuse_shape(child.weight.shape, (child.out_features, child.in_features), "weight")
    elif layer_type == "embedding":
        _refuse_source(KVQTrainableEmbedding, child, _EMBEDDING_SIZES)
        _embedding_padding_idx(child.padding_idx, child.num_embeddings)
        _refuse_shape(child.weight.shape, (child.num_embeddings, child.embedding_dim), "weight")
    else:
        _refuse_conv_source(_LAYER_KINDS[layer_type].layer, child)
    bias = getattr(child, "bias", None)
    if bias is not None and not (bias.is_floating_point() or bias.is_complex()):
        # The converted layer's bias is a parameter, which torch refuses.
        raise TypeError("bias has dtype %s; a quantized layer's bias must be a floating "
                        "point tensor" % bias.dtype)


def _require_convertible(child, layer_type, error_bits, path):
    """Refuse, before the model changes, a candidate that its store would refuse.

    Returns the number of rows that the store would warn of as below
    float16's scale range, or None when the store (off the CPU) judges that
    itself.  A refusal names the layer's path in the model.
    """
    try:
        _refuse_layer(child, layer_type)
    except (ValueError, TypeError) as error:
        raise type(error)("make_kvq_trainable: layer '%s': %s" % (path, error)) from None
    return _C.quantize_store_check(_layer_matrix(child, layer_type), error_bits,
                                   _pkg._OUTLIER_SIGMA,
                                   "make_kvq_trainable: layer '%s'" % path)


@functools.lru_cache(maxsize=None)
def _base_state(layer_type):
    """The names of everything a plain layer of the candidate class holds.

    The example is built on the CPU: a first build on the meta device leaves
    garbage in reference cycles that holds its callers' frames, the layer
    being replaced among their locals, until a collection.
    """
    example = _LAYER_KINDS[layer_type].example()
    return frozenset(vars(example)).union(example._parameters, example._buffers,
                                          example._modules)
