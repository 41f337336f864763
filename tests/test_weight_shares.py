"""Modules that read a quantized layer's `weight`, and how one backward pass
gathers the weight-gradient shares a streaming layer gets from its calls,
its weight reads and its recorded input gradients."""

import copy
import pickle
import threading

import pytest
import torch
import torch.nn as nn
import torch.nn.functional as F
from torch.nn.utils import parametrize

import norax.kvq_trainable as kt
from norax import _C
from norax.kvq_trainable import (KVQTrainableConv1d, KVQTrainableConv2d,
                                 KVQTrainableConvTranspose2d, KVQTrainableEmbedding,
                                 KVQTrainableLinear,
                                 _clear_streaming_gradient, make_kvq_trainable)

from layer_kinds import coded, float_twin, in_mode, weight_gradient
from test_layer_state import round_trip

MODES = ("frozen", "shadow", "streaming")


class CalledAndRead(nn.Module):
    """A linear layer both read (`F.linear(x, proj.weight)`) and called."""

    def __init__(self):
        super().__init__()
        self.proj = nn.Linear(16, 16)

    def forward(self, x):
        return F.linear(x, self.proj.weight).tanh() + self.proj(x)


class TiedLogits(nn.Module):
    """An embedding whose table also gives the logits, with a padding row."""

    def __init__(self):
        super().__init__()
        self.emb = nn.Embedding(40, 16, padding_idx=3)
        with torch.no_grad():   # as a trained table may hold it
            self.emb.weight[3].uniform_(-1, 1)

    def forward(self, ids):
        return self.emb(ids).tanh() @ self.emb.weight.t()


def tokens():
    return torch.tensor([[3, 5, 7, 3], [1, 3, 9, 39]])


def features(dtype=torch.float32):
    return torch.randn(2, 5, 16, generator=torch.Generator().manual_seed(1)).to(dtype)


def tiny_mamba():
    transformers = pytest.importorskip("transformers")
    config = transformers.MambaConfig(vocab_size=48, hidden_size=16, state_size=4,
                                      num_hidden_layers=1, intermediate_size=32,
                                      conv_kernel=4, time_step_rank=8)
    ids = torch.randint(0, 48, (2, 6), generator=torch.Generator().manual_seed(1))
    return transformers.MambaForCausalLM(config), lambda m, dtype: m(ids).logits


# name: () -> (model, run(model, dtype of its inputs)); each model reads a
# child's weight instead of (or besides) calling it.
READERS = {
    "MultiheadAttention": lambda: (
        nn.MultiheadAttention(16, 2, batch_first=True),
        lambda m, dtype: m(features(dtype), features(dtype), features(dtype))[0]),
    "TransformerEncoderLayer": lambda: (
        nn.TransformerEncoderLayer(16, 2, 32, dropout=0.0, batch_first=True),
        lambda m, dtype: m(features(dtype))),
    "F.linear of layer.weight": lambda: (CalledAndRead(), lambda m, dtype: m(features(dtype))),
    "tied embedding": lambda: (TiedLogits(), lambda m, dtype: m(tokens())),
    "Mamba dt_proj": tiny_mamba,
}


def float_model(model):
    """`model` with every quantized layer replaced by the float layer it computes."""
    twin = copy.deepcopy(model)
    for path, layer in list(model.named_modules()):
        if isinstance(layer, (KVQTrainableLinear, KVQTrainableEmbedding)):
            twin.set_submodule(path, float_twin(layer))
    return twin


class SharesOfReads(nn.Module):
    """A parametrization of a float layer's weight that keeps the gradient
    each read of the weight gets (a call reads it once, a module reading
    `weight` once more), before autograd sums them into the weight's .grad."""

    def __init__(self):
        super().__init__()
        self.shares = []

    def forward(self, weight):
        read = weight.view_as(weight)
        if read.requires_grad:
            read.register_hook(self.shares.append)
        return read


def keep_shares(layer):
    """The list that will hold the gradient of every read of `layer.weight`."""
    reads = SharesOfReads()
    parametrize.register_parametrization(layer, "weight", reads)
    return reads.shares


def weight_grad(layer):
    """The .grad of a float layer's weight, parametrized by keep_shares or not."""
    if parametrize.is_parametrized(layer, "weight"):
        return layer.parametrizations.weight.original.grad
    return layer.weight.grad


def assert_shadow_gradient(shadow, expected, shares, rtol, atol):
    """A shadow's gradient against the float twin's, up to the rounding of
    each share to the shadow's dtype and of each sum of shares there.

    The shadow takes every read's share in its own dtype (float16 after
    enable_training()), rounded once, and autograd sums the shares there:
    each rounding errs by a part of the shares' magnitude, not of their sum,
    which is far smaller where they cancel.  A relative tolerance of the
    summed magnitudes holds for two shares at 2 x 2^-11 (float16) or
    2 x 2^-8 (bfloat16 twins and shadows), within the tolerances given.
    """
    magnitude = torch.stack([share.float().abs() for share in shares]).sum(0)
    error = (shadow.grad.float() - expected.float()).abs()
    assert len(shares) <= 2 and (error <= rtol * magnitude + atol).all(), error.max()


# (mode, dtype the model is cast to, whether the cast follows entering the
# mode): a half model in each mode, and shadows of every dtype (float16 by
# enable_training(), converted by a cast that follows it).
CASTS = [(mode, dtype, False) for mode in MODES
         for dtype in (torch.float32, torch.float16, torch.bfloat16)]
CASTS += [("shadow", torch.float32, True), ("shadow", torch.bfloat16, True)]
# dtype: (rtol, atol) of the outputs, then of the shadow's gradient, against
# the float twin's (the shadow's float16 gradient against a float32 or a
# bfloat16 one)
TOLERANCES = {torch.float32: ((1e-4, 1e-5), (2e-3, 1e-4)),
              torch.float16: ((1e-3, 1e-5), (2e-3, 1e-4)),
              torch.bfloat16: ((1.6e-2, 1e-5), (1.6e-2, 1e-4))}


def cast_id(case):
    mode, dtype, after = case
    return "%s-%s%s" % (mode, str(dtype).split(".")[1], " shadow" if after else "")


@pytest.mark.parametrize("mode, dtype, after", CASTS, ids=map(cast_id, CASTS))
@pytest.mark.parametrize("name", READERS)
def test_a_module_reading_weight_computes_and_trains_as_its_float_twin(name, mode, dtype,
                                                                         after):
    torch.manual_seed(3)
    model, run = READERS[name]()
    make_kvq_trainable(model, error_bits=8, min_params=0, verbose=False)
    layers = [m for m in model.modules() if isinstance(m, (KVQTrainableLinear,
                                                           KVQTrainableEmbedding))]
    if not after:
        model.to(dtype)
    for layer in layers:
        in_mode(layer, mode)
    if after:
        model.to(dtype)
    twin = float_model(model).to(dtype)
    twins = dict(twin.named_modules())
    shares = {path: keep_shares(twins[path]) for path, layer in model.named_modules()
              if layer in layers}
    (rtol, atol), (grad_rtol, grad_atol) = TOLERANCES[dtype]
    for layer in layers:   # what reads `weight` computes in the model's dtype
        assert layer.weight.dtype == dtype
    got, want = run(model, dtype), run(twin, dtype)
    assert got.dtype == want.dtype
    # In half precision the quantized products round where torch's do not:
    # an output can differ by a unit in the last place of the values it was
    # made from, up to the largest output (a LayerNorm's outputs near zero
    # are differences of larger values), not of its own.
    torch.testing.assert_close(got, want, rtol=rtol,
                               atol=atol + torch.finfo(dtype).eps * want.abs().max().item())
    if mode == "frozen":
        return
    # A fixed weighting of the outputs: the sum of their squares would give
    # the encoder layer no gradient at all (its last LayerNorm's outputs have
    # a fixed norm), only rounding noise, whose signs no two sums share.
    weighting = torch.randn(got.shape, generator=torch.Generator().manual_seed(4))
    (got.float() * weighting).sum().backward()
    (want.float() * weighting).sum().backward()
    for path, layer in model.named_modules():
        if layer not in layers:
            continue
        expected = weight_grad(twins[path]).float()
        if mode == "shadow":   # the gradient reaches the shadow, whatever its dtype
            assert_shadow_gradient(layer._shadow_weight, expected, shares[path], grad_rtol,
                                   grad_atol)
        else:   # one pass's shares compressed once, as the float .grad holds them
            # (summed in another order than autograd's: tiny values may flip sign)
            assert torch.cosine_similarity(weight_gradient(layer), coded(expected),
                                           dim=0) > 0.99


# (the dtype the model is cast to, the dtype of the state it then takes with assign=True)
ASSIGNED = [(torch.float16, torch.float32), (torch.bfloat16, torch.float32),
            (torch.float32, torch.float16)]


@pytest.mark.parametrize("dtype, state_dtype", ASSIGNED,
                         ids=["%s model, %s state" % (str(a)[6:], str(b)[6:]) for a, b in ASSIGNED])
@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("name", READERS)
def test_a_module_reading_weight_computes_in_the_dtype_of_a_state_assigned_after_a_cast(
        name, mode, dtype, state_dtype):
    # As a float model takes its state's tensors with their dtype, the
    # quantized layers give `weight` in the dtype of what they were assigned.
    torch.manual_seed(3)
    model, run = READERS[name]()
    make_kvq_trainable(model, error_bits=8, min_params=0, verbose=False)
    model.eval()   # the encoder's fused inference path reads every weight
    source = copy.deepcopy(model).to(state_dtype)
    for each in (model, source):
        for layer in each.modules():
            if isinstance(layer, (KVQTrainableLinear, KVQTrainableEmbedding)):
                in_mode(layer, mode)
    model.to(dtype)
    model.load_state_dict(round_trip(source.state_dict()), assign=True)
    got, want = run(model, state_dtype), run(source, state_dtype)
    assert got.dtype == want.dtype
    if name == "Mamba dt_proj":
        # Its head has no bias: nothing the head is assigned tells the dtype
        # the model reads its weight in (`lm_head.weight.dtype`), which stays
        # the cast's.
        torch.testing.assert_close(got, want, rtol=1.6e-2, atol=1e-2)
    else:
        assert torch.equal(got, want)


@pytest.mark.parametrize("dtype", [torch.float32, torch.bfloat16])
def test_a_shadow_layers_weight_is_a_copy_in_the_modules_dtype_writing_to_which_changes_nothing(
        dtype):
    layer = KVQTrainableLinear(16, 8).to(dtype)
    layer.enable_training()   # a float16 shadow
    shadow = layer._shadow_weight.detach().clone()
    read = layer.weight
    assert read.dtype == dtype and torch.equal(read, shadow.to(dtype))
    with torch.no_grad():
        read.mul_(2)
    assert torch.equal(layer._shadow_weight, shadow)
    for cast in (layer.double, layer.half):   # a shadow in the module's dtype is the parameter
        cast()
        assert layer.weight is layer._shadow_weight


# kind: a frozen layer of that kind
FROZEN_KINDS = {
    "linear": lambda: KVQTrainableLinear(8, 6),
    "embedding": lambda: KVQTrainableEmbedding(10, 6, padding_idx=1),
    "conv1d": lambda: KVQTrainableConv1d(4, 6, 3),
    "conv2d": lambda: KVQTrainableConv2d(4, 6, 3),
    "conv_transpose2d": lambda: KVQTrainableConvTranspose2d(4, 6, 3),
}
# name: (conversion, the dtype `weight` has after it)
CONVERSIONS = {
    "half": (lambda m: m.half(), torch.float16),
    "bfloat16": (lambda m: m.to(torch.bfloat16), torch.bfloat16),
    "double": (lambda m: m.double(), torch.float64),
    "half, then a move": (lambda m: m.half().to("cpu"), torch.float16),
    "half, then float": (lambda m: m.half().float(), torch.float32),
    "a move": (lambda m: m.to("cpu"), torch.float32),
}


@pytest.mark.parametrize("conversion", CONVERSIONS)
@pytest.mark.parametrize("kind", FROZEN_KINDS)
def test_weight_is_decoded_in_the_dtype_the_module_was_converted_to(kind, conversion):
    convert, dtype = CONVERSIONS[conversion]
    torch.manual_seed(2)
    layer = FROZEN_KINDS[kind]()
    decoded = layer.weight
    assert decoded.dtype == torch.float32
    convert(layer)
    for copied in (layer, copy.deepcopy(layer), pickle.loads(pickle.dumps(layer))):
        weight = copied.weight
        assert weight.dtype == dtype and torch.equal(weight, decoded.to(dtype))


# ---- one gathering per backward pass ----------------------------------------

def square_linear():
    layer = KVQTrainableLinear.from_linear(nn.Linear(8, 8))
    layer.enable_streaming_training()
    return layer


# name: (layer, x) -> output; each gives one layer two shares in one pass.
TWICE = {
    "called twice": lambda layer, x: layer(layer(x).tanh()),
    "read twice": lambda layer, x: F.linear(F.linear(x, layer.weight).tanh(), layer.weight),
    "called and read": lambda layer, x: F.linear(layer(x).tanh(), layer.weight),
}


@pytest.mark.parametrize("how", ["plain pass", "penalty pass", "weight named as input"])
@pytest.mark.parametrize("name", TWICE)
def test_the_shares_of_one_pass_are_compressed_once(name, how):
    torch.manual_seed(5)
    layer = square_linear()
    twin = float_twin(layer)
    x = torch.randn(4, 8)
    for target, weight in ((layer, layer._grad_marker), (twin, twin.weight)):
        leaf = x.clone().requires_grad_()
        out = TWICE[name](target, leaf)
        if how == "penalty pass":
            grad, = torch.autograd.grad(out.tanh().sum(), leaf, create_graph=True)
            out = grad
        # naming the inputs makes the engine run only the nodes that lead to them
        out.square().sum().backward(inputs=[weight] if how == "weight named as input" else None)
    assert not layer._layer_shares.passes   # nothing held after the pass
    assert torch.cosine_similarity(weight_gradient(layer), coded(twin.weight.grad),
                                   dim=0) > 0.9999


def test_a_layer_called_once_compresses_its_share_at_once():
    layer = square_linear()
    leaf = torch.randn(3, 8, requires_grad=True)
    out = layer(leaf)
    seen = []   # what the layer holds once its node has run, before the pass ends
    leaf.register_hook(lambda grad: seen.append((layer.has_streaming_gradient(),
                                                 len(layer._layer_shares.passes))))
    out.sum().backward()
    assert seen == [(True, 0)]


@pytest.mark.parametrize("inputs, counts", [
    (None, {"w": 2, "v": 1}),
    ("v", {"w": 0, "v": 1}),   # only the nodes that lead to the named inputs run
])
def test_the_leaf_uses_of_a_pass(inputs, counts):
    leaves = {"w": torch.ones(2, requires_grad=True), "v": torch.ones(2, requires_grad=True)}
    w, v = leaves["w"], leaves["v"]
    hidden = w * 2 + w.exp()   # w feeds MulBackward and ExpBackward, v feeds AddBackward
    seen = {}

    def record(grad):
        uses = _C.pass_leaf_uses()
        for name, leaf in leaves.items():
            seen[name] = _C.leaf_uses_of(uses, torch.autograd.graph.get_gradient_edge(leaf).node)

    out = hidden + v
    out.register_hook(record)
    out.sum().backward(inputs=[leaves[inputs]] if inputs else None)
    assert seen == counts
    root = w * 3   # a root is not among the nodes the engine records for its pass
    root.register_hook(record)
    root.backward(torch.ones(2))
    assert seen["w"] == 0


def test_leaf_uses_are_read_only_inside_a_pass_and_from_their_table():
    node = torch.autograd.graph.get_gradient_edge(torch.ones(1, requires_grad=True)).node
    with pytest.raises(RuntimeError, match="inside a backward pass"):
        _C.pass_leaf_uses()
    with pytest.raises(RuntimeError, match=r"int64 tensor of shape \[k, 2\]"):
        _C.leaf_uses_of(torch.zeros(3, dtype=torch.long), node)
    with pytest.raises(TypeError, match="node"):
        _C.leaf_uses_of(torch.zeros(0, 2, dtype=torch.long), torch.ones(1))
    assert _C.leaf_uses_of(torch.zeros(0, 2, dtype=torch.long), node) == 0


def test_a_pass_asks_about_its_own_nodes_only(monkeypatch):
    # Graphs kept alive (`running = running + loss`, logits kept for a
    # metric) must not make later passes slower: a pass asks the engine
    # about as many nodes whatever else is alive.
    layer = square_linear()
    x = torch.randn(3, 8)
    asked = []
    ask = torch._C._will_engine_execute_node
    monkeypatch.setattr(torch._C, "_will_engine_execute_node",
                        lambda node: asked.append(node) or ask(node))
    running, kept_logits, counts = 0, [], []
    for _ in range(40):
        kept_logits.append(layer(x))   # never run backward through
        loss = TWICE["called twice"](layer, x).sum()
        asked.clear()
        loss.backward()
        counts.append(len(asked))
        running = running + loss
    assert counts == [counts[0]] * 40 and counts[0] <= 4


@pytest.mark.parametrize("reentrant", [True, False])
def test_a_reentrant_checkpoint_segment_is_a_pass_of_its_own(reentrant):
    torch.manual_seed(10)
    layer = square_linear()
    x = torch.randn(4, 8)
    inner = torch.utils.checkpoint.checkpoint(lambda t: layer(t).tanh(), x.requires_grad_(),
                                              use_reentrant=reentrant)
    layer(inner).square().sum().backward()
    # the float twin's two uses through two leaves: outer share first, then the segment's
    weight = float_twin(layer).weight.detach()
    w_inner, w_outer = weight.clone().requires_grad_(), weight.clone().requires_grad_()
    bias = layer.bias.detach()
    F.linear(F.linear(x, w_inner, bias).tanh(), w_outer, bias).square().sum().backward()
    if reentrant:   # compressed on its own, then added to the outer pass's compressed share
        scales, signs, _, n, n_groups = kt._compress_torva_grad(w_outer.grad)
        expected = kt._decompress_torva_grad(
            *kt._accumulate_torva_grad(scales, signs, n, n_groups, w_inner.grad), n, n_groups,
            "cpu")
    else:   # one pass, one compression of the sum
        expected = coded(w_outer.grad + w_inner.grad)
    assert torch.cosine_similarity(weight_gradient(layer), expected, dim=0) > 0.9999


def test_a_share_through_a_replaced_marker_is_kept_too():
    torch.manual_seed(13)
    layer = square_linear()
    x = torch.randn(3, 8)
    first = layer(x).tanh()
    layer.enable_streaming_training()   # a new marker: the later calls feed that one
    layer(layer(first).tanh()).sum().backward()
    weight, bias = layer.weight.detach(), layer.bias.detach()
    w = [weight.clone().requires_grad_() for _ in range(3)]
    F.linear(F.linear(F.linear(x, w[0], bias).tanh(), w[1], bias).tanh(), w[2], bias).sum().backward()
    # the later two calls gathered, the first call's share kept on its own, not lost
    scales, signs, _, n, n_groups = kt._compress_torva_grad(w[1].grad + w[2].grad)
    expected = kt._decompress_torva_grad(
        *kt._accumulate_torva_grad(scales, signs, n, n_groups, w[0].grad), n, n_groups, "cpu")
    assert torch.cosine_similarity(weight_gradient(layer), expected, dim=0) > 0.9999


def test_a_shallow_copy_keeps_its_own_shares():
    torch.manual_seed(9)
    layer = square_linear()
    x = torch.randn(3, 8)
    layer(x).sum().backward()   # the layer has gathered before it is copied
    _clear_streaming_gradient(layer)
    shallow = copy.copy(layer)
    apart = copy.deepcopy(layer), copy.deepcopy(layer)
    (layer(x).sum() + shallow(x).square().sum()).backward()
    apart[0](x).sum().backward()
    apart[1](x).square().sum().backward()
    for got, want in zip((layer, shallow), apart):
        assert torch.equal(got._grad_scales, want._grad_scales)
        assert torch.equal(got._grad_packed_signs, want._grad_packed_signs)


def penalty_graph(first, second, leaf):
    """A penalty on the input gradient through `first` and `second`; returns
    the penalty and `first`'s output, whose gradient the penalty's pass
    computes between the shares it gives `first`."""
    hidden = first(leaf)
    grad, = torch.autograd.grad(second(hidden.tanh()).sum(), leaf, create_graph=True)
    return grad.square().sum(), hidden


def test_a_pass_that_raises_leaves_nothing_held():
    torch.manual_seed(6)
    first, second = square_linear(), square_linear()
    x = torch.randn(3, 8)
    untouched = copy.deepcopy(first)
    penalty, hidden = penalty_graph(first, second, x.clone().requires_grad_())
    held = []

    def nan_check(grad):
        held.append(len(first._layer_shares.passes))
        raise RuntimeError("NaN in the gradient")

    hidden.register_hook(nan_check)
    with pytest.raises(RuntimeError, match="NaN in the gradient"):
        penalty.backward()
    assert held == [1]   # the pass was gathering a sum for the layer when it failed
    assert not first._layer_shares.passes and not first.has_streaming_gradient()
    for layer in (first, untouched):   # the next pass is as if the failed one never ran
        penalty_graph(layer, second, x.clone().requires_grad_())[0].backward()
    assert torch.equal(first._grad_scales, untouched._grad_scales)
    assert torch.equal(first._grad_packed_signs, untouched._grad_packed_signs)


def test_passes_in_two_threads_keep_their_own_sums():
    torch.manual_seed(7)
    first, second = square_linear(), square_linear()
    serial = copy.deepcopy(first)
    x = torch.randn(3, 8)
    both_gathering = threading.Barrier(2, timeout=30)
    errors = []

    def wait_for_the_other(grad):
        both_gathering.wait()

    def one_pass():
        try:
            penalty, hidden = penalty_graph(first, second, x.clone().requires_grad_())
            hidden.register_hook(wait_for_the_other)
            penalty.backward()
        except BaseException as error:  # reported by the main thread
            errors.append(error)

    threads = [threading.Thread(target=one_pass) for _ in range(2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert not errors
    for _ in range(2):   # the same two passes, one after the other
        penalty_graph(serial, second, x.clone().requires_grad_())[0].backward()
    assert torch.equal(first._grad_scales, serial._grad_scales)
    assert torch.equal(first._grad_packed_signs, serial._grad_packed_signs)


# ---- the padding row of an embedding whose table is read --------------------

def sgd_step_and_store(emb):
    torch.optim.SGD([emb._shadow_weight], lr=0.5).step()
    emb.disable_training()


# name: (mode, what the layer is cast to in that mode or None, layer -> what its
# update gives); the streaming rules, and a shadow of each dtype trained by
# SGD and quantized back.
PADDING_UPDATES = {
    "streaming": ("streaming", None, lambda emb: emb.update_from_gradient(0.05)),
    "streaming row-chunked": ("streaming", None, lambda emb: emb.update_from_gradient(0.05)),
    "shadow": ("shadow", None, sgd_step_and_store),
    "bfloat16 shadow": ("shadow", torch.bfloat16, sgd_step_and_store),
    "float32 shadow": ("shadow", torch.float32, sgd_step_and_store),
}


@pytest.mark.parametrize("update", PADDING_UPDATES)
@pytest.mark.parametrize("read", [True, False], ids=["lookup and read", "lookup only"])
def test_a_padding_row_takes_only_a_reads_share(monkeypatch, read, update):
    row_chunked = update == "streaming row-chunked"
    monkeypatch.setattr(kt, "_CHUNKED_UPDATE_MIN_NUMEL", 0 if row_chunked else 10_000_000)
    mode, dtype, step = PADDING_UPDATES[update]
    torch.manual_seed(8)
    model = TiedLogits()
    make_kvq_trainable(model, error_bits=8, min_params=0, verbose=False)
    before = model.emb._dequantize()
    emb = in_mode(model.emb, mode)
    twin = float_twin(emb)
    if dtype is not None:
        emb.to(dtype)
        twin.to(dtype)
    shares = keep_shares(twin)
    for table in (emb, twin):
        rows = table(tokens())
        out = rows.tanh() @ table.weight.t() if read else rows.tanh()
        out.float().square().sum().backward()
    twin_grad = weight_grad(twin)
    if mode == "shadow":
        rtol, atol = TOLERANCES[dtype or torch.float32][1]
        assert_shadow_gradient(emb._shadow_weight, twin_grad, shares, rtol, atol)
    else:
        assert torch.cosine_similarity(weight_gradient(emb), coded(twin_grad), dim=0) > 0.9999
    step(emb)
    moved = emb._dequantize()[3] - before[3]
    if read:   # the float model moves that row too, along its gradient
        assert twin_grad[3].abs().min() > 0
        assert (moved * twin_grad[3] < 0).all()   # away from zero too
    else:   # bit for bit: a lookup gives the row no gradient
        assert not moved.any()
