"""The README's quick start runs as written, and what the docs say about
meta skeletons, streaming gradient clipping and the streaming state's
memory holds."""

import copy
import pathlib
import re

import pytest
import torch

import norax.kvq_trainable as kvq
from layer_kinds import kind, layer_from, run_backward  # noqa: F401 (kind is a fixture)
from norax.kvq_trainable import KVQTrainableLinear, make_kvq_trainable
from test_finetune_example import _load_example

README = pathlib.Path(__file__).resolve().parent.parent / "README.md"


def quick_start_blocks():
    """The ```python blocks between the quick start's heading and the next one."""
    text = README.read_text()
    section = re.search(r"^## Quick start\n(.*?)(?=^## )", text, re.S | re.M)
    assert section, "README.md has no '## Quick start' section"
    return re.findall(r"^```python\n(.*?)^```", section.group(1), re.S | re.M)


def test_quick_start_runs_as_written(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    blocks = quick_start_blocks()
    assert blocks
    namespace = {"__name__": "readme"}
    for i, block in enumerate(blocks):
        exec(compile(block, f"README.md quick start block {i + 1}", "exec"), namespace)
    # What the blocks show: the streaming model's parameters are the norms and
    # one marker per quantized layer, and nothing was left pending.
    model, layers = namespace["model"], namespace["layers"]
    norms = sum(p.numel() for n, p in model.named_parameters() if "norm" in n)
    assert model.num_parameters() == norms + len(layers)
    assert not any(layer.has_streaming_gradient() for layer in layers)


def tiny_llama():
    from transformers import LlamaConfig, LlamaForCausalLM
    torch.manual_seed(0)
    config = LlamaConfig(vocab_size=128, hidden_size=32, intermediate_size=64,
                         num_hidden_layers=1, num_attention_heads=4, num_key_value_heads=2)
    model = LlamaForCausalLM(config)
    make_kvq_trainable(model, error_bits=2, verbose=False)
    return config, model


def test_meta_skeleton_needs_its_non_persistent_buffers_recreated():
    config, model = tiny_llama()
    tokens = torch.randint(0, 128, (2, 9))
    with torch.no_grad():
        expected = model(tokens).logits
    skeleton = copy.deepcopy(model).to("meta")
    skeleton.load_state_dict(model.state_dict(), assign=True)
    assert [n for n, b in skeleton.named_buffers() if b.is_meta] == [
        "model.rotary_emb.inv_freq", "model.rotary_emb.original_inv_freq"]
    with pytest.raises(NotImplementedError, match="meta"), torch.no_grad():
        skeleton(tokens)
    skeleton.model.rotary_emb = type(skeleton.model.rotary_emb)(config=config)
    with torch.no_grad():
        assert torch.equal(skeleton(tokens).logits, expected)


@pytest.mark.parametrize("grad_clip, same_as_default", [
    (None, True), (kvq.KVQ_GRAD_CLIP, True), (1e9, False), (1e-3, False)])
def test_streaming_gradient_is_clipped_by_the_update(grad_clip, same_as_default):
    torch.manual_seed(0)
    source = torch.nn.Linear(64, 32)
    # A gradient norm far above KVQ_GRAD_CLIP (about 2 x 10^4), while each
    # group's mean magnitude (below 1000) stays far below the largest float16
    # scale, 65504: at 100 times randn the groups reach 60000 to 90000, and a
    # group beyond 65504 leaves an infinite pending gradient, which the
    # update refuses.
    x = torch.randn(16, 64) * 10

    def updated(**kwargs):
        layer = KVQTrainableLinear.from_linear(source)
        layer.enable_streaming_training()
        layer(x).square().sum().backward()
        # clip_grad_norm_ sees no part of the weight gradient
        assert torch.nn.utils.clip_grad_norm_([layer._grad_marker], 1.0) == 0
        assert layer.update_from_gradient(1e-2, **kwargs) is True
        return layer.weight

    assert torch.equal(updated(grad_clip=grad_clip), updated()) == same_as_default


@pytest.mark.parametrize("cast, dtype", [(None, torch.float16), ("float", torch.float32)])
def test_adamw_state_follows_the_shadow_dtype(cast, dtype):
    layer = KVQTrainableLinear.from_linear(torch.nn.Linear(64, 32))
    layer.enable_training()
    if cast:
        getattr(layer, cast)()
    opt = torch.optim.AdamW([layer._shadow_weight], eps=1e-4)
    layer(torch.randn(4, 64).to(layer._shadow_weight.dtype)).sum().backward()
    opt.step()
    state = opt.state[layer._shadow_weight]
    assert state["exp_avg"].dtype == state["exp_avg_sq"].dtype == dtype


# A pending gradient: one sign bit per weight and a float16 scale per 64.
PENDING_BYTES = 1 / 8 + 2 / 64


# The size limits a layer lies above, by the README's name for its size:
# the per-weight state's (no variance estimate above it) and the row-chunked
# update's (no state at all).
LIMITS_BELOW = {
    "up to 5M": (),
    "above 5M": ("_PER_WEIGHT_STATE_MAX_NUMEL",),
    "above 10M": ("_PER_WEIGHT_STATE_MAX_NUMEL", "_CHUNKED_UPDATE_MIN_NUMEL"),
}


@pytest.mark.parametrize("rule, size, state_bytes", [
    ("full", "up to 5M", 41), ("lean", "up to 5M", 1),
    ("full", "above 5M", 37), ("lean", "above 5M", 1),
    ("full", "above 10M", 0), ("lean", "above 10M", 0)])
def test_streaming_state_in_bytes_per_weight(kind, rule, size, state_bytes, monkeypatch):
    """What a streaming layer holds besides its weight, as the example
    counts it: the pending gradient, and from the first update on the
    update rule's state (the module's defaults, or the example's lean
    setting).  A layer above a size limit is one whose limit is lowered
    below its size; the README names each limit."""
    example = _load_example()
    rows, cols = 128, 256
    for limit in LIMITS_BELOW[size]:
        assert f"{getattr(kvq, limit):,}" in README.read_text()
        monkeypatch.setattr(kvq, limit, rows * cols - 1)
    with example.update_rule(rule):
        layer = layer_from(kind, torch.randn(rows, cols))
        layer.enable_streaming_training()

        def held():
            # The one-value marker's gradient aside (4 bytes).
            return example.held_memory(layer)[1] / (rows * cols)

        for update in range(2):
            run_backward(layer, seed=update)
            assert held() == pytest.approx((update and state_bytes) + PENDING_BYTES, abs=1e-3)
            assert layer.update_from_gradient(lr=1e-3)
            assert held() == pytest.approx(state_bytes, abs=1e-3)
