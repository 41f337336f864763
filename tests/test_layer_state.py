"""A quantized layer as an nn.Module: state dictionaries, dtype moves, and
refusals that leave the layer as it was (bad gradients, wrong weight shapes,
weights beyond the float16 scales)."""

import re

import pytest
import torch

import norax.kvq_trainable as kt
from norax.kvq_trainable import KVQTrainableLinear

ROWS, COLS = 6, 10
BUFFERS = ("weight_int4", "weight_scale", "error_packed", "error_scale", "outlier_values",
           "outlier_indices")


def layer_with(weight, bits=2, bias=True, seed=0):
    torch.manual_seed(seed)
    lin = torch.nn.Linear(weight.shape[1], weight.shape[0], bias=bias)
    with torch.no_grad():
        lin.weight.copy_(weight)
        if bias:
            lin.bias.normal_()
    return KVQTrainableLinear.from_linear(lin, error_bits=bits)


def spiky(n_outliers, seed=0):
    """A weight with `n_outliers` values far outside the others' band."""
    g = torch.Generator().manual_seed(seed)
    w = torch.rand(ROWS, COLS, generator=g) * 2 - 1
    w.view(-1)[torch.randperm(ROWS * COLS, generator=g)[:n_outliers]] = 40.0
    return w


def snapshot(layer):
    state = {name: getattr(layer, name) for name in BUFFERS}
    state.update({name: p for name, p in layer.named_parameters()})
    return {name: None if t is None else t.detach().clone() for name, t in state.items()}


def assert_same(a, b):
    assert a.keys() == b.keys()
    for name in a:
        if a[name] is None or b[name] is None:
            assert a[name] is None and b[name] is None, name
        else:
            assert a[name].dtype == b[name].dtype and torch.equal(a[name], b[name]), name


# ---- bad gradients ------------------------------------------------------------

def streaming(chunked, seed=0):
    torch.manual_seed(seed)
    layer = KVQTrainableLinear.from_linear(torch.nn.Linear(COLS, ROWS))
    layer.enable_streaming_training()
    return layer


def update_state(layer):
    names = ("_grad_momentum_buffer", "_var_estimate", "_last_signs", "_lr_mult", "_lr_mult_ema",
             "_credit_scale", "_lazy_ef_step", "_peak_lr", "_peak_lr_accum")
    state = snapshot(layer)
    for name in names:
        value = getattr(layer, name, None)
        state[name] = value.clone() if isinstance(value, torch.Tensor) else value
    acc = layer._lazy_ef_kvq
    state["limbs"] = None if acc is None else torch.stack(
        [acc.limb0, acc.limb1, acc.limb2, acc.limb3])
    return state


def step(layer, x, chunked, loss_decreased=None):
    (layer(x) ** 2).sum().backward()
    if chunked:
        return layer._update_from_gradient_chunked(1e-2, 0.01, chunk_rows=4)
    return layer.update_from_gradient(lr=1e-2, loss_decreased=loss_decreased)


@pytest.mark.parametrize("chunked", [False, True])
@pytest.mark.parametrize("bad", [float("nan"), float("inf")])
def test_non_finite_gradient_is_refused_and_training_continues(chunked, bad):
    layer = streaming(chunked)
    for i in range(3):
        step(layer, torch.randn(4, COLS), chunked, loss_decreased=bool(i % 2))
    before = update_state(layer)
    x = torch.randn(4, COLS)
    x[1, 2] = bad
    with pytest.raises(ValueError, match="gradient is not finite"):
        step(layer, x, chunked, loss_decreased=True)
    after = update_state(layer)
    assert after.keys() == before.keys()
    for name in before:
        a, b = before[name], after[name]
        assert (torch.equal(a, b) if isinstance(a, torch.Tensor) else a == b), name
    assert not layer.has_streaming_gradient()
    # The next steps train on as if the refused one had not happened.
    for _ in range(2):
        assert step(layer, torch.randn(4, COLS), chunked)
    assert torch.isfinite(layer.weight).all()
    assert torch.isfinite(layer._grad_momentum_buffer).all() if not chunked else True


# ---- stores refuse what they cannot keep --------------------------------------

@pytest.mark.parametrize("method", ["update_weight", "_quantize_and_store"])
@pytest.mark.parametrize("shape", [(COLS, ROWS), (ROWS * COLS,), (ROWS, COLS + 1), (1, ROWS, COLS)])
def test_store_of_another_shape_is_refused(method, shape):
    layer = layer_with(spiky(2))
    before = snapshot(layer)
    message = "shape %s does not match the layer's weight shape (6, 10)" % (tuple(shape),)
    with pytest.raises(ValueError, match=re.escape(message)):
        getattr(layer, method)(torch.randn(*shape))
    assert_same(snapshot(layer), before)


@pytest.mark.parametrize("magnitude, stored", [(4.58e5, True), (4.6e5, False), (1e30, False)])
def test_weights_beyond_the_float16_scales_are_refused(magnitude, stored):
    layer = layer_with(spiky(0))
    before = snapshot(layer)
    # Values of one magnitude and random signs: no outliers, one scale per row.
    weight = (torch.randint(0, 2, (ROWS, COLS)) * 2 - 1) * magnitude
    if stored:
        layer.update_weight(weight)
        assert torch.isfinite(layer.weight).all()
        return
    with pytest.raises(ValueError, match="weights up to about 458528"):
        layer.update_weight(weight)
    assert_same(snapshot(layer), before)
    with pytest.raises(ValueError, match="458528"):
        lin = torch.nn.Linear(COLS, ROWS).requires_grad_(False)
        lin.weight.copy_(weight)
        KVQTrainableLinear.from_linear(lin)


def test_outliers_beyond_float16_are_refused():
    layer = layer_with(spiky(0))
    before = snapshot(layer)
    weight = spiky(0)
    weight[2, 3] = 7e4  # an outlier, kept as its float16 value
    with pytest.raises(ValueError, match="outlier.*65504"):
        layer.update_weight(weight)
    assert_same(snapshot(layer), before)
    weight[2, 3] = 6e4
    layer.update_weight(weight)
    assert layer.weight[2, 3] == torch.tensor(6e4).half().float()


def test_locked_store_refuses_an_error_scale_beyond_float16():
    layer = layer_with(spiky(0))
    layer.enable_streaming_training()
    before = snapshot(layer)
    with pytest.raises(ValueError, match="error_scale does not fit float16"):
        layer._quantize_and_store(torch.full((ROWS, COLS), 1e6))
    assert_same(snapshot(layer), before)
    with pytest.raises(ValueError, match="error_scale does not fit float16"):
        kt._C.kvq_quantize_locked(torch.full((ROWS, COLS), 1e6), layer.weight_scale, 2, 128)
