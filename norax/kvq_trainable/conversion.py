# Conversion of a model: make_kvq_trainable finds the candidate layers,
# judges and checks them all before the model changes (a layer whose class
# computes otherwise stays dense), replaces each by its quantized layer (one
# for the modules that share a weight, carrying its hooks and what it holds
# of its own) and widens what computes with a converted half-precision layer.

import __future__
import collections
import copy
import functools
import gc
import itertools
import operator
import sys
import types
import weakref
from typing import Callable, NamedTuple, Optional

import torch
import torch.nn as nn
from torch.nn.utils import parametrize as _parametrize
from torch.nn.utils import prune as _prune
from torch.nn.utils.spectral_norm import SpectralNorm as _SpectralNorm
from torch.nn.utils.weight_norm import WeightNorm as _WeightNorm

from .. import _C
from .._binding import _full_type_name, bind
from .. import kvq_trainable as _pkg
from .storage import (_kvq_matrix_shape, _refuse_shape, _bind_with_error_bits, _refuse_meta,
                      _refuse_empty, _refuse_source, _layer_device, _storing_layer,
                      _small_rows_warning)
from .layers import (_LINEAR_SIZES, KVQTrainableLinear, _embedding_padding_idx, _EMBEDDING_SIZES,
                     KVQTrainableEmbedding, _refuse_conv_source, KVQTrainableConv2d,
                     KVQTrainableConv1d, KVQTrainableConvTranspose2d)


# ---- model conversion --------------------------------------------------------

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


def _half_tensors(model, skipped_layers, converted):
    """The tensors that the converter widens to float32, around the converted layers.

    The embeddings converted from a half table look up float32 rows, so every
    module that computes with them needs float32 where a half model had
    float16 or bfloat16: the own parameters of every module are widened, the
    candidate layers that stay dense (`skipped_layers`) included.  Float32
    and float64 modules keep their dtype, so a float64 model stays one.  The
    half buffers of a module whose parameters are widened follow them
    (batch-norm running statistics must share the parameters' dtype).
    Quantized layers keep their buffers, which are the stored format (their
    float16 shadow weight is part of it), and compute in their input's dtype
    whatever their bias's; of the layers this conversion made, `converted`
    holds the tensors taken from their sources (the bias, a scale, a
    subclass's own parameters and buffers), which are widened as their
    sources' would be.  Each tensor is listed once, however many modules
    hold it.
    """
    tensors = {}
    for _, module in model.named_modules():
        if isinstance(module, _KVQ_LAYER_TYPES):
            continue
        if isinstance(module, _CONVERTIBLE_TYPES) and id(module) not in skipped_layers:
            continue
        params = [p for p in module.parameters(recurse=False) if p.dtype in _HALF_DTYPES]
        if params:
            tensors.update((id(t), t) for t in params)
            tensors.update((id(b), b) for b in module.buffers(recurse=False)
                           if b.dtype in _HALF_DTYPES)
    tensors.update((id(t), t) for t in converted if t.dtype in _HALF_DTYPES)
    return list(tensors.values())


def _force_float32(model, skipped_layers, converted):
    """Widen the tensors of `_half_tensors` in place of their data, so that
    every module holding one of them still holds the same tensor."""
    for tensor in _half_tensors(model, skipped_layers, converted):
        tensor.data = tensor.data.float()


# ---- candidates whose class has its own forward
#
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


def _convert_layer(child, layer_type, error_bits):
    """The quantized layer that replaces `child`, on the device its class method chose."""
    if layer_type == "linear":
        return KVQTrainableLinear.from_linear(child, error_bits=error_bits)
    if layer_type == "embedding":
        layer = KVQTrainableEmbedding.from_embedding(child, error_bits=error_bits)
        # Its lookups feed modules that the converter widened from half.
        if layer._output_dtype in _HALF_DTYPES:
            layer._output_dtype = torch.float32
        return _keep_embed_scale(layer, child)
    if layer_type == "conv2d":
        return KVQTrainableConv2d.from_conv2d(child, error_bits=error_bits)
    if layer_type == "conv_transpose2d":
        return KVQTrainableConvTranspose2d.from_conv_transpose2d(child, error_bits=error_bits)
    if layer_type == "conv1d_native":
        return KVQTrainableConv1d.from_conv1d(child, error_bits=error_bits)
    # transformers' Conv1D stores its weight as [in, out]: a linear layer
    # holding the transposed view (no copy) is quantized in its place.
    linear = nn.Linear(child.weight.shape[0], child.nf, bias=child.bias is not None)
    linear.weight.data = child.weight.data.t()
    if child.bias is not None:
        linear.bias = nn.Parameter(child.bias.data, requires_grad=child.bias.requires_grad)
    linear.train(child.training)
    return KVQTrainableLinear.from_linear(linear, error_bits=error_bits)


# ---- hooks of the candidates
#
# A converted layer takes over its source's forward, forward-pre and
# backward hooks.  torch's weight_norm and spectral_norm (the forms that
# keep `weight` as a plain attribute) and pruning recompute that attribute
# in a forward pre-hook, so it is stale between a load and the next forward:
# such a layer is converted from the weight its hook computes, and the hook,
# whose work the quantized weight now holds, is not carried over.

_HOOK_DICTS = ("_forward_pre_hooks", "_forward_pre_hooks_with_kwargs", "_forward_hooks",
               "_forward_hooks_with_kwargs", "_forward_hooks_always_called",
               "_backward_pre_hooks", "_backward_hooks")


class _RecomputingHook(NamedTuple):
    """What the converter knows of one kind of weight-recomputing pre-hook."""
    kind: type          # the hook's class
    name: Callable      # hook -> the name of the tensor it sets
    weight: Callable    # (hook, module) -> the weight it sets at the next forward,
                        # computed without changing the module
    suffixes: tuple     # added to that name, the names of what computes it


# A spectral norm's vectors stay as they are: its weight is the one an
# evaluation forward gives.
_RECOMPUTING_HOOKS = (
    _RecomputingHook(_WeightNorm, lambda hook: hook.name,
                     lambda hook, module: hook.compute_weight(module), ("", "_g", "_v")),
    _RecomputingHook(_SpectralNorm, lambda hook: hook.name,
                     lambda hook, module: hook.compute_weight(module, do_power_iteration=False),
                     ("", "_orig", "_u", "_v")),
    _RecomputingHook(_prune.BasePruningMethod, lambda hook: hook._tensor_name,
                     lambda hook, module: hook.apply_mask(module), ("", "_orig", "_mask")),
)


def _recomputing_kind(hook):
    """The entry of _RECOMPUTING_HOOKS that `hook` is one of, or None."""
    return next((kind for kind in _RECOMPUTING_HOOKS if isinstance(hook, kind.kind)), None)


def _recomputed_name(hook):
    """The name of the tensor a weight-recomputing pre-hook sets, or None for
    any other hook."""
    kind = _recomputing_kind(hook)
    return None if kind is None else kind.name(hook)


def _recomputed_weight(hook, module):
    """The weight `hook` sets on `module` at its next forward (see _RECOMPUTING_HOOKS)."""
    with torch.no_grad():
        return _recomputing_kind(hook).weight(hook, module)


def _source_under_hooks(child, path):
    """(the module to convert in place of `child`, the id of the pre-hook the
    conversion consumes or None), refusing hooks and parametrizations that
    cannot move.

    A layer whose weight a pre-hook recomputes is converted from a shallow
    copy of it holding that weight; `child` itself is not changed.  Only
    the weight's reparametrization is taken into the quantized weight: one
    of another tensor (a bias kept positive) would be lost with the class
    that computes it, so the layer is refused.
    """
    def refuse(reason):
        raise ValueError("make_kvq_trainable: layer '%s': %s" % (path, reason))

    if child._backward_hooks and child._is_full_backward_hook is False:
        refuse("a hook of register_backward_hook cannot move to the quantized layer, whose "
               "computation differs; register it with register_full_backward_hook")
    if _parametrize.is_parametrized(child):
        others = [name for name in child.parametrizations if name != "weight"]
        if others:
            refuse("parametrizations compute %s; only one of 'weight' can be taken into the "
                   "quantized weight" % ", ".join(map(repr, others)))
    recomputing = [(key, hook) for key, hook in child._forward_pre_hooks.items()
                   if _recomputed_name(hook) is not None]
    if not recomputing:
        return child, None
    if len(recomputing) > 1 or _recomputed_name(recomputing[0][1]) != "weight":
        names = ", ".join(repr(_recomputed_name(hook)) for _, hook in recomputing)
        refuse("forward pre-hooks recompute %s; only one that recomputes 'weight' can be "
               "taken into the quantized weight" % names)
    key, hook = recomputing[0]
    weight = _recomputed_weight(hook, child)
    source = copy.copy(child)
    source._parameters = dict(child._parameters)
    source.__dict__.pop("weight", None)
    source._parameters["weight"] = nn.Parameter(weight, requires_grad=False)
    return source, key


def _reparametrization_names(source, consumed):
    """The names under which `source` keeps what computes its weight: the
    tensors of the consumed pre-hook (the weight it sets and what it sets it
    from), and the parametrizations of torch.nn.utils.parametrize.  The
    quantized weight holds their work, so the converted layer takes none."""
    names = {"parametrizations"} if _parametrize.is_parametrized(source) else set()
    if consumed is None:
        return names
    hook = source._forward_pre_hooks[consumed]
    name = _recomputed_name(hook)
    return names | {name + suffix for suffix in _recomputing_kind(hook).suffixes}


def _carry_hooks(layer, source, consumed):
    """Give `layer` the forward, forward-pre and backward hooks of `source`.

    The layer takes the hook dictionaries themselves, so the handles their
    registrations returned act on it (a handle holds weak references to the
    dictionaries it was registered in), kwargs and always-called flags
    included; the consumed pre-hook is taken out of them.  `source` keeps
    copies holding every hook it had, so it still computes as it did, and a
    hook registered on either afterwards runs on that one alone: a layer
    object that another model keeps (a teacher beside its converted student)
    does not share hooks with its replacement.
    """
    for name in _HOOK_DICTS:
        table = getattr(source, name)
        source.__dict__[name] = copy.copy(table)
        table.pop(consumed, None)
        layer.__dict__[name] = table
    layer._is_full_backward_hook = source._is_full_backward_hook


# ---- what a converted layer takes over from its source
#
# The quantized layer is put in its source's places, so it takes over what
# the source holds beyond what every layer of its candidate class holds: the
# instance attributes, child modules, parameters and buffers that a subclass
# or the user added (a parent's forward may read them), by reference.  The
# source's bias parameter is taken itself, so a bias shared with another
# module (BERT's prediction head) stays one parameter.  Nothing the
# quantized layer defines is replaced; an attribute that is the source
# itself becomes the quantized layer.
#
# What the layer cannot take stays with a layer left dense: what its class
# and every class it mixes in define beyond its candidate class (a property
# or method a parent may read), and anything among what would move that
# holds the source (a method bound to it, its forward patched on the
# instance included, a functools.partial over it, a closure, a hook bound
# to one of its methods), which would keep the replaced layer and its
# weight alive beside the quantized copy and compute with them.

# What a class may define beside its candidate class and still convert:
# Python's own bookkeeping (the last two since Python 3.13), its constructor,
# whose work is the instance state taken over, and its forward, which
# `_computes_as` judges.
_CLASS_BOOKKEEPING = frozenset({"__module__", "__qualname__", "__doc__", "__dict__",
                                "__weakref__", "__annotations__", "__init__", "forward",
                                "__firstlineno__", "__static_attributes__"})


def _class_additions(module, base):
    """The names that `module`'s class defines beyond its candidate class
    `base` and `_CLASS_BOOKKEEPING`, sorted: those that a class of its
    method resolution order other than `base`'s own defines and no class
    before it overrides, so a mixin listed after `base` counts as one
    listed before it (the class that torch.nn.utils.parametrize makes is
    looked through: its weight is the quantized weight's work)."""
    mro = _parametrize.type_before_parametrizations(module).__mro__
    added = [cls for cls in mro if cls not in base.__mro__]
    names = {name for cls in added for name in vars(cls)
             if next(owner for owner in mro if name in vars(owner)) in added}
    return sorted(names - _CLASS_BOOKKEEPING)


# ---- the reference walk
#
# Whether some state refers to a layer is judged by walking what it refers
# to as the garbage collector sees it (gc.get_referents): containers,
# methods bound to an object, partials, static and class methods, cells
# and instances of Python classes are read whole in C, so the walk runs
# none of their code (a `__dict__` property or a `__getattr__` that raises
# is never called).  A function is read for its closure and defaults (not
# its globals), a weak reference for what it refers to, its callback and
# its attributes, a module outside the model for its state, and any other
# object whose class is built in for its `__dict__`.  Not looked into: the
# model's own modules, which the converter rewrites in place, tensors and
# weak proxies (compared only), classes, Python modules, and what only the
# collector reads of other built-in objects (generators, frames, arrays).
#
# A large heap must cost about what one collection of it costs: long lists
# of objects are sorted by class and read in batches, numbers and strings
# are dropped by their class, and an object is remembered (a Python set
# operation) only where that is needed to end a cycle or to read a shared
# object once.  Short lists, such as the links of a chain, are read object
# by object.

# Classes whose objects the walk neither compares nor looks into (beside
# these, it compares the model's modules, tensors and weak proxies without
# looking into them).
_OPAQUE = (type, types.ModuleType, str, bytes, bytearray, int, float, complex)
# Built-in classes whose objects the walk reads whole.
_READ_WHOLE = frozenset({list, tuple, dict, set, frozenset, collections.deque,
                         collections.OrderedDict, collections.defaultdict, types.SimpleNamespace,
                         types.MethodType, types.BuiltinMethodType, types.MethodWrapperType,
                         functools.partial, staticmethod, classmethod, types.CellType})
_PROXY_TYPES = (weakref.ProxyType, weakref.CallableProxyType)
# A class defined in Python (or made by an extension as one): the collector
# reads its objects' attributes, slots and class.
_HEAP_TYPE = 1 << 9

# How the walk reads an object of a class: not at all, whole in C, compared
# only (tensors, weak proxies), as a module (the model's own are not looked
# into), a function's closure and defaults, a weak reference's referent, or
# a built-in object's `__dict__`.
_SKIP, _WHOLE, _COMPARE, _MODULE, _FUNCTION, _REFERENT, _ATTRIBUTES = range(7)
# Objects to read whole that the walk has recorded already (shared ones).
_RECORDED = 7
# id of a class -> (a weak reference to it, its kind)
_KIND_OF_CLASS = {}


# The slots a class's own metaclass cannot override: what the class is.
_TYPE_FLAGS = type.__dict__["__flags__"].__get__
_TYPE_DICT_OFFSET = type.__dict__["__dictoffset__"].__get__


def _classify(cls):
    """How the walk reads the objects of class `cls` (see above)."""
    try:
        if any(cls is whole for whole in _READ_WHOLE):
            return _WHOLE
        if issubclass(cls, nn.Module):
            return _MODULE
        if issubclass(cls, torch.Tensor) or issubclass(cls, _PROXY_TYPES):
            return _COMPARE
        if issubclass(cls, weakref.ref):
            return _REFERENT
        if issubclass(cls, _OPAQUE):
            return _SKIP
        if cls is types.FunctionType:
            return _FUNCTION
        if _TYPE_FLAGS(cls) & _HEAP_TYPE or issubclass(cls, _CONTAINERS):
            return _WHOLE   # a built-in subclass of a container: torch.return_types
        return _ATTRIBUTES if _TYPE_DICT_OFFSET(cls) else _SKIP
    except Exception:
        return _SKIP  # a class whose checks raise is not looked into


_CONTAINERS = (list, tuple, dict, set, frozenset, collections.deque)


def _kind_of(cls):
    """How the walk reads the objects of class `cls`, remembered per class
    by its identity (a metaclass may make classes compare equal), for as
    long as the class lives."""
    known = _KIND_OF_CLASS.get(id(cls))
    if known is not None and known[0]() is cls:
        return known[1]
    kind = _classify(cls)
    key = id(cls)
    try:
        reference = weakref.ref(cls, lambda _, key=key, kinds=_KIND_OF_CLASS: kinds.pop(key, None))
    except TypeError:
        return kind
    _KIND_OF_CLASS[key] = (reference, kind)
    return kind


def _by_kind(objects):
    """{kind: the objects of `objects` of that kind} (see `_kind_of`), but
    for the objects not looked into, split in C loops: one pass per kind."""
    try:
        return _by_kind_of_classes(objects)
    except Exception:
        # a class that its metaclass makes unhashable, or whose comparison
        # raises: the objects are sorted one by one, their classes by identity
        return _by_kind_one_by_one(objects)


def _by_kind_of_classes(objects):
    kinds = {}
    for cls in set(map(type, objects)):
        kinds.setdefault(_kind_of(cls), set()).add(cls)
    skipped = kinds.pop(_SKIP, None)
    if not kinds:
        return {}
    if skipped or not kinds.get(_WHOLE, set()).isdisjoint(_UNTRACKED_CONTAINERS):
        # numbers and strings among them, or containers the collector may
        # have found to hold only such: the untracked are dropped in one pass
        objects = _tracked(objects)
    if len(kinds) == 1 and not skipped:
        return {next(iter(kinds)): objects}
    classes = list(map(type, objects))
    return {kind: list(itertools.compress(objects, map(members.__contains__, classes)))
            for kind, members in kinds.items()}


# The containers the collector stops tracking once they hold only untracked
# objects.
_UNTRACKED_CONTAINERS = (tuple, dict)


def _by_kind_one_by_one(objects):
    """`_by_kind` of objects whose classes cannot all be hashed."""
    parts = {}
    for value in objects:
        kind = _kind_of(type(value))
        if kind != _SKIP:
            parts.setdefault(kind, []).append(value)
    return parts


def _tracked(objects):
    """The objects of `objects` that the collector tracks: the others (numbers,
    strings, containers of only these) refer to no tracked object."""
    return list(filter(gc.is_tracked, objects))


def _read(value, kind):
    """What the walk reads of `value`, an object of `kind` that it looks into."""
    if kind == _FUNCTION:
        return list(filter(None, _FUNCTION_STATE(value)))
    if kind == _REFERENT:
        # what it refers to, its callback and a subclass's attributes
        return [weakref.ref.__call__(value), *gc.get_referents(value)]
    if kind == _ATTRIBUTES:
        try:
            return [vars(value)]
        except Exception:
            return []   # a built-in object whose `__dict__` cannot be read
    return gc.get_referents(value)


_FUNCTION_STATE = operator.attrgetter("__closure__", "__defaults__", "__kwdefaults__")
# Objects read whole per call of gc.get_referents; fewer objects than
# _FEW are read one by one (the links of a chain, a small container).
_BATCH = 4096
_FEW = 64
# A reference count above which an object is taken as referred to from
# many places, and recorded before it is read: the walk's own references
# (its lists, the batch, the count's call) and one owner make about seven,
# and an object read a few times over costs less than a record.
_SHARED = 16


def _holds(values, targets, tree):
    """What `values` refer to of `targets` (id of an object -> what finding
    it reports): the reports of the objects they are or reach by the walk
    above.  `tree`: the ids of the model's modules, which are compared and
    not looked into.  Every object of `targets` must stay alive through
    the walk, so that no other object takes its id.

    Objects come in lists: a short one is read object by object, each
    object once; a long one is sorted by kind and read in batches.  An
    object read in a batch is remembered (so that a cycle ends and a
    shared object is read once) where what it refers to leads further than
    one more step, or where it may be referred to from several places (its
    reference count): a container of leaves owned by one container costs
    no record.
    """
    found = set()
    seen = set()
    pending = [(None, list(values))]

    def first_visits(objects):
        fresh = dict(zip(map(id, objects), objects))
        for key in seen.intersection(fresh):
            del fresh[key]
        seen.update(fresh)
        return list(fresh.values())

    def compare(objects):
        found.update(map(targets.__getitem__, targets.keys() & set(map(id, objects))))

    kinds = {}   # of the classes met, by identity: they live through the walk

    def one_by_one(objects):
        read = []
        for value in objects:
            cls = type(value)
            kind = kinds.get(id(cls))
            if kind is None:
                kind = kinds[id(cls)] = _kind_of(cls)
            if kind == _SKIP:
                continue
            key = id(value)
            if key in targets:
                found.add(targets[key])
            if kind == _COMPARE or key in seen or kind == _MODULE and key in tree:
                continue
            seen.add(key)
            read += _read(value, kind)
        return read

    def ends_within_a_step(parts):
        # Whether the objects sorted in `parts` refer, directly or through
        # objects read whole, only to objects not read further (which are
        # compared): then what refers to them is in no cycle.
        if not parts.keys() <= {_COMPARE, _WHOLE}:
            return False
        inner = parts.get(_WHOLE, [])
        if len(inner) > _BATCH * 4:
            return False
        counts = list(map(sys.getrefcount, inner))
        if counts and max(counts) > _SHARED:
            # objects referred to from many places are recorded and read
            # once, not here again for every batch that refers to them
            fresh = first_visits([value for value, n in zip(inner, counts) if n > _SHARED])
            if fresh:
                pending.append((_RECORDED, fresh))
            inner = parts[_WHOLE] = [value for value, n in zip(inner, counts) if n <= _SHARED]
        inner = _by_kind(gc.get_referents(*inner)) if inner else {}
        if not inner.keys() <= {_COMPARE}:
            return False
        compare(parts.get(_COMPARE, ()))
        compare(inner.get(_COMPARE, ()))
        return True

    def batches(objects, recorded_all):
        # (a batch of `objects`, what it refers to, whether it is recorded):
        # each object touched once here, an object that refers to many read
        # alone, so that what it holds, mostly of one kind, splits by kind in
        # one pass, and a batch of objects that may be shared recorded first
        remaining = iter(objects)
        while True:
            batch = tuple(itertools.islice(remaining, _BATCH))
            if not batch:
                return
            # a few of the batch's counts tell a list of one object repeated
            recorded = recorded_all or max(map(sys.getrefcount, batch[::_BATCH // 8])) > _SHARED
            if recorded and not recorded_all:
                batch = first_visits(batch)
            referents = gc.get_referents(*batch)
            if (not recorded and len(referents) >= 4 * len(batch)
                    and max(map(sys.getrefcount, batch)) > _SHARED):
                fresh = first_visits(batch)
                if len(fresh) < len(batch):
                    referents = gc.get_referents(*fresh)
                batch, recorded = fresh, True
            if len(referents) <= max(_BATCH * 16, 64 * len(batch)) or len(batch) <= 1:
                yield batch, referents, recorded
                continue
            del referents
            for value in batch:
                yield (value,), gc.get_referents(value), recorded

    def push(parts):
        # sorted lists are read in batches; a few objects one by one
        if sum(map(len, parts.values())) < _FEW:
            pending.append((None, list(itertools.chain.from_iterable(parts.values()))))
        else:
            pending.extend(parts.items())

    while pending:
        kind, objects = pending.pop()
        if kind is None:
            if len(objects) < _FEW:
                read = one_by_one(objects)
                if read:
                    pending.append((None, read))
            else:
                pending.extend(_by_kind(objects).items())
            continue
        if kind in (_COMPARE, _MODULE, _REFERENT):
            compare(objects)
        recorded_all = kind == _RECORDED
        if kind == _MODULE:
            objects = [module for module in objects if id(module) not in tree]
        elif kind == _FUNCTION:
            # the closures and defaults (none, or empty, hold nothing)
            states = itertools.chain.from_iterable(map(_FUNCTION_STATE, first_visits(objects)))
            pending.append((None, list(filter(None, states))))
            continue
        elif kind not in (_WHOLE, _RECORDED):
            if kind != _COMPARE:
                read = [state for value in first_visits(objects) for state in _read(value, kind)]
                pending.append((None, read))
            continue
        for batch, referents, recorded in batches(objects, recorded_all):
            inner = _by_kind(referents)
            if ends_within_a_step(inner):
                continue
            if not recorded:
                fresh = first_visits(batch)
                if len(fresh) < len(batch):
                    inner = _by_kind(gc.get_referents(*fresh))
            push(inner)
    return found


def _restates_its_class(child, layer_type, name, value):
    """Whether instance attribute `name` of `child` holds what its class
    gives under that name, a method of the class bound to `child` (what
    accelerate leaves, `layer.forward = layer._old_forward`, when it removes
    its hooks), and the quantized layer's class defines that name too: the
    attribute is then no patch, and the quantized layer's own method
    stands for it."""
    # by its class itself: an attribute whose `__class__` cannot be read
    # (a dead weak proxy) is simply no method
    return (type(value) is types.MethodType and value.__self__ is child
            and value.__func__ is getattr(type(child), name, None)
            and hasattr(_LAYER_KINDS[layer_type].layer, name))


# The hooks a tensor holds: registered on it, and run after its gradient
# is accumulated.
_TENSOR_HOOK_DICTS = ("_backward_hooks", "_post_accumulate_grad_hooks")


def _moving_state(child, layer_type):
    """What would move from `child` to its quantized layer and could refer
    to a layer: its own attributes (but an attribute that is `child`
    itself, which becomes the quantized layer, and one restating its
    class), its hooks, and the hooks of the tensors it holds beside its
    weight (its bias, which the quantized layer takes)."""
    base = _base_state(layer_type)
    moving = [value for name, value in vars(child).items()
              if name not in base and value is not child
              and not _restates_its_class(child, layer_type, name, value)]
    tensors = [t for name, t in child._parameters.items() if name != "weight" and t is not None]
    tensors += [t for t in child._buffers.values() if t is not None]
    return (moving + [hook for name in _HOOK_DICTS for hook in getattr(child, name).values()]
            + [hook for t in tensors for name in _TENSOR_HOOK_DICTS
               for hook in (getattr(t, name, None) or {}).values()])


def _as_found(layer, key):
    """The walk's targets that stand for `layer`: the layer and every weak
    reference or proxy to it (a weak reference calls the layer as a strong
    one does while the layer lives), each reported as `key`."""
    return {id(reference): key for reference in [layer, *weakref.getweakrefs(layer)]}


def _holds_itself(child, layer_type, tree):
    """Whether what would move from `child` to its quantized layer holds
    `child` (`tree`: the ids of the model's modules).  A method bound to
    `child` holds it: a forward patched on the instance, or a helper a
    parent calls, would compute with the replaced layer."""
    return bool(_holds(_moving_state(child, layer_type), _as_found(child, id(child)), tree))


def _patched_methods(child, layer_type):
    """The names of the methods of `child`'s class that an instance attribute
    of `child` replaces (a forward set on the instance), but one restating
    its class: the quantized layer, whose class defines its own, would drop
    them silently."""
    return sorted(name for name, value in vars(child).items()
                  if callable(getattr(type(child), name, None))
                  and not _restates_its_class(child, layer_type, name, value))


def _held_elsewhere(model, candidates, tree):
    """(the ids of the candidate layers of `candidates` (id -> (layer, its
    kind)) that something in the model refers to other than as a child
    module, the ids of those whose weight parameter another module holds);
    `tree`: the ids of the model's modules.

    A layer is referred to by an attribute or a hook of another module (a
    list of layers, a bound method or functools.partial of one, a closure
    calling one, a weak reference or proxy to one, a child that is a weak
    proxy), or by what would move with another candidate.  Replacing such a
    layer in its places would leave that reference calling the float layer,
    which would then neither compute with the quantized weight nor train
    it.  What moves with a candidate that refers to the candidate itself is
    judged first (`_holds_itself`), so one walk reads every module.

    A weight is held by another module that registers it as its own
    parameter or buffer (`self.w = self.fc.weight`): that module would keep
    the float weight, in memory and training apart from the quantized one.
    The holders of one weight under the name `weight` are a tie, which the
    converter judges itself.  A weight kept otherwise (an optimizer or a
    list of parameters held by a module) ties nothing: it is what was
    trained before the conversion.
    """
    targets = {}
    holders = {}
    for key, (layer, _) in candidates.items():
        targets.update(_as_found(layer, key))
        weight = layer._parameters.get("weight")
        if weight is not None:
            holders.setdefault(id(weight), set()).add(key)
    roots = []
    weight_held = set()
    for module in model.modules():
        registered = [*module._parameters.items(), *module._buffers.items()]
        if id(module) in candidates:
            roots += _moving_state(module, candidates[id(module)][1])
            registered = [(name, t) for name, t in registered if name != "weight"]
        else:
            roots += [value for name, value in vars(module).items() if name not in _TREE_STATE]
        weight_held.update(*(holders[id(t)] for _, t in registered if id(t) in holders))
        # torch registers a weak proxy to a module as a child module
        roots += [child for child in module._modules.values() if type(child) in _PROXY_TYPES]
    return _holds(roots, targets, tree), weight_held


# What places a module in the model: the tree that conversion rewrites.
_TREE_STATE = frozenset({"_modules", "_parameters", "_buffers"})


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


def _take_over(layer, source, layer_type, consumed):
    """Give `layer`, which replaces `source`, its bias parameter and what it
    holds of its own (see above); `consumed`: the id of the pre-hook the
    conversion consumed (still among `source`'s hooks), or None.

    Returns the tensors `layer` now holds of `source`'s: its parameters and
    the buffers it took, which the converter widens from half.
    """
    base = _base_state(layer_type)
    reparametrization = _reparametrization_names(source, consumed)
    if "bias" in base and source._parameters.get("bias") is not None:
        layer.bias = source._parameters["bias"]

    def own(name):
        return not (name in base or name in reparametrization or name in layer.__dict__
                    or name in layer._parameters or name in layer._buffers
                    or name in layer._modules or hasattr(type(layer), name))

    for name, value in source.__dict__.items():
        if own(name):
            layer.__dict__[name] = layer if value is source else value
    for name, module in source._modules.items():
        if own(name):
            layer._modules[name] = layer if module is source else module
    for name, param in source._parameters.items():
        if own(name):
            layer._parameters[name] = param
    buffers = []
    for name, buffer in source._buffers.items():
        if own(name):
            layer._buffers[name] = buffer
            if name in source._non_persistent_buffers_set:
                layer._non_persistent_buffers_set.add(name)
            buffers.append(buffer)
    return list(layer.parameters(recurse=False)) + [b for b in buffers if b is not None]


# Why a candidate large enough to convert stays dense; the summary names
# them in this order.
_OWN_FORWARD = "their class has its own forward"
_CLASS_ADDS = "their class adds methods or attributes"
_HOLDS_ITSELF = "what they hold refers back to them"
_PATCHED = "methods of their class are replaced on them"
_HELD_ELSEWHERE = "the model refers to them other than as child modules"
_WEIGHT_HELD = "other modules hold their weight"
_DENSE_REASONS = (_OWN_FORWARD, _CLASS_ADDS, _HOLDS_ITSELF, _PATCHED, _HELD_ELSEWHERE,
                  _WEIGHT_HELD)


def _dense_reason(child, layer_type, path, tree, held_elsewhere, weight_held):
    """(why `child` stays dense, how the summary names it), or None for a
    layer to convert; `tree`: the ids of the model's modules;
    `held_elsewhere`: the paths of the layers it stands for (itself, or a
    layer tied to it) that the model refers to other than as child modules,
    `weight_held`: whether another module holds its weight parameter (see
    `_held_elsewhere`)."""
    base = _LAYER_KINDS[layer_type].candidate
    if not _computes_as(child, base):
        return _OWN_FORWARD, path
    added = _class_additions(child, base)
    if added:
        return _CLASS_ADDS, "%s (%s)" % (path, ", ".join(added))
    if _holds_itself(child, layer_type, tree):
        return _HOLDS_ITSELF, path
    patched = _patched_methods(child, layer_type)
    if patched:
        return _PATCHED, "%s (%s)" % (path, ", ".join(patched))
    if held_elsewhere:
        return _HELD_ELSEWHERE, ", ".join(held_elsewhere)
    if weight_held:
        return _WEIGHT_HELD, path
    return None


# ---- modules that share one weight parameter
#
# transformers ties weights by making modules hold one parameter (Zamba2's
# shared blocks, the shared embeddings of encoder-decoder models).  A module
# alike the one whose weight it holds becomes that module's quantized layer,
# placed in its places too, so the two compute with one weight and train as
# one, as the loader makes such a tie; any other (a head tied to an
# embedding, a layer with a bias of its own) converts on its own.


def _comparable(tensor):
    """Whether torch.equal can compare `tensor` by value: a dense tensor
    (not sparse, nested or of another layout) with values (not on meta)."""
    return (tensor.layout == torch.strided and not tensor.is_nested
            and tensor.device.type != "meta")


def _same_value(a, b):
    """Whether two attribute values of layers are equal (tensors by value); a
    comparison that cannot be made, or that fails in any way (an `__eq__`
    or `__bool__` that raises), counts as unequal.  The converter's and the
    loader's rule of layers alike."""
    if a is b:
        return True
    try:
        if isinstance(a, torch.Tensor) or isinstance(b, torch.Tensor):
            return (isinstance(a, torch.Tensor) and isinstance(b, torch.Tensor)
                    and _comparable(a) and _comparable(b)
                    and (a.shape, a.dtype, a.device) == (b.shape, b.dtype, b.device)
                    and torch.equal(a, b))
        return bool(a == b)
    except Exception:
        return False


def _hooks_as_run(module):
    """The hooks of `module` as its call runs them: each table's hooks in
    order with their kwargs and always-called flags, and whether its
    backward hooks are full ones, but not the handles' ids (one hook
    registered on each holder of a tie, as transformers' gradient
    checkpointing registers its input hook, runs alike in either), nor the
    full-hook flag of a module whose backward hooks were all removed."""
    return ([(hook, key in module._forward_pre_hooks_with_kwargs)
             for key, hook in module._forward_pre_hooks.items()],
            [(hook, key in module._forward_hooks_with_kwargs,
              key in module._forward_hooks_always_called)
             for key, hook in module._forward_hooks.items()],
            list(module._backward_pre_hooks.values()),
            list(module._backward_hooks.values()),
            module._is_full_backward_hook if module._backward_hooks else None)


# What of a layer's state `_tie_difference` compares as a whole rather than
# by name: the hooks (by `_hooks_as_run`) and the training flag, which a
# quantized layer does not read (one holder of a tie in eval mode, to switch
# off its dropout, leaves the tie one layer).
_TIE_STATE_APART = frozenset(_HOOK_DICTS + ("_is_full_backward_hook", "training"))

# Why holders of one weight parameter convert apart; the summary names them
# in this order.
_TIE_HEAD = ("as expected of an embedding and its output head (each is now stored and trains "
             "on its own)")
_TIE_CLASS = "the layers differ in class"
_TIE_STATE = "the layers differ in attributes, buffers, other parameters or child modules"
_TIE_HOOKS = "the layers hold different hooks"
_TIE_REASONS = (_TIE_HEAD, _TIE_CLASS, _TIE_STATE, _TIE_HOOKS)


def _own_state(module):
    """The instance state of candidate `module` but the attributes that
    restate its class (`_restates_its_class`), which are bound to it alone
    and no patch."""
    layer_type = _layer_tag(module)
    return {name: value for name, value in vars(module).items()
            if not _restates_its_class(module, layer_type, name, value)}


def _tie_difference(module, first):
    """Why `module`, holding `first`'s weight parameter, cannot be replaced
    by `first`'s quantized layer, or None where it can: one class, equal
    attributes and buffers, the same other parameters (a bias tied too)
    and child modules, and the same hooks run alike (a hook of one alone
    would otherwise run in the other's place)."""
    if type(module) is not type(first):
        # an output head tied to its embedding: the untie every such model gets
        head = isinstance(module, nn.Embedding) != isinstance(first, nn.Embedding)
        return _TIE_HEAD if head else _TIE_CLASS
    state, first_state = _own_state(module), _own_state(first)
    if state.keys() != first_state.keys():
        return _TIE_STATE
    for name, value in state.items():
        other = first_state[name]
        if name in _TIE_STATE_APART:
            continue
        if name == "_parameters":
            same = value.keys() == other.keys() and all(value[k] is other[k] for k in value)
        elif name == "_buffers":
            same = value.keys() == other.keys() and all(
                _same_value(value[k], other[k]) for k in value)
        else:
            same = _same_value(value, other)
        if not same:
            return _TIE_STATE
    if not _same_value(_hooks_as_run(module), _hooks_as_run(first)):
        return _TIE_HOOKS
    return None


def _ties_as_one(module, first):
    """Whether `module`, holding `first`'s weight parameter, can be replaced
    by `first`'s quantized layer (see `_tie_difference`)."""
    return _tie_difference(module, first) is None


def _layers_by_weight(found):
    """The candidates `found` (parent, name, layer, kind, path), one entry
    per quantized layer to make: (the layer, its kind, its first path, its
    places, the layers it stands for: id -> first path); and the ties it splits:
    (the first path of the first layer holding a weight parameter, that of
    another holding it that converts apart, why).

    A layer in several places becomes one quantized layer set in each of
    them, so it stays shared, and so does a layer alike (`_ties_as_one`)
    the first one holding its weight parameter; its weights count once, and
    its first path names it.
    """
    by_layer = {}
    first_of = {}
    holders = {}
    splits = []
    for parent, child_name, child, layer_type, path in found:
        if id(child) not in first_of:
            weight = child._parameters.get("weight")
            firsts = holders.setdefault(id(weight), []) if weight is not None else []
            first = next((f for f, _ in firsts if _ties_as_one(child, f)), child)
            if first is child:
                if firsts:
                    splits.append((firsts[0][1], path, _tie_difference(child, firsts[0][0])))
                firsts.append((child, path))
            first_of[id(child)] = id(first)
        entry = by_layer.setdefault(first_of[id(child)], (child, layer_type, path, [], {}))
        entry[3].append((parent, child_name))
        entry[4].setdefault(id(child), path)
    return by_layer, splits


class _GivenBack(NamedTuple):
    """What the conversion of one quantized layer gives back: the paths of
    the layers it replaced with weak references to them, weak references
    to every tensor they held that the quantized layer does not, and those
    tensors' bytes."""
    layers: list
    tensors: list
    nbytes: int

    def alive(self):
        """The paths of the replaced layers still alive."""
        return [path for path, layer in self.layers if layer() is not None]


def _given_back(sources, layer):
    """What the conversion of `sources` (path -> a layer it replaces: the
    layers of a tie) into `layer` gives back."""
    kept = {id(t) for t in [*layer.parameters(), *layer.buffers(), *vars(layer).values()]}
    tensors = {id(t): t for source in sources.values()
               for t in [*source.parameters(), *source.buffers(),
                         *(v for v in vars(source).values() if issubclass(type(v), torch.Tensor))]
               if id(t) not in kept}
    return _GivenBack([(path, weakref.ref(source)) for path, source in sources.items()],
                      [weakref.ref(t) for t in tensors.values()],
                      sum(t.nelement() * t.element_size() for t in tensors.values()))


def _nominal_bytes_per_param(error_bits):
    return (error_bits / 8) * 0.5 + 0.5


def _print_conversion_summary(converted, skipped, total_params, kvq_params, error_bits,
                              quantized=(), left_dense=None, split_ties=None, still_held=()):
    """Print the conversion summary.

    `quantized`: (weights, error_bits) of each layer that was already
    quantized before the call; they count as compressed, each at its own
    width, and line 1 names how many there were.  `left_dense`: for each
    reason a large enough layer stayed dense (see `_dense_reason`), the
    names of those layers, on a line per reason.  `split_ties`: for each
    reason holders of one weight convert apart (see `_tie_difference`), the
    pairs of their names, on a line per reason.  `still_held`: the names
    of replaced layers that something outside the model still holds, on a
    last line.
    """
    bytes_per_param = _nominal_bytes_per_param(error_bits)
    held = sum(n for n, _ in quantized)
    compressed = kvq_params + held
    compressed_bytes = kvq_params * bytes_per_param + sum(
        n * _nominal_bytes_per_param(bits) for n, bits in quantized)
    if held:
        bytes_per_param = compressed_bytes / compressed
    total = total_params + held
    compression = 4 / bytes_per_param
    # Without candidates nothing was compressed: 0 % rather than 0 / 0.
    percent = compressed / total * 100 if total else 0.0
    already = ", " + str(len(quantized)) + " already quantized" if quantized else ""
    print("TORVA: " + str(converted) + " layers converted, " + str(skipped) + " skipped"
          + already)
    print("  Compression: " + format(compression, ".1f") + "x vs FP32")
    print("  Compressed params: " + format(compressed, ",") + " (" + format(percent, ".1f")
          + "%)")
    print("  Trainable: 100%")
    if total >= 1e9:
        mem_fp32 = total * 4 / 1e9
        mem_kvq = compressed_bytes / 1e9 + (total - compressed) * 4 / 1e9
        print("  Memory: " + format(mem_fp32, ".1f") + "GB FP32 -> " + format(mem_kvq, ".1f")
              + "GB TORVA")
    for reason, names in (left_dense or {}).items():
        if names:
            print("  Skipped, " + reason + ": " + ", ".join(names))
    for reason, pairs in (split_ties or {}).items():
        if pairs:
            print("  Tied weights converted apart, " + reason + ": "
                  + "; ".join(" and ".join(pair) for pair in pairs))
    if still_held:
        print("  Replaced layers still referenced, whose float weights stay in memory while "
              "those references live: " + ", ".join(still_held))


def _refuse_a_lone_layer(model, found):
    """Refuse a model that is itself a candidate layer holding none to
    convert (`found`: the candidates inside it): the converter replaces the
    layers inside a model, in their parents, and has no parent in which to
    replace the model itself.  A model around the layer converts it with
    what it holds (its hooks, a reparametrized weight; a subclass's own
    forward left dense); the layer's class method converts only a plain
    layer's weight and bias.  A candidate holding candidates of its own is a
    model whose inner layers convert."""
    layer_type = _layer_tag(model)
    if layer_type is None or found:
        return
    kind = _LAYER_KINDS[layer_type]
    way = ("convert a model around it, which keeps its hooks and what it holds "
           "(model = torch.nn.Sequential(layer); make_kvq_trainable(model); layer = model[0])")
    if kind.method is not None:
        way += "; a plain layer also converts with %s.%s(layer)" % (kind.layer.__name__,
                                                                  kind.method)
    raise ValueError("make_kvq_trainable converts the layers inside a model and cannot replace "
                     "the model itself, a %s: %s" % (_full_type_name(model), way))


@_bind_with_error_bits
def make_kvq_trainable(model, error_bits: int = 2, min_params: int = 1024,
                       verbose: bool = True):
    """Convert model to use KVQ trainable weights."""
    # The arguments are judged before any layer is looked for, so a call is
    # refused alike whatever the model holds.
    if not isinstance(model, nn.Module):
        # A state dict is the first thing at hand that looks like a model.
        hint = ("; a state dict holds a model's tensors, not the model: build the model, load "
                "the state into it (model.load_state_dict(state)), then convert the model"
                if isinstance(model, dict) else "")
        raise TypeError("make_kvq_trainable expects a torch.nn.Module (the model to convert), "
                        "got %s%s" % (_full_type_name(model), hint))
    converted = 0
    skipped = 0
    total_params = 0
    kvq_params = 0
    layers_to_convert = []
    quantized = {}
    searched = set()

    @bind
    def find_layers(module, name: str = ''):
        # Every place is visited, also a module's second place under the same
        # parent (which named_children() leaves out); a module in several
        # places is searched inside once.  Quantized layers are counted and
        # left as they are.
        for child_name, child in module._modules.items():
            if child is None or type(child) in _PROXY_TYPES:
                # a weak proxy's layer is reached in its own place, and the
                # proxy counts as a reference to it
                continue
            full_name = child_name if name == '' else name + "." + child_name
            layer_type = _layer_tag(child)
            if layer_type is not None:
                layers_to_convert.append((module, child_name, child, layer_type, full_name))
            elif isinstance(child, _KVQ_LAYER_TYPES):
                rows, cols = _kvq_matrix_shape(child)
                quantized[id(child)] = (rows * cols, child.error_bits)
            elif id(child) not in searched:
                searched.add(id(child))
                find_layers(child, full_name)

    find_layers(model)
    _refuse_a_lone_layer(model, layers_to_convert)
    tree = {id(module) for module in model.modules()}
    elsewhere, weight_held = _held_elsewhere(
        model, {id(child): (child, layer_type) for _, _, child, layer_type, _ in layers_to_convert},
        tree)
    by_layer, splits = _layers_by_weight(layers_to_convert)
    layers_to_convert.clear()
    # Every candidate is judged and checked before the model changes, and
    # the tiny-weight warnings are given then, so that one turned into an
    # error stops the conversion before it starts.
    skipped_layers = set()
    left_dense = {reason: [] for reason in _DENSE_REASONS}
    small_rows = {}
    # The module each layer is converted from, and the pre-hook its conversion
    # consumes (a weight_norm, spectral_norm or pruning hook), if any.
    sources = {}
    # The float bytes of the weights to convert, a quarter of which replaced
    # layers may hold before a collection (see below).
    budget = 0
    for child, layer_type, path, _, members in by_layer.values():
        small = child.weight.numel() < min_params
        dense = None if small else _dense_reason(
            child, layer_type, path, tree, [members[key] for key in members if key in elsewhere],
            not members.keys().isdisjoint(weight_held))
        if dense is not None:
            left_dense[dense[0]].append(dense[1])
        if small or dense is not None:
            skipped_layers.update(members)
        else:
            sources[id(child)] = _source_under_hooks(child, path)
            small_rows[id(child)] = _require_convertible(sources[id(child)][0], layer_type,
                                                         error_bits, path)
            budget += child.weight.nelement() * child.weight.element_size()
    budget /= 4
    for child, layer_type, path, _, _ in by_layer.values():
        if small_rows.get(id(child)):
            rows, cols = _layer_matrix(sources[id(child)][0], layer_type).shape
            _small_rows_warning(_LAYER_KINDS[layer_type].layer.__name__, rows, cols,
                                small_rows[id(child)], path)
    converting = {path for child, _, path, _, _ in by_layer.values()
                  if id(child) not in skipped_layers}
    split_ties = {reason: [pair for *pair, why in splits if why == reason
                           and not converting.isdisjoint(pair)]
                  for reason in _TIE_REASONS}
    # The model is widened once every layer is converted.  A converted
    # layer's weight decodes to float32, and its bias follows it out of
    # half precision: modules that read both directly (nn.MultiheadAttention
    # reads out_proj's) need one dtype.
    taken = []
    # What the conversions gave back (see below): of layers freed at once,
    # of layers still alive whose bytes count against the budget, and of
    # layers a collection left alive, which the caller holds.
    freed, waiting, held = [], [], []
    waiting_bytes = 0
    # Layers are popped as they are handled, so no reference to a replaced
    # layer (or to storage its weight shares) outlives its conversion.
    pending = list(by_layer.values())
    by_layer.clear()
    pending.reverse()
    while pending:
        child, layer_type, path, places, members = pending.pop()
        n_params = child.weight.numel()
        total_params += n_params
        if id(child) in skipped_layers:
            skipped += 1
            continue
        device = child.weight.device
        source, consumed = sources.pop(id(child))
        with _storing_layer(path, small_rows[id(child)]):
            new_layer = _convert_layer(source, layer_type, error_bits).to(device)
        taken += _take_over(new_layer, child, layer_type, consumed)
        _carry_hooks(new_layer, child, consumed)
        replaced = {}
        for parent, child_name in places:
            old = parent._modules[child_name]
            replaced.setdefault(members[id(old)], old)
            setattr(parent, child_name, new_layer)
        # The replaced layer's memory goes with its last reference.  One
        # still alive then is in a reference cycle, which only a full
        # collection frees, or held by the caller, which none does; a
        # collection costs a walk of every object the program holds.  So
        # such layers wait, and a collection runs only once what they hold
        # passes a quarter of the model's float weights: the model is never
        # held twice over, and the collections do not grow with the layers.
        # The layers a collection leaves alive are held, by the caller or by
        # what is still to convert (a tied weight), and count no more.
        # Tensors alive without their layer are held by the
        # caller (the float model's output, an optimizer built before) or
        # by garbage that the collector frees in its time; they cost no
        # collection.
        replaced = _given_back(replaced, new_layer)
        del child, source, new_layer, old
        if not replaced.alive():
            freed.append(replaced)
        else:
            waiting.append(replaced)
            waiting_bytes += replaced.nbytes
            if waiting_bytes > budget:
                gc.collect()
                held += [entry for entry in waiting if entry.alive()]
                waiting, waiting_bytes = [], 0
        if torch.cuda.is_available():
            torch.cuda.empty_cache()
        converted += 1
        kvq_params += n_params
    # One last collection tells the layers the caller holds from those in
    # cycles, and frees these.  With the collector off nothing else frees
    # garbage that holds weights (a dropped optimizer): it runs too if
    # anything given back but not held is still alive.
    waiting += held
    if any(entry.alive() for entry in waiting) or not gc.isenabled() and any(
            ref() is not None for entry in freed + waiting for ref in entry.tensors):
        gc.collect()
    held = [path for entry in waiting for path in entry.alive()]
    _force_float32(model, skipped_layers, taken)
    _keep_a_parameter(model)

    if verbose:
        _print_conversion_summary(converted, skipped, total_params, kvq_params, error_bits,
                                  tuple(quantized.values()), left_dense, split_ties,
                                  held)
    return model


def _keep_a_parameter(model):
    """Give a model left without parameters one: its first quantized layer's
    `_grad_marker`, the zero the layer holds in streaming mode.

    A model whose only weights are quantized buffers (norms without weights,
    as OLMo's) has none otherwise, and transformers takes a model's device
    and dtype from its first parameter (`generate` fails without one).  A
    model with a parameter is left as it is.
    """
    if next(model.parameters(), None) is not None:
        return
    for module in model.modules():
        if isinstance(module, (KVQTrainableLinear, KVQTrainableEmbedding)):
            module._grad_marker = nn.Parameter(torch.zeros(1, device=_layer_device(module)))
            return


@bind
def get_kvq_layers(model):
    """Get all KVQ trainable layers in model."""
    layers = []
    for module in model.modules():
        if isinstance(module, (KVQTrainableLinear, KVQTrainableEmbedding)):
            layers.append(module)
    return layers
