# Candidates whose class has its own forward: those that stay dense, and
# the two kinds recognised by their forward's code that convert (linear
# layers that write the linear map out, scaled word embeddings, with the
# quantized embedding that keeps the scale).

import __future__
from typing import Optional

import torch
import torch.nn as nn

from .._binding import bind
from .layers import KVQTrainableEmbedding
from .kinds import _HALF_DTYPES


# A candidate whose class overrides the forward of the torch class it is a
# candidate as computes something else than that class; replacing it by the
# plain quantized layer would drop what it adds.  Such layers stay dense,
# except two kinds recognised by their forward's code, which must be one of
# the forms below exactly, so that no other computation is mistaken for
# them: linear layers whose forward writes out the linear map itself
# (Falcon's, every projection of those models), which convert as linear
# layers, and the scaled word embeddings (the largest layer of the models
# that use them), which become a quantized embedding that multiplies its
# lookups by the same scale.


class _WrittenOutLinear(nn.Linear):
    def forward(self, input):
        hidden_states = input @ self.weight.T
        if self.bias is None:
            return hidden_states
        return hidden_states + self.bias


class _NumberScaledEmbedding(nn.Embedding):
    def forward(self, input_ids):
        return super().forward(input_ids) * self.embed_scale


class _BufferScaledEmbedding(nn.Embedding):
    def forward(self, input_ids):
        return super().forward(input_ids) * self.embed_scale.to(self.weight.dtype)


# Flags that a module's `from __future__ import ...` sets on all its code.
_FUTURE_FLAGS = 0
for _feature in __future__.all_feature_names:
    _FUTURE_FLAGS |= getattr(__future__, _feature).compiler_flag


def _code_key(function):
    """What of a function's code decides what it computes (not its names of
    arguments, its line numbers or its module's future imports)."""
    code = function.__code__
    return (code.co_code, code.co_names, code.co_consts, code.co_argcount,
            code.co_kwonlyargcount, code.co_flags & ~_FUTURE_FLAGS, code.co_freevars,
            function.__defaults__)


_WRITTEN_OUT_LINEAR_KEY = _code_key(_WrittenOutLinear.forward)
_NUMBER_SCALED_KEY = _code_key(_NumberScaledEmbedding.forward)
_BUFFER_SCALED_KEY = _code_key(_BufferScaledEmbedding.forward)


def _embed_scale(module):
    """The scale of a scaled word embedding, or None for any other module.

    A scaled word embedding is an nn.Embedding whose class's forward is one
    of the forms above, whose `super()` is nn.Embedding's, and whose
    `embed_scale` is a real number or a real (floating or integer) tensor
    of one value (with a value: not on the meta device).
    """
    if not isinstance(module, nn.Embedding):
        return None
    forward = type(module).forward
    if getattr(forward, "__code__", None) is None:
        return None
    form = _code_key(forward)
    if form not in (_NUMBER_SCALED_KEY, _BUFFER_SCALED_KEY):
        return None
    owner = forward.__closure__[forward.__code__.co_freevars.index("__class__")].cell_contents
    mro = type(module).__mro__
    if owner not in mro:
        return None
    after = next(cls for cls in mro[mro.index(owner) + 1:] if "forward" in vars(cls))
    if after is not nn.Embedding:
        return None
    scale = getattr(module, "embed_scale", None)
    if isinstance(scale, torch.Tensor):
        # An integer scale (MiniCPM3's default is 12) is cast to the lookups'
        # dtype as a float one is.
        real = scale.dtype != torch.bool and not scale.is_complex()
        usable = real and scale.numel() == 1 and scale.device.type != "meta"
        return scale if usable else None
    # Only the first form multiplies by a number; the second calls `.to`.
    number = isinstance(scale, (int, float)) and not isinstance(scale, bool)
    return scale if number and form == _NUMBER_SCALED_KEY else None


class _KVQScaledEmbedding(KVQTrainableEmbedding):
    """A quantized word embedding whose lookups are multiplied by `embed_scale`.

    It replaces a scaled word embedding and holds its scale as that did: a
    number, a parameter (which trains and is saved), or a tensor in a buffer
    (saved where the source's was).  A tensor scale is cast to the lookups'
    dtype, as the source casts it to its table's.
    """

    @bind
    def __init__(self, num_embeddings: int, embedding_dim: int,
                 padding_idx: Optional[int] = None, error_bits: int = 2, device=None,
                 embed_scale: float = 1.0):
        super().__init__(num_embeddings, embedding_dim, padding_idx, error_bits, device)
        self.embed_scale = embed_scale

    @bind
    def forward(self, x: torch.Tensor):
        rows = super().forward(x)
        scale = self.embed_scale
        if isinstance(scale, torch.Tensor):
            scale = scale.to(rows.dtype)
        return rows * scale

    def extra_repr(self):
        scale = self.embed_scale
        scale = scale.item() if isinstance(scale, torch.Tensor) else scale
        return super().extra_repr() + ", embed_scale=" + format(scale, "g")


def _keep_embed_scale(layer, source):
    """`layer`, the quantized embedding made of `source`, given `source`'s
    scale when `source` is a scaled word embedding.

    The layer becomes a `_KVQScaledEmbedding` in place (the class adds only
    the scale and the multiplication).  A parameter scale is taken itself,
    so it goes on training where the source's did (the converter widens a
    half one in place of its data with the model's other parameters).  A
    tensor scale held otherwise is copied into a buffer, saved with the
    layer's state when it was a saved buffer of the source's; a half one is
    widened to float32 with its value, as the converter and the loader
    widen the lookups.
    """
    scale = _embed_scale(source)
    if scale is None:
        return layer
    layer.__class__ = _KVQScaledEmbedding
    if source._parameters.get("embed_scale") is scale:
        layer.embed_scale = scale
    elif isinstance(scale, torch.Tensor):
        saved = ("embed_scale" in source._buffers
                 and "embed_scale" not in source._non_persistent_buffers_set)
        scale = scale.detach().clone()
        if scale.dtype in _HALF_DTYPES:
            scale = scale.float()
        layer.register_buffer("embed_scale", scale, persistent=saved)
    else:
        layer.embed_scale = scale
    return layer


def _computes_as(module, base):
    """Whether candidate `module` computes what its candidate class `base`
    computes, or is a scaled word embedding that keeps its scale converted."""
    forward = type(module).forward
    if forward is base.forward:
        return True
    if base is nn.Linear:
        return (getattr(forward, "__code__", None) is not None
                and _code_key(forward) == _WRITTEN_OUT_LINEAR_KEY)
    return _embed_scale(module) is not None
