"""Streaming forward/backward of KVQLinearFunction and its gradient compression."""

import pytest
import torch

import norax.kvq_streaming_cuda as streaming
from norax.kvq_trainable import KVQTrainableLinear, _compress_torva_grad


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
    layer(x).sum().backward()  # decoded (0.0293, -0.0293, 0.0293) + x, compressed again
    assert layer._grad_scales.tolist() == [0.024810791015625]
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
