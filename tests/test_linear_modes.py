"""Construction, forward and the training-mode switches of KVQTrainableLinear."""

import pytest
import torch
import torch.nn.functional as F

import norax.kvq_trainable as kt
from norax.kvq_trainable import KVQTrainableLinear

BUFFERS = ("weight_int4", "weight_scale", "error_packed", "error_scale", "outlier_values",
           "outlier_indices")
EMPTY = ("Cannot enable streaming mode: KVQ buffers are empty. "
         "Call disable_training() first to re-quantize shadow weights.")


def test_constructor_draws_a_small_normal_weight_and_zero_bias():
    torch.manual_seed(0)
    layer = KVQTrainableLinear(256, 512)
    torch.manual_seed(0)
    drawn = torch.randn(512, 256) * 0.02
    assert (layer.weight - drawn).abs().max() < 0.01
    assert torch.equal(layer.bias, torch.zeros(512))
    assert layer.extra_repr() == "in=256, out=512, error_bits=2, mode=shadow"
    assert [n for n, _ in layer.named_parameters()] == ["bias"]


def test_without_bias_the_name_is_registered_empty():
    layer = KVQTrainableLinear(8, 4, bias=False)
    assert "bias" in layer._parameters and layer.bias is None
    assert list(layer.parameters()) == []
    x = torch.randn(3, 8)
    torch.testing.assert_close(layer(x), x @ layer.weight.t())


def test_from_linear_keeps_dtype_and_bias_copy():
    lin = torch.nn.Linear(16, 8).half()
    layer = KVQTrainableLinear.from_linear(lin, error_bits=4)
    assert layer.error_bits == 4 and layer.bias.dtype == torch.float16
    assert layer.bias.data_ptr() != lin.bias.data_ptr()
    x = torch.randn(2, 16)
    out = layer(x)
    assert out.dtype == torch.float32
    torch.testing.assert_close(out, F.linear(x, layer._dequantize(), lin.bias.float()))
    assert layer(x.half()).dtype == torch.float16
    no_bias = KVQTrainableLinear.from_linear(torch.nn.Linear(16, 8, bias=False))
    assert no_bias.bias is None


def test_from_linear_refuses_unknown_error_width():
    with pytest.raises(ValueError, match=r"^error_bits must be 1, 2, 4 or 8 \(the width of the "
                                         r"error term\), got 3$"):
        KVQTrainableLinear.from_linear(torch.nn.Linear(8, 8), error_bits=3)


def test_arguments_are_bound():
    with pytest.raises(TypeError, match="Argument 'in_features' has incorrect type"):
        KVQTrainableLinear("8", 4)
    layer = KVQTrainableLinear(8.9, 4)
    assert layer.in_features == 8


def test_shadow_mode_cycle():
    torch.manual_seed(1)
    layer = KVQTrainableLinear(16, 8)
    rebuilt = layer._dequantize(torch.float16)
    layer.enable_training()
    assert layer._shadow_weight.dtype == torch.float16 and layer._shadow_weight.requires_grad
    assert torch.equal(layer._shadow_weight, rebuilt)
    assert all(getattr(layer, name) is None for name in BUFFERS)
    assert layer.weight.dtype == torch.float32
    assert torch.equal(layer.weight, layer._shadow_weight.float())
    shadow = layer._shadow_weight
    layer.enable_training()
    assert layer._shadow_weight is shadow
    with pytest.raises(RuntimeError) as info:
        layer.enable_streaming_training()
    assert str(info.value) == EMPTY and not hasattr(layer, "_streaming_mode")
    x = torch.randn(4, 16)
    layer(x).sum().backward()
    assert shadow.grad is not None and layer.bias.grad is not None
    layer.disable_training()
    assert layer._shadow_weight is None and "_shadow_weight" not in dict(layer.named_parameters())
    assert (layer.weight - shadow.float()).abs().max() < 0.01
    layer.enable_training()
    assert layer._shadow_weight is not shadow
    layer.disable_training()
    layer.enable_streaming_training()
    assert layer._streaming_mode


def test_shadow_mode_with_kept_buffers_requantizes_on_exit():
    layer = KVQTrainableLinear(16, 8)
    layer.enable_training(free_quantized=False)
    assert layer.weight_int4 is not None
    with torch.no_grad():
        layer._shadow_weight.mul_(2)
    shadow = layer._shadow_weight.detach().clone()
    layer.disable_training()
    reference = KVQTrainableLinear(16, 8)
    reference.update_weight(shadow)
    for name in BUFFERS:
        got, want = getattr(layer, name), getattr(reference, name)
        assert (got is None and want is None) or torch.equal(got, want)


def test_streaming_switches_and_pending_gradient_lifecycle():
    layer = KVQTrainableLinear(8, 4)
    assert not layer.has_streaming_gradient()
    layer.enable_streaming_training(cuda_fused=True)
    assert layer._cuda_fused is False and layer._cuda_state is None
    assert layer.extra_repr().endswith("mode=streaming")
    assert not layer.has_streaming_gradient()
    layer(torch.randn(2, 8)).sum().backward()
    assert layer.has_streaming_gradient()
    layer.enable_streaming_training(cuda_fused=False)
    assert not layer.has_streaming_gradient()
    layer(torch.randn(2, 8)).sum().backward()
    assert layer.update_from_gradient(1e-3)
    assert not layer.has_streaming_gradient() and not layer.update_from_gradient()
    layer(torch.randn(2, 8)).sum().backward()
    marker = layer._grad_marker
    layer.disable_streaming_training()
    assert not layer.has_streaming_gradient() and layer._scales_locked
    assert layer.extra_repr().endswith("mode=shadow")
    assert dict(layer.named_parameters())["_grad_marker"] is marker
    x = torch.randn(2, 8)
    torch.testing.assert_close(layer(x), F.linear(x, layer._dequantize(), layer.bias))


def test_disable_streaming_on_a_layer_that_never_streamed():
    layer = KVQTrainableLinear(8, 4)
    layer.disable_streaming_training()
    assert layer._streaming_mode is False and layer._grad_scales is None


@pytest.mark.parametrize("rows,cols,lazy,variance,prescale", [
    (2048, 2048, True, True, True),
    (4096, 4096, True, False, False),
    (5000, 1000, True, True, True),        # exactly 5,000,000
    (5000, 1001, True, False, False),
    (50000, 1000, True, False, False),     # exactly 50,000,000
    (50000, 1001, False, False, False),
])
def test_size_gates(rows, cols, lazy, variance, prescale):
    layer = KVQTrainableLinear(4, 4)
    layer.out_features, layer.in_features = rows, cols
    layer.enable_streaming_training()
    assert (layer._lazy_ef_enabled, layer._variance_tracking_enabled,
            layer._grad_prescale_enabled) == (lazy, variance, prescale)


def test_gates_follow_the_module_constants(monkeypatch):
    monkeypatch.setattr(kt, "LAZY_EF_ENABLED", False)
    monkeypatch.setattr(kt, "VARIANCE_TRACKING", False)
    layer = KVQTrainableLinear(4, 4)
    layer.enable_streaming_training()
    assert not layer._lazy_ef_enabled and not layer._variance_tracking_enabled
    assert layer._grad_prescale_enabled


def test_streaming_entry_resets_the_per_entry_state():
    layer = KVQTrainableLinear(8, 4)
    layer.enable_streaming_training()
    for _ in range(2):
        layer(torch.randn(2, 8)).sum().backward()
        layer.update_from_gradient(1e-3, loss_decreased=True)
    momentum = layer._grad_momentum_buffer
    layer._credit_scale = 3.0
    layer.enable_streaming_training()
    assert layer._credit_scale == 1.0 and layer._last_signs is None
    assert layer._lazy_ef_step == 0 and layer._lazy_ef_kvq is None
    assert layer._grad_momentum_buffer is momentum and layer._lr_mult_ema == 1.0


def test_headroom_reencodes_against_the_enlarged_scales(monkeypatch):
    torch.manual_seed(2)
    layer = KVQTrainableLinear.from_linear(torch.nn.Linear(64, 32))
    before_scale, before = layer.weight_scale.clone(), layer._dequantize()
    layer.enable_streaming_training()
    assert torch.equal(layer.weight_scale, before_scale)
    monkeypatch.setattr(kt, "SCALE_HEADROOM", 1.1)
    layer.enable_streaming_training()
    assert torch.equal(layer.weight_scale, before_scale * 1.1)
    after = layer._dequantize()
    # the stored weight stays put up to re-encoding noise; scaling the old
    # codes instead would move every weight by about 10 %
    assert (after - before).abs().max() <= layer.weight_scale.float().max() * 0.6
    assert (after - before).abs().mean() < 0.05 * before.abs().mean()


# Weights of 3.5e5 have the scale 5e4: enlarged by 1e6 it leaves float16; by
# 1.25 it fits, but the adaptive scale the store would take (up to 1.5 times
# more) does not.  Either refusal leaves the layer out of streaming mode as it was.
@pytest.mark.parametrize("headroom, adaptive, match", [
    (1e6, False, r"SCALE_HEADROOM = 1000000.0 enlarges weight_scale beyond float16"),
    (1.25, True, "adapted weight_scale does not fit float16"),
])
def test_refused_headroom_entry_leaves_the_layer_as_it_was(monkeypatch, headroom, adaptive, match):
    linear = torch.nn.Linear(8, 4).requires_grad_(False)
    linear.weight.copy_(torch.tensor([3.5e5, -3.5e5]).repeat(4, 4))
    layer = KVQTrainableLinear.from_linear(linear)
    assert torch.equal(layer.weight_scale, torch.full((4,), 5e4, dtype=torch.float16))
    if adaptive:
        monkeypatch.setattr(kt, "SCALE_ADAPTIVE_ENABLED", True)
        layer._grad_mag_normalized = torch.full((4, 8), 2.0)
    monkeypatch.setattr(kt, "SCALE_HEADROOM", headroom)
    names = ("weight_int4", "weight_scale", "error_packed", "error_scale")
    before = {name: getattr(layer, name).clone() for name in names}
    with pytest.raises(ValueError, match=match):
        layer.enable_streaming_training()
    assert all(torch.equal(getattr(layer, name), before[name]) for name in names)
    assert not getattr(layer, "_streaming_mode", False) and not getattr(layer, "_scales_locked", False)
    assert "_grad_marker" not in dict(layer.named_parameters())


def test_state_dict_holds_registered_tensors_only():
    layer = KVQTrainableLinear(8, 4)
    layer.enable_streaming_training()
    layer(torch.randn(2, 8)).sum().backward()
    keys = set(layer.state_dict())
    assert {"weight_int4", "weight_scale", "error_packed", "error_scale", "bias",
            "_grad_marker"} <= keys
    assert not any(k.startswith("_grad_scales") for k in keys)
