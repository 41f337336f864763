# The autograd Functions of the quantized layers (frozen, streaming, a read
# of `weight`, a recorded input gradient), the CPU products' outlier table,
# and the gathering of the weight-gradient shares one backward pass gives a
# streaming layer.

import functools
import threading
import weakref

import torch
import torch.nn as nn
from torch.autograd import Function
from torch.autograd.function import once_differentiable

from .. import _C
from .._binding import bind
from .. import kvq_trainable as _pkg
from .codec import _keep_streaming_gradient
from .storage import _KVQ_BUFFERS, _require_quantized_buffers, _lookup_rows


def _require_layer(kvq_module, example):
    """Refuse an autograd function's layer argument that is no quantized layer."""
    if not isinstance(kvq_module, nn.Module) or not hasattr(kvq_module, "_dequantize"):
        raise TypeError("Argument 'kvq_module' has incorrect type (expected a quantized "
                        "layer such as %s, got %s)" % (example, type(kvq_module).__name__))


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
        weight = _C.kvq_reconstruct(*product_args, grad_output.dtype, _pkg._DEQUANT_BLOCK_ROWS)
        return grad_output.matmul(weight)
    return _C.kvq_linear_input_grad(grad_output, *product_args, _pkg._DEQUANT_BLOCK_ROWS,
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
        return _C.kvq_linear(x, *args, bias, _pkg._DEQUANT_BLOCK_ROWS,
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
                                    _pkg._DEQUANT_BLOCK_ROWS)
        return grad_output.matmul(weight)

    @staticmethod
    @once_differentiable
    def backward(ctx, grad_grad_x):
        grad_output, = ctx.saved_tensors
        kvq_module = ctx.kvq_module
        grad_grad_output = None
        if ctx.needs_input_grad[0]:
            weight = _C.kvq_reconstruct(*_kvq_product_args(kvq_module), grad_grad_x.dtype,
                                        _pkg._DEQUANT_BLOCK_ROWS)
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
        out = _C.kvq_linear(x, *_kvq_product_args(kvq_module), bias, _pkg._DEQUANT_BLOCK_ROWS,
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
