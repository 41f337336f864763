"""load_state_dict of any state: from any mode into any mode, strided tensors,
a state of another dtype, a shadow weight of another dtype, an embedding's
padding row kept through shadow mode, and entries a layer never saves."""

import copy

import pytest
import safetensors.torch
import torch

import norax.kvq_trainable as kt
from norax.kvq_trainable import KVQTrainableEmbedding, KVQTrainableLinear

from test_layer_state import (assert_computes_the_same, round_trip, snapshot, assert_same,
                              train_through_every_mode)

ROWS, COLS = 6, 10


def make(kind, seed, padding_idx=1):
    """A frozen layer over heavy-tailed weights with a few outliers, two of them in
    row 1, the embedding's padding row unless another is given."""
    torch.manual_seed(seed)
    weight = torch.distributions.StudentT(3.0).sample((ROWS, COLS)) * 0.05
    weight.view(-1)[[3, 12, 17, 44 + seed]] = torch.tensor([2.0, -2.5, 3.0, 2.25])
    if kind == "linear":
        source = torch.nn.Linear(COLS, ROWS)
        source.weight.data = weight
        return KVQTrainableLinear.from_linear(source)
    source = torch.nn.Embedding(ROWS, COLS, padding_idx=padding_idx, _weight=weight)
    return KVQTrainableEmbedding.from_embedding(source)


def inputs(kind):
    torch.manual_seed(7)
    if kind == "linear":
        return torch.randn(3, COLS)
    return torch.tensor([[0, 1, 2, 5], [1, 3, 3, 4]])


# The modes a layer can be in, and how one is entered from the frozen mode.
# "shadow, buffers kept" is enable_training(free_quantized=False).
MODES = ("frozen", "shadow", "shadow, buffers kept", "streaming")


def enter(layer, mode):
    if mode.startswith("shadow"):
        layer.enable_training(free_quantized=mode == "shadow")
    elif mode == "streaming":
        layer.enable_streaming_training()
    return layer


def trained_in(kind, mode, seed=0, padding_idx=1):
    """A layer in `mode` whose weight has moved since it was stored: the shadow
    weight by an optimizer step, off the codes."""
    layer = enter(make(kind, seed, padding_idx), mode)
    if mode.startswith("shadow"):
        layer(inputs(kind)).pow(2).sum().backward()
        torch.optim.SGD([layer._shadow_weight], lr=0.5).step()
        layer.zero_grad(set_to_none=True)
    return layer


def mode_of(layer):
    """(mode, whether it holds quantized buffers)."""
    if layer._parameters.get("_shadow_weight") is not None:
        return "shadow", layer.weight_int4 is not None
    return ("streaming" if getattr(layer, "_streaming_mode", False) else "frozen"), True


def as_if_moved(src, src_mode, mode):
    """A copy of `src` taken to `mode` by the layer's own calls: what a layer in
    `mode` must compute once it loaded the state of `src`."""
    ref = copy.deepcopy(src)
    if src_mode.startswith("shadow") and not mode.startswith("shadow"):
        ref.disable_training()
    if src_mode == "streaming" and mode != "streaming":
        ref.disable_streaming_training()
        del ref._grad_marker  # as in a layer that never streamed
    if mode.startswith("shadow") and not src_mode.startswith("shadow"):
        ref.enable_training(free_quantized=mode == "shadow")
    if mode == "streaming" and src_mode != "streaming":
        ref.enable_streaming_training()
    return ref


def strided_copy(state):
    """The state with every tensor a view of every other element of a larger buffer."""
    out = {}
    for name, tensor in state.items():
        big = torch.zeros(2 * tensor.numel(), dtype=tensor.dtype)
        view = big[::2].view(tensor.shape) if tensor.dim() else big[0]
        view.copy_(tensor)
        out[name] = view
    return out


# How a state reaches the load: saved and read back, taken with assign=True
# as it is, or with assign=True as views into larger buffers.
LOADS = {"copied": (round_trip, False), "assigned": (round_trip, True),
         "assigned, strided": (strided_copy, True)}


@pytest.mark.parametrize("load", LOADS)
@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("state_mode", MODES)
@pytest.mark.parametrize("kind", ["linear", "embedding"])
def test_a_load_keeps_the_layers_mode_and_parameters(kind, state_mode, mode, load):
    form, assign = LOADS[load]
    src = trained_in(kind, state_mode)
    layer = enter(make(kind, seed=1), mode)
    before_mode = mode_of(layer)
    params = dict(layer.named_parameters())
    state = form(src.state_dict())
    # Entries of another mode are the layer's own.
    assert layer.load_state_dict(state, assign=assign) == ([], [])
    assert mode_of(layer) == before_mode
    assert dict(layer.named_parameters()).keys() == params.keys()
    if not assign:
        # Written into: an optimizer built before the load keeps training the layer.
        assert all(layer._parameters[name] is p for name, p in params.items())
    elif state_mode == mode:
        # Taken as nn.Module takes them, where both sides hold the same tensors.
        assert all(layer._parameters[name].data_ptr() == state[name].data_ptr()
                   for name in params if name in state)
        assert all(layer._buffers[name] is state[name] for name in kt._KVQ_BUFFERS
                   if name in state)
    ref = as_if_moved(src, state_mode, mode)
    x = inputs(kind)
    assert_computes_the_same(layer, ref, x)
    train_through_every_mode(layer, ref, x)


# (the state's padding row, the loading layer's).  Row 2 of `make` holds no
# outliers: only the row's index tells its stored form from row 1's.
OTHER_PADDING_ROWS = [(2, 1), (None, 1), (1, None)]


@pytest.mark.parametrize("assign", [False, True])
@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("state_mode", MODES)
@pytest.mark.parametrize("state_padding, padding", OTHER_PADDING_ROWS)
def test_a_state_of_another_padding_row_loads_its_rows_as_they_are(state_padding, padding,
                                                                   state_mode, mode, assign):
    src = trained_in("embedding", state_mode, padding_idx=state_padding)
    layer = enter(make("embedding", seed=1, padding_idx=padding), mode)
    state = round_trip(src.state_dict())
    kept_row = [name for name in state if name.startswith("_padding_row_")]
    assert bool(kept_row) == (state_mode.startswith("shadow") and state_padding is not None)
    if kept_row and padding is not None:
        # The stored form of another row than the layer's padding row is
        # refused in words, and the load changes nothing.
        before = snapshot(layer)
        with pytest.raises(RuntimeError, match=r"KVQ entries '_padding_row_\*' hold the stored "
                           r"form of row 2, the padding row of the layer that saved them, but "
                           r"this layer's padding row is 1"):
            layer.load_state_dict(state, assign=assign)
        assert_same(snapshot(layer), before)
        # Without them, as the refusal advises, the state's weight loads.
        for name in kept_row:
            del state[name]
    if kept_row and padding is None:
        # Entries a layer without a padding row never saves, reported as torch
        # reports unexpected keys; the rest loads.
        with pytest.raises(RuntimeError, match=r'Unexpected key\(s\) in state_dict: '
                           r'"_padding_row_codes", "_padding_row_error_codes", '):
            copy.deepcopy(layer).load_state_dict(state, assign=assign)
        assert layer.load_state_dict(state, assign=assign, strict=False) == ([], kept_row)
    else:
        assert layer.load_state_dict(state, assign=assign) == ([], [])
    # What the state's layer holds, taken to the layer's mode with the layer's
    # padding row, of which the state keeps no stored form.
    ref = copy.deepcopy(src)
    ref.padding_idx = padding
    ref.__dict__.pop("_padding_row_kept", None)
    ref = as_if_moved(ref, state_mode, mode)
    x = inputs("embedding")
    assert_computes_the_same(layer, ref, x)
    train_through_every_mode(layer, ref, x)


def conv2d(seed):
    torch.manual_seed(seed)
    return kt.KVQTrainableConv2d.from_conv2d(torch.nn.Conv2d(2, 3, 3))


# Quantized layers in their modes, the torch layer of their kind, and the
# entries of a float64 shadow-mode embedding with a padding row, or of a
# convolution, they never save: the weight's shape outside a convolution, the
# lookup dtype outside an embedding, the kept padding row outside an
# embedding with one.
FOREIGN_ENTRIES = {
    "linear": (lambda: make("linear", 1), lambda: torch.nn.Linear(COLS, ROWS),
               ["weight_shape", "_output_dtype"] + list(kt._PADDING_ROW_ENTRIES)),
    "embedding": (lambda: make("embedding", 1), lambda: torch.nn.Embedding(ROWS, COLS),
                  ["weight_shape"]),
    "embedding without a padding row": (
        lambda: make("embedding", 1, padding_idx=None), lambda: torch.nn.Embedding(ROWS, COLS),
        ["weight_shape"] + list(kt._PADDING_ROW_ENTRIES)),
    "conv2d": (lambda: conv2d(1), lambda: torch.nn.Conv2d(2, 3, 3),
               ["_output_dtype"] + list(kt._PADDING_ROW_ENTRIES)),
}


@pytest.mark.parametrize("kind, mode", [(kind, mode) for kind in FOREIGN_ENTRIES
                                        for mode in (MODES if kind != "conv2d" else MODES[:1])])
def test_entries_a_layer_never_saves_are_unexpected_keys(kind, mode):
    make_layer, make_dense, names = FOREIGN_ENTRIES[kind]
    foreign = make("embedding", seed=0).to(torch.float64)
    foreign.enable_training()
    # The shape a convolution saves, here one of the layer's own size.
    foreign = {**foreign.state_dict(), "weight_shape": torch.tensor([ROWS, COLS])}
    foreign = {name: tensor for name, tensor in foreign.items() if name in names}
    assert sorted(foreign) == sorted(names)
    own = enter(make_layer(), mode).state_dict()
    # As nn.Module judges the keys of a model, against torch's own layer.
    dense = torch.nn.Sequential(make_dense())
    with pytest.raises(RuntimeError) as expected:
        dense.load_state_dict({**dense.state_dict(),
                               **{"0." + k: v for k, v in foreign.items()}})
    model, twin = torch.nn.Sequential(enter(make_layer(), mode)), enter(make_layer(), mode)
    state = {**{"0." + k: v for k, v in own.items()},
             **{"0." + k: v for k, v in foreign.items()}}
    with pytest.raises(RuntimeError) as got:
        copy.deepcopy(model).load_state_dict(state)
    assert str(got.value) == str(expected.value)
    assert model.load_state_dict(state, strict=False) == ([], ["0." + k for k in foreign])
    twin.load_state_dict(own)
    assert_same(snapshot(model[0]), snapshot(twin))


def through_safetensors(state):
    return safetensors.torch.load(safetensors.torch.save(state))


def without_the_row_index(state):
    """A state as saved before the kept padding row's number was saved with it."""
    state = round_trip(state)
    state.pop("_padding_row_index", None)
    return state


# name: what makes the float16 shadow of enable_training() a shadow of that dtype
SHADOW_CASTS = {"float16 shadow": lambda layer: layer,
                "bfloat16 shadow": lambda layer: layer.bfloat16(),
                "float32 shadow": lambda layer: layer.float()}


# (the state's shadow, the loading layers' shadow): alike, and a bfloat16
# state's into a layer whose shadow does not round the row that way
SHADOW_PAIRS = [(shadow, shadow) for shadow in SHADOW_CASTS] + [
    ("bfloat16 shadow", "float32 shadow"), ("bfloat16 shadow", "float16 shadow")]


@pytest.mark.parametrize("shadow, layer_shadow", SHADOW_PAIRS)
@pytest.mark.parametrize("form", [round_trip, through_safetensors, without_the_row_index])
@pytest.mark.parametrize("assign", [False, True])
@pytest.mark.parametrize("kind", ["linear", "embedding"])
def test_shadow_mode_continues_bit_for_bit_after_a_load(kind, assign, form, shadow,
                                                        layer_shadow):
    cast, layer_cast = SHADOW_CASTS[shadow], SHADOW_CASTS[layer_shadow]
    # Both states of a shadow-mode layer: its buffers freed, and kept; a
    # frozen layer stores the state's shadow as disable_training() does.
    # The padding row holds outliers (row 1), or values that a cast to
    # bfloat16 rounds away from zero (row 2).
    rows = (1, 2) if kind == "embedding" else (1,)
    for free, padding_idx in [(free, row) for free in (True, False) for row in rows]:
        src = make(kind, seed=0, padding_idx=padding_idx)
        stored = src._dequantize()
        src.enable_training(free_quantized=free)
        layer = make(kind, seed=1, padding_idx=padding_idx)
        layer.enable_training(free_quantized=free)
        frozen = layer_cast(make(kind, seed=1, padding_idx=padding_idx))
        cast(src)
        layer_cast(layer)
        state = form(src.state_dict())
        layer.load_state_dict(state, assign=assign)
        frozen.load_state_dict(state, assign=assign)
        for each in (src, layer):
            each.disable_training()
        expected = snapshot(src)
        if "bias" in expected:   # a copy into the layer's own bias takes its dtype
            expected["bias"] = expected["bias"].to(layer.bias.dtype)
        assert_same(snapshot(layer), expected)
        assert_same(snapshot(frozen), expected)
        if kind == "embedding":   # nothing trained the padding row
            assert torch.equal(src._dequantize()[padding_idx], stored[padding_idx])


@pytest.mark.parametrize("dtype", [torch.float32, torch.float64])
@pytest.mark.parametrize("kind", ["linear", "embedding"])
def test_a_shadow_weight_of_another_dtype_is_written_into_the_layers(kind, dtype):
    src = trained_in(kind, "shadow")
    src.to(dtype)
    layer = enter(make(kind, seed=1), "shadow")
    optimizer = torch.optim.SGD([layer._shadow_weight], lr=0.5)
    state = round_trip(src.state_dict())
    assert state["_shadow_weight"].dtype == dtype
    layer.load_state_dict(state)
    assert optimizer.param_groups[0]["params"][0] is layer._shadow_weight
    assert layer._shadow_weight.dtype == torch.float16
    assert torch.equal(layer._shadow_weight, state["_shadow_weight"].half())
    before = layer._shadow_weight.detach().clone()
    layer(inputs(kind)).pow(2).sum().backward()
    optimizer.step()
    assert not torch.equal(layer._shadow_weight, before)
    # With assign=True the layer takes the state's tensor, as nn.Linear does.
    layer.load_state_dict(state, assign=True)
    assert layer._shadow_weight.data_ptr() == state["_shadow_weight"].data_ptr()


def small_model(dtype, seed, mode):
    """An embedding, a norm and a linear layer converted, given `dtype`, the
    quantized layers then in `mode`."""
    torch.manual_seed(seed)
    model = torch.nn.Sequential(torch.nn.Embedding(16, 8, padding_idx=0), torch.nn.LayerNorm(8),
                                torch.nn.Linear(8, 6))
    kt.make_kvq_trainable(model, min_params=1, verbose=False)
    model.to(dtype)
    for layer in (model[0], model[2]):
        enter(layer, mode)
    return model


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("skeleton", ["meta", "values"])
@pytest.mark.parametrize("state_dtype, dtype", [(torch.float64, torch.float32),
                                                (torch.float32, torch.float64),
                                                (torch.float16, torch.float32),
                                                (torch.bfloat16, torch.float64)])
def test_a_model_loaded_with_assign_computes_in_its_states_dtype(state_dtype, dtype, skeleton,
                                                                  mode):
    src = small_model(state_dtype, seed=0, mode=mode)
    model = small_model(dtype, seed=1, mode=mode)
    if skeleton == "meta":
        model.to("meta")
    model.load_state_dict(round_trip(src.state_dict()), assign=True)
    ids = torch.tensor([[0, 3, 5], [7, 0, 15]])
    got, want = model(ids), src(ids)
    assert got.dtype == want.dtype == state_dtype
    assert torch.equal(got, want)
    # Copied without assign, values take the layer's dtype, as in nn.Module.
    model = small_model(dtype, seed=1, mode=mode)
    model.load_state_dict(round_trip(src.state_dict()))
    assert model[0](ids).dtype == dtype


def test_a_float32_embedding_saves_as_before():
    layer = make("embedding", seed=0)
    assert set(layer.state_dict()) <= set(kt._KVQ_BUFFERS)


def shadow_step(layer, x):
    layer.enable_training()
    computed = layer(x)
    (computed * torch.linspace(-1, 1, computed.numel()).view(computed.shape)).sum().backward()
    torch.optim.SGD([layer._shadow_weight], lr=0.5, weight_decay=0.1).step()
    layer.disable_training()


def streaming_step(layer, x):
    layer.enable_streaming_training()
    computed = layer(x)
    (computed * torch.linspace(-1, 1, computed.numel()).view(computed.shape)).sum().backward()
    assert layer.update_from_gradient(lr=0.05, weight_decay=0.5)


def row_rewrite(layer, x):
    layer._quantize_rows(layer._dequantize_rows(2, 4) * 0.5, 2, 4)


# What a layer does first with the state it took; the row-chunked update
# (above 10,000,000 weights, here for every size) and the row rewrite write
# in place, into the memory the layer took with the state.
FIRST_STEPS = {"shadow training": (shadow_step, False, False),
               "streaming update": (streaming_step, False, False),
               "row-chunked streaming update": (streaming_step, True, True),
               "row rewrite": (row_rewrite, False, True)}


@pytest.mark.parametrize("first", FIRST_STEPS)
@pytest.mark.parametrize("kind", ["linear", "embedding"])
def test_a_strided_state_trains_in_every_mode(kind, first, monkeypatch):
    step, row_chunked, in_place = FIRST_STEPS[first]
    src, layer = make(kind, seed=0), make(kind, seed=1)
    state = strided_copy(src.state_dict())
    assert not state["weight_int4"].is_contiguous()
    layer.load_state_dict(state, assign=True)
    x = inputs(kind)
    assert_computes_the_same(layer, src, x)
    if row_chunked:
        monkeypatch.setattr(kt, "_CHUNKED_UPDATE_MIN_NUMEL", 0)
    for each in (layer, src):
        step(each, x)
    assert_same(snapshot(layer), snapshot(src))
    if in_place:
        assert layer.weight_int4 is state["weight_int4"]
    assert_computes_the_same(layer, src, x)
    train_through_every_mode(layer, src, x)


def expanded_scale(state):
    state["weight_scale"] = state["weight_scale"][:1].expand(ROWS)
    return state


def made_in_inference_mode(state):
    with torch.inference_mode():
        return strided_copy(state)


# States whose buffers cannot take a write back: one scale shared by every
# row cannot take a row's write of its own, and an inference tensor takes no
# write outside inference mode.
UNWRITABLE = {"expanded scale": (expanded_scale, "weight_scale"),
              "inference tensors": (made_in_inference_mode, "weight_int4")}


@pytest.mark.parametrize("case", UNWRITABLE)
def test_a_buffer_that_takes_no_write_back_is_replaced_by_a_copy(case, monkeypatch):
    make_state, name = UNWRITABLE[case]
    src, layer = make("embedding", seed=0), make("embedding", seed=1)
    state = make_state(round_trip(src.state_dict()))
    given = state[name].clone()
    layer.load_state_dict(state, assign=True)
    src.register_buffer(name, given.clone())
    monkeypatch.setattr(kt, "_CHUNKED_UPDATE_MIN_NUMEL", 0)
    for each in (layer, src):
        streaming_step(each, inputs("embedding"))
    assert layer._buffers[name] is not state[name]
    assert torch.equal(state[name], given)
    assert_same(snapshot(layer), snapshot(src))


def spoiled(name, value):
    def spoil(state):
        state[name] = value
    return spoil


# Entries of a shadow-mode embedding's state, spoiled: its kept padding row
# and its dtype, refused by a layer in any mode; and a shadow weight that
# cannot be stored, refused by a layer that keeps its weight in the buffers.
BAD_ENTRIES = [
    ("_padding_row_codes", spoiled("_padding_row_codes", torch.zeros(COLS, dtype=torch.uint8))),
    ("_padding_row_scale", spoiled("_padding_row_scale", torch.ones(2, dtype=torch.float16))),
    ("_padding_row_outlier_positions", lambda state: state.update(
        _padding_row_outlier_positions=torch.tensor([0], dtype=torch.int64),
        _padding_row_outlier_values=torch.ones(1, dtype=torch.float16))),
    ("_padding_row_outlier_values",
     spoiled("_padding_row_outlier_values", torch.ones(5, dtype=torch.float16))),
    ("_padding_row_error_codes", lambda state: state.pop("_padding_row_error_codes")),
    ("_padding_row_index", spoiled("_padding_row_index", torch.tensor([1]))),
    ("_output_dtype", spoiled("_output_dtype", torch.empty(0, dtype=torch.int32))),
]
UNSTORABLE_SHADOWS = [
    ("_shadow_weight", spoiled("_shadow_weight", torch.full((ROWS, COLS), float("nan")))),
    ("_shadow_weight", spoiled("_shadow_weight", torch.full((ROWS, COLS), 1e6))),
]


@pytest.mark.parametrize("key, spoil, mode",
                         [entry + (mode,) for entry in BAD_ENTRIES for mode in MODES]
                         + [entry + (mode,) for entry in UNSTORABLE_SHADOWS
                            for mode in ("frozen", "streaming")])
def test_a_refused_entry_is_named_and_changes_nothing(key, spoil, mode):
    src = make("embedding", seed=0)
    src.enable_training()
    state = src.state_dict()
    state["_output_dtype"] = torch.empty(0, dtype=torch.float64)
    spoil(state)
    layer = enter(make("embedding", seed=1), mode)
    before = snapshot(layer)
    with pytest.raises(RuntimeError, match=key):
        layer.load_state_dict(state, assign=True)
    assert_same(snapshot(layer), before)
    assert layer.__dict__.get("_output_dtype", torch.float32) == torch.float32
