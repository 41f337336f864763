"""TORVA Trainable Weights

Memory-efficient training with quantized weights.

Usage:
    from norax import torva
    model = torva(model)
"""

import __future__
import contextlib
import contextvars
import copy
import functools
import gc
import math
import threading
import types
import warnings
import weakref
from typing import Callable, NamedTuple, Optional, Tuple

import torch
import torch.nn as nn
import torch.nn.functional as F
from torch.autograd import Function
from torch.autograd.function import once_differentiable
from torch.nn.utils import parametrize as _parametrize
from torch.nn.utils import prune as _prune
from torch.nn.utils.spectral_norm import SpectralNorm as _SpectralNorm
from torch.nn.utils.weight_norm import WeightNorm as _WeightNorm

from . import _C
from ._binding import (_full_type_name, bind, to_dtype, to_exact_bool, to_finite_float,
                       to_finite_non_negative_float, to_int)

# Optional fused CUDA kernels for streaming training.  Only a missing module
# (or name) is tolerated; any other failure of the probe is a real fault.
try:
    from .kvq_streaming_cuda import (
        has_cuda_kernel as _has_streaming_cuda,
        kvq_grad_compress_cuda,
        kvq_fused_update_v2_cuda,
        init_state_v2_cuda,
        kvq_fused_update_cuda,
        init_momentum_state_cuda,
    )
    _STREAMING_CUDA_AVAILABLE = _has_streaming_cuda()
except ImportError:
    _STREAMING_CUDA_AVAILABLE = False

# Tuning constants.  Every operation reads them from the module when it runs,
# so assigning a new value changes every later call.
GROUP_SIZE_KVQ_GRAD = 64
SIGN_MOMENTUM_BOOST = 1.3
SIGN_MOMENTUM_BRAKE = 0.7
CREDIT_BOOST = 1.0
CREDIT_DAMP = 1.0
KVQ_LR_SCALE = 15.0
KVQ_GRAD_CLIP = 1.0
LAZY_EF_ENABLED = True
LAZY_EF_DECAY = 0.95
SCALE_ADAPTIVE_ENABLED = False
SCALE_ADAPTIVE_MIN = 0.5
SCALE_ADAPTIVE_MAX = 1.5
GRAD_PRESCALE_ENABLED = True
GRAD_PRESCALE_MIN = 0.5
GRAD_PRESCALE_MAX = 3.0
GRAD_MOMENTUM_ENABLED = True
GRAD_MOMENTUM = 0.9
LR_SCALED_MOMENTUM = False
SCALE_HEADROOM = 1.0
LR_ACCUM_ENABLED = True
LR_ACCUM_BOOST = 1.02
LR_ACCUM_REDUCE = 0.99
LR_ACCUM_MAX = 10.0
LR_ACCUM_MIN = 0.5
LR_ACCUM_EMA = 0.9
LR_ACCUM_GLOBAL = True
VARIANCE_TRACKING = True
VARIANCE_BETA = 0.999
VARIANCE_EPS = 1e-8


@bind
def _exact_add(a, b):
    """Exact addition with error capture."""
    return _C.two_sum(a, b)


@bind
def _accum_precise(acc, acc_err, val):
    """Accumulate with error tracking."""
    return _C.accum_precise(acc, acc_err, val)


class KVQ4Accumulator:
    """Accumulator for error tracking."""

    __slots__ = ("limb0", "limb1", "limb2", "limb3")

    @bind
    def __init__(self, shape, device, dtype=torch.float64):
        self.limb0 = torch.zeros(shape, dtype=dtype, device=device)
        self.limb1 = torch.zeros(shape, dtype=dtype, device=device)
        self.limb2 = torch.zeros(shape, dtype=dtype, device=device)
        self.limb3 = torch.zeros(shape, dtype=dtype, device=device)

    @bind
    def accumulate(self, val: torch.Tensor):
        """Add value with TRUE ZERO error tracking."""
        # The limbs are replaced only once every addition has succeeded.
        self.limb0, self.limb1, self.limb2, self.limb3 = _C.accumulate4(
            self.limb0, self.limb1, self.limb2, self.limb3, val)

    @bind
    def get(self):
        """Get TRUE ZERO sum."""
        return _C.sum4(self.limb0, self.limb1, self.limb2, self.limb3)

    @bind
    def reset(self):
        """Reset to zero."""
        self.limb0.zero_()
        self.limb1.zero_()
        self.limb2.zero_()
        self.limb3.zero_()


def _require_layer(kvq_module, example):
    """Refuse an autograd function's layer argument that is no quantized layer."""
    if not isinstance(kvq_module, nn.Module) or not hasattr(kvq_module, "_dequantize"):
        raise TypeError("Argument 'kvq_module' has incorrect type (expected a quantized "
                        "layer such as %s, got %s)" % (example, type(kvq_module).__name__))


def _refuse_jit(layer, entry):
    raise NotImplementedError(
        "%s does not support %s: its weight is rebuilt by norax's extension, which TorchScript "
        "cannot record. Run the model in eager mode or compile it with torch.compile, which "
        "gives the same results." % (type(layer).__name__, entry))


def _refuse_tracing(layer):
    """Called first in every quantized layer's forward: torch.jit.trace would
    record the extension's results as uninitialised tensors."""
    if torch.jit.is_tracing():
        _refuse_jit(layer, "torch.jit.trace")


def _refuse_scripting(layer):
    """The quantized layers' __prepare_scriptable__: torch.jit.script asks
    every module for it before compiling anything."""
    _refuse_jit(layer, "torch.jit.script")


def _kvq_product_args(kvq_module):
    """The buffers and sizes the fused products read, in their argument order."""
    _require_quantized_buffers(kvq_module)
    return (kvq_module.weight_int4, kvq_module.weight_scale, kvq_module.error_packed,
            kvq_module.error_scale, kvq_module.outlier_values, kvq_module.outlier_indices,
            kvq_module.out_features, kvq_module.in_features, kvq_module.error_bits)


class _Unsaved:
    """A plain layer attribute derived from the layer or its passes, never its
    state: a copied or unpickled layer starts with a new, empty one."""

    __slots__ = ()

    def __reduce__(self):
        return (type(self), ())

    def __deepcopy__(self, memo):
        return type(self)()


class _OutlierTableCache(_Unsaved):
    """A layer's outlier table for the CPU products, with the buffers it was built from.

    Kept as a plain attribute: never part of the state dictionary, and a
    copied or unpickled layer starts with an empty one.
    """

    __slots__ = ("key", "table")

    def __init__(self):
        self.key = None
        self.table = None


def _buffers_key(layer, buffers):
    """What the outlier table depends on: sizes, width and each buffer's identity,
    version, storage and view of it.

    Every store replaces a buffer and every in-place write (torch's or the
    extension's row encoder) bumps its version, so a changed weight never
    matches an older key.  Memory swapped under a buffer (`buffer.data =
    other`) changes neither: the key also names the storage the table was
    read from, so new memory never matches, even where it lands at the old
    address (the old storage's reference is then dead), and the view's
    address, sizes and strides, so another view of the same memory (a
    slice, `expand`, `as_strided`) never matches either.  Weak references
    keep the old buffers and their memory collectable.  Writes through
    `.data` (a version counter of its own), through the storage or through
    a tensor sharing it with a counter of its own (`.numpy()`,
    `torch.from_dlpack`) bump no version the key reads: those need
    `drop_outlier_table()`.
    """
    return ((layer.out_features, layer.in_features, layer.error_bits)
            + tuple((weakref.ref(t), t._version, weakref.ref(t.untyped_storage()), _view_of(t))
                    for t in buffers))


def _view_of(tensor):
    """Where and how a tensor reads its storage."""
    return tensor.data_ptr(), tuple(tensor.shape), tensor.stride()


def _key_matches(key, layer, buffers):
    if key is None or key[:3] != (layer.out_features, layer.in_features, layer.error_bits):
        return False
    return all(ref() is t and version == t._version and storage() is t.untyped_storage()
               and view == _view_of(t)
               for (ref, version, storage, view), t in zip(key[3:], buffers))


def _outlier_table(kvq_module):
    """The layer's outliers grouped by row with their decoded values, built once per store.

    An opaque `_C.OutlierTable` (only the extension makes one, so the
    products trust its contents), or None when the layer has no outliers or
    its buffers are not CPU tensors (the products then read the outlier
    buffers themselves); inference tensors keep no version, so for them the
    products build the table on every call.
    """
    buffers = tuple(getattr(kvq_module, name) for name in _KVQ_BUFFERS)
    if any(t is None for t in buffers) or not all(t.is_cpu for t in buffers):
        return None
    if any(t.is_inference() for t in buffers):
        return None
    cache = kvq_module.__dict__.get("_outlier_table_cache")
    if cache is None:
        cache = kvq_module.__dict__["_outlier_table_cache"] = _OutlierTableCache()
    if not _key_matches(cache.key, kvq_module, buffers):
        cache.table = None  # the old table goes before the new one is built
        cache.table = _C.kvq_outlier_table(*buffers, kvq_module.out_features,
                                           kvq_module.in_features, kvq_module.error_bits)
        cache.key = _buffers_key(kvq_module, buffers)
    return cache.table


def _linear_input_grad(grad_output, product_args, outlier_table):
    """grad_output times the weight that `product_args` (_kvq_product_args) hold.

    While autograd records a graph of the backward pass (create_graph=True)
    and the output gradient is part of it, the input gradient must be
    differentiable itself: it is then the product with the rebuilt weight,
    which autograd follows.  Otherwise the fused product reads the codes
    (and `outlier_table`, the layer's _outlier_table or None).
    """
    if torch.is_grad_enabled() and grad_output.requires_grad:
        weight = _C.kvq_reconstruct(*product_args, grad_output.dtype, _DEQUANT_BLOCK_ROWS)
        return grad_output.matmul(weight)
    return _C.kvq_linear_input_grad(grad_output, *product_args, _DEQUANT_BLOCK_ROWS,
                                    outlier_table=outlier_table)


def _accumulates_into_marker(ctx, marker_input=1):
    """Whether the running backward pass accumulates into the layer's `_grad_marker`.

    The marker stands for the weight: a backward pass that accumulates into
    it (`loss.backward()`, or `backward(inputs=...)` naming it) is one whose
    weight gradient the layer keeps.  One that does not (`autograd.grad`,
    which accumulates nothing, or `backward(inputs=...)` without the marker)
    leaves the layer as it was, as it leaves every parameter's `.grad`.
    `marker_input` is the marker's place among the Function's inputs.
    """
    marker_node = ctx.next_functions[marker_input][0]  # the marker's gradient accumulator
    if marker_node is None:  # the marker requires no gradient
        return False
    if torch._C._current_graph_task_id() == -1:
        return True  # called directly, outside a backward pass: nothing to ask
    try:
        return torch._C._will_engine_execute_node(marker_node)
    except RuntimeError:
        # Raised for a leaf that autograd.grad captures: it hands the
        # marker's gradient back and accumulates nothing into it.
        return False


class _KVQFrozenLinearFunction(Function):
    """Linear map of a frozen KVQ layer, computed straight from its codes.

    The buffers of the forward pass are kept for the input gradient; the
    weight itself gets no gradient.
    """

    @staticmethod
    def forward(ctx, x, bias, kvq_module):
        args = _kvq_product_args(kvq_module)
        ctx.save_for_backward(*args[:6])
        ctx.sizes = args[6:]
        ctx.outlier_table = _outlier_table(kvq_module)
        return _C.kvq_linear(x, *args, bias, _DEQUANT_BLOCK_ROWS,
                             outlier_table=ctx.outlier_table)

    @staticmethod
    def backward(ctx, grad_output):
        grad_x = grad_bias = None
        if ctx.needs_input_grad[0]:
            grad_x = _linear_input_grad(grad_output, ctx.saved_tensors + ctx.sizes,
                                        ctx.outlier_table)
        if ctx.needs_input_grad[1]:
            grad_bias = grad_output.reshape(-1, grad_output.shape[-1]).sum(0)
        return grad_x, grad_bias, None


# ---- the weight-gradient shares of a backward pass
#
# A streaming layer's weight gradient reaches it in shares: one per call of
# the layer (KVQLinearFunction, KVQEmbeddingFunction), per read of its
# `weight` (_KVQWeightFunction) and per recorded input gradient a gradient
# penalty differentiates (_KVQLinearInputGradFunction).  The float layer's
# `.grad` sums a pass's shares before anything reads them, so the shares one
# backward pass gives a layer are summed in float32 and compressed once:
# straight away when no other node of the pass can give the layer a share
# (a layer called once holds nothing), else when the last of them has run,
# and at the latest when the pass ends.  Every node that gives the layer a
# share feeds the gradient accumulator of the layer's `_grad_marker`, so the
# engine's record of the pass tells how many of them it will run: one walk
# over the pass's own nodes (_other_feeders), whatever other graphs are
# alive.  The sums are kept per pass (its graph task), so passes in other
# threads never mix, and only the pass holds a sum strongly (through its
# end-of-pass callback): a pass that raises frees its sums with its graph
# task.  A reentrant backward (torch.utils.checkpoint with
# use_reentrant=True recomputes a segment in a graph task of its own, and
# torch records no link to the outer one) is a pass of its own.


class _LayerShares(_Unsaved):
    """The sums of the passes now running that gather a layer's
    weight-gradient shares (weakly: each pass holds its own), and the lock
    that orders the compressions onto the layer's pending gradient.  `owner`
    names the layer (weakly): a shallow copy of the layer shares its
    attribute dictionary's values, and must not take the other's shares for
    its own."""

    __slots__ = ("owner", "passes", "lock")

    def __init__(self, owner=None):
        self.owner = weakref.ref(owner) if owner is not None else None
        self.passes = weakref.WeakValueDictionary()
        self.lock = threading.Lock()


_LAYER_SHARES_LOCK = threading.Lock()


def _owned_shares(layer):
    shares = layer.__dict__.get("_layer_shares")
    if shares is not None and shares.owner is not None and shares.owner() is layer:
        return shares
    return None


def _layer_shares(layer):
    shares = _owned_shares(layer)
    if shares is None:
        with _LAYER_SHARES_LOCK:
            shares = _owned_shares(layer)
            if shares is None:
                shares = layer.__dict__["_layer_shares"] = _LayerShares(layer)
    return shares


class _PassSum:
    """The float32 sum of the shares one backward pass gives one layer, and
    how many nodes of that pass still to run can add to it."""

    __slots__ = ("layer", "pending", "gradient", "reads_padding_row", "__weakref__")

    def __init__(self, layer, pending, gradient, reads_padding_row):
        self.layer = layer
        self.pending = pending
        self.gradient = gradient
        self.reads_padding_row = reads_padding_row

    def finish(self):
        """Compress the sum onto the layer, once."""
        gradient, self.gradient = self.gradient, None
        if gradient is not None:
            _keep_streaming_gradient(self.layer, gradient, self.reads_padding_row)


# The leaf-use table of the pass each thread last asked about: (graph task
# id, table).  A thread runs one pass at a time (a reentrant one inside
# another asks anew when the outer one goes on).
_PASS_LEAF_USES = threading.local()


def _other_feeders(node, marker_input, task):
    """How many nodes of the running pass `task` other than `node` feed the
    gradient accumulator that `node`'s input `marker_input` (the layer's
    marker) feeds: the nodes still to give the layer a share in this pass
    (and any other use of the marker, which only holds the sum to the end of
    the pass).  The table of the pass's leaf uses is made once per pass."""
    cached = getattr(_PASS_LEAF_USES, "entry", None)
    if cached is None or cached[0] != task:
        cached = _PASS_LEAF_USES.entry = (task, _C.pass_leaf_uses())
    feeders = _C.leaf_uses_of(cached[1], node.next_functions[marker_input][0])
    # The engine records what the pass's roots lead to, not the roots: a
    # node that is one is not in the count.
    return feeders - int(torch._C._will_engine_execute_node(node))


def _keep_share(layer, node, grad_weight, reads_padding_row=False, marker_input=1):
    """Node `node` of the running backward pass has run, giving `layer` the
    dense float32 share `grad_weight` of its weight gradient, or none (None).

    `reads_padding_row`: the share is a read of an embedding's whole table,
    whose padding row takes it (a lookup's share leaves that row out).
    `marker_input`: the place of the layer's marker among the node's inputs.
    """
    shares = _layer_shares(layer)
    task = torch._C._current_graph_task_id()
    with shares.lock:
        if task == -1:  # called outside a backward pass: nothing else to wait for
            if grad_weight is not None:
                _keep_streaming_gradient(layer, grad_weight, reads_padding_row)
            return
        gathered = shares.passes.get(task)
        if gathered is None:
            if grad_weight is None:
                return
            others = _other_feeders(node, marker_input, task)
            if others <= 0:
                _keep_streaming_gradient(layer, grad_weight, reads_padding_row)
                return
            # The share may be autograd's own tensor, given to other nodes too.
            gathered = _PassSum(layer, others, grad_weight.clone(), reads_padding_row)
            shares.passes[task] = gathered
            torch.autograd.Variable._execution_engine.queue_callback(
                functools.partial(_finish_pass_sum, shares, gathered))
            return
        gathered.pending -= 1
        if grad_weight is not None and gathered.gradient is None:
            # A share beyond the count (its node feeds a marker the layer
            # had before it was given a new one) is kept on its own.
            _keep_streaming_gradient(layer, grad_weight, reads_padding_row)
        elif grad_weight is not None:
            gathered.gradient.add_(grad_weight)
            gathered.reads_padding_row |= reads_padding_row
        if gathered.pending <= 0:
            gathered.finish()


def _finish_pass_sum(shares, gathered):
    """The end of a pass: compress what it still holds."""
    with shares.lock:
        gathered.finish()


def _keep_linear_gradient(kvq_module, node, grad_output, activations):
    """Keep grad_output^T activations, the share of a linear layer's weight
    gradient that Function node `node` gives when its pass accumulates into
    the layer's marker.

    Every leading dimension (none for a 1-D tensor) is a batch dimension:
    flattened, one product gives the (out, in) gradient summed over all.
    """
    if not _accumulates_into_marker(node):
        _keep_share(kvq_module, node, None)
        return
    rows_out = grad_output.reshape(-1, grad_output.shape[-1])
    rows_in = activations.reshape(-1, activations.shape[-1]).to(grad_output.dtype)
    grad_weight = rows_out.t().matmul(rows_in).detach().float()
    _keep_share(kvq_module, node, grad_weight)


class _KVQWeightFunction(Function):
    """A streaming layer's decoded weight in `dtype`, read by a module that
    does not call the layer (nn.MultiheadAttention reads `out_proj.weight`,
    Mamba's mixer `dt_proj.weight`).

    Its gradient is a share of the layer's weight gradient: kept on the
    layer as a streaming gradient under the marker rule of the layer's own
    Functions, so such a layer trains as the float layer it replaced.
    """

    @staticmethod
    def forward(ctx, grad_marker, kvq_module, dtype):
        ctx.kvq_module = kvq_module
        return kvq_module._dequantize(dtype=dtype)

    @staticmethod
    def backward(ctx, grad_weight):
        share = None
        if _accumulates_into_marker(ctx, marker_input=0):
            share = grad_weight.detach().float()
        # A read takes the whole table, so an embedding's padding row takes
        # its share, as nn.Embedding's weight does when it is read.
        _keep_share(ctx.kvq_module, ctx, share, reads_padding_row=True, marker_input=0)
        return torch.zeros(1, device=grad_weight.device), None, None


def _module_dtype(layer):
    """The floating dtype the layer was last converted to (_kvq_apply records
    it; an embedding starts from its source table's), float32 until then."""
    return getattr(layer, "_output_dtype", torch.float32)


def _read_weight(layer):
    """What `layer.weight` gives a module that reads it instead of calling
    the layer: the weight in the module's dtype (_module_dtype), in every
    mode, as a torch layer's weight follows `.half()` or `.bfloat16()`.

    In shadow mode that is the shadow parameter in that dtype: the parameter
    itself where their dtypes agree, else a converted copy whose conversion
    is part of the graph, so the gradient reaches the shadow (writing to
    the copy changes nothing).  Otherwise it is the decoded weight.
    """
    dtype = _module_dtype(layer)
    shadow = getattr(layer, "_shadow_weight", None)
    if shadow is not None:
        return shadow.to(dtype)
    return _decoded_weight(layer, dtype)


def _decoded_weight(layer, dtype):
    """The decoded weight in `dtype`, which in streaming mode, while autograd
    records, carries its gradient to the layer (_KVQWeightFunction)."""
    marker = layer._parameters.get("_grad_marker")
    if (getattr(layer, "_streaming_mode", False) and marker is not None
            and marker.requires_grad and torch.is_grad_enabled()):
        return _KVQWeightFunction.apply(marker, layer, dtype)
    return layer._dequantize(dtype=dtype)


class _KVQLinearInputGradFunction(Function):
    """A streaming layer's input gradient g W, differentiable in g and in the weight.

    Made by KVQLinearFunction's backward while autograd records it
    (create_graph=True), as for a gradient penalty.  Its own backward, given
    v = dL/d(g W), returns v W^T for g and keeps g^T v, the weight's share,
    on the layer as a streaming gradient under the marker rule of
    KVQLinearFunction.  It cannot be differentiated once more.
    """

    @staticmethod
    def forward(ctx, grad_output, grad_marker, kvq_module):
        ctx.kvq_module = kvq_module
        ctx.save_for_backward(grad_output)
        weight = _C.kvq_reconstruct(*_kvq_product_args(kvq_module), grad_output.dtype,
                                    _DEQUANT_BLOCK_ROWS)
        return grad_output.matmul(weight)

    @staticmethod
    @once_differentiable
    def backward(ctx, grad_grad_x):
        grad_output, = ctx.saved_tensors
        kvq_module = ctx.kvq_module
        grad_grad_output = None
        if ctx.needs_input_grad[0]:
            weight = _C.kvq_reconstruct(*_kvq_product_args(kvq_module), grad_grad_x.dtype,
                                        _DEQUANT_BLOCK_ROWS)
            grad_grad_output = grad_grad_x.matmul(weight.t())
        _keep_linear_gradient(kvq_module, ctx, grad_output, grad_grad_x)
        return grad_grad_output, torch.zeros(1, device=grad_grad_x.device), None


class KVQLinearFunction(Function):
    """Linear map of a streaming KVQ layer.

    Both passes compute their products straight from the layer's buffers;
    the backward pass returns the input gradient (when asked for) and leaves
    the weight gradient on the layer as a compressed gradient instead of
    returning it.  `grad_marker` is the layer's `_grad_marker`: anything but
    a tensor is refused with a TypeError before the forward runs, since the
    backward pass finds the marker among autograd's inputs, which lists
    tensors only.
    """

    @staticmethod
    @bind
    def forward(ctx, x: torch.Tensor, grad_marker: torch.Tensor, kvq_module):
        _require_layer(kvq_module, "KVQTrainableLinear")
        bias = kvq_module.bias
        if bias is not None:
            bias = bias.to(x.dtype)
        out = _C.kvq_linear(x, *_kvq_product_args(kvq_module), bias, _DEQUANT_BLOCK_ROWS,
                            outlier_table=_outlier_table(kvq_module))
        ctx.kvq_module = kvq_module
        # Kept as it is (not saved): the marker is a leaf, and an update of it
        # between the passes must not make the backward refuse to run.
        ctx.grad_marker = grad_marker
        ctx.save_for_backward(x)
        ctx.input_dtype = x.dtype
        return out

    @staticmethod
    def backward(ctx, grad_output):
        x, = ctx.saved_tensors
        kvq_module, grad_marker = ctx.kvq_module, ctx.grad_marker
        grad_x = None
        if ctx.needs_input_grad[0]:
            if torch.is_grad_enabled() and (grad_output.requires_grad
                                            or grad_marker.requires_grad):
                # Recorded (create_graph=True): the input gradient depends on
                # the weight too, and a backward pass through it owes the
                # weight its share, as nn.Linear's does.
                grad_x = _KVQLinearInputGradFunction.apply(grad_output, grad_marker,
                                                           kvq_module)
            else:
                grad_x = _linear_input_grad(grad_output, _kvq_product_args(kvq_module),
                                            _outlier_table(kvq_module))
        _keep_linear_gradient(kvq_module, ctx, grad_output, x)
        return grad_x, torch.zeros(1, device=grad_output.device), None


@bind
def _decompress_torva_grad(scales: torch.Tensor, packed_signs: torch.Tensor, n: int,
                           n_groups: int, device):
    """Decompress TORVA gradient."""
    return _C.grad_decode(scales, packed_signs, n, n_groups, GROUP_SIZE_KVQ_GRAD,
                          torch.device(device))


# The decoder above, kept to tell whether the module name still holds it:
# the full update decodes in one pass with its clip norm only while it does,
# so a decoder assigned in its place is called as before.
_OWN_GRAD_DECODER = _decompress_torva_grad


class KVQEmbeddingFunction(Function):
    """Custom autograd function for memory-efficient embedding training.

    `grad_marker` is the layer's `_grad_marker`, a tensor, as for KVQLinearFunction.
    """

    @staticmethod
    @bind
    def forward(ctx, indices: torch.Tensor, grad_marker: torch.Tensor, kvq_module):
        _require_layer(kvq_module, "KVQTrainableEmbedding")
        output = _lookup_rows(kvq_module, indices)
        ctx.kvq_module = kvq_module
        ctx.save_for_backward(indices)
        ctx.num_embeddings = kvq_module.num_embeddings
        ctx.embedding_dim = kvq_module.embedding_dim
        ctx.padding_idx = kvq_module.padding_idx
        return output

    @staticmethod
    def backward(ctx, grad_output):
        indices, = ctx.saved_tensors
        grad_weight = None
        if _accumulates_into_marker(ctx):
            # reshape, not view: a transposed downstream use (e.g. a Conv1d over
            # the embedding dimension) hands back a non-contiguous gradient.
            grad_weight = _C.kvq_embedding_scatter(
                indices.reshape(-1), grad_output.reshape(-1, ctx.embedding_dim),
                ctx.num_embeddings, ctx.padding_idx)
        _keep_share(ctx.kvq_module, ctx, grad_weight)
        return None, torch.zeros(1, device=grad_output.device), None

@bind
def _compress_torva_grad(grad: torch.Tensor):
    """Compress a dense weight gradient.

    Returns (scales, packed_signs, shape, n, n_groups): the five values a
    layer keeps as _grad_scales, _grad_packed_signs, _grad_shape, _grad_n and
    _grad_n_groups.
    """
    scales, packed_signs = _C.grad_encode(grad, GROUP_SIZE_KVQ_GRAD)
    return scales, packed_signs, grad.shape, grad.numel(), scales.numel()


@bind
def _accumulate_torva_grad(scales: torch.Tensor, packed_signs: torch.Tensor, n: int,
                           n_groups: int, grad: torch.Tensor):
    """Add a further micro-batch's dense gradient to a pending compressed one.

    The pending gradient enters the sum at the magnitude its scales record
    (scale * sign, on grad's device), grad (n values, any shape) is added
    and the sum compressed again; returns the new
    (scales, packed_signs).  Shape, n and n_groups stay as they were.
    """
    return _C.grad_accumulate(scales, packed_signs, n, n_groups, grad, GROUP_SIZE_KVQ_GRAD)


# transformers' Conv1D layers are converted as linear layers when present.
try:
    from transformers.pytorch_utils import Conv1D
    HAS_CONV1D = True
except ImportError:
    HAS_CONV1D = False
    Conv1D = None

# Lazy binding of the GPU quantizer of norax.kvq_cuda.
_HAS_CUDA_QUANT = False
_cuda_quantize = None


@bind
def _init_cuda_quant():
    """Initialize CUDA quantization kernel (lazy load)."""
    global _HAS_CUDA_QUANT, _cuda_quantize
    if _cuda_quantize is not None:
        return _HAS_CUDA_QUANT
    try:
        from .kvq_cuda import has_cuda_kernel, kvq_quantize_gpu
        if has_cuda_kernel():
            _cuda_quantize = kvq_quantize_gpu
            _HAS_CUDA_QUANT = True
    except Exception:
        # Without a usable GPU quantizer the tensor codec serves every device;
        # the bridge prints its own notice, and the next call probes again.
        _HAS_CUDA_QUANT = False
    return _HAS_CUDA_QUANT


def _shape_arg(shape):
    """A decoder's shape argument as a tuple of ints (any sequence of integers)."""
    try:
        return tuple(to_int("shape", size) for size in shape)
    except TypeError:
        raise TypeError("Argument 'shape' has incorrect type (expected a sequence of ints, "
                        "got %s)" % type(shape).__name__) from None


class KVQQuantizer:
    """KVQ quantization utilities."""

    @staticmethod
    @bind
    def quantize_int4(tensor: torch.Tensor, per_channel: bool = True, mse_refine: bool = True,
                      outlier_sigma: float = 0.0, fixed_scale: Optional[torch.Tensor] = None,
                      chunk_size: int = 256):
        """Quantize to INT4 with MSE optimization and outlier handling."""
        return _C.quantize_int4(tensor, per_channel, mse_refine, outlier_sigma, fixed_scale,
                                chunk_size)

    @staticmethod
    @bind
    def _quantize_int4_chunked(tensor: torch.Tensor, fixed_scale: torch.Tensor, chunk_size: int,
                               device):
        """Memory-efficient chunked quantization for large tensors during training."""
        # `device` is accepted for the callers' sake: results follow the input.
        return _C.quantize_int4_chunked(tensor, fixed_scale, chunk_size)

    @staticmethod
    @bind
    def quantize_error(error: torch.Tensor, bits: int = 2, per_channel: bool = True):
        """Quantize error term to specified bits."""
        return _C.quantize_error(error, bits, per_channel)

    @staticmethod
    @bind
    def dequantize_int4(packed: torch.Tensor, scale: torch.Tensor, shape):
        """Dequantize INT4 back to float."""
        return _C.dequantize_int4(packed, scale, _shape_arg(shape))

    @staticmethod
    @bind
    def dequantize_error(packed: torch.Tensor, scale: torch.Tensor, shape, bits: int = 2):
        """Dequantize error term."""
        return _C.dequantize_error(packed, scale, _shape_arg(shape), bits)


# ---- state shared by the quantized layers ------------------------------------
# Module-level helpers that every layer holding the KVQ buffers uses, so the
# linear, embedding and convolution layers behave alike as nn.Modules.  A
# layer takes them by assignment in its class body:
#     _load_from_state_dict = _kvq_load_from_state_dict
#     _apply = _kvq_apply
#     __prepare_scriptable__ = _refuse_scripting

_KVQ_CODE_BUFFERS = ("weight_int4", "weight_scale", "error_packed", "error_scale")
_KVQ_OUTLIER_BUFFERS = ("outlier_values", "outlier_indices")
_KVQ_BUFFERS = _KVQ_CODE_BUFFERS + _KVQ_OUTLIER_BUFFERS
# Floating buffers whose dtype is part of the format, not of the module.
_KVQ_FLOAT_BUFFERS = ("weight_scale", "error_scale", "outlier_values")
# What an embedding in shadow mode keeps of its padding row's stored form
# (see _take_padding_row), in the order of the extension's row tuple, as its
# state dictionary names them.
_PADDING_ROW_NAMES = ("_padding_row_codes", "_padding_row_error_codes", "_padding_row_scale",
                      "_padding_row_error_scale", "_padding_row_outlier_positions",
                      "_padding_row_outlier_values")
# Saved beside them: which row of the table they are the stored form of, so
# that a layer whose padding row is another one does not take them for its own.
_PADDING_ROW_INDEX = "_padding_row_index"
_PADDING_ROW_ENTRIES = _PADDING_ROW_NAMES + (_PADDING_ROW_INDEX,)
# Entries a layer loads itself instead of leaving them to nn.Module.  The
# convolution layers save their weight's shape as `weight_shape`; an
# embedding saves the dtype of its lookups as an empty `_output_dtype`
# tensor of that dtype unless it is float32.
_KVQ_STATE_NAMES = (_KVQ_BUFFERS + ("_shadow_weight", "_grad_marker", "weight_shape",
                                    "_output_dtype") + _PADDING_ROW_ENTRIES)


def _kvq_weight_shape(layer):
    """The dense weight shape of a quantized layer."""
    if getattr(layer, "_weight_shape", None) is not None:
        return tuple(layer._weight_shape)
    if hasattr(layer, "num_embeddings"):
        return (layer.num_embeddings, layer.embedding_dim)
    return (layer.out_features, layer.in_features)


def _kvq_matrix_shape(layer):
    """(rows, cols) of the flat matrix the layer's buffers encode."""
    shape = _kvq_weight_shape(layer)
    cols = 1
    for size in shape[1:]:
        cols *= size
    return shape[0], cols


def _refuse_shape(given, expected, name):
    """Refuse a weight of shape `given` where a layer holds one of `expected`."""
    if tuple(given) != tuple(expected):
        raise ValueError("%s of shape %s does not match the layer's weight shape %s"
                         % (name, tuple(given), tuple(expected)))


def _require_weight_shape(layer, weight, name):
    """Refuse a weight of another shape than the layer's, before any store."""
    _refuse_shape(weight.shape, _kvq_weight_shape(layer), name)


# The widths the error term can be stored in.
_ERROR_BITS = (1, 2, 4, 8)


def _to_error_bits(name, value):
    """A number converted as int() converts it, refused unless it is one of
    the error term's widths, in words that name them (checked on entry: the
    store would refuse it only once it quantizes, a load only after
    building the skeleton and reading a shard)."""
    bits = to_int(name, value)
    if bits not in _ERROR_BITS:
        raise ValueError(f"{name} must be 1, 2, 4 or 8 (the width of the error term), "
                         f"got {bits}")
    return bits


# The binder of the layers' constructors and class methods, which take an
# `error_bits`.
_bind_with_error_bits = bind(converters={"error_bits": _to_error_bits})


def _refuse_meta(device):
    """Refuse to build a quantized layer on the meta device.

    No device means torch's default one, which `with torch.device("meta")`
    makes the meta device.
    """
    if device is None:
        device = torch.get_default_device()
    if torch.device(device).type == "meta":
        raise ValueError("a quantized layer cannot be built on the meta device: quantizing "
                         "its weight needs the weight's values; build it on 'cpu' or 'cuda'")


def _refuse_empty(cls, shape, **sizes):
    """Refuse a layer without weights, naming its sizes.

    The format codes rows of at least one value, each with its own scale;
    an empty layer would have nothing to hold and nothing to save.
    """
    if 0 in tuple(shape):
        raise ValueError("%s(%s) has no weights: a quantized layer needs a weight of at least "
                         "one row and one column, got shape %s"
                         % (cls.__name__, ", ".join("%s=%s" % item for item in sizes.items()),
                            tuple(shape)))


def _refuse_source(cls, source, size_names):
    """Refuse a source layer whose weight cannot be quantized into a `cls`.

    `size_names`: the source's attributes that name its sizes in the message.
    """
    _refuse_meta(source.weight.device)
    _refuse_empty(cls, source.weight.shape,
                  **{name: getattr(source, name) for name in size_names})


def _require_row_range(layer, row_start, row_end):
    """Refuse a row range outside the layer's matrix before any offset is formed."""
    rows = _kvq_matrix_shape(layer)[0]
    if not 0 <= row_start <= row_end <= rows:
        raise ValueError("rows %d to %d do not lie within the layer's %d rows"
                         % (row_start, row_end, rows))


def _require_finite_gradient(layer):
    """Refuse an update whose pending compressed gradient is not finite.

    A decoded value is 1.25 times its group's float16 scale, so the gradient
    is finite exactly when the scales of its groups are.  The gradient is
    dropped (a further backward pass would only add to it) and the layer's
    weight and update state are left as they were.
    """
    scales = layer._grad_scales.reshape(-1)[:layer._grad_n_groups]
    if _C.all_finite(scales):
        return
    for name in ("_grad_scales", "_grad_packed_signs", "_grad_shape", "_grad_n",
                 "_grad_n_groups"):
        setattr(layer, name, None)
    raise ValueError("the pending gradient is not finite (it holds NaN or infinite values); "
                     "the update was refused and the gradient dropped, the weight and the "
                     "update state are unchanged")


def _kvq_apply(layer, fn, recurse=True):
    """nn.Module._apply that keeps the format's floating buffers in their dtypes
    and records the floating dtype a conversion gives tensors.

    Conversions such as `.half()` or `.to(torch.bfloat16)` would round the
    float16 scales and outliers (and a later `.float()` could not undo it);
    those buffers only follow the device of the call.  Parameters (bias,
    shadow weight) and every other buffer follow the call as in torch.

    The layer records the dtype that a conversion (.half(), .bfloat16(),
    .float(), .double(), .to(dtype)) turns float32 and float64 tensors alike
    into, so that what it gives out follows the module's dtype as a torch
    layer's does: an embedding's lookups and every layer's `weight`
    (_read_weight).  A move between devices keeps the two apart and leaves
    the record as it was.
    """
    before = {name: layer._buffers[name] for name in _KVQ_FLOAT_BUFFERS
              if layer._buffers.get(name) is not None}
    result = nn.Module._apply(layer, fn, recurse)
    for name, tensor in before.items():
        after = layer._buffers.get(name)
        if after is not None and after.dtype != tensor.dtype:
            layer._buffers[name] = tensor.to(after.device)
    made = {fn(torch.empty(0, dtype=dtype)).dtype for dtype in (torch.float32, torch.float64)}
    if len(made) == 1 and next(iter(made)).is_floating_point:
        layer._output_dtype = made.pop()
    return result


def _packed_size(n, bits):
    """Bytes of n codes of `bits` bits in the flat layout."""
    per_byte = 8 // bits
    return (n + per_byte - 1) // per_byte


def _describe(value):
    if not isinstance(value, torch.Tensor):
        return "a %s" % type(value).__name__
    return "%s of shape %s" % (value.dtype, tuple(value.shape))


def _taken_state_names(layer):
    """The entries of _KVQ_STATE_NAMES the layer loads itself: those a layer of
    its kind saves in one training mode or another.  The others (`weight_shape`
    outside a convolution, `_output_dtype` outside an embedding, the kept
    padding row outside an embedding with a padding row) are left to
    nn.Module, which reports them as unexpected keys, as it reports every key
    a module never saves."""
    names = _KVQ_BUFFERS + ("_shadow_weight", "_grad_marker")
    if getattr(layer, "_weight_shape", None) is not None:
        names += ("weight_shape",)  # a layer recording its weight's shape saves it
    if getattr(layer, "_saves_output_dtype", False):
        names += ("_output_dtype",)
    if _padding_row(layer) is not None:
        names += _PADDING_ROW_ENTRIES
    return names


def _stage_kvq_state(layer, entries, prefix):
    """Check the layer's own entries of a state dictionary.

    Returns (staged, errors): staged maps each buffer or parameter name to the
    tensor it will hold (None to drop it), or is None when nothing of the
    weight is to be loaded; errors lists messages naming the keys refused.
    """
    rows, cols = _kvq_matrix_shape(layer)
    n = rows * cols
    bits = layer.error_bits
    errors = []
    wanted = {
        "weight_int4": ((torch.uint8,), (_packed_size(n, 4),)),
        "error_packed": ((torch.int8 if bits == 8 else torch.uint8,),
                         (_packed_size(n, bits) if bits in _ERROR_BITS else -1,)),
    }

    def refuse(name, expected, value):
        errors.append("KVQ entry '%s%s' must be %s for a %d x %d weight with %d-bit error "
                      "codes, got %s" % (prefix, name, expected, rows, cols, bits,
                                         _describe(value)))

    codes = [name for name in _KVQ_CODE_BUFFERS if name in entries]
    outliers = [name for name in _KVQ_OUTLIER_BUFFERS if name in entries]
    shadow = entries.get("_shadow_weight")
    if codes and len(codes) < len(_KVQ_CODE_BUFFERS):
        missing = [prefix + name for name in _KVQ_CODE_BUFFERS if name not in entries]
        errors.append("KVQ entries %s are missing: the four code and scale buffers of a "
                      "quantized weight load together" % ", ".join(missing))
        return None, errors
    if len(outliers) == 1:
        missing = prefix + [name for name in _KVQ_OUTLIER_BUFFERS if name not in entries][0]
        errors.append("KVQ entry '%s' is missing: outlier values and indices load together"
                      % missing)
        return None, errors
    if outliers and not codes:
        errors.append("KVQ entries %soutlier_values and %soutlier_indices come without the "
                      "code and scale buffers of their weight" % (prefix, prefix))
        return None, errors
    if not codes and shadow is None:
        return None, errors

    staged = {}
    if codes:
        for name, (dtypes, shape) in wanted.items():
            value = entries[name]
            if (not isinstance(value, torch.Tensor) or value.dtype not in dtypes
                    or tuple(value.shape) != shape):
                refuse(name, "%s of shape %s" % (dtypes[0], shape), value)
            staged[name] = value
        scale_shapes = [(rows,)] + ([(), (1,)] if rows == 1 else [])
        for name in ("weight_scale", "error_scale"):
            value = entries[name]
            if (not isinstance(value, torch.Tensor) or value.dtype != torch.float16
                    or tuple(value.shape) not in scale_shapes):
                refuse(name, "torch.float16 of shape (%d,)" % rows, value)
            staged[name] = value
        values, indices = entries.get("outlier_values"), entries.get("outlier_indices")
        if outliers:
            if (not isinstance(values, torch.Tensor) or values.dtype != torch.float16
                    or values.dim() != 1):
                refuse("outlier_values", "a 1-D torch.float16 tensor", values)
            elif (not isinstance(indices, torch.Tensor)
                    or indices.dtype not in (torch.int32, torch.int64)
                    or tuple(indices.shape) != tuple(values.shape)):
                refuse("outlier_indices", "int32 or int64 of shape %s" % (tuple(values.shape),),
                       indices)
            elif indices.is_meta:
                pass  # a meta tensor has no positions to check
            elif indices.numel() and (int(indices.min()) < 0 or int(indices.max()) >= n):
                errors.append("KVQ entry '%soutlier_indices' holds positions outside the %d "
                              "weights of the layer" % (prefix, n))
            elif (repeated := _C.kvq_repeated_position(indices)) is not None:
                errors.append("KVQ entry '%soutlier_indices' lists position %d more than once: "
                              "each outlier position is stored once" % (prefix, repeated))
            if not errors and values.numel() == 0:
                values = indices = None
        staged["outlier_values"], staged["outlier_indices"] = values, indices
    else:
        # A dictionary of a shadow-mode layer whose buffers were freed.
        for name in _KVQ_BUFFERS:
            staged[name] = None
    expected_shape = _kvq_weight_shape(layer)
    if shadow is not None and (not isinstance(shadow, torch.Tensor)
                               or not shadow.is_floating_point()
                               or tuple(shadow.shape) != expected_shape):
        refuse("_shadow_weight", "a floating tensor of shape %s" % (expected_shape,), shadow)
    staged["_shadow_weight"] = shadow
    staged["_padding_row_kept"] = _stage_padding_row(layer, entries, prefix, refuse, errors)
    return (None if errors else staged), errors


def _stage_padding_row(layer, entries, prefix, refuse, errors):
    """The padding row a shadow-mode state kept (the extension's row tuple), or None.

    Only an embedding with a padding row takes it (see _taken_state_names); the
    six entries load together, and only into a layer whose padding row is
    the row they hold (`_padding_row_index`): another row of the table is no
    row the layer keeps.
    """
    given = [name for name in _PADDING_ROW_ENTRIES if name in entries]
    row = _padding_row(layer)
    if not given or row is None or any(isinstance(entries[name], torch.Tensor)
                                       and entries[name].is_meta for name in given):
        return None  # a meta state holds no row to keep
    missing = [name for name in _PADDING_ROW_NAMES if name not in entries]
    if missing:
        errors.append("KVQ entries %s are missing: the kept padding row's entries load together"
                      % ", ".join(prefix + name for name in missing))
        return None
    # A state saved before the row's number was kept beside it holds the
    # row of the layer it is loaded into, as it always did.
    index = entries.get(_PADDING_ROW_INDEX)
    if index is None:
        index = row
    elif (not isinstance(index, torch.Tensor) or index.dtype != torch.int64
            or index.shape != ()):
        refuse(_PADDING_ROW_INDEX, "a torch.int64 tensor of no dimensions", index)
        return None
    if int(index) != row:
        errors.append("KVQ entries '%s_padding_row_*' hold the stored form of row %d, the "
                      "padding row of the layer that saved them, but this layer's padding row "
                      "is %d: a layer keeps the stored form of its own padding row only (delete "
                      "those entries from the state to load its weight without them)"
                      % (prefix, int(index), row))
        return None
    cols = _kvq_matrix_shape(layer)[1]
    codes, error_codes, scale, error_scale, positions, values = (
        entries[name] for name in _PADDING_ROW_NAMES)
    wanted = ((codes, torch.int8, (cols,)), (error_codes, torch.int8, (cols,)),
              (scale, torch.float16, (1,)), (error_scale, torch.float16, (1,)))
    for name, (value, dtype, shape) in zip(_PADDING_ROW_NAMES, wanted):
        if not isinstance(value, torch.Tensor) or value.dtype != dtype or value.shape != shape:
            refuse(name, "%s of shape %s" % (dtype, shape), value)
    if (not isinstance(positions, torch.Tensor) or positions.dtype != torch.int64
            or positions.dim() != 1):
        refuse(_PADDING_ROW_NAMES[4], "a 1-D torch.int64 tensor", positions)
    elif (not isinstance(values, torch.Tensor) or values.dtype != torch.float16
            or values.shape != positions.shape):
        refuse(_PADDING_ROW_NAMES[5], "torch.float16 of shape %s" % (tuple(positions.shape),),
               values)
    elif not positions.is_meta and positions.numel() and not (
            row * cols <= int(positions.min()) and int(positions.max()) < (row + 1) * cols):
        errors.append("KVQ entry '%s%s' holds positions outside the padding row %d"
                      % (prefix, _PADDING_ROW_NAMES[4], row))
    return tuple(entries[name] for name in _PADDING_ROW_NAMES)


def _take_row_of(layer, buffers):
    """The layer's padding row as the six `buffers` (the layer's own or a
    state's) hold it: see _take_padding_row."""
    codes, scale, error_codes, error_scale, values, indices = buffers
    # The reader shares its checks with the writer, which needs contiguous codes.
    return _C.kvq_take_row(codes.contiguous(), scale, error_codes.contiguous(), error_scale,
                           values, indices, _padding_row(layer), *_kvq_matrix_shape(layer),
                           layer.error_bits)


def _quantized_shadow(layer, shadow, kept, prefix):
    """A shadow weight's six buffers, stored as disable_training() stores it: fresh
    scales, and the padding row `kept` (when not None) put back where the
    shadow still holds it.  Refused with ValueError as that store refuses."""
    weight = shadow.detach()
    buffers = problem = None
    if weight.is_meta:
        problem = "is a meta tensor, whose values are not there to quantize"
    elif not _C.all_finite(weight):
        problem = "is not finite (it holds NaN or infinite values)"
    else:
        try:
            buffers = list(_codec_quantize(layer, weight.reshape(_kvq_matrix_shape(layer))))
        except ValueError as error:
            problem = "cannot be stored (%s)" % error
    if problem is not None:
        raise ValueError("KVQ entry '%s_shadow_weight' %s: the state is in shadow mode, and "
                         "a layer in %s mode takes its weight quantized"
                         % (prefix, problem, _mode_name(layer)))
    if buffers[4] is None or buffers[4].numel() == 0:
        buffers[4] = buffers[5] = None
    if kept is not None:
        row = _padding_row(layer)
        buffers[4], buffers[5] = _C.kvq_put_row_(
            *buffers, row, *_kvq_matrix_shape(layer), layer.error_bits, *kept,
            target=weight[row], decay=None, half_target=True)
    return dict(zip(_KVQ_BUFFERS, buffers))


def _mode_name(layer):
    """The layer's training mode, as the load names it."""
    if layer._parameters.get("_shadow_weight") is not None:
        return "shadow"
    return "streaming" if getattr(layer, "_streaming_mode", False) else "frozen"


def _fit_state_to_mode(layer, staged, prefix, assign):
    """Make a checked state what the layer holds in its own mode, in place of
    `staged`'s entries; returns the messages refusing the load.

    A load keeps the layer's mode and its parameters.  A layer in shadow mode
    takes the state's shadow weight or else the weight its buffers hold,
    decoded to float16 as enable_training() decodes it (in the shadow's
    dtype); a frozen or streaming layer takes the state's buffers, or a
    shadow-mode state's weight stored as disable_training() stores it (the
    kept padding row put back).  A shadow-mode layer that freed its buffers
    takes none; one that kept them takes the state's, or the stored shadow
    weight.
    """
    current = layer._parameters.get("_shadow_weight")
    shadow = staged["_shadow_weight"]
    state_buffers = tuple(staged[name] for name in _KVQ_BUFFERS)
    has_codes = state_buffers[0] is not None
    kept = staged["_padding_row_kept"]
    if (kept is None and shadow is None and current is not None
            and _padding_row(layer) is not None
            and not any(t is not None and t.is_meta for t in state_buffers)):
        # The state's buffers hold the padding row a shadow weight keeps.  A
        # shadow-mode state's buffers hold its weight from before the shadow
        # trained: only its kept entries tell a padding row's stored form.
        kept = _take_row_of(layer, state_buffers)
    try:
        if current is None:
            if shadow is not None:
                staged.update(_quantized_shadow(layer, shadow, kept, prefix))
            staged["_shadow_weight"] = staged["_padding_row_kept"] = None
            return []
        if shadow is None:
            rows, cols = _kvq_matrix_shape(layer)
            if state_buffers[0].is_meta:
                decoded = torch.empty(rows, cols, device="meta")
            else:
                decoded = _C.kvq_reconstruct(*state_buffers, rows, cols, layer.error_bits,
                                             torch.float16, _DEQUANT_BLOCK_ROWS)
            staged["_shadow_weight"] = decoded.reshape(current.shape).to(current.dtype)
        if layer._buffers.get("weight_int4") is None:
            staged.update(dict.fromkeys(_KVQ_BUFFERS))
        elif not has_codes:
            staged.update(_quantized_shadow(layer, shadow, kept, prefix))
        staged["_padding_row_kept"] = kept
    except ValueError as error:
        return [str(error)]
    return []


def _staged_output_dtype(layer, given, prefix, errors):
    """The dtype an embedding's lookups return in the state's layer (float32 where the
    state names none), or None for other layers."""
    if not getattr(layer, "_saves_output_dtype", False):
        return None
    if given is None:
        return torch.float32
    if not isinstance(given, torch.Tensor) or not given.is_floating_point():
        errors.append("KVQ entry '%s_output_dtype' must be a floating tensor of the dtype the "
                      "lookups return, got %s" % (prefix, _describe(given)))
        return None
    return given.dtype


def _save_embedding_state(layer, destination, prefix, keep_vars):
    """nn.Module._save_to_state_dict, then what an embedding keeps beside its
    tensors: the dtype of its lookups unless float32 (as an empty tensor of
    that dtype), and in shadow mode the stored form of its padding row."""
    nn.Module._save_to_state_dict(layer, destination, prefix, keep_vars)
    dtype = getattr(layer, "_output_dtype", torch.float32)
    if dtype != torch.float32:
        destination[prefix + "_output_dtype"] = torch.empty(0, dtype=dtype,
                                                            device=_layer_device(layer))
    kept = layer.__dict__.get("_padding_row_kept")
    if kept is not None and layer._parameters.get("_shadow_weight") is not None:
        for name, tensor in zip(_PADDING_ROW_NAMES, kept):
            destination[prefix + name] = tensor
        destination[prefix + _PADDING_ROW_INDEX] = torch.tensor(_padding_row(layer),
                                                                device=kept[0].device)


def _weight_shape_error(layer, given, prefix):
    """The message refusing a saved weight shape other than the layer's, or None.

    Rows and columns alone cannot tell kernels of equal size apart (3 x 3 on
    3 channels against 3 x 9 on 1), so the convolution layers save their
    weight's shape; a state saved without one is judged by rows and columns.
    """
    if given is None:
        return None
    expected = _kvq_weight_shape(layer)
    if (isinstance(given, torch.Tensor) and given.dim() == 1 and not given.is_floating_point()
            and not given.is_complex() and given.dtype != torch.bool):
        if tuple(given.tolist()) == expected:
            return None
        got = "a weight of shape %s" % (tuple(given.tolist()),)
    else:
        got = _describe(given)
    return ("KVQ entry '%sweight_shape' must be the layer's weight shape %s, got %s"
            % (prefix, expected, got))


def _kvq_save_weight_shape(layer, destination, prefix, keep_vars):
    """nn.Module._save_to_state_dict, then the weight's shape as `weight_shape`."""
    nn.Module._save_to_state_dict(layer, destination, prefix, keep_vars)
    destination[prefix + "weight_shape"] = torch.tensor(layer._weight_shape, dtype=torch.int64)


def _layer_device(layer):
    """Where the layer's tensors live (the CPU for a layer holding none)."""
    for tensor in list(layer._buffers.values()) + list(layer._parameters.values()):
        if tensor is not None:
            return tensor.device
    return torch.device("cpu")


_META_COPY_WARNING = (
    "for %s: copying from a non-meta parameter in the checkpoint to a meta parameter in the "
    "current model, which is a no-op. (Did you mean to pass `assign=True` to assign items in "
    "the state dictionary to their corresponding key in the module instead of copying them in "
    "place?)")


def _copy_targets(layer, staged, marker, given_marker):
    """(name, value, device) of every entry a load without `assign` copies into the layer.

    _apply_kvq_state copies the buffers to the layer's device and the shadow
    weight into the layer's own (or, into a layer without one, to the
    layer's device: _fit_state_to_mode stores it there); the streaming
    marker is copied in place.
    """
    device = _layer_device(layer)
    targets = []
    if staged is not None:
        targets = [(name, staged[name], device) for name in _KVQ_BUFFERS
                   if staged[name] is not None]
        shadow = staged["_shadow_weight"]
        current = layer._parameters.get("_shadow_weight")
        if shadow is not None:
            targets.append(("_shadow_weight", shadow,
                            device if current is None else current.device))
    if marker is not None and given_marker is not None:
        targets.append(("_grad_marker", given_marker, marker.device))
    return targets


def _assigned_parameter(value, current):
    """`value` as the parameter that takes the place of `current` (or of none) in a
    load with `assign`: the tensor itself, with the layer's requires_grad, as
    nn.Module assigns its parameters."""
    requires_grad = True if current is None else current.requires_grad
    if isinstance(value, nn.Parameter):
        return value.requires_grad_(requires_grad)
    return nn.Parameter(value, requires_grad=requires_grad)


def _apply_kvq_state(layer, staged, assign=False):
    """Install entries that _fit_state_to_mode made the layer's.

    Without `assign` the buffers are copies on the layer's device and the
    shadow weight is written into the layer's own, in its dtype, as
    nn.Module copies into a parameter; with it each entry is the state's own
    tensor, on its own device, as nn.Module assigns parameters and buffers.
    """
    device = _layer_device(layer)
    with torch.no_grad():
        for name in _KVQ_BUFFERS:
            value = staged[name]
            if value is not None and not assign:
                value = value.detach().to(device, copy=True)
            layer.register_buffer(name, value)
        shadow = staged["_shadow_weight"]
        current = layer._parameters.get("_shadow_weight")
        if shadow is not None and assign:
            layer.register_parameter("_shadow_weight", _assigned_parameter(shadow, current))
        elif shadow is not None:
            current.copy_(shadow)
    # A padding row kept when shadow mode began belongs to the table it came from.
    kept = staged["_padding_row_kept"]
    if kept is None:
        layer.__dict__.pop("_padding_row_kept", None)
    else:
        layer._padding_row_kept = kept if assign else tuple(
            t.detach().to("cpu", copy=True) for t in kept)
    # The forward's outlier table was read from the buffers just replaced.
    layer.__dict__.pop("_outlier_table_cache", None)


def _kvq_load_from_state_dict(layer, state_dict, prefix, local_metadata, strict,
                              missing_keys, unexpected_keys, error_msgs):
    """nn.Module._load_from_state_dict for a layer holding the KVQ buffers.

    The quantized weight is taken whole from the dictionary: the outlier
    buffers are created, resized or dropped to match it, and the layer
    keeps its training mode and its parameters (_fit_state_to_mode); the
    streaming marker is taken when both sides have one and otherwise
    ignored.  Every entry is checked first; a refused load changes nothing
    of the layer (nor of the dictionary's tensors).  An entry a layer of its
    kind never saves is left to nn.Module, an unexpected key as in torch.

    With load_state_dict's assign=True the layer takes the dictionary's
    tensors themselves, on their devices, as nn.Module does.  Without it
    their values are copied, which into a layer on the meta device is torch's
    warned no-op, and a meta entry is refused by a layer holding values.
    """
    errors_before = len(error_msgs)
    taken = _taken_state_names(layer)
    entries = {name: state_dict[prefix + name] for name in taken if prefix + name in state_dict}
    staged, errors = _stage_kvq_state(layer, entries, prefix)
    shape_error = _weight_shape_error(layer, entries.get("weight_shape"), prefix)
    if shape_error is not None:
        errors.append(shape_error)
    marker = layer._parameters.get("_grad_marker")
    given_marker = entries.get("_grad_marker")
    if marker is not None and given_marker is not None and (
            not isinstance(given_marker, torch.Tensor)
            or tuple(given_marker.shape) != tuple(marker.shape)):
        errors.append("KVQ entry '%s_grad_marker' must have shape %s, got %s"
                      % (prefix, tuple(marker.shape), _describe(given_marker)))
    # With assign=True (load_state_dict's `assign`) the layer takes the
    # state's tensors themselves; without it, it copies their values.
    assign = local_metadata.get("assign_to_params_buffers", False)
    copies = [] if errors or assign else _copy_targets(layer, staged, marker, given_marker)
    for name, value, device in copies:
        if value.is_meta and device.type != "meta":
            errors.append("KVQ entry '%s%s' is a meta tensor, which holds no values to copy to "
                          "the layer's %s device; pass assign=True to take it as it is"
                          % (prefix, name, device))
    output_dtype = _staged_output_dtype(layer, entries.get("_output_dtype"), prefix, errors)
    if not errors and staged is not None:
        errors.extend(_fit_state_to_mode(layer, staged, prefix, assign))
    if errors:
        # Refused before nn.Module copies anything, so the layer is unchanged.
        error_msgs.extend(errors)
        return
    for name, value, device in copies:
        if device.type == "meta" and not value.is_meta:
            # A copy into a meta tensor keeps no values: warned of as torch
            # warns for its own meta parameters, and kept as the same no-op.
            warnings.warn(_META_COPY_WARNING % (prefix + name), stacklevel=2)
    if staged is None:
        # Nothing of the weight in the dictionary: the layer keeps its own.
        missing_keys.extend(prefix + name for name in _KVQ_CODE_BUFFERS
                            if layer._buffers.get(name) is not None)
        if layer._parameters.get("_shadow_weight") is not None:
            missing_keys.append(prefix + "_shadow_weight")

    # nn.Module loads everything else (the bias) and reports what the layer
    # never saves as unexpected, with the layer's own entries hidden from
    # both sides.
    rest = {key: value for key, value in state_dict.items()
            if not (key.startswith(prefix) and key[len(prefix):] in taken)}
    hidden_buffers = {name: layer._buffers[name] for name in _KVQ_BUFFERS
                      if name in layer._buffers}
    hidden_params = {name: layer._parameters[name] for name in ("_shadow_weight", "_grad_marker")
                     if name in layer._parameters}
    for name in hidden_buffers:
        layer._buffers[name] = None
    for name in hidden_params:
        layer._parameters[name] = None
    # What nn.Module copies in place or assigns (the bias) is put back if the
    # load fails: the layer's own tensors with their values, and never a
    # write into the state's tensors.
    kept = [(table, name, tensor, tensor.detach().clone())
            for table in (layer._parameters, layer._buffers)
            for name, tensor in table.items() if tensor is not None]
    try:
        nn.Module._load_from_state_dict(layer, rest, prefix, local_metadata, strict,
                                        missing_keys, unexpected_keys, error_msgs)
    finally:
        layer._buffers.update(hidden_buffers)
        layer._parameters.update(hidden_params)
    # Missing or unexpected keys are judged by load_state_dict after every
    # module has loaded (it passes strict=True to each), as torch does.
    if len(error_msgs) != errors_before:
        with torch.no_grad():
            for table, name, tensor, values in kept:
                table[name] = tensor
                tensor.copy_(values)
        return
    if staged is not None:
        _apply_kvq_state(layer, staged, assign)
        if assign and output_dtype is not None:
            # The layer computes in the dtype of the state it took, as its
            # source did and as nn.Module's layers take their tensors' dtypes.
            layer._output_dtype = output_dtype
    if marker is not None and given_marker is not None:
        if assign:
            layer._parameters["_grad_marker"] = _assigned_parameter(given_marker, marker)
        else:
            with torch.no_grad():
                marker.copy_(given_marker)
    elif marker is not None and assign:
        # The marker stands for the weight in autograd, so it must lie where
        # the weight now does; being zeros, a new one holds the same.
        weight = layer._buffers.get("weight_int4")
        if weight is not None and weight.device != marker.device:
            layer._parameters["_grad_marker"] = nn.Parameter(
                torch.zeros_like(marker, device=weight.device),
                requires_grad=marker.requires_grad)


# ---- shared orchestration of the quantized layers ---------------------------
# Every KVQ layer holds a (rows, cols) weight in the same six buffers and
# trains it the same way.  These helpers take the layer, and its rows and
# cols where a layer names them by its own attributes, so that each layer
# class stays a thin shell over one implementation.

# Size limits of the storage and update paths, in weights.
_CHUNKED_STORE_MIN_NUMEL = 5_000_000    # locked-scale stores above this work in row chunks
_CHUNKED_UPDATE_MIN_NUMEL = 10_000_000  # updates above this work row range by row range
_PER_WEIGHT_STATE_MAX_NUMEL = 5_000_000  # variance tracking and prescaling up to this
_LAZY_EF_MAX_NUMEL = 50_000_000          # lazy error feedback up to this
_DEQUANT_BLOCK_ROWS = 1024
_STORE_CHUNK_ROWS = 128


def _require_quantized_buffers(layer, error=AttributeError):
    """Refuse to code a layer whose buffers shadow training has freed."""
    if layer.weight_int4 is None:
        raise error("the quantized buffers have been freed by enable_training(); "
                    "call disable_training() to quantize the shadow weight again")


def _register_quantized(layer, weight_int4, weight_scale, error_packed, error_scale,
                        outlier_values, outlier_indices):
    """Register the six buffers; a None scale keeps the stored (locked) one."""
    layer.register_buffer("weight_int4", weight_int4)
    if weight_scale is not None:
        layer.register_buffer("weight_scale", weight_scale)
    layer.register_buffer("error_packed", error_packed)
    layer.register_buffer("error_scale", error_scale)
    if outlier_values is None or outlier_values.numel() == 0:
        outlier_values = outlier_indices = None
    layer.register_buffer("outlier_values", outlier_values)
    layer.register_buffer("outlier_indices", outlier_indices)


def _locked_scale(layer):
    """The stored weight scale while streaming has locked it, else None."""
    if getattr(layer, "_scales_locked", False) and getattr(layer, "weight_scale", None) is not None:
        return layer.weight_scale
    return None


# The layer that the converter or the loader is storing: its path in the
# model, which the tiny-weight warning names, and, when the converter has
# judged the weight before changing the model, the number of rows it warned
# of (None: the store judges).  Unset for direct use of a layer.
_storing_at = contextvars.ContextVar("norax_storing_at", default=None)


@contextlib.contextmanager
def _storing_layer(path, small_rows=None):
    """Name `path` in the warnings of the stores within, and take `small_rows`
    (unless None) as their judged count of rows below float16's scale range."""
    token = _storing_at.set((path, small_rows))
    try:
        yield
    finally:
        _storing_at.reset(token)


def _small_rows_warning(cls_name, rows, cols, count, path=None):
    """Warn of `count` of a layer's `rows` stored below float16's normal scale range."""
    where = "" if path is None else path + ": "
    warnings.warn("%s%s with a %d x %d weight: %d of its %d rows have a largest magnitude "
                  "below about 4.3e-04, where the float16 row scale leaves float16's normal "
                  "range, and are stored with less precision (about 10-20%% relative error at "
                  "1e-06; rows below about 2e-07 decode as zeros)"
                  % (where, cls_name, rows, cols, count, rows), UserWarning)


def _warn_small_rows(layer, weight, weight_scale):
    """Warn, once per layer, of rows too small for the float16 scale's normal range.

    A row whose largest magnitude is below about 7 x 2^-14 (4.3e-4) gets a
    four-bit scale below float16's smallest normal value (2^-14), which
    keeps fewer significant bits (none below about 2e-7, where the row
    decodes as zeros).  The format stores such rows all the same; all-zero
    rows lose nothing and are not counted.  Within the converter or the loader the warning
    names the layer's path in the model; where the converter has already
    warned while checking the model, it is not given again.
    """
    if layer.__dict__.get("_warned_small_rows", False):
        return
    path, judged = _storing_at.get() or (None, None)
    count = judged if judged is not None else _C.kvq_rows_below_scale_range(weight, weight_scale)
    if count == 0:
        return
    layer._warned_small_rows = True
    if judged is None:
        _small_rows_warning(type(layer).__name__, weight.shape[0], weight.shape[1], count, path)


# Outliers lie beyond this many standard deviations from the weight's mean.
_OUTLIER_SIGMA = 3.0


def _codec_quantize(layer, weight, fixed_scale=None):
    """The tensor codec's buffers for `weight`, on its device.

    Returns (codes, float16 scale, error codes, float16 error scale,
    outlier values, outlier indices); the scale is refined only when none
    is fixed.  A weight whose scales overflow float16 is refused here,
    before anything is stored.
    """
    # One C++ call codes the weight and its error term together: on the CPU
    # it works in row bands and never holds the whole error.
    packed, scale, error_codes, error_scale, outlier_values, outlier_indices = (
        _C.quantize_store(weight, fixed_scale, layer.error_bits, _OUTLIER_SIGMA))
    if outlier_values is not None and not _C.all_finite(outlier_values):
        raise ValueError("weight holds outliers beyond float16: the KVQ format stores an "
                         "outlier value up to 65504 in magnitude")
    weight_scale = _C.kvq_store_scale(scale, "weight_scale")
    error_scale = _C.kvq_store_scale(error_scale, "error_scale")
    if fixed_scale is None:
        # A locked scale was judged when it was made.
        _warn_small_rows(layer, weight, weight_scale)
    return packed, weight_scale, error_codes, error_scale, outlier_values, outlier_indices


def _store_weight(layer, weight, existing_scale, adapted=False):
    """Quantize `weight` into the layer's buffers.

    With an existing (locked) scale the codes are made against it, in row
    chunks for large 2-D weights; without one the scales are fresh and
    refined.  `adapted`: the existing scale is a new one to store as well.
    """
    if (existing_scale is not None and weight.dim() == 2
            and weight.numel() > _CHUNKED_STORE_MIN_NUMEL):
        layer._quantize_and_store_chunked(weight, existing_scale, weight.device)
        if adapted:
            layer.register_buffer("weight_scale", existing_scale)
        return
    packed, scale, error_codes, error_scale, outlier_values, outlier_indices = (
        _codec_quantize(layer, weight, existing_scale))
    if existing_scale is None:
        stored_scale = scale
    else:
        stored_scale = existing_scale if adapted else None
    _register_quantized(layer, packed, stored_scale, error_codes, error_scale,
                        outlier_values, outlier_indices)


def _store_chunked(layer, weight, existing_scale):
    """Codes, error codes and error scales against a locked per-row scale.

    The layer's kept outliers stay: their positions read the stored values,
    so their error neither is coded nor sets a row's error scale.
    """
    outlier_values = getattr(layer, "outlier_values", None)
    outlier_indices = getattr(layer, "outlier_indices", None)
    if outlier_values is None or outlier_indices is None:
        outlier_values = outlier_indices = None
    int4_packed, error_packed, error_scale = _C.kvq_quantize_locked(
        weight, existing_scale, outlier_indices, layer.error_bits, _STORE_CHUNK_ROWS)
    if outlier_values is not None:
        # Kept outlier positions are overwritten on every read, so their
        # values must follow the weight being stored.
        outlier_values = outlier_values.clone()
        _C.kvq_outliers_refresh_(outlier_values, outlier_indices, weight, 0)
    torch.cuda.empty_cache()
    layer.register_buffer("weight_int4", int4_packed)
    layer.register_buffer("error_packed", error_packed)
    layer.register_buffer("error_scale", error_scale)
    if not hasattr(layer, "outlier_values"):
        layer.register_buffer("outlier_values", None)
        layer.register_buffer("outlier_indices", None)
    elif outlier_values is not None:
        layer.register_buffer("outlier_values", outlier_values)


def _update_weight(layer, new_weight):
    """Quantize a new weight with fresh, refined scales."""
    _require_weight_shape(layer, new_weight, "new_weight")
    packed, scale, error_codes, error_scale, outlier_values, outlier_indices = (
        _codec_quantize(layer, new_weight))
    _register_quantized(layer, packed, scale, error_codes, error_scale,
                        outlier_values, outlier_indices)


def _reconstruct(layer, rows, cols, dtype):
    """The whole (rows, cols) weight in `dtype`, outliers applied."""
    _require_quantized_buffers(layer)
    return _C.kvq_reconstruct(layer.weight_int4, layer.weight_scale, layer.error_packed,
                              layer.error_scale, layer.outlier_values, layer.outlier_indices,
                              rows, cols, layer.error_bits, dtype, _DEQUANT_BLOCK_ROWS)


def _takes_writes_back(tensor):
    """Whether a write can go back into a strided buffer (all are 0-D or 1-D):
    not where elements share memory, nor into an inference tensor."""
    shared = tensor.dim() == 1 and tensor.numel() > 1 and tensor.stride(0) == 0
    return not shared and not tensor.is_inference()


@contextlib.contextmanager
def _contiguous_buffers(layer):
    """The layer's buffers as the extension's in-place writers need them: contiguous.

    A buffer that is not (a state's tensor taken with `assign=True`, sliced
    from a larger one) is replaced by a contiguous copy meanwhile, and what
    was written to the copy goes back into it afterwards, so the memory the
    layer took keeps holding its weight, as an optimizer's step writes into
    a strided parameter.  A buffer whose elements share memory (`expand`)
    cannot hold a write of its own per element, and an inference tensor
    takes no write outside inference mode: the layer keeps the copy.  A
    refused write leaves the buffers as they were.
    """
    strided = {name: tensor for name in _KVQ_BUFFERS
               if (tensor := layer._buffers.get(name)) is not None and not tensor.is_contiguous()}
    copies = {name: tensor.contiguous() for name, tensor in strided.items()}
    layer._buffers.update(copies)
    try:
        yield
    except BaseException:
        layer._buffers.update(strided)
        raise
    with torch.no_grad():
        for name, tensor in strided.items():
            if layer._buffers.get(name) is copies[name] and _takes_writes_back(tensor):
                tensor.copy_(copies[name])
                layer._buffers[name] = tensor


def _encode_rows(layer, weight_chunk, row_start, row_end, cols):
    """Re-encode rows [row_start, row_end) in place against the stored scales."""
    _require_quantized_buffers(layer, TypeError)
    _require_row_range(layer, row_start, row_end)
    # The encoder takes its row length from the chunk: any other shape
    # would write codes at the wrong offsets of the flat buffers.
    if tuple(weight_chunk.shape) != (row_end - row_start, cols):
        raise ValueError("weight_chunk of shape %s does not hold rows %d to %d of %d columns"
                         % (tuple(weight_chunk.shape), row_start, row_end, cols))
    with _contiguous_buffers(layer):
        _C.kvq_encode_rows(weight_chunk, layer.weight_scale, layer.error_scale,
                           layer.weight_int4, layer.error_packed, row_start, layer.error_bits)


def _decode_rows(layer, row_start, row_end, cols):
    """Rows [row_start, row_end) as a new float32 band, outliers not applied."""
    _require_quantized_buffers(layer)
    _require_row_range(layer, row_start, row_end)
    return _C.kvq_decode_rows(layer.weight_int4, layer.weight_scale, layer.error_packed,
                              layer.error_scale, row_start, row_end, cols, layer.error_bits)


def _decode_grad_rows(scales, packed_signs, row_start, row_end, cols, device,
                      padding_row=None):
    """Rows [row_start, row_end) of a compressed (·, cols) gradient as float32.

    Row `padding_row` of the whole gradient, when given, reads as zero.
    """
    return _C.kvq_decode_grad_rows(scales, packed_signs, row_start, row_end, cols,
                                   GROUP_SIZE_KVQ_GRAD, torch.device(device), padding_row)


def _padding_row(layer):
    """The row of an embedding's padding index (negative ones counted from the end), or None.

    That row receives no gradient, as in nn.Embedding: the updates take no step on it.
    """
    padding_idx = getattr(layer, "padding_idx", None)
    if padding_idx is None:
        return None
    rows = _kvq_matrix_shape(layer)[0]
    return padding_idx + rows if padding_idx < 0 else padding_idx


def _held_padding_row(layer):
    """The row a streaming update holds still: the padding row, unless the
    pending gradient holds a read of the whole table (tied logits read
    `weight`), whose share that row takes as nn.Embedding's weight does; a
    lookup leaves it out either way."""
    if getattr(layer, "_grad_reads_padding_row", False):
        return None
    return _padding_row(layer)


def _take_padding_row(layer):
    """The padding row's stored codes, scales and outliers, or None.

    A store of the whole table would round that row again, although it gets
    no gradient; _put_padding_row puts what this took back.
    """
    if _padding_row(layer) is None or layer.weight_int4 is None:
        return None
    return _take_row_of(layer, tuple(getattr(layer, name, None) for name in _KVQ_BUFFERS))


def _put_padding_row(layer, kept, target=None, decay=None, half_target=False):
    """Put the row _take_padding_row took back into the buffers, in place.

    `target`/`decay`: the values the row should move to (weight decay); an
    element takes them only where that moves it toward zero, so the row never
    grows and stays bit for bit when nothing is wanted of it.  `half_target`:
    the target is a shadow's row, which took the kept row rounded to float16
    and cast as the shadow was; where it still holds that, nothing is
    wanted, and where it grew beyond it, a gradient reached the row, which
    is then left as the store of the whole shadow made it.
    """
    if kept is None:
        return
    with _contiguous_buffers(layer):
        values, indices = _C.kvq_put_row_(
            layer.weight_int4, layer.weight_scale, layer.error_packed, layer.error_scale,
            layer.outlier_values, layer.outlier_indices, _padding_row(layer),
            *_kvq_matrix_shape(layer), layer.error_bits, *kept, target=target, decay=decay,
            half_target=half_target)
        if values is not layer.outlier_values or indices is not layer.outlier_indices:
            layer.register_buffer("outlier_values", values)
            layer.register_buffer("outlier_indices", indices)


def _lookup_rows(layer, indices):
    """Rows `indices` of an embedding's table as float32, only those decoded.

    Bit for bit `F.embedding(indices, layer._dequantize(), layer.padding_idx)`,
    with the same errors.
    """
    _require_quantized_buffers(layer)
    rows = layer.num_embeddings
    padding_idx = layer.padding_idx
    if padding_idx is not None and not -rows <= padding_idx < rows:
        raise AssertionError("Padding_idx must be within num_embeddings")
    return _C.kvq_embedding_lookup(indices, layer.weight_int4, layer.weight_scale,
                                   layer.error_packed, layer.error_scale, layer.outlier_values,
                                   layer.outlier_indices, rows, layer.embedding_dim,
                                   layer.error_bits)


# ---- training modes ------------------------------------------------------------

def _enter_shadow(layer, free_quantized):
    """Register the float16 shadow weight; optionally free the six buffers."""
    if getattr(layer, "_shadow_weight", None) is not None:
        return
    kept = _take_padding_row(layer)
    layer.register_parameter("_shadow_weight",
                             nn.Parameter(layer._dequantize(dtype=torch.float16)))
    if kept is not None:
        # The shadow holds the padding row in float16 only: leaving shadow
        # mode puts the stored row back, moved only toward zero, unless a
        # gradient made it grow (_put_padding_row).
        layer._padding_row_kept = kept
    if free_quantized:
        for name in ("weight_int4", "weight_scale", "error_packed", "error_scale"):
            setattr(layer, name, None)
        for name in ("outlier_values", "outlier_indices"):
            if hasattr(layer, name):
                setattr(layer, name, None)
        torch.cuda.empty_cache()


def _leave_shadow(layer):
    """Quantize the shadow weight back with fresh scales and drop the parameter."""
    shadow = getattr(layer, "_shadow_weight", None)
    if shadow is None:
        return
    if not _C.all_finite(shadow.data):
        raise ValueError("the shadow weight is not finite (it holds NaN or infinite values) "
                         "and cannot be quantized; the layer stays in shadow mode.  In "
                         "float16 an optimizer's eps of 1e-8 is 0: use eps >= 1e-4 with "
                         "Adam/AdamW, or SGD (see the README)")
    kept = layer.__dict__.get("_padding_row_kept")
    layer.update_weight(shadow.data)
    if kept is not None:
        _put_padding_row(layer, kept, shadow.data[_padding_row(layer)], half_target=True)
    layer.__dict__.pop("_padding_row_kept", None)
    layer.register_parameter("_shadow_weight", None)


def _enter_streaming(layer, numel, empty_message):
    """Streaming mode for a layer of `numel` weights, size gates included."""
    if layer.weight_int4 is None or layer.weight_int4.numel() == 0:
        raise RuntimeError(empty_message)
    if SCALE_HEADROOM > 1.0 and getattr(layer, "weight_scale", None) is not None:
        # Enlarged scales change what every code means: encode the weight
        # again against them so the stored weight stays the same.  A scale
        # float16 cannot hold is refused first; any other refusal of the
        # store puts the scale and the lock back (the stores replace buffers
        # only once they have all of them), so the layer stays as it was.
        enlarged = layer.weight_scale * SCALE_HEADROOM
        if not _C.all_finite(enlarged):
            raise ValueError("SCALE_HEADROOM = %r enlarges weight_scale beyond float16 (largest "
                             "65504); streaming mode was not entered" % (SCALE_HEADROOM,))
        weight = layer._dequantize(dtype=torch.float32)
        kept = _take_padding_row(layer)  # takes no step, so needs no headroom
        scale, locked = layer.weight_scale, getattr(layer, "_scales_locked", False)
        layer._scales_locked = True
        layer.register_buffer("weight_scale", enlarged)
        try:
            layer._quantize_and_store(weight)
            _put_padding_row(layer, kept)
        except BaseException:
            layer.register_buffer("weight_scale", scale)
            layer._scales_locked = locked
            raise
    layer._streaming_mode = True
    layer._cuda_fused = False
    _clear_streaming_gradient(layer)
    layer._last_signs = None
    layer._credit_scale = 1.0
    layer._scales_locked = True
    layer._lazy_ef_enabled = bool(LAZY_EF_ENABLED) and numel <= _LAZY_EF_MAX_NUMEL
    layer._variance_tracking_enabled = (bool(VARIANCE_TRACKING)
                                        and numel <= _PER_WEIGHT_STATE_MAX_NUMEL)
    layer._grad_prescale_enabled = (bool(GRAD_PRESCALE_ENABLED)
                                    and numel <= _PER_WEIGHT_STATE_MAX_NUMEL)
    layer._lazy_ef_interval = 8
    layer._lazy_ef_step = 0
    layer._lazy_ef_kvq = None
    layer._grad_marker = nn.Parameter(torch.zeros(1, device=layer.weight_int4.device))


def _mode_word(layer):
    """The training mode as the layers print it."""
    return "streaming" if getattr(layer, "_streaming_mode", False) else "shadow"


def _leave_streaming(layer):
    layer._streaming_mode = False
    _clear_streaming_gradient(layer)


def _has_streaming_gradient(layer):
    return getattr(layer, "_grad_scales", None) is not None


def _clear_streaming_gradient(layer):
    layer._grad_reads_padding_row = False
    layer._grad_scales = None
    layer._grad_packed_signs = None
    layer._grad_shape = None
    layer._grad_n = None
    layer._grad_n_groups = None


def _keep_streaming_gradient(layer, grad_weight, reads_padding_row=False):
    """Compress a dense float32 weight gradient onto the layer.

    The first backward pass after an update writes the five gradient
    attributes; further ones add the pending gradient at the magnitude its
    scales record (scale * sign, not the update's 1.25 * scale * sign, so
    what is pending does not grow with each pass) and encode the sum again,
    leaving shape and sizes as the first wrote them.  A linear
    layer's gradient on a GPU takes the outside CUDA compressor where there
    is one.  `reads_padding_row`: the gradient holds a read of the whole
    table, so an embedding's padding row takes its step (_held_padding_row).
    """
    accelerated = (_STREAMING_CUDA_AVAILABLE and grad_weight.device.type == "cuda"
                   and getattr(layer, "_outside_cuda_compressor", False))
    if reads_padding_row:
        layer._grad_reads_padding_row = True
    if getattr(layer, "_grad_scales", None) is None:
        if accelerated:
            scales, packed_signs = kvq_grad_compress_cuda(grad_weight)
            n = grad_weight.numel()
            encoded = (scales, packed_signs, grad_weight.shape, n,
                       (n + GROUP_SIZE_KVQ_GRAD - 1) // GROUP_SIZE_KVQ_GRAD)
        else:
            encoded = _compress_torva_grad(grad_weight)
        (layer._grad_scales, layer._grad_packed_signs, layer._grad_shape,
         layer._grad_n, layer._grad_n_groups) = encoded
        return
    pending = (layer._grad_scales, layer._grad_packed_signs, layer._grad_n,
               layer._grad_n_groups)
    if accelerated:
        combined = _C.grad_expand(*pending, GROUP_SIZE_KVQ_GRAD, grad_weight.device)
        combined.add_(grad_weight.reshape(-1))
        scales, packed_signs = kvq_grad_compress_cuda(combined.view(grad_weight.shape))
    else:
        scales, packed_signs = _accumulate_torva_grad(*pending, grad_weight)
    layer._grad_scales = scales
    layer._grad_packed_signs = packed_signs


# ---- streaming update ------------------------------------------------------------

def _streaming_update(layer, lr, weight_decay, grad_clip, loss_decreased):
    """Apply the pending gradient: row-chunked for large weights, else the full rule.

    The full rule is one transaction.  Every new value of the update state
    is staged; the layer's own stores run with the buffers they replace kept
    aside (a store replaces buffers only once it has all of them), and a
    refusal anywhere puts those back, so the layer, its update state and the
    pending gradient stay as they were and a retry is an uninterrupted
    update.  Only then is the state written and the new buffers copied into
    the kept buffers' storage where all of them fit (`_keep_buffer_storage`),
    which keeps them shared (`share_memory()`).
    """
    if layer._grad_n > _CHUNKED_UPDATE_MIN_NUMEL:
        return layer._update_from_gradient_chunked(lr, weight_decay)

    weight = layer._dequantize(dtype=torch.float32)
    decay = 1.0 - weight_decay * lr if weight_decay > 0 else None
    clip_val = grad_clip if grad_clip is not None else KVQ_GRAD_CLIP
    padding_row = _held_padding_row(layer)
    if padding_row is not None:
        # The padding row's values may share compression groups with looked-up
        # rows; decoded by rows, it reads as zero and so takes no step.
        rows, cols = layer._grad_shape
        grad = _decode_grad_rows(layer._grad_scales, layer._grad_packed_signs, 0, rows, cols,
                                 weight.device, padding_row)
        clip_factor = _C.stream_clip_factor(grad, clip_val)
    elif _decompress_torva_grad is _OWN_GRAD_DECODER:
        # The gradient is decoded and its norm taken in one pass.
        grad, clip_factor = _C.stream_decode_clip(
            layer._grad_scales, layer._grad_packed_signs, layer._grad_n, layer._grad_n_groups,
            GROUP_SIZE_KVQ_GRAD, weight.device, clip_val)
    else:  # a decoder put in its place decodes, as the module's is documented to
        grad = _decompress_torva_grad(layer._grad_scales, layer._grad_packed_signs,
                                      layer._grad_n, layer._grad_n_groups, weight.device)
        clip_factor = _C.stream_clip_factor(grad, clip_val)
    staged = {}  # attribute -> value, written once the update has succeeded
    credit = layer._credit_scale
    if loss_decreased is not None:
        credit = credit * (CREDIT_BOOST if loss_decreased else CREDIT_DAMP)
        credit = credit if credit < 10.0 else 10.0  # a NaN credit becomes 10.0
        credit = staged["_credit_scale"] = float(credit if credit > 0.1 else 0.1)
    grad = grad.view(layer._grad_shape)
    momentum_buffer, momentum_out, coef, var_estimate, prescale = _conditioning_state(
        layer, grad, lr, staged)
    # The sign pass and the conditioning run as one pass over the gradient;
    # the new momentum goes into a tensor of its own, the old one stays.
    staged["_last_signs"], repeated, abs_mean, new_var = _C.stream_sign_condition_(
        grad, clip_factor, layer._last_signs, SIGN_MOMENTUM_BOOST, SIGN_MOMENTUM_BRAKE, credit,
        momentum_buffer, coef, var_estimate, VARIANCE_BETA, VARIANCE_EPS, prescale,
        momentum_out=momentum_out)
    if new_var is not None:
        staged["_var_estimate"] = new_var  # replaced: an estimate held from before keeps its values
    lr_eff = _accumulate_lr(layer, repeated, grad.numel(), lr, staged)
    _C.stream_step_(weight, grad, decay, abs_mean, GRAD_PRESCALE_MIN, GRAD_PRESCALE_MAX,
                    lr_eff)
    staged["_grad_mag_normalized"] = (_C.stream_grad_magnitude(grad) if SCALE_ADAPTIVE_ENABLED
                                      else None)
    del grad

    kept = {name: layer._buffers.get(name, _ABSENT) for name in _KVQ_BUFFERS}
    grad_mag_before = getattr(layer, "_grad_mag_normalized", _ABSENT)
    acc = correct = None
    try:
        # The store reads the adaptive scale's magnitude from the layer.
        layer._grad_mag_normalized = staged["_grad_mag_normalized"]
        row = _take_padding_row(layer) if padding_row is not None else None
        _store_stepped(layer, weight, lr, weight_decay, decay, lr_eff)
        if row is not None:
            _put_padding_row(layer, row, weight[padding_row])
        if getattr(layer, "_lazy_ef_enabled", False):
            acc = layer._lazy_ef_kvq
            if acc is None:
                acc = KVQ4Accumulator(weight.shape, weight.device, dtype=torch.float64)
            step = layer._lazy_ef_step + 1
            correct = step >= layer._lazy_ef_interval
            # The accumulator (no one else holds its limbs) takes the
            # residual against the weight the buffers now hold, in one pass
            # that rebuilds that weight as it goes.  A correcting update only
            # forms the corrected weight from it and leaves the limbs alone:
            # they are cleared once its second store has succeeded.
            corrected = _C.stream_lazy_feedback_(
                acc.limb0, acc.limb1, acc.limb2, acc.limb3, weight, layer.weight_int4,
                layer.weight_scale, layer.error_packed, layer.error_scale, layer.outlier_values,
                layer.outlier_indices, layer.error_bits, _DEQUANT_BLOCK_ROWS,
                LAZY_EF_DECAY if correct else None, keep_limbs=correct)
            if correct:
                row = _take_padding_row(layer) if padding_row is not None else None
                layer._quantize_and_store(corrected)
                if row is not None:
                    _put_padding_row(layer, row, corrected[padding_row])
            staged["_lazy_ef_kvq"] = acc
            staged["_lazy_ef_step"] = 0 if correct else step
    except BaseException:
        _put_back_buffers(layer, kept)
        if grad_mag_before is _ABSENT:
            layer.__dict__.pop("_grad_mag_normalized", None)
        else:
            layer._grad_mag_normalized = grad_mag_before
        raise
    if correct:
        acc.reset()
    _keep_buffer_storage(layer, kept)
    for name, value in staged.items():
        setattr(layer, name, value)
    _clear_streaming_gradient(layer)
    return True


# Stands for a buffer name that was not registered at all.
_ABSENT = object()

# Decoded weights stay below 8 x 65504 (codes) + 127 x 65504 (error codes);
# outliers below 65504.  A float32 step overflows the weight only when its
# decay factor or its rate is far beyond what a bound of the rest allows.
_DECODED_WEIGHT_BOUND = 1e7
_FLOAT32_MAX = 3.4028234663852886e38


def _store_stepped(layer, weight, lr, weight_decay, decay, lr_eff):
    """The layer's store of the stepped weight; a weight the step made
    non-finite is refused naming the setting that did it."""
    try:
        layer._quantize_and_store(weight)
    except ValueError:
        if _C.all_finite(weight):
            raise
        rate = "lr=%r" % (lr,)
        if lr_eff != lr:
            rate += " (%r with the layer's rate multiplier _lr_mult_ema)" % (lr_eff,)
        if decay is not None and not abs(decay) * _DECODED_WEIGHT_BOUND < _FLOAT32_MAX / 2:
            factor = "the decay factor 1 - weight_decay * lr is %r" % (decay,)
            if abs(lr_eff) < _FLOAT32_MAX:
                cause = "weight_decay=%r at %s (%s) makes" % (weight_decay, rate, factor)
            else:
                cause = "%s and weight_decay=%r (%s) make" % (rate, weight_decay, factor)
        else:
            cause = rate + " makes"
        raise ValueError("update_from_gradient: %s the weight non-finite; the update was "
                         "refused, the layer is unchanged and the gradient stays pending"
                         % cause) from None


def _put_back_buffers(layer, kept):
    """Register the buffers a refused update's stores replaced as they were."""
    for name, tensor in kept.items():
        if tensor is _ABSENT:
            layer._buffers.pop(name, None)
        elif layer._buffers.get(name) is not tensor:
            layer.register_buffer(name, tensor)


def _keep_buffer_storage(layer, kept):
    """Write an update's new buffers into the storage of the ones it started
    with, all six or none.

    Every holder of the old tensors (a process sharing them after
    `share_memory()`, a `state_dict()` taken before the update) must see one
    whole weight: the new one when every buffer takes its new value in
    place, else the old one.  A store may change the number of outliers
    (so the outlier buffers' sizes); then the layer keeps the new tensors,
    all of them, and the old ones keep the weight they held.
    """
    pairs = []
    for name in _KVQ_BUFFERS:
        old, new = kept[name], layer._buffers.get(name, _ABSENT)
        if new is old:
            continue
        if (old is _ABSENT or old is None or new is _ABSENT or new is None
                or new.shape != old.shape or new.dtype != old.dtype
                or new.device != old.device or not old.is_contiguous()
                or old.is_inference() or old.requires_grad):
            return
        pairs.append((name, old, new))
    with torch.no_grad():
        for _, old, new in pairs:
            old.copy_(new)
    for name, old, _ in pairs:
        layer.register_buffer(name, old)


def _accumulate_lr(layer, repeated, n, lr, staged):
    """Learning-rate accumulation; returns the effective rate.

    `repeated` is how many of the n gradient signs equal the previous
    update's, or None on the first update after entering streaming mode.
    The new multiplier state goes into `staged`.
    """
    if not LR_ACCUM_ENABLED:
        return lr * getattr(layer, "_lr_mult_ema", 1.0)
    if getattr(layer, "_lr_mult", None) is None:
        mult, ema, warmup_done, peak = 1.0, 1.0, False, 0.0
    else:
        peak, warmup_done = layer._peak_lr_accum, layer._warmup_done
        mult, ema = layer._lr_mult, layer._lr_mult_ema
    if lr > peak:
        peak = lr
    elif lr < peak * 0.95:
        warmup_done = True
    if warmup_done and repeated is not None:
        if repeated / n > 0.5:
            mult = min(mult * LR_ACCUM_BOOST, LR_ACCUM_MAX)
        else:
            mult = max(mult * LR_ACCUM_REDUCE, LR_ACCUM_MIN)
    ema = LR_ACCUM_EMA * ema + (1 - LR_ACCUM_EMA) * mult
    staged.update(_lr_mult=mult, _lr_mult_ema=ema, _warmup_done=warmup_done,
                  _peak_lr_accum=peak)
    return lr * ema


def _conditioning_state(layer, grad, lr, staged):
    """The layer's gradient conditioning state for this update.

    Returns (momentum buffer or None, a new tensor for its next value,
    momentum coefficient, variance estimate or None, whether mean |grad| is
    wanted for the magnitude prescale that runs with the weight step); a
    buffer the first update creates, and the new peak rate, go into
    `staged`.
    """
    momentum_buffer = momentum_out = None
    coef = 0.0
    if GRAD_MOMENTUM_ENABLED:
        momentum_buffer = getattr(layer, "_grad_momentum_buffer", None)
        if momentum_buffer is None:
            momentum_buffer = torch.zeros_like(grad)
            peak_lr = lr
        else:
            peak_lr = layer._peak_lr
        if lr > peak_lr:
            peak_lr = lr
        lr_ratio = lr / peak_lr if LR_SCALED_MOMENTUM and peak_lr > 0 else 1.0
        coef = GRAD_MOMENTUM * lr_ratio
        momentum_out = staged["_grad_momentum_buffer"] = _C.empty_for_fill_like(grad)
        staged["_peak_lr"] = peak_lr
    var_estimate = None
    if getattr(layer, "_variance_tracking_enabled", VARIANCE_TRACKING):
        var_estimate = getattr(layer, "_var_estimate", None)
        if var_estimate is None:
            var_estimate = torch.full_like(grad, 0.001)
    prescale = bool(getattr(layer, "_grad_prescale_enabled", GRAD_PRESCALE_ENABLED))
    return momentum_buffer, momentum_out, coef, var_estimate, prescale


def _row_chunked_update(layer, lr, weight_decay, chunk_rows, rows, cols):
    """The plain rule (decay, step times the rate multiplier average) per row band.

    Bands of `chunk_rows` rows are decoded, stepped and encoded back in place
    against the locked scales; outlier positions are loaded before the step
    and their stored values refreshed after it.
    """
    if chunk_rows <= 0:
        raise ValueError("chunk_rows must be positive, got %d" % chunk_rows)
    if getattr(layer, "_grad_scales", None) is None:
        raise RuntimeError("no gradient is pending: run a backward pass in streaming mode "
                           "before the update")
    _require_quantized_buffers(layer, RuntimeError)
    # Every row's gradient is checked before the first row is written.
    _require_finite_gradient(layer)
    lr_eff = lr * getattr(layer, "_lr_mult_ema", 1.0)
    decay = 1.0 - lr * weight_decay if weight_decay > 0 else None
    padding_row = _held_padding_row(layer)
    kept = _take_padding_row(layer) if padding_row is not None else None
    with _contiguous_buffers(layer):
        outlier_values = getattr(layer, "outlier_values", None)
        outlier_indices = getattr(layer, "outlier_indices", None)
        if outlier_values is None or outlier_indices is None:
            outlier_values = outlier_indices = None
        # One call walks every band (side by side on the CPU); it refuses an
        # update before writing any band.  A band beyond the rows is all of them.
        _C.stream_update_rows_(layer.weight_int4, layer.weight_scale, layer.error_packed,
                               layer.error_scale, outlier_values, outlier_indices,
                               layer._grad_scales, layer._grad_packed_signs, rows, cols,
                               layer.error_bits, GROUP_SIZE_KVQ_GRAD,
                               min(chunk_rows, max(rows, 1)), decay, lr_eff, padding_row)
        _put_padding_row(layer, kept, decay=decay)
    _clear_streaming_gradient(layer)
    return True


# How the update entries take their settings: a NaN or infinite rate, decay
# or clip norm is refused before anything changes (it would otherwise reach
# the quantizer, or with a clip norm pass silently), so is a negative clip
# norm (it would flip the gradient), and `loss_decreased` must be a boolean
# (numpy's and a 0-dim bool tensor's count), since the string "False" is true.
_CHUNKED_UPDATE_SETTINGS = {"lr": to_finite_float, "weight_decay": to_finite_float}
_UPDATE_SETTINGS = dict(_CHUNKED_UPDATE_SETTINGS, grad_clip=to_finite_non_negative_float,
                        loss_decreased=to_exact_bool)


# ---- linear layer ----------------------------------------------------------------

def _take_bias_and_mode(layer, source):
    """Give `layer` a copy of `source`'s bias and `source`'s training flag.

    The bias stays trainable or frozen as the user left the source's, so an
    optimizer built from `requires_grad` trains what it trained before.
    """
    bias = source.bias
    if bias is not None:
        # Made trainable first, so a bias that cannot train is refused by torch.
        layer.bias = nn.Parameter(bias.data.clone())
        layer.bias.requires_grad_(bias.requires_grad)
    else:
        layer.register_parameter("bias", None)
    layer.train(source.training)


_LINEAR_SIZES = ("in_features", "out_features")


class KVQTrainableLinear(nn.Module):
    """Linear layer whose weight is held in the KVQ format.

    Frozen, it rebuilds the weight from its buffers on every forward.  It
    trains either through a float16 shadow weight (`enable_training`, any
    optimizer, `disable_training`) or in streaming mode
    (`enable_streaming_training`, then per step forward, backward and
    `update_from_gradient`).
    """

    _load_from_state_dict = _kvq_load_from_state_dict
    _apply = _kvq_apply
    __prepare_scriptable__ = _refuse_scripting
    # A gradient on a GPU takes the outside CUDA compressor where there is one.
    _outside_cuda_compressor = True

    @_bind_with_error_bits
    def __init__(self, in_features: int, out_features: int, bias: bool = True,
                 error_bits: int = 2, device=None):
        _refuse_meta(device)
        _refuse_empty(type(self), (out_features, in_features), in_features=in_features,
                      out_features=out_features)
        super().__init__()
        self.in_features = in_features
        self.out_features = out_features
        self.error_bits = error_bits
        self._quantize_and_store(torch.randn(out_features, in_features, device=device) * 0.02)
        if bias:
            self.bias = nn.Parameter(torch.zeros(out_features, device=device))
        else:
            self.register_parameter("bias", None)

    @classmethod
    @_bind_with_error_bits
    def from_linear(cls, linear, error_bits: int = 2):
        """Build a frozen layer from an `nn.Linear`, quantizing its weight once."""
        _refuse_source(cls, linear, _LINEAR_SIZES)
        layer = cls.__new__(cls)
        nn.Module.__init__(layer)
        layer.in_features = linear.in_features
        layer.out_features = linear.out_features
        layer.error_bits = error_bits
        layer._quantize_and_store(linear.weight.data)
        _take_bias_and_mode(layer, linear)
        return layer

    # ---- storage -----------------------------------------------------------

    def _takes_gpu_quantizer(self, weight, existing_scale):
        """Whether a store goes through the bound GPU quantizer.

        The binder is probed for every CUDA weight.  The quantizer writes each
        row from a fresh byte, which is the flat layout only when the row
        length is a multiple of 4; other weights take the tensor codec.
        """
        return (weight.device.type == "cuda" and _init_cuda_quant() and self.error_bits == 2
                and existing_scale is None and weight.dim() == 2 and weight.shape[1] % 4 == 0)

    @bind
    def _quantize_and_store(self, weight: torch.Tensor):
        _require_weight_shape(self, weight, "weight")
        existing_scale = _locked_scale(self)
        grad_mag = getattr(self, "_grad_mag_normalized", None)
        adapted = False
        if existing_scale is not None and grad_mag is not None and SCALE_ADAPTIVE_ENABLED:
            # The adapted scale is rounded to float16 and stored, so the codes
            # are always read back with the scale they were made with.
            existing_scale = _C.kvq_adaptive_scale(existing_scale, grad_mag, SCALE_ADAPTIVE_MIN,
                                                   SCALE_ADAPTIVE_MAX)
            adapted = True
        if self._takes_gpu_quantizer(weight, existing_scale):
            int4_packed, int4_scale, error_packed, error_scale = _cuda_quantize(weight)
            weight_scale = _C.kvq_store_scale(int4_scale, "weight_scale")
            error_scale = _C.kvq_store_scale(error_scale, "error_scale")
            _warn_small_rows(self, weight, weight_scale)
            _register_quantized(self, int4_packed, weight_scale, error_packed, error_scale,
                                None, None)
            return
        _store_weight(self, weight, existing_scale, adapted)

    @bind
    def _quantize_and_store_chunked(self, weight: torch.Tensor, existing_scale: torch.Tensor,
                                    device):
        """Memory-efficient chunked quantization for training updates.

        Processes weight matrix in chunks to avoid creating full-size intermediate tensors.
        Critical for training 6B+ models on 16GB GPUs.
        """
        # Codes are made on the weight's device; `device` names the same one.
        _store_chunked(self, weight, existing_scale)

    @bind
    def update_weight(self, new_weight: torch.Tensor):
        """Update weights with KVQ re-quantization (called after optimizer step)."""
        _update_weight(self, new_weight)

    @bind
    def drop_outlier_table(self):
        """Forget the CPU forward's table of outliers; the next forward rebuilds it.

        The table holds the outliers' values and positions and, for
        forwards of up to 4 input rows, what the codes and scales give at
        those positions.  It follows every change of the buffers that torch can
        see (stores, loads, moves, in-place writes to a buffer or to a
        `state_dict()` entry, new memory or another view of the same
        memory).  Call this after writing the buffers in a way torch cannot
        see: through `.data` (a `.data` tensor
        counts its writes apart from the buffer's), through their storage
        (`untyped_storage()`), from another process that shares them
        (`share_memory()`), through a `.numpy()` view or a tensor from
        `torch.from_dlpack` (each counts its writes apart from the buffer's),
        or through a tensor given their storage with `set_()`.
        """
        self.__dict__.pop("_outlier_table_cache", None)

    @bind(converters={"dtype": to_dtype})
    def _dequantize(self, dtype=torch.float32):
        """Reconstruct weight: INT4 + error + outliers.

        Args:
            dtype: Output dtype (float32 or float16). Using float16 saves memory.
        """
        return _reconstruct(self, self.out_features, self.in_features, dtype)

    @bind
    def _quantize_rows(self, weight_chunk: torch.Tensor, row_start: int, row_end: int):
        """Quantize rows back to KVQ format. Uses locked scales."""
        _encode_rows(self, weight_chunk, row_start, row_end, self.in_features)

    @bind
    def _dequantize_rows(self, row_start: int, row_end: int):
        """Dequantize specific rows from KVQ format. Memory-efficient."""
        return _decode_rows(self, row_start, row_end, self.in_features)

    # ---- computing -------------------------------------------------------

    @bind
    def forward(self, x: torch.Tensor):
        _refuse_tracing(self)
        if getattr(self, "_streaming_mode", False):
            return KVQLinearFunction.apply(x, self._grad_marker, self)
        shadow = getattr(self, "_shadow_weight", None)
        bias = self.bias.to(x.dtype) if self.bias is not None else None
        if shadow is not None:
            return F.linear(x, shadow.to(x.dtype), bias)
        _require_quantized_buffers(self)
        return _KVQFrozenLinearFunction.apply(x, bias, self)

    @property
    def weight(self):
        return _read_weight(self)

    def extra_repr(self):
        return "in=%d, out=%d, error_bits=%d, mode=%s" % (
            self.in_features, self.out_features, self.error_bits, _mode_word(self))

    # ---- training modes ----------------------------------------------------

    @bind
    def enable_training(self, free_quantized: bool = True):
        """Train through a float16 shadow weight; by default free the buffers."""
        _enter_shadow(self, free_quantized)

    @bind
    def disable_training(self):
        """Quantize the shadow weight back into the buffers with fresh scales."""
        _leave_shadow(self)

    @bind
    def enable_streaming_training(self, cuda_fused: bool = True):
        """Train the quantized weight itself with compressed gradients."""
        _enter_streaming(self, self.out_features * self.in_features,
                         "Cannot enable streaming mode: KVQ buffers are empty. "
                         "Call disable_training() first to re-quantize shadow weights.")
        self._cuda_state = None

    @bind
    def disable_streaming_training(self):
        """Leave streaming mode, dropping any pending gradient; scales stay locked."""
        _leave_streaming(self)

    @bind
    def has_streaming_gradient(self) -> bool:
        """Whether a backward pass has left a gradient that no update has applied."""
        return _has_streaming_gradient(self)

    # ---- streaming update --------------------------------------------------

    @bind(converters=_UPDATE_SETTINGS)
    def update_from_gradient(self, lr: float = 1e-4, weight_decay: float = 0.0,
                             grad_clip: Optional[float] = None,
                             loss_decreased: Optional[bool] = None) -> bool:
        """Apply the pending compressed gradient to the quantized weight.

        Args:
            lr: learning rate (recommend lr * KVQ_LR_SCALE for compressed gradients).
            weight_decay: decoupled weight decay; only values above 0 act.
            grad_clip: maximum gradient norm, not negative; None for KVQ_GRAD_CLIP.
            loss_decreased: whether the training loss went down on this step, as
                a bool, numpy bool or 0-dim bool tensor (None: not known).

        Returns:
            False when no gradient is pending, else True.  A refused update
            changes nothing and leaves the gradient pending.
        """
        if getattr(self, "_grad_scales", None) is None:
            return False
        _require_finite_gradient(self)
        if getattr(self, "_cuda_fused", False) and self._cuda_state is not None:
            return self._fused_update(lr)
        return _streaming_update(self, lr, weight_decay, grad_clip, loss_decreased)

    def _fused_update(self, lr):
        """The update through the outside fused kernel (`_cuda_fused` layers)."""
        kvq_fused_update_v2_cuda(self.weight_int4, self.weight_scale, self.error_packed,
                                 self.error_scale, self._grad_scales, self._grad_packed_signs,
                                 self._cuda_state, lr, self.out_features, self.in_features)
        if getattr(self, "_lazy_ef_enabled", False):
            self._lazy_ef_step = getattr(self, "_lazy_ef_step", 0) + 1
            if self._lazy_ef_step >= self._lazy_ef_interval:
                if getattr(self, "error_packed", None) is not None:
                    self._quantize_and_store(self._dequantize(dtype=torch.float32))
                self._lazy_ef_step = 0
        self._grad_scales = None
        self._grad_packed_signs = None
        return True

    @bind(converters=_CHUNKED_UPDATE_SETTINGS)
    def _update_from_gradient_chunked(self, lr: float, weight_decay: float,
                                      chunk_rows: int = 128):
        """Apply the pending gradient 128 rows at a time, scales locked.

        Only weight decay and the step scaled by the layer's learning-rate
        multiplier average take part; the update state is left as it is.
        """
        return _row_chunked_update(self, lr, weight_decay, chunk_rows, self.out_features,
                                   self.in_features)

    @bind
    def _decompress_grad_rows(self, row_start: int, row_end: int, scales: torch.Tensor,
                              packed_signs: torch.Tensor, device):
        """Rows [row_start, row_end) of a compressed gradient as float32."""
        return _decode_grad_rows(scales, packed_signs, row_start, row_end, self.in_features,
                                 device)


# ---- embedding layer -------------------------------------------------------------

def _embedding_padding_idx(padding_idx, num_embeddings):
    """`padding_idx` checked and normalised as nn.Embedding does: a negative
    index counts from the end of the table."""
    if padding_idx is None:
        return None
    if not -num_embeddings <= padding_idx < num_embeddings:
        raise ValueError("Padding_idx must be within num_embeddings")
    return padding_idx + num_embeddings if padding_idx < 0 else padding_idx


_EMBEDDING_SIZES = ("num_embeddings", "embedding_dim")


class KVQTrainableEmbedding(nn.Module):
    """Embedding layer with KVQ error tracking."""

    _load_from_state_dict = _kvq_load_from_state_dict
    _save_to_state_dict = _save_embedding_state
    _apply = _kvq_apply
    __prepare_scriptable__ = _refuse_scripting
    # Its state holds the dtype of its lookups (`_output_dtype`).
    _saves_output_dtype = True

    @_bind_with_error_bits
    def __init__(self, num_embeddings: int, embedding_dim: int,
                 padding_idx: Optional[int] = None, error_bits: int = 2, device=None):
        _refuse_meta(device)
        _refuse_empty(type(self), (num_embeddings, embedding_dim), num_embeddings=num_embeddings,
                      embedding_dim=embedding_dim)
        padding_idx = _embedding_padding_idx(padding_idx, num_embeddings)
        super().__init__()
        self.num_embeddings = num_embeddings
        self.embedding_dim = embedding_dim
        self.padding_idx = padding_idx
        self.error_bits = error_bits
        self._quantize_and_store(
            torch.randn(num_embeddings, embedding_dim, device=device) * 0.02)

    @classmethod
    @_bind_with_error_bits
    def from_embedding(cls, embedding, error_bits: int = 2):
        """Convert existing Embedding layer."""
        _refuse_source(cls, embedding, _EMBEDDING_SIZES)
        padding_idx = _embedding_padding_idx(embedding.padding_idx, embedding.num_embeddings)
        layer = cls.__new__(cls)
        nn.Module.__init__(layer)
        layer.num_embeddings = embedding.num_embeddings
        layer.embedding_dim = embedding.embedding_dim
        layer.padding_idx = padding_idx
        layer.error_bits = error_bits
        layer._quantize_and_store(embedding.weight.data)
        # Lookups return the source table's dtype, as the source's own did.
        if embedding.weight.is_floating_point():
            layer._output_dtype = embedding.weight.dtype
        layer.train(embedding.training)
        return layer

    # ---- storage -----------------------------------------------------------

    @bind
    def _quantize_and_store(self, weight: torch.Tensor):
        """Quantize weight. When _scales_locked=True, reuses existing scales."""
        _require_weight_shape(self, weight, "weight")
        _store_weight(self, weight, _locked_scale(self))

    @bind
    def _quantize_and_store_chunked(self, weight: torch.Tensor, existing_scale: torch.Tensor,
                                    device):
        """Memory-efficient chunked quantization for embedding training updates."""
        # Codes are made on the table's device; `device` names the same one.
        _store_chunked(self, weight, existing_scale)

    @bind
    def update_weight(self, new_weight: torch.Tensor):
        """Quantize a new table with fresh scales."""
        _update_weight(self, new_weight)

    @bind(converters={"dtype": to_dtype})
    def _dequantize(self, dtype=torch.float32):
        """Reconstruct weight with chunked processing to minimize peak memory."""
        return _reconstruct(self, self.num_embeddings, self.embedding_dim, dtype)

    @bind
    def _quantize_rows(self, weight_chunk: torch.Tensor, row_start: int, row_end: int):
        """Quantize rows back to KVQ format. Uses locked scales."""
        _encode_rows(self, weight_chunk, row_start, row_end, self.embedding_dim)

    @bind
    def _dequantize_rows(self, row_start: int, row_end: int):
        """Dequantize specific rows from KVQ format. Memory-efficient."""
        return _decode_rows(self, row_start, row_end, self.embedding_dim)

    # ---- lookup --------------------------------------------------------------

    @bind
    def forward(self, x: torch.Tensor):
        _refuse_tracing(self)
        # Rows are looked up in float32 and given the module's dtype (the
        # source table's, float32 for a new layer, until a conversion records
        # another); the cast is part of the graph, so gradients come back as
        # float32.
        dtype = getattr(self, "_output_dtype", torch.float32)
        if getattr(self, "_streaming_mode", False):
            return KVQEmbeddingFunction.apply(x, self._grad_marker, self).to(dtype)
        shadow = getattr(self, "_shadow_weight", None)
        if shadow is not None:
            # The float32 widening is part of the graph, so the gradient
            # reaches the shadow in float16 rounded from the float32 sum.
            return F.embedding(x, shadow.float(), self.padding_idx).to(dtype)
        return _lookup_rows(self, x).to(dtype)

    @property
    def weight(self):
        """Return dequantized weight for compatibility with PyTorch layers."""
        return _read_weight(self)

    def extra_repr(self):
        padding = "" if self.padding_idx is None else ", padding_idx=%d" % self.padding_idx
        return "num_embeddings=%d, embedding_dim=%d%s, error_bits=%d, mode=%s" % (
            self.num_embeddings, self.embedding_dim, padding, self.error_bits, _mode_word(self))

    # ---- training modes ----------------------------------------------------

    @bind
    def enable_training(self, free_quantized: bool = True):
        """Enable training mode with shadow FP16 parameter for gradients.

        With free_quantized (the default) the quantized buffers are released
        while the shadow trains; disable_training() quantizes it back.
        """
        _enter_shadow(self, free_quantized)

    @bind
    def disable_training(self):
        """Disable training mode, re-quantize shadow weight."""
        _leave_shadow(self)

    @bind
    def enable_streaming_training(self, cuda_fused: bool = True):
        """Enable streaming (shadow-free) training mode for embedding.

        Lookups then leave the table gradient on the layer in compressed form;
        update_from_gradient() applies it.  cuda_fused is accepted and
        ignored: the embedding has no fused update.
        """
        _enter_streaming(self, self.num_embeddings * self.embedding_dim,
                         "Cannot enable streaming mode: KVQ buffers are empty.")

    @bind
    def disable_streaming_training(self):
        """Disable streaming mode."""
        _leave_streaming(self)

    @bind
    def has_streaming_gradient(self) -> bool:
        """Check if there's a pending compressed gradient from streaming mode."""
        return _has_streaming_gradient(self)

    # ---- streaming update --------------------------------------------------

    @bind(converters=_UPDATE_SETTINGS)
    def update_from_gradient(self, lr: float = 1e-4, weight_decay: float = 0.0,
                             grad_clip: Optional[float] = None,
                             loss_decreased: Optional[bool] = None) -> bool:
        """Apply stored compressed gradient to update KVQ embedding weights directly.

        TORVA-PURE: loss-aware credit assignment (trust the weights while the
        loss falls, distrust them while it rises) and sign momentum (a boost
        of 1.3 where a gradient element keeps its sign from the previous step,
        a brake of 0.7 where it flips).  Pass lr * KVQ_LR_SCALE for
        compressed gradients.

        Returns:
            False when no gradient is pending, else True.
        """
        if getattr(self, "_grad_scales", None) is None:
            return False
        _require_finite_gradient(self)
        return _streaming_update(self, lr, weight_decay, grad_clip, loss_decreased)

    @bind(converters=_CHUNKED_UPDATE_SETTINGS)
    def _update_from_gradient_chunked(self, lr: float, weight_decay: float,
                                      chunk_rows: int = 128):
        """Apply the pending gradient 128 rows at a time, scales locked.

        Only weight decay and the step scaled by the layer's learning-rate
        multiplier average take part; the update state is left as it is.
        """
        return _row_chunked_update(self, lr, weight_decay, chunk_rows, self.num_embeddings,
                                   self.embedding_dim)

    @bind
    def _decompress_grad_rows(self, row_start: int, row_end: int, scales: torch.Tensor,
                              packed_signs: torch.Tensor, device):
        """Decompress gradient for specific rows. Memory-efficient + vectorized."""
        return _decode_grad_rows(scales, packed_signs, row_start, row_end, self.embedding_dim,
                                 device)


# ---- convolution layers ------------------------------------------------------
#
# The convolution layers hold their weight as one (rows, cols) KVQ matrix,
# rows the weight's first dimension and cols the product of the rest, and
# rebuild it on every forward.  Only the bias trains.


def _pair(value):
    """A tuple unchanged, anything else v as (v, v)."""
    return value if isinstance(value, tuple) else (value, value)


def _store_conv_weight(layer, weight):
    """Quantize a convolution weight of any rank into the layer's buffers.

    The weight is read as its row-major (first dimension, rest) matrix: a
    view when the memory layout allows one, else a row-major copy (a
    channels-last weight), so the buffers never depend on the layout.  The
    shape is recorded together with the buffers, only once both quantizers
    have succeeded, so a failed store leaves the layer as it was.
    """
    packed, scale, error_codes, error_scale, outlier_values, outlier_indices = _codec_quantize(
        layer, weight.reshape(weight.shape[0], -1))
    layer._weight_shape = weight.shape
    _register_quantized(layer, packed, scale, error_codes, error_scale, outlier_values,
                        outlier_indices)


def _rebuild_conv_weight(layer, dtype=torch.float32):
    """The layer's weight in `dtype` in its own shape, outliers written back."""
    rows, cols = _kvq_matrix_shape(layer)
    return _reconstruct(layer, rows, cols, dtype).view(layer._weight_shape)


def _read_conv_weight(layer):
    """A convolution's decoded weight, for modules that read a child's `weight`
    without calling it, in the module's dtype as _read_weight gives it."""
    return _rebuild_conv_weight(layer, _module_dtype(layer))


_conv_weight = property(_read_conv_weight,
                        doc="The decoded weight, in the source's shape and the module's "
                            "dtype (float32 until a conversion), read-only.")


def _require_conv_groups(in_channels, out_channels, groups):
    """Refuse, as nn.Conv* do, groups that do not split both channel counts."""
    if groups <= 0:
        raise ValueError("groups must be a positive integer")
    if in_channels % groups != 0:
        raise ValueError("in_channels must be divisible by groups")
    if out_channels % groups != 0:
        raise ValueError("out_channels must be divisible by groups")


def _require_floating_input(x):
    """Refuse an input the decoded weight cannot follow: it is cast to the
    input's dtype, and an integer cast truncates the weight to zeros."""
    if not x.is_floating_point():
        raise TypeError("Input type (%s) should be a floating point type: the quantized "
                        "weight is decoded to the input's dtype" % x.dtype)


def _conv_bias(layer, x):
    """The bias in the input's dtype; the conversion passes its gradient back."""
    return layer.bias.to(x.dtype) if layer.bias is not None else None


def _padded_sides(layer):
    """F.pad's amounts for the layer's padding, last dimension first.

    A named padding is resolved as torch's convolutions resolve it: 'valid'
    pads nothing, 'same' splits d * (k - 1) with the smaller half first.
    """
    kernel = layer.kernel_size if isinstance(layer.kernel_size, tuple) else (layer.kernel_size,)
    dims = len(kernel)
    padding, dilation = layer.padding, layer.dilation
    if not isinstance(dilation, tuple):
        dilation = (dilation,) * dims
    if padding == "same":
        totals = [d * (k - 1) for d, k in zip(dilation, kernel)]
        sides = [(total // 2, total - total // 2) for total in totals]
    elif padding == "valid":
        sides = [(0, 0)] * dims
    else:
        padding = padding if isinstance(padding, tuple) else (padding,) * dims
        sides = [(p, p) for p in padding]
    return [amount for pair in reversed(sides) for amount in pair]


def _conv_input(layer, x):
    """The input to convolve and the padding to convolve it with.

    A layer converted from a convolution that pads in reflect, replicate or
    circular mode pads the input in that mode first and then convolves
    without padding, as torch's own convolution does for those modes.
    """
    mode = getattr(layer, "padding_mode", "zeros")
    if mode == "zeros":
        return x, layer.padding
    return F.pad(x, _padded_sides(layer), mode=mode), 0


_CONV_SIZES = ("in_channels", "out_channels", "kernel_size")


def _refuse_conv_source(cls, conv):
    """Refuse a source convolution the layer class cannot stand in for."""
    _refuse_source(cls, conv, _CONV_SIZES)
    mode = getattr(conv, "padding_mode", "zeros")
    if cls is KVQTrainableConvTranspose2d and mode != "zeros":
        raise ValueError('Only "zeros" padding mode is supported for ConvTranspose2d')


def _conv_extra_repr(layer):
    return (str(layer.in_channels) + ", " + str(layer.out_channels) + ", kernel="
            + str(layer.kernel_size) + ", error_bits=" + str(layer.error_bits))


def _conv_from_source(cls, conv, names, error_bits):
    """A layer of `cls` built from `conv` without running the constructor.

    The hyper-parameters `names` are copied by reference, with the source's
    padding mode, and the source's weight is quantized as it is (its dtype
    and device); the bias and the training flag are taken over.
    """
    _refuse_conv_source(cls, conv)
    layer = cls.__new__(cls)
    nn.Module.__init__(layer)
    for name in names:
        setattr(layer, name, getattr(conv, name))
    layer.padding_mode = getattr(conv, "padding_mode", "zeros")
    layer.error_bits = error_bits
    layer._quantize_and_store(conv.weight.data)
    _take_bias_and_mode(layer, conv)
    return layer


def _init_conv_weight_and_bias(layer, weight_shape, bias, out_channels, device):
    """Store a small random starting weight (std 0.02) and a zero bias if asked."""
    _refuse_meta(device)
    _refuse_empty(type(layer), weight_shape, in_channels=layer.in_channels,
                  out_channels=layer.out_channels, kernel_size=layer.kernel_size)
    layer._quantize_and_store(torch.randn(*weight_shape, device=device) * 0.02)
    if bias:
        layer.bias = nn.Parameter(torch.zeros(out_channels, device=device))
    else:
        layer.register_parameter("bias", None)


_CONV_COPIED = ("in_channels", "out_channels", "kernel_size", "stride", "padding", "dilation",
                "groups")
_CONV_TRANSPOSE_COPIED = ("in_channels", "out_channels", "kernel_size", "stride", "padding",
                          "output_padding", "dilation", "groups")


class _KVQConvNd(nn.Module):
    """What the quantized convolutions share, as torch's _ConvNd: the stored
    weight, its state entries, the forward up to the convolution itself
    (`_conv_forward`, per class) and the printed form."""

    _load_from_state_dict = _kvq_load_from_state_dict
    _save_to_state_dict = _kvq_save_weight_shape
    _apply = _kvq_apply
    __prepare_scriptable__ = _refuse_scripting

    @bind
    def _quantize_and_store(self, weight: torch.Tensor):
        """Quantize the weight ([out, in, *kernel], or [in, out, *kernel] transposed) and store."""
        _store_conv_weight(self, weight)

    @bind
    def _dequantize(self):
        return _rebuild_conv_weight(self)

    @bind
    def forward(self, x: torch.Tensor) -> torch.Tensor:
        _refuse_tracing(self)
        _require_floating_input(x)
        weight = self._dequantize().to(x.dtype)
        x_in, padding = _conv_input(self, x)
        return self._conv_forward(x_in, weight, _conv_bias(self, x), padding)

    weight = _conv_weight

    def extra_repr(self) -> "str":
        return _conv_extra_repr(self)


class KVQTrainableConv2d(_KVQConvNd):
    """Conv2d layer with KVQ error tracking - for vision models (ResNet, ConvNeXt, etc.)."""

    @_bind_with_error_bits
    def __init__(self, in_channels: int, out_channels: int, kernel_size, stride=1, padding=0,
                 dilation=1, groups=1, bias=True, error_bits: int = 2,
                 device: Optional[torch.device] = None):
        _require_conv_groups(in_channels, out_channels, groups)
        super().__init__()
        self.in_channels = in_channels
        self.out_channels = out_channels
        self.kernel_size = _pair(kernel_size)
        self.stride = _pair(stride)
        self.padding = _pair(padding)
        self.dilation = _pair(dilation)
        self.groups = groups
        self.error_bits = error_bits
        _init_conv_weight_and_bias(self, (out_channels, in_channels // groups, *self.kernel_size),
                                   bias, out_channels, device)

    @classmethod
    @_bind_with_error_bits
    def from_conv2d(cls, conv: "nn.Conv2d", error_bits: int = 2) -> "KVQTrainableConv2d":
        """Convert existing Conv2d layer."""
        return _conv_from_source(cls, conv, _CONV_COPIED, error_bits)

    def _conv_forward(self, x, weight, bias, padding):
        return F.conv2d(x, weight, bias, self.stride, padding, self.dilation, self.groups)


class KVQTrainableConv1d(_KVQConvNd):
    """Conv1d layer with KVQ error tracking - for audio models (Wav2Vec, etc.)."""

    @_bind_with_error_bits
    def __init__(self, in_channels: int, out_channels: int, kernel_size: int, stride=1,
                 padding=0, dilation=1, groups=1, bias=True, error_bits: int = 2,
                 device: Optional[torch.device] = None):
        _require_conv_groups(in_channels, out_channels, groups)
        super().__init__()
        self.in_channels = in_channels
        self.out_channels = out_channels
        self.kernel_size = kernel_size
        self.stride = stride
        self.padding = padding
        self.dilation = dilation
        self.groups = groups
        self.error_bits = error_bits
        _init_conv_weight_and_bias(self, (out_channels, in_channels // groups, kernel_size), bias,
                                   out_channels, device)

    @classmethod
    @_bind_with_error_bits
    def from_conv1d(cls, conv: "nn.Conv1d", error_bits: int = 2) -> "KVQTrainableConv1d":
        """Convert existing Conv1d layer."""
        return _conv_from_source(cls, conv, _CONV_COPIED, error_bits)

    def _conv_forward(self, x, weight, bias, padding):
        return F.conv1d(x, weight, bias, self.stride, padding, self.dilation, self.groups)


class KVQTrainableConvTranspose2d(_KVQConvNd):
    """ConvTranspose2d with KVQ - for diffusion models (U-Net decoder, GANs)."""

    @_bind_with_error_bits
    def __init__(self, in_channels: int, out_channels: int, kernel_size, stride=1, padding=0,
                 output_padding=0, groups=1, bias=True, dilation=1, error_bits: int = 2,
                 device: Optional[torch.device] = None):
        _require_conv_groups(in_channels, out_channels, groups)
        super().__init__()
        self.in_channels = in_channels
        self.out_channels = out_channels
        self.kernel_size = _pair(kernel_size)
        self.stride = _pair(stride)
        self.padding = _pair(padding)
        self.output_padding = _pair(output_padding)
        self.dilation = _pair(dilation)
        self.groups = groups
        self.error_bits = error_bits
        _init_conv_weight_and_bias(self, (in_channels, out_channels // groups, *self.kernel_size),
                                   bias, out_channels, device)

    @classmethod
    @_bind_with_error_bits
    def from_conv_transpose2d(cls, conv: "nn.ConvTranspose2d",
                              error_bits: int = 2) -> "KVQTrainableConvTranspose2d":
        """Convert existing ConvTranspose2d layer."""
        return _conv_from_source(cls, conv, _CONV_TRANSPOSE_COPIED, error_bits)

    def _conv_forward(self, x, weight, bias, padding):
        # Only "zeros" padding is taken (_refuse_conv_source), so `padding` is the layer's.
        return F.conv_transpose2d(x, weight, bias, self.stride, padding, self.output_padding,
                                  self.groups, self.dilation)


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


# The kinds of candidate layers by the converter's tag, in the order a
# candidate is matched against them: the first match decides.
_LAYER_KINDS = {
    "linear": _LayerKind(nn.Linear, KVQTrainableLinear, lambda: nn.Linear(1, 1)),
    "embedding": _LayerKind(nn.Embedding, KVQTrainableEmbedding, lambda: nn.Embedding(1, 1)),
    "conv2d": _LayerKind(nn.Conv2d, KVQTrainableConv2d, lambda: nn.Conv2d(1, 1, 1)),
    "conv_transpose2d": _LayerKind(nn.ConvTranspose2d, KVQTrainableConvTranspose2d,
                                   lambda: nn.ConvTranspose2d(1, 1, 1)),
    "conv1d_native": _LayerKind(nn.Conv1d, KVQTrainableConv1d, lambda: nn.Conv1d(1, 1, 1)),
    # transformers' Conv1D, converted as the linear layer of its transposed weight.
    "conv1d_hf": _LayerKind(Conv1D, KVQTrainableLinear, lambda: Conv1D(1, 1)),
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
        if kind.candidate is Conv1D and not HAS_CONV1D:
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
    _to_error_bits("error_bits", error_bits)
    return _C.quantize_store_check(_layer_matrix(child, layer_type), error_bits, _OUTLIER_SIGMA,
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
# quantized layer defines is replaced, nor is anything bound to the source
# (its methods would compute with the replaced layer and keep it alive); an
# attribute that is the source itself becomes the quantized layer.
#
# What the layer cannot take stays with a layer left dense: what its class
# defines beyond its candidate class (a property or method a parent may
# read), and anything among what would move that holds the source (a
# functools.partial over it, a closure, a hook bound to one of its methods),
# which would keep the replaced layer and its weight alive beside the
# quantized copy and compute with them.

# What a class may define beside its candidate class and still convert:
# Python's own bookkeeping (the last two since Python 3.13), its constructor,
# whose work is the instance state taken over, and its forward, which
# `_computes_as` judges.
_CLASS_BOOKKEEPING = frozenset({"__module__", "__qualname__", "__doc__", "__dict__",
                                "__weakref__", "__annotations__", "__init__", "forward",
                                "__firstlineno__", "__static_attributes__"})


def _class_additions(module, base):
    """The names that `module`'s class defines beyond its candidate class
    `base` and `_CLASS_BOOKKEEPING`, sorted (the class that
    torch.nn.utils.parametrize makes is looked through: its weight is the
    quantized weight's work)."""
    mro = _parametrize.type_before_parametrizations(module).__mro__
    names = set()
    for cls in mro[:mro.index(base)]:
        names.update(vars(cls))
    return sorted(names - _CLASS_BOOKKEEPING)


# Values that `_holds` compares but does not look into.
_OPAQUE = (nn.Module, torch.Tensor, type, types.ModuleType, str, bytes, int, float, complex)


def _holds(value, target):
    """Whether `value` is `target` or holds it in a container, a function's
    closure or defaults, a functools.partial, a bound method or a plain
    object's attributes.  Modules, tensors, classes and Python modules are
    not looked into (nor a function's globals)."""
    stack, seen = [value], set()
    while stack:
        value = stack.pop()
        if value is target:
            return True
        if isinstance(value, _OPAQUE) or id(value) in seen:
            continue
        seen.add(id(value))
        if isinstance(value, dict):
            stack += value.keys()
            stack += value.values()
        elif isinstance(value, (list, tuple, set, frozenset)):
            stack += value
        elif isinstance(value, types.MethodType):
            stack += (value.__self__, value.__func__)
        elif isinstance(value, types.BuiltinMethodType):
            stack.append(value.__self__)
        elif isinstance(value, functools.partial):
            stack += (value.func, value.args, value.keywords)
        elif isinstance(value, types.FunctionType):
            stack += gc.get_referents(*(value.__closure__ or ()))
            stack += (value.__defaults__, value.__kwdefaults__)
        elif hasattr(value, "__dict__"):
            stack.append(vars(value))
    return False


def _holds_itself(child, layer_type):
    """Whether what would move from `child` to its quantized layer (its own
    attributes and its hooks) holds `child`, other than as an attribute
    that is `child` itself or a method bound to it, neither of which moves
    as it is."""
    base = _base_state(layer_type)
    moving = [value for name, value in vars(child).items()
              if name not in base and value is not child
              and getattr(value, "__self__", None) is not child]
    moving += [hook for name in _HOOK_DICTS for hook in getattr(child, name).values()]
    return any(_holds(value, child) for value in moving)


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
        if own(name) and getattr(value, "__self__", None) is not source:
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


def _dense_reason(child, layer_type, path):
    """(why `child` stays dense, how the summary names it), or None for a
    layer to convert."""
    base = _LAYER_KINDS[layer_type].candidate
    if not _computes_as(child, base):
        return _OWN_FORWARD, path
    added = _class_additions(child, base)
    if added:
        return _CLASS_ADDS, "%s (%s)" % (path, ", ".join(added))
    if _holds_itself(child, layer_type):
        return _HOLDS_ITSELF, path
    return None


# ---- modules that share one weight parameter
#
# transformers ties weights by making modules hold one parameter (Zamba2's
# shared blocks, the shared embeddings of encoder-decoder models).  A module
# alike the one whose weight it holds becomes that module's quantized layer,
# placed in its places too, so the two compute with one weight and train as
# one, as the loader makes such a tie; any other (a head tied to an
# embedding, a layer with a bias of its own) converts on its own.


def _same_value(a, b):
    """Whether two attribute values of layers are equal (tensors by value); a
    comparison that cannot be made counts as unequal."""
    if a is b:
        return True
    if isinstance(a, torch.Tensor) or isinstance(b, torch.Tensor):
        return (isinstance(a, torch.Tensor) and isinstance(b, torch.Tensor)
                and "meta" not in (a.device.type, b.device.type)
                and (a.shape, a.dtype, a.device) == (b.shape, b.dtype, b.device)
                and torch.equal(a, b))
    try:
        return bool(a == b)
    except (TypeError, ValueError, RuntimeError):
        return False


def _ties_as_one(module, first):
    """Whether `module`, holding `first`'s weight parameter, can be replaced
    by `first`'s quantized layer: one class, equal attributes and buffers,
    the same other parameters (a bias tied too), child modules and hooks
    (none but shared ones: a hook of one would otherwise run in the other's
    place, or lose the handle that removes it)."""
    if type(module) is not type(first):
        return False
    state, first_state = vars(module), vars(first)
    if state.keys() != first_state.keys():
        return False
    for name, value in state.items():
        other = first_state[name]
        if name == "_parameters":
            same = value.keys() == other.keys() and all(value[k] is other[k] for k in value)
        elif name == "_buffers":
            same = value.keys() == other.keys() and all(
                _same_value(value[k], other[k]) for k in value)
        else:
            same = _same_value(value, other)
        if not same:
            return False
    return True


def _layers_by_weight(found):
    """The candidates `found` (parent, name, layer, kind, path), one entry
    per quantized layer to make: (the layer, its kind, its first path, its
    places, the ids of the layers it stands for).

    A layer in several places becomes one quantized layer set in each of
    them, so it stays shared, and so does a layer alike (`_ties_as_one`)
    the first one holding its weight parameter; its weights count once, and
    its first path names it.
    """
    by_layer = {}
    first_of = {}
    holders = {}
    for parent, child_name, child, layer_type, path in found:
        if id(child) not in first_of:
            weight = child._parameters.get("weight")
            firsts = holders.setdefault(id(weight), []) if weight is not None else []
            first = next((f for f in firsts if _ties_as_one(child, f)), child)
            if first is child:
                firsts.append(child)
            first_of[id(child)] = id(first)
        entry = by_layer.setdefault(first_of[id(child)], (child, layer_type, path, [], set()))
        entry[3].append((parent, child_name))
        entry[4].add(id(child))
    return by_layer


def _given_back(source, layer):
    """Weak references to `source` and to every tensor it holds that its
    quantized layer `layer` does not hold: what its conversion gives back."""
    kept = {id(t) for t in [*layer.parameters(), *layer.buffers(), *vars(layer).values()]}
    tensors = [*source.parameters(), *source.buffers(),
               *(v for v in vars(source).values() if isinstance(v, torch.Tensor))]
    return [weakref.ref(source)] + [weakref.ref(t) for t in tensors if id(t) not in kept]


def _nominal_bytes_per_param(error_bits):
    return (error_bits / 8) * 0.5 + 0.5


def _print_conversion_summary(converted, skipped, total_params, kvq_params, error_bits,
                              quantized=(), left_dense=None):
    """Print the conversion summary.

    `quantized`: (weights, error_bits) of each layer that was already
    quantized before the call; they count as compressed, each at its own
    width, and line 1 names how many there were.  `left_dense`: for each
    reason a large enough layer stayed dense (see `_dense_reason`), the
    names of those layers, on a last line per reason.
    """
    bytes_per_param = _nominal_bytes_per_param(error_bits)
    held = sum(n for n, _ in quantized)
    compressed = kvq_params + held
    compressed_bytes = kvq_params * bytes_per_param + sum(
        n * _nominal_bytes_per_param(bits) for n, bits in quantized)
    if held:
        bytes_per_param = compressed_bytes / compressed
    total = total_params + held
    # error_bits -8 estimates 0 bytes; any layer would have refused it, so
    # it can only come with every candidate skipped.
    compression = 4 / bytes_per_param if bytes_per_param else math.inf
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


@bind
def make_kvq_trainable(model, error_bits: int = 2, min_params: int = 1024,
                       verbose: bool = True):
    """Convert model to use KVQ trainable weights."""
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
            if child is None:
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
    by_layer = _layers_by_weight(layers_to_convert)
    layers_to_convert.clear()
    # Every candidate is judged and checked before the model changes, and
    # the tiny-weight warnings are given then, so that one turned into an
    # error stops the conversion before it starts.
    skipped_layers = set()
    left_dense = {reason: [] for reason in (_OWN_FORWARD, _CLASS_ADDS, _HOLDS_ITSELF)}
    small_rows = {}
    # The module each layer is converted from, and the pre-hook its conversion
    # consumes (a weight_norm, spectral_norm or pruning hook), if any.
    sources = {}
    for child, layer_type, path, _, members in by_layer.values():
        small = child.weight.numel() < min_params
        dense = None if small else _dense_reason(child, layer_type, path)
        if dense is not None:
            left_dense[dense[0]].append(dense[1])
        if small or dense is not None:
            skipped_layers.update(members)
        else:
            sources[id(child)] = _source_under_hooks(child, path)
            small_rows[id(child)] = _require_convertible(sources[id(child)][0], layer_type,
                                                         error_bits, path)
    for child, layer_type, path, _, _ in by_layer.values():
        if small_rows.get(id(child)):
            rows, cols = _layer_matrix(sources[id(child)][0], layer_type).shape
            _small_rows_warning(_LAYER_KINDS[layer_type].layer.__name__, rows, cols,
                                small_rows[id(child)], path)
    # The model is widened once every layer is converted.  A converted
    # layer's weight decodes to float32, and its bias follows it out of
    # half precision: modules that read both directly (nn.MultiheadAttention
    # reads out_proj's) need one dtype.
    taken = []
    # Layers are popped as they are handled, so no reference to a replaced
    # layer (or to storage its weight shares) outlives its conversion.
    pending = list(by_layer.values())
    by_layer.clear()
    pending.reverse()
    while pending:
        child, layer_type, path, places, _ = pending.pop()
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
        for parent, child_name in places:
            setattr(parent, child_name, new_layer)
        # The replaced layer's memory goes with its last reference.  A full
        # collection, whose cost grows with every object the program holds,
        # runs only where the layer or a tensor it gave up is still alive
        # then: held by a reference cycle, which only a collection frees
        # (with the collector off, also garbage that holds the weights
        # without the layer: a dropped optimizer), or by the caller or a
        # layer still to convert, which nothing frees.
        replaced = _given_back(child, new_layer)
        del child, source, new_layer
        if any(ref() is not None for ref in replaced):
            gc.collect()
        if torch.cuda.is_available():
            torch.cuda.empty_cache()
        converted += 1
        kvq_params += n_params
    _force_float32(model, skipped_layers, taken)
    _keep_a_parameter(model)

    if verbose:
        _print_conversion_summary(converted, skipped, total_params, kvq_params, error_bits,
                                  tuple(quantized.values()), left_dense)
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


# ---- self-test (python -m norax.kvq_trainable) ------------------------------

if __name__ == "__main__":
    print("=" * 60)
    print("TORVA TRAINABLE WEIGHTS TEST")
    print("=" * 60)

    class TestModel(nn.Module):
        def __init__(self):
            super().__init__()
            self.embed = nn.Embedding(1000, 256)
            self.fc1 = nn.Linear(256, 512)
            self.fc2 = nn.Linear(512, 256)
            self.fc3 = nn.Linear(256, 10)

        def forward(self, x):
            x = self.embed(x)
            x = F.relu(self.fc1(x))
            x = F.relu(self.fc2(x))
            return self.fc3(x.mean(dim=1))

    print("\n1. Creating model...")
    model = TestModel()

    print("\n2. Enabling TORVA training...")
    model = make_kvq_trainable(model, error_bits=2)

    print("\n3. Testing forward pass...")
    x = torch.randint(0, 1000, (4, 32))
    out = model(x)
    print("  Output shape: " + str(out.shape))

    print("\n4. Testing backward pass...")
    y = torch.randint(0, 10, (4,))
    loss = F.cross_entropy(out, y)
    loss.backward()
    print("  Loss: " + format(loss.item(), ".4f"))

    print("\n" + "=" * 60)
    print("TORVA: All tests passed!")
    print("=" * 60)
