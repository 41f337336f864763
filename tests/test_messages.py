"""Clear refusals and quiet success: wrong arguments get the package's own
TypeError/ValueError naming them, and nothing is printed along the way."""

import pytest
import torch

from norax import _C
from norax.kvq_trainable import (KVQLinearFunction, KVQQuantizer, KVQTrainableConv1d,
                                 KVQTrainableConv2d, KVQTrainableConvTranspose2d,
                                 KVQTrainableEmbedding, KVQTrainableLinear, _accum_precise,
                                 _exact_add)


def test_one_element_weight_quantizes_without_warnings(capfd, recwarn):
    for fused in (True, False):
        packed, scale, error, values, indices = _C.quantize_int4(torch.tensor([[0.5]]), True,
                                                                 True, 3.0, None, 256, fused)
        assert values is None or values.numel() == 0
    # A weight of its own: the constructor's draw (0.02 * randn) lies below
    # about 4.3e-4 on some 2 % of draws, and that store rightly warns of a
    # row below float16's normal scale range.
    source = torch.nn.Linear(1, 1)
    with torch.no_grad():
        source.weight.fill_(0.5)
    layer = KVQTrainableLinear.from_linear(source)
    layer(torch.ones(1, 1))
    out, err = capfd.readouterr()
    assert out == "" and err == ""
    assert len(recwarn) == 0


@pytest.mark.parametrize("call, argument", [
    (lambda: _exact_add("1", 2.0), "'a'"),
    (lambda: _exact_add(1.0, None), "'b'"),
    (lambda: _accum_precise(1.0, 0.0, "x"), "'val'"),
    (lambda: _C.two_sum([1.0], 1.0), "'a'"),
    (lambda: KVQLinearFunction.apply(torch.ones(1, 2), torch.zeros(1), "layer"), "'kvq_module'"),
    (lambda: KVQQuantizer.dequantize_int4(torch.zeros(2, dtype=torch.uint8), torch.ones(1),
                                          None), "'shape'"),
    (lambda: KVQQuantizer.dequantize_error(torch.zeros(2, dtype=torch.uint8), torch.ones(1),
                                           (1, "4")), "'shape'"),
    (lambda: _C.grad_decode(torch.ones(1).half(), torch.zeros(8, dtype=torch.uint8), 3, 1, 64,
                            1.5), "'device'"),
])
def test_wrong_argument_types_are_named(call, argument):
    with pytest.raises(TypeError, match="Argument %s has incorrect type" % argument):
        call()


def test_numbers_of_any_kind_still_add():
    assert _exact_add(3, 2) == (5, 0)
    assert _C.accum_precise(torch.tensor(1e16, dtype=torch.float64).item(), 0.0, 1) == (1e16, 1.0)


@pytest.mark.parametrize("decoder", ["grad_decode", "kvq_decode_grad_rows"])
def test_gradient_decoders_take_a_device_name(decoder):
    scales, signs = torch.ones(1).half(), torch.full((8,), 0xFF, dtype=torch.uint8)
    args = (3, 1, 64) if decoder == "grad_decode" else (0, 1, 3, 64)
    by_name = getattr(_C, decoder)(scales, signs, *args, "cpu")
    by_device = getattr(_C, decoder)(scales, signs, *args, torch.device("cpu"))
    assert torch.equal(by_name, by_device) and by_name.view(-1)[0] == 1.25


def test_chunked_update_with_nothing_pending_or_freed_buffers():
    layer = KVQTrainableLinear(4, 8)
    layer.enable_streaming_training()
    with pytest.raises(RuntimeError, match="no gradient is pending"):
        layer._update_from_gradient_chunked(1e-3, 0.0)
    layer(torch.randn(2, 4)).sum().backward()
    # enable_training() would free the buffers under the pending gradient: refused.
    with pytest.raises(RuntimeError, match="disable_streaming_training"):
        layer.enable_training()
    layer.weight_int4 = None
    with pytest.raises(RuntimeError, match="freed by enable_training"):
        layer._update_from_gradient_chunked(1e-3, 0.0)


def test_meta_device_is_refused_at_construction():
    with pytest.raises(ValueError, match="meta device"):
        KVQTrainableLinear(4, 8, device="meta")
    with pytest.raises(ValueError, match="meta device"):
        KVQTrainableLinear.from_linear(torch.nn.Linear(4, 8, device="meta"))


@pytest.mark.parametrize("make", [
    lambda: KVQTrainableLinear(4, 8),
    lambda: KVQTrainableEmbedding(8, 4),
    lambda: KVQTrainableConv1d(3, 4, 3),
    lambda: KVQTrainableConv2d(3, 4, 3),
    lambda: KVQTrainableConvTranspose2d(3, 4, 3),
])
def test_meta_default_device_is_refused_at_construction(make):
    with torch.device("meta"), pytest.raises(ValueError, match="meta device"):
        make()


def test_disable_training_names_a_shadow_weight_that_is_not_finite():
    layer = KVQTrainableLinear(4, 8)
    layer.enable_training()
    with torch.no_grad():
        layer._shadow_weight[1, 2] = float("nan")
    with pytest.raises(ValueError, match="shadow weight is not finite"):
        layer.disable_training()
    assert layer._shadow_weight is not None
    with torch.no_grad():
        layer._shadow_weight.nan_to_num_(0.0)
    layer.disable_training()
    assert layer._shadow_weight is None and torch.isfinite(layer.weight).all()


def test_shadow_mode_trains_with_the_settings_the_readme_names():
    torch.manual_seed(0)
    layer = KVQTrainableLinear(8, 4)
    layer.enable_training()
    optimizer = torch.optim.Adam(layer.parameters(), lr=1e-3, eps=1e-4)
    for _ in range(3):
        optimizer.zero_grad()
        layer(torch.randn(16, 8)).pow(2).mean().backward()
        optimizer.step()
    assert torch.isfinite(layer._shadow_weight).all()
    layer.disable_training()
    assert torch.isfinite(layer.weight).all()


@pytest.mark.parametrize("streaming", [False, True])
def test_forward_over_freed_buffers_says_they_were_freed(streaming):
    # The fused products read the buffers directly; a layer whose buffers
    # are gone must still say why rather than fail inside the extension.
    layer = KVQTrainableLinear(8, 4)
    if streaming:
        layer.enable_streaming_training()
    layer.weight_int4 = None
    with pytest.raises(AttributeError, match="freed by enable_training"):
        layer(torch.randn(2, 8))
