"""Streaming forward/backward of KVQLinearFunction and its gradient compression;
gradients of gradients through the quantized layers."""

import copy
import pickle

import pytest
import torch
import torch.nn.functional as F

import norax.kvq_streaming_cuda as streaming
from norax.kvq_trainable import (KVQEmbeddingFunction, KVQLinearFunction, KVQTrainableConv1d,
                                 KVQTrainableConv2d, KVQTrainableConvTranspose2d,
                                 KVQTrainableEmbedding, KVQTrainableLinear,
                                 _clear_streaming_gradient, _compress_torva_grad)

from layer_kinds import coded, float_twin, in_mode, in_streaming_mode, weight_gradient


def streaming_layer(weight, bias=True):
    lin = torch.nn.Linear(weight.shape[1], weight.shape[0], bias=bias)
    lin.weight.data.copy_(weight)
    layer = KVQTrainableLinear.from_linear(lin)
    layer.enable_streaming_training()
    return layer


def test_backward_compresses_and_accumulates_the_worked_example():
    layer = streaming_layer(torch.zeros(1, 3))
    x = torch.tensor([[0.5, -1.0, 0.0]])
    layer(x).sum().backward()  # the weight gradient is x itself
    assert layer._grad_scales.dtype == torch.float16
    assert layer._grad_scales.tolist() == [0.0234375]
    assert layer._grad_packed_signs.tolist() == [253] + [255] * 7
    assert (tuple(layer._grad_shape), layer._grad_n, layer._grad_n_groups) == ((1, 3), 3, 1)
    shape = layer._grad_shape
    # The pending part enters at the magnitude its scale records: a mean over
    # the group's 64 values, 61 of them padding, so (0.5, -0.5, 0.5); + x is
    # (1, -1.5, 0.5), compressed again: twice the first scale, as the float sum.
    layer(x).sum().backward()
    assert layer._grad_scales.tolist() == [0.046875]
    assert layer._grad_packed_signs.tolist() == [253] + [255] * 7
    assert layer._grad_shape is shape and layer._grad_n == 3 and layer._grad_n_groups == 1


@pytest.mark.parametrize("x_shape", [(6,), (4, 6), (2, 3, 6), (2, 2, 3, 6)])
def test_gradients_for_inputs_of_any_rank(x_shape):
    torch.manual_seed(len(x_shape))
    layer = streaming_layer(torch.randn(5, 6))
    # small integers keep every sum exact, whatever the order of the products
    x = torch.randint(-3, 4, x_shape).float().requires_grad_()
    c = torch.randint(-2, 3, x_shape[:-1] + (5,)).float()
    (layer(x) * c).sum().backward()
    dense = c.reshape(-1, 5).t() @ x.detach().reshape(-1, 6)
    scales, signs, shape, n, n_groups = _compress_torva_grad(dense)
    assert torch.equal(layer._grad_scales, scales)
    assert torch.equal(layer._grad_packed_signs, signs)
    assert tuple(layer._grad_shape) == (5, 6) and layer._grad_n == 30
    assert torch.allclose(x.grad, c @ layer._dequantize(), atol=1e-5)
    assert layer.bias.grad is None
    assert torch.equal(layer._grad_marker.grad, torch.zeros(1))


def test_streaming_forward_uses_current_buffers_and_bias():
    torch.manual_seed(3)
    layer = streaming_layer(torch.randn(4, 8))
    layer.bias.data.uniform_()
    x = torch.randn(3, 8)
    expected = torch.nn.functional.linear(x, layer._dequantize(), layer.bias)
    torch.testing.assert_close(layer(x), expected)
    layer.enable_training(free_quantized=False)  # a shadow weight does not take over
    torch.testing.assert_close(layer(x), expected)


def test_half_precision_input_keeps_its_dtype():
    layer = streaming_layer(torch.randn(4, 8))
    x = torch.randn(2, 8, dtype=torch.float16, requires_grad=True)
    out = layer(x)
    out.float().sum().backward()
    assert out.dtype == torch.float16 and x.grad.dtype == torch.float16
    assert layer._grad_scales.dtype == torch.float16


def test_backward_reads_the_weight_as_it_is_at_backward_time():
    layer = streaming_layer(torch.randn(4, 8))
    x = torch.randn(2, 8, requires_grad=True)
    out = layer(x)
    layer.update_weight(torch.randn(4, 8))
    out.sum().backward()
    assert torch.allclose(x.grad, torch.ones(2, 4) @ layer._dequantize())


def test_pending_none_counts_as_nothing_pending():
    layer = streaming_layer(torch.randn(2, 64))
    layer._grad_scales = None
    layer._grad_n = 999
    layer(torch.ones(1, 64)).sum().backward()
    assert layer._grad_n == 128 and layer._grad_n_groups == 2


def test_stand_in_streaming_module():
    for name in streaming.__all__:
        assert callable(getattr(streaming, name))
    assert streaming.has_cuda_kernel() is torch.cuda.is_available()
    torch.manual_seed(4)
    grad = torch.randn(7, 19)
    grad[0, 0] = -0.0
    scales, signs = streaming.kvq_grad_compress_cuda(grad)
    expected = _compress_torva_grad(grad)
    assert torch.equal(scales, expected[0]) and torch.equal(signs, expected[1])
    with pytest.raises(NotImplementedError):
        streaming.kvq_fused_update_v2_cuda()


# ---- the marker argument of the streaming functions ----------------------------

# The function, a streaming layer and an input for it.
STREAMING_FUNCTIONS = {
    "linear": lambda: (KVQLinearFunction, streaming_layer(torch.randn(5, 6)),
                       torch.randn(3, 6, requires_grad=True)),
    "embedding": lambda: (KVQEmbeddingFunction, in_streaming_mode(KVQTrainableEmbedding(20, 6)),
                          torch.tensor([1, 4, 19])),
}


@pytest.mark.parametrize("marker", [None, torch.nn.Linear(1, 1, device="meta"), 0.0,
                                    [torch.zeros(1)]],
                         ids=["None", "module", "float", "list of a tensor"])
@pytest.mark.parametrize("kind", STREAMING_FUNCTIONS)
def test_a_marker_that_is_no_tensor_is_refused_before_the_forward_runs(kind, marker):
    # Autograd lists only tensor inputs, so the backward pass would not find
    # the marker's gradient accumulator among them.
    function, layer, x = STREAMING_FUNCTIONS[kind]()
    before = copy.deepcopy(layer)
    with pytest.raises(TypeError, match="'grad_marker' has incorrect type .expected Tensor, got "
                                        + type(marker).__name__):
        function.apply(x, marker, layer)
    assert not layer.has_streaming_gradient()
    assert torch.equal(layer._dequantize(), before._dequantize())
    function.apply(x, layer._grad_marker, layer).sum().backward()
    assert layer.has_streaming_gradient()


# ---- which backward passes leave a weight gradient ----------------------------

def markers(*layers):
    return [layer._grad_marker for layer in layers]


# name: (the pass, given the loss, the embedding's output h and the two layers;
# whether it accumulates into the markers and so leaves a weight gradient)
PASSES = {
    "loss.backward()": (lambda loss, h, emb, lin: loss.backward(), True),
    "backward naming the markers": (
        lambda loss, h, emb, lin: loss.backward(inputs=markers(emb, lin)), True),
    "backward naming h only": (lambda loss, h, emb, lin: loss.backward(inputs=[h]), False),
    "autograd.grad of h": (lambda loss, h, emb, lin: torch.autograd.grad(loss, h), False),
    "autograd.grad of h and the markers": (
        lambda loss, h, emb, lin: torch.autograd.grad(loss, [h] + markers(emb, lin)), False),
    "autograd.grad of every parameter": (
        lambda loss, h, emb, lin: torch.autograd.grad(
            loss, list(emb.parameters()) + list(lin.parameters()), allow_unused=True), False),
}


@pytest.mark.parametrize("name", PASSES)
def test_weight_gradient_is_kept_only_when_the_pass_accumulates_into_the_marker(name):
    torch.manual_seed(6)
    run, keeps = PASSES[name]
    emb = in_streaming_mode(KVQTrainableEmbedding(20, 6))
    lin = streaming_layer(torch.randn(5, 6))
    want = copy.deepcopy((emb, lin))
    tokens = torch.randint(0, 20, (3, 4))
    h = emb(tokens)
    run(lin(h).tanh().sum(), h, emb, lin)
    assert (emb.has_streaming_gradient(), lin.has_streaming_gradient()) == (keeps, keeps)
    if keeps:  # the gradient loss.backward() leaves, bit for bit
        want[1](want[0](tokens)).tanh().sum().backward()
        for got, expected in zip((emb, lin), want):
            assert torch.equal(got._grad_scales, expected._grad_scales)
            assert torch.equal(got._grad_packed_signs, expected._grad_packed_signs)


def test_gradient_penalty_step_counts_the_weight_gradient_once():
    torch.manual_seed(7)
    layer = streaming_layer(torch.randn(5, 6))
    reference = copy.deepcopy(layer)
    x = torch.randn(4, 6)
    for target, drop_pending in ((layer, False), (reference, True)):
        leaf = x.clone().requires_grad_()
        loss = target(leaf).tanh().square().sum()
        grad_x, = torch.autograd.grad(loss, leaf, create_graph=True)
        if drop_pending:  # what the final backward pass alone leaves
            _clear_streaming_gradient(target)
        (loss + grad_x.square().sum()).backward()
    assert torch.equal(layer._grad_scales, reference._grad_scales)
    assert torch.equal(layer._grad_packed_signs, reference._grad_packed_signs)


@pytest.mark.skipif(not torch.cuda.is_available(), reason="needs a CUDA device")
def test_cuda_backward_matches_the_cpu_encoding():
    torch.manual_seed(5)
    weight = torch.randn(16, 40)
    x = torch.randint(-3, 4, (3, 40)).float()
    layers = [streaming_layer(weight), streaming_layer(weight).cuda()]
    for layer in layers:
        for _ in range(2):
            layer(x.to(layer.weight_int4.device)).sum().backward()
    assert torch.equal(layers[0]._grad_scales, layers[1]._grad_scales.cpu())
    assert torch.equal(layers[0]._grad_packed_signs, layers[1]._grad_packed_signs.cpu())


# ---- gradients of gradients ------------------------------------------------------

def dense_linear(layer):
    return lambda x: F.linear(x, layer._dequantize().to(x.dtype), layer.bias.to(x.dtype))


# name: (layer, input, the same map through the rebuilt dense weight, whether
# autograd trains the bias)
SECOND_ORDER_CASES = {
    "linear": (lambda: KVQTrainableLinear.from_linear(torch.nn.Linear(6, 5)),
               lambda: torch.randn(3, 6), dense_linear, True),
    "linear, batch of the GEMM path": (
        lambda: KVQTrainableLinear.from_linear(torch.nn.Linear(40, 300)),
        lambda: torch.randn(20, 40), dense_linear, True),
    "linear, bfloat16 input": (lambda: KVQTrainableLinear.from_linear(torch.nn.Linear(6, 5)),
                               lambda: torch.randn(3, 6).bfloat16(), dense_linear, True),
    "linear streaming": (lambda: in_streaming_mode(KVQTrainableLinear(6, 5)),
                         lambda: torch.randn(2, 3, 6), dense_linear, False),
    "conv2d": (lambda: KVQTrainableConv2d(2, 3, 3, padding=1),
               lambda: torch.randn(2, 2, 5, 5),
               lambda c: lambda x: F.conv2d(x, c._dequantize(), c.bias, c.stride, c.padding),
               True),
    "conv1d": (lambda: KVQTrainableConv1d(2, 3, 3),
               lambda: torch.randn(2, 2, 7),
               lambda c: lambda x: F.conv1d(x, c._dequantize(), c.bias), True),
    "conv_transpose2d": (lambda: KVQTrainableConvTranspose2d(2, 3, 3, stride=2),
                         lambda: torch.randn(2, 2, 4, 4),
                         lambda c: lambda x: F.conv_transpose2d(x, c._dequantize(), c.bias, 2),
                         True),
}


@pytest.mark.parametrize("case", SECOND_ORDER_CASES)
def test_gradients_of_gradients_match_the_dense_weight(case):
    torch.manual_seed(9)
    build, make_input, dense, bias_trains = SECOND_ORDER_CASES[case]
    layer, x = build(), make_input()
    with torch.no_grad():
        layer.bias.uniform_(-1, 1)
    results = []
    for forward in (layer, dense(layer)):
        layer.bias.grad = None
        leaf = x.clone().requires_grad_()
        grad_x, = torch.autograd.grad(forward(leaf).tanh().square().sum(), leaf,
                                      create_graph=True)
        grad_x.square().sum().backward()
        results.append((grad_x.detach(), leaf.grad, layer.bias.grad))
    (got_first, got_x, got_bias), (want_first, want_x, want_bias) = results
    tolerance = dict(rtol=2e-2, atol=1e-2) if x.dtype == torch.bfloat16 else {}
    torch.testing.assert_close(got_first, want_first, **tolerance)
    torch.testing.assert_close(got_x, want_x, **tolerance)
    if bias_trains:
        torch.testing.assert_close(got_bias, want_bias, **tolerance)


# ---- gradient penalties: the weight's share of a gradient of a gradient -------

def linear_in_mode(cols, rows, bias, mode):
    layer = KVQTrainableLinear.from_linear(torch.nn.Linear(cols, rows, bias=bias))
    if bias:
        with torch.no_grad():
            layer.bias.uniform_(-1, 1)
    return in_mode(layer, mode)


def penalty_pass(first, activation, second, leaf, wrt=None):
    """A gradient penalty's two passes; returns the penalty."""
    out = second(activation(first(leaf)))
    wrt = leaf if wrt is None else wrt
    grad, = torch.autograd.grad(out.sum(), wrt, create_graph=True)
    penalty = (grad.norm(dim=-1) - 1).pow(2).mean()
    penalty.backward()
    return penalty.detach()


def assert_weight_gradient(layer, twin):
    """`layer` holds the weight gradient its float twin got: exactly the
    twin's coded gradient in streaming mode, up to float16 in shadow mode."""
    got, want = weight_gradient(layer), twin.weight.grad.reshape(-1)
    if getattr(layer, "_streaming_mode", False):
        assert torch.cosine_similarity(got, coded(twin.weight.grad), dim=0) > 0.9999
    else:
        torch.testing.assert_close(got, want, rtol=1e-3, atol=1e-6)


@pytest.mark.parametrize("bias", [True, False], ids=["bias", "no bias"])
@pytest.mark.parametrize("x_shape", [(16,), (5, 16), (2, 3, 16)])
@pytest.mark.parametrize("activation", [torch.tanh, torch.relu], ids=["tanh", "relu"])
@pytest.mark.parametrize("mode", ["streaming", "shadow"])
def test_gradient_penalty_leaves_the_float_models_weight_gradients(mode, activation, x_shape,
                                                                   bias):
    torch.manual_seed(10)
    first, second = linear_in_mode(16, 32, bias, mode), linear_in_mode(32, 4, bias, mode)
    twins = float_twin(first), float_twin(second)
    x = torch.randn(x_shape)
    results = []
    for net in ((first, second), twins):
        leaf = x.clone().requires_grad_()
        results.append((penalty_pass(net[0], activation, net[1], leaf), leaf.grad))
    (got_penalty, got_x), (want_penalty, want_x) = results
    torch.testing.assert_close(got_penalty, want_penalty)
    torch.testing.assert_close(got_x, want_x, rtol=1e-4, atol=1e-5)
    for layer, twin in zip((first, second), twins):
        assert_weight_gradient(layer, twin)
        if mode == "streaming":  # the recorded passes do not stop a copy
            for copied in (copy.deepcopy(layer), pickle.loads(pickle.dumps(layer))):
                assert torch.equal(weight_gradient(copied), weight_gradient(layer))


def test_gradient_penalty_through_a_streaming_embedding():
    # The penalty on the gradient with respect to the looked-up rows depends
    # on the table through tanh' of the next layer's output.
    torch.manual_seed(11)
    layers = (in_streaming_mode(KVQTrainableEmbedding(30, 8)),
              linear_in_mode(8, 16, True, "streaming"), linear_in_mode(16, 3, True, "streaming"))
    twins = tuple(float_twin(layer) for layer in layers)
    tokens = torch.randint(0, 30, (4, 5))
    penalties = []
    for emb, first, second in (layers, twins):
        rows = emb(tokens)
        penalties.append(penalty_pass(first, torch.tanh, second, rows, wrt=rows))
    torch.testing.assert_close(penalties[0], penalties[1])
    for layer, twin in zip(layers, twins):
        assert_weight_gradient(layer, twin)


def test_an_ordinary_pass_after_a_penalty_accumulates_as_before():
    torch.manual_seed(12)
    first = linear_in_mode(6, 8, True, "streaming")
    second = linear_in_mode(8, 2, True, "streaming")
    x = torch.randn(5, 6)
    penalty_pass(first, torch.tanh, second, x.clone().requires_grad_())
    assert not first._layer_shares.passes  # the pass's sum is freed
    plain = copy.deepcopy(first)  # the same pending gradient, nothing recorded
    leaf = x.clone().requires_grad_()  # a recorded input gradient the next pass does not reach
    grad, = torch.autograd.grad(first(leaf).tanh().sum(), leaf, create_graph=True)
    for layer in (first, plain):
        layer(x).sum().backward()
    assert torch.equal(first._grad_scales, plain._grad_scales)
    assert torch.equal(first._grad_packed_signs, plain._grad_packed_signs)


# name: (the penalty's backward pass, given the penalty, the input and the
# layer; whether it accumulates into the marker and so leaves a weight gradient)
PENALTY_PASSES = {
    "backward()": (lambda penalty, leaf, layer: penalty.backward(), True),
    "backward naming the marker": (
        lambda penalty, leaf, layer: penalty.backward(inputs=[layer._grad_marker]), True),
    "backward naming the input": (lambda penalty, leaf, layer: penalty.backward(inputs=[leaf]),
                                  False),
    "autograd.grad of the input": (
        lambda penalty, leaf, layer: torch.autograd.grad(penalty, leaf), False),
    "autograd.grad of the marker": (
        lambda penalty, leaf, layer: torch.autograd.grad(penalty, layer._grad_marker), False),
}


@pytest.mark.parametrize("name", PENALTY_PASSES)
def test_penalty_weight_gradient_is_kept_only_when_the_pass_accumulates_into_the_marker(name):
    torch.manual_seed(13)
    run, keeps = PENALTY_PASSES[name]
    layer = linear_in_mode(6, 4, True, "streaming")
    want = copy.deepcopy(layer)
    x = torch.randn(3, 6)
    for target, passes in ((layer, run), (want, PENALTY_PASSES["backward()"][0])):
        leaf = x.clone().requires_grad_()
        grad, = torch.autograd.grad(target(leaf).tanh().sum(), leaf, create_graph=True)
        passes(grad.square().sum(), leaf, target)
    assert layer.has_streaming_gradient() == keeps
    if keeps:
        assert torch.equal(layer._grad_scales, want._grad_scales)
        assert torch.equal(layer._grad_packed_signs, want._grad_packed_signs)
    assert not layer._layer_shares.passes


def test_a_third_derivative_through_a_streaming_layer_is_refused_in_words():
    layer = linear_in_mode(6, 4, True, "streaming")
    leaf = torch.randn(3, 6, requires_grad=True)
    grad, = torch.autograd.grad(layer(leaf).tanh().sum(), leaf, create_graph=True)
    second, = torch.autograd.grad(grad.square().sum(), leaf, create_graph=True)
    with pytest.raises(RuntimeError, match="differentiate twice"):
        second.sum().backward()
