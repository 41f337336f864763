"""Fuzzing of the extension's entry points, the layers' methods and the
optimizer's:
random shapes, dtypes, strides and sizes must end in a Python exception or
a result, never in a crash (a crash takes the whole test run down)."""

import copy
import math
import os

import numpy as np
import pytest
import torch

hypothesis = pytest.importorskip("hypothesis")
from hypothesis import HealthCheck, given, settings, strategies as st  # noqa: E402

import norax.kvq_trainable as kt  # noqa: E402
import norax.optimizer as optimizer  # noqa: E402
from norax import _C  # noqa: E402
from norax.kvq_trainable import KVQTrainableEmbedding, KVQTrainableLinear  # noqa: E402
from norax.optimizer import TORVA  # noqa: E402

from layer_kinds import assert_same_state, update_state  # noqa: E402

# Every failure an entry point may report for bad input.
REFUSALS = (ValueError, TypeError, RuntimeError, IndexError, NotImplementedError)
# A few seconds in CI; NORAX_FUZZ_EXAMPLES=500 for a longer hunt.
SETTINGS = settings(max_examples=int(os.environ.get("NORAX_FUZZ_EXAMPLES", "12")),
                    deadline=None, derandomize=True, database=None,
                    suppress_health_check=list(HealthCheck))

# Sizes are tiny or astronomically large: a middling size could be a valid
# request for gigabytes, which is no fault but would stall the machine.
SIZES = st.sampled_from([0, 1, 2, 3, 4, 7, 8, 9, 64, 128, -1, -8, 2**48 + 1, 2**61, 2**62 - 1,
                         2**62, 2**63 - 1, -2**63, 2**62 - 2**40])
FLOATS = st.sampled_from([0.0, 1.0, -1.0, 0.5, 1e-8, 1e30, -1e30, math.inf, math.nan, 2e19])
DTYPES = [torch.float32, torch.float64, torch.float16, torch.bfloat16, torch.uint8, torch.int8,
          torch.int32, torch.int64, torch.bool]
DEVICES = st.sampled_from([torch.device("cpu"), "cpu", "meta", None, 3])


@st.composite
def tensors(draw):
    dtype = draw(st.sampled_from(DTYPES))
    shape = draw(st.lists(st.integers(0, 9), min_size=0, max_size=3))
    gen = torch.Generator().manual_seed(draw(st.integers(0, 2**16)))
    base = (torch.randn(tuple(shape), generator=gen, dtype=torch.float64)
            * draw(st.sampled_from([1.0, 1e-3, 1e5])))
    if base.numel() and draw(st.booleans()):
        base.view(-1)[draw(st.integers(0, base.numel() - 1))] = draw(FLOATS)
    if dtype.is_floating_point:
        t = base.to(dtype)
    elif dtype == torch.bool:
        t = base > 0
    else:
        t = base.nan_to_num().clamp(-100, 100).to(dtype)
    layout = draw(st.sampled_from(["plain", "transposed", "strided"]))
    if layout == "transposed" and t.dim() >= 2:
        t = t.transpose(0, 1)
    elif layout == "strided" and t.dim() >= 1 and t.shape[0] > 1:
        t = t[::2]
    return t


@st.composite
def outlier_tables(draw):
    """An outlier table the extension made, for a heavy-tailed weight of a drawn size."""
    rows, cols = draw(st.integers(1, 9)), draw(st.integers(2, 9))
    gen = torch.Generator().manual_seed(draw(st.integers(0, 2**16)))
    weight = torch.distributions.StudentT(3.0).sample((rows, cols)) * 0.02
    weight.view(-1)[torch.randint(0, rows * cols, (1,), generator=gen)] = 5.0
    bits = draw(st.sampled_from([1, 2, 4, 8]))
    packed, scale, err, err_scale, values, indices = _C.quantize_store(weight, None, bits, 0.5)
    return _C.kvq_outlier_table(packed, scale.half(), err, err_scale.half(), values, indices,
                                rows, cols, bits)


OPTIONAL_TENSORS = st.one_of(st.none(), tensors())
# What a caller may pass as the products' outlier table: only None or a
# table the extension made is taken; a list of tensors, whatever it holds,
# and an instance Python made without a table are refused.
TABLES = st.one_of(st.none(), outlier_tables(), st.lists(tensors(), max_size=5),
                   st.builds(lambda: _C.OutlierTable.__new__(_C.OutlierTable)))
SHAPES = st.lists(SIZES, min_size=0, max_size=3).map(tuple)
KINDS = {"T": tensors(), "OT": OPTIONAL_TENSORS, "I": SIZES, "OI": st.one_of(st.none(), SIZES),
         "F": FLOATS, "B": st.booleans(),
         "D": st.sampled_from([torch.float32, torch.float16, torch.int8, torch.float64]),
         "DEV": DEVICES, "S": SHAPES, "OF": st.one_of(st.none(), FLOATS),
         "STR": st.sampled_from(["weight_scale", ""]), "TBL": TABLES,
         "ODS": st.one_of(st.none(), st.lists(st.sampled_from(DTYPES), max_size=3))}

ENTRY_POINTS = {
    "quantize_int4": "T B B F OT I B",
    "quantize_int4_chunked": "T T I B",
    "quantize_error": "T I B B",
    "dequantize_int4": "T T S B",
    "dequantize_error": "T T S I B",
    "outlier_index_dtype": "I",
    "pack_codes": "T I",
    "unpack_codes": "T I I",
    "grad_encode": "T I B",
    "grad_decode": "T T I I I DEV B",
    "grad_expand": "T T I I I DEV",
    "grad_accumulate": "T T I I T I B",
    "pass_leaf_uses": "",
    "leaf_uses_of": "T T",
    "two_sum": "T T B",
    "accum_precise": "T T T B",
    "accumulate4": "T T T T T B",
    "sum4": "T T T T B",
    "kvq_reconstruct": "T T T T OT OT I I I D I B",
    "kvq_decode_rows": "T T OT OT I I I I B",
    "kvq_encode_rows": "T T T T T I I B",
    "kvq_quantize_locked": "T T OT I I B",
    "kvq_outliers_load_": "T T T I",
    "kvq_outliers_refresh_": "T T T I",
    "kvq_decode_grad_rows": "T T I I I I DEV OI B",
    "stream_clip_factor": "T F B",
    "stream_sign_pass_": "T OF OT F F F B",
    "stream_condition_": "T OT F OT F F B B OT",
    "stream_sign_condition_": "T OF OT F F F OT F OT F F B B OT",
    "stream_step_": "T T OF OF F F F B",
    "stream_grad_magnitude": "T",
    "stream_lazy_accumulate": "T T T T T T B",
    "stream_lazy_accumulate_": "T T T T T T B",
    "stream_lazy_correct": "T T F",
    "stream_lazy_feedback_": "T T T T T T T T T OT OT I I OF B B",
    "kvq_adaptive_scale": "T T F F",
    "all_finite": "T",
    "empty_for_fill_like": "T",
    "kvq_store_scale": "T STR",
    "kvq_rowpack": "T B",
    "kvq_embedding_lookup": "T T T T T OT OT I I I B",
    "kvq_embedding_scatter": "T T I OI B",
    "kvq_outlier_bands": "T S",
    "stream_update_rows_": "T T T T OT OT T T I I I I I OF F B",
    "kvq_linear": "T T T T T OT OT I I I OT I TBL B",
    "kvq_linear_input_grad": "T T T T T OT OT I I I I TBL B",
    "kvq_outlier_table": "T T T T T T I I I",
    "kvq_rows_below_scale_range": "T T",
    "kvq_repeated_position": "T",
    "kvq_take_row": "T T T T OT OT I I I I",
    "kvq_put_row_": "T T T T OT OT I I I I T T T T T T OT OF ODS",
}


@pytest.mark.parametrize("name", sorted(ENTRY_POINTS))
def test_entry_point_never_crashes(name):
    fn = getattr(_C, name)
    kinds = ENTRY_POINTS[name].split()

    @SETTINGS
    @given(st.tuples(*[KINDS[k] for k in kinds]))
    def run(args):
        try:
            fn(*args)
        except REFUSALS:
            pass

    run()


LAYER_CALLS = {
    "enable_training": "B",
    "disable_training": "",
    "enable_streaming_training": "B",
    "disable_streaming_training": "",
    "has_streaming_gradient": "",
    "_dequantize_rows": "I I",
    "_quantize_rows": "T I I",
    "update_weight": "T",
    "_quantize_and_store": "T",
    "_dequantize": "D",
    "forward": "T",
    "_update_from_gradient_chunked": "F F I",
    "update_from_gradient": "F F OF B",
}


def new_layer(kind, size, error_bits=2):
    """(layer, input of one forward pass) of a quantized layer kind."""
    if kind == "linear":
        return KVQTrainableLinear(*size, error_bits=error_bits), torch.randn(2, size[0])
    return (KVQTrainableEmbedding(*size, error_bits=error_bits),
            torch.tensor([0, size[0] - 1]))


@pytest.mark.parametrize("kind", ["linear", "embedding"])
@pytest.mark.parametrize("method", sorted(LAYER_CALLS))
def test_layer_method_never_crashes(kind, method):
    kinds = LAYER_CALLS[method].split()

    @SETTINGS
    @given(st.sampled_from([(4, 8), (3, 5), (9, 1)]), st.booleans(),
           st.tuples(*[KINDS[k] for k in kinds]))
    def run(size, streaming, args):
        layer, x = new_layer(kind, size)
        if streaming:
            layer.enable_streaming_training()
            layer(x).sum().backward()
        try:
            getattr(layer, method)(*args)
        except REFUSALS:
            return
        # Whatever was accepted left a layer that still computes.
        if layer.weight_int4 is not None:
            layer._dequantize()

    run()


def kept_state(layer):
    """What a refused call must leave as it was: the buffers, the pending
    gradient, the mode flags and the gradient marker."""
    names = kt._KVQ_BUFFERS + ("_grad_scales", "_grad_packed_signs", "_grad_shape", "_grad_n",
                               "_grad_n_groups", "_streaming_mode", "_scales_locked")
    state = {name: getattr(layer, name, "absent") for name in names}
    state["_grad_marker"] = "_grad_marker" in layer._parameters
    return {name: value.clone() if torch.is_tensor(value) else value
            for name, value in state.items()}


def assert_kept(after, before):
    assert after.keys() == before.keys()
    for name, value in before.items():
        if torch.is_tensor(value):
            assert torch.is_tensor(after[name]) and torch.equal(after[name], value), name
        else:
            assert after[name] == value, name


@pytest.mark.parametrize("kind", ["linear", "embedding"])
def test_refused_streaming_entry_or_chunked_update_changes_nothing(kind):
    """Any scale headroom on entering streaming mode, and any rate, decay and
    band size of the row-chunked update (odd rows, every error width, weights
    up to the float16 scales): a refusal leaves the layer as it was, an
    accepted update applies the gradient once and leaves finite weights."""

    @SETTINGS
    @given(st.sampled_from([(4, 8), (3, 5), (9, 1), (7, 3)]), st.sampled_from([1, 2, 4, 8]),
           st.sampled_from([1.0, 1e3, 3e4, 4e5]),
           st.sampled_from([1.0, 1.5, 1e4, 1e30, math.inf, math.nan]), FLOATS, FLOATS, SIZES)
    def run(size, bits, magnitude, headroom, lr, weight_decay, chunk_rows):
        layer, x = new_layer(kind, size, bits)
        try:
            layer.update_weight(torch.randn(layer._dequantize().shape) * magnitude)
        except ValueError:
            pass  # beyond the float16 scales: the layer keeps its weight
        saved, kt.SCALE_HEADROOM = kt.SCALE_HEADROOM, headroom
        try:
            before = kept_state(layer)
            try:
                layer.enable_streaming_training()
            except REFUSALS:
                assert_kept(kept_state(layer), before)
                return
        finally:
            kt.SCALE_HEADROOM = saved
        layer(x).sum().backward()
        before = kept_state(layer)
        default_bands = copy.deepcopy(layer)
        try:
            layer._update_from_gradient_chunked(lr, weight_decay, chunk_rows)
        except REFUSALS:
            assert_kept(kept_state(layer), before)
            return
        assert not layer.has_streaming_gradient()
        assert torch.isfinite(layer._dequantize()).all()
        # the bands decide nothing but the memory in use
        default_bands._update_from_gradient_chunked(lr, weight_decay)
        assert_kept(kept_state(layer), kept_state(default_bands))

    run()


# Rates from harmless to ones no weight survives.
RATES = st.sampled_from([1e-2, 0.5, -1.0, 2e19, 1e30, -1e30, 1e300, math.nan])
# Flags as users pass them: bools of Python, numpy and torch, and values
# that only look like one.
LOSS_FLAGS = st.sampled_from([None, True, False, np.True_, np.False_, torch.tensor(True),
                              torch.tensor(False), "False", 0, 1.0, np.int64(1),
                              torch.tensor([True]), torch.tensor(1)])


@pytest.mark.parametrize("kind", ["linear", "embedding"])
def test_refused_full_update_changes_nothing(kind):
    """Any rate, decay, clip norm and loss flag of the full-rule update, in
    both bands it serves (per-weight state; no variance estimate and stores
    in locked row chunks), anywhere in the lazy feedback cycle, every error
    width: a refusal leaves the buffers, the pending gradient and every
    attribute of the update rule as they were, so a retry is the
    uninterrupted update; an accepted one leaves finite weights."""

    @SETTINGS
    @given(st.sampled_from([(4, 8), (3, 5), (9, 1), (7, 3)]), st.sampled_from([1, 2, 4, 8]),
           st.sampled_from([0, 1, 7]), st.booleans(), RATES, FLOATS,
           st.one_of(st.none(), FLOATS), LOSS_FLAGS)
    def run(size, bits, earlier, large, lr, weight_decay, grad_clip, loss_decreased):
        saved = kt._PER_WEIGHT_STATE_MAX_NUMEL, kt._CHUNKED_STORE_MIN_NUMEL
        if large:  # thresholds read at call time put the small layer in the larger band
            kt._PER_WEIGHT_STATE_MAX_NUMEL = kt._CHUNKED_STORE_MIN_NUMEL = 1
        try:
            layer, x = new_layer(kind, size, bits)
            layer.enable_streaming_training()
            for _ in range(earlier + 1):
                if layer.has_streaming_gradient():
                    assert layer.update_from_gradient(1e-2, 1e-2, None, True)
                layer(x).sum().backward()
            twin = copy.deepcopy(layer)
            before = update_state(layer)
            try:
                layer.update_from_gradient(lr, weight_decay, grad_clip, loss_decreased)
            except REFUSALS:
                assert_same_state(update_state(layer), before)
                for retried in (layer, twin):
                    assert retried.update_from_gradient(1e-3, 0.0, None, False)
                assert_same_state(update_state(layer), update_state(twin))
                return
            assert not layer.has_streaming_gradient()
            assert torch.isfinite(layer._dequantize()).all()
        finally:
            kt._PER_WEIGHT_STATE_MAX_NUMEL, kt._CHUNKED_STORE_MIN_NUMEL = saved

    run()

@SETTINGS
@given(st.sampled_from([(4, 8), (3, 5), (9, 1)]), st.dictionaries(
    st.sampled_from(["weight_int4", "weight_scale", "error_packed", "error_scale",
                     "outlier_values", "outlier_indices", "bias", "_grad_marker",
                     "_shadow_weight"]),
    st.one_of(st.none(), tensors()), max_size=4), st.booleans())
def test_load_state_dict_never_crashes(size, replaced, strict):
    """A state dictionary with entries replaced, dropped or of the wrong kind
    loads into a layer that computes, or is refused."""
    layer = KVQTrainableLinear(*size)
    state = KVQTrainableLinear(*size).state_dict()
    for key, value in replaced.items():
        if value is None:
            state.pop(key, None)
        else:
            state[key] = value
    before = {k: v.clone() for k, v in layer.state_dict().items()}
    try:
        layer.load_state_dict(state, strict=strict)
    except REFUSALS as error:
        # Missing or unexpected keys fail after loading what matched, as in
        # torch; every other refusal leaves the layer as it was.
        if "Missing key" not in str(error) and "Unexpected key" not in str(error):
            after = layer.state_dict()
            assert after.keys() == before.keys()
            assert all(torch.equal(after[k], before[k]) for k in before)
    layer(torch.randn(2, size[0]))


@SETTINGS
@given(st.sampled_from([(4, 8), (3, 5), (9, 1), (40, 37)]), st.sampled_from([1, 3, 20]),
       st.sampled_from([1, 2, 4, 8]), TABLES, st.data())
def test_products_refuse_a_table_the_extension_did_not_make(size, batch, bits, table, data):
    """A layer's own buffers with any outlier table: a caller-made list, whatever
    its offsets and columns, or an instance made without a table is refused
    before it is read; a table the extension made for another weight size is
    refused; one of the layer's size (its own or another weight's) is read."""
    layer = KVQTrainableLinear(*size, error_bits=bits)
    args = kt._kvq_product_args(layer)
    if data.draw(st.booleans()):
        table = kt._outlier_table(layer)
    x, g = torch.randn(batch, size[0]), torch.randn(batch, size[1])
    calls = ((_C.kvq_linear, (x,) + args + (layer.bias.detach(), 1024)),
             (_C.kvq_linear_input_grad, (g,) + args + (1024,)))
    refused = isinstance(table, list)
    try:
        own_size = table is None or refused or (table.rows, table.cols) == (size[1], size[0])
    except TypeError:  # made without a table: its own accessors refuse it too
        refused = True
    for product, operands in calls:
        if refused:
            with pytest.raises(TypeError):
                product(*operands, outlier_table=table)
        elif not own_size:
            with pytest.raises(RuntimeError, match="outlier_table was built for"):
                product(*operands, outlier_table=table)
        else:
            product(*operands, outlier_table=table)


@SETTINGS
@given(st.sampled_from([(4, 8), (3, 5), (9, 1)]), st.sampled_from([1, 2, 4, 8]),
       st.lists(st.integers(0, 100), min_size=1, max_size=6), st.data())
def test_repeated_outlier_positions_are_refused(size, bits, positions, data):
    """Outlier positions listed twice, in any order and dtype, are refused by a
    state dictionary load (which then changes nothing) and by the
    locked-scale store's kept positions."""
    n = size[0] * size[1]
    positions = [p % n for p in positions]
    positions.insert(data.draw(st.integers(0, len(positions))),
                     positions[data.draw(st.integers(0, len(positions) - 1))])
    indices = torch.tensor(positions, dtype=data.draw(st.sampled_from([torch.int32, torch.int64])))
    layer = KVQTrainableLinear(*size, error_bits=bits)
    state = KVQTrainableLinear(*size, error_bits=bits).state_dict()
    state["outlier_indices"] = indices
    state["outlier_values"] = torch.ones(len(positions), dtype=torch.float16)
    before = {k: v.clone() for k, v in layer.state_dict().items()}
    with pytest.raises(RuntimeError, match="outlier_indices' lists position .* more than once"):
        layer.load_state_dict(state)
    after = layer.state_dict()
    assert after.keys() == before.keys()
    assert all(torch.equal(after[k], before[k]) for k in before)
    weight = layer._dequantize()
    for fused in (True, False):
        with pytest.raises(ValueError, match="kept_outliers lists position .* more than once"):
            _C.kvq_quantize_locked(weight, layer.weight_scale, indices, bits, 128, fused)


# ---- the optimizer -----------------------------------------------------------------

@st.composite
def param_groups(draw):
    """A group of one tensor of any dtype (complex too), with or without its
    own learning rate and decay."""
    t = draw(st.one_of(tensors(), tensors().map(lambda t: t.to(torch.complex64))))
    group = {"params": [t]}
    for key in ("lr", "weight_decay"):
        if draw(st.booleans()):
            group[key] = draw(FLOATS)
    return group


OPTIMIZER_CALLS = {
    "set_lr": st.tuples(FLOATS),
    "add_param_group": st.tuples(param_groups()),
    "register_hooks": st.tuples(FLOATS, SIZES),
    "step": st.tuples(st.one_of(st.none(), FLOATS)),
}
# The gradients waiting for the step: none, dense, one of them sparse, or
# dense for a parameter resized after its state was made.
GRADIENTS = st.sampled_from(["none", "dense", "sparse", "resized"])


def new_optimizer(native, hooks, gradients):
    """An optimizer over a linear layer and an embedding after one step, with
    `gradients` waiting for the next."""
    model = torch.nn.ModuleDict({"dense": torch.nn.Linear(4, 3),
                                 "last": torch.nn.Embedding(10, 4, sparse=gradients == "sparse")})
    opt = TORVA(model.parameters(), use_cuda_kernel=native)
    if hooks:
        opt.register_hooks(warmup_steps=2)

    def backward():
        model["dense"](model["last"](torch.tensor([1, 2]))).sum().backward()

    backward()
    model["last"].weight.grad = None
    opt.step()
    opt.zero_grad()
    if gradients == "resized":
        model["last"].weight.data = torch.randn(12, 4)
    if gradients != "none":
        backward()
    return opt


def optimizer_state(opt):
    """Everything a refused call must leave as it was."""
    return {
        "params": [p.detach().clone() for g in opt.param_groups for p in g["params"]],
        "groups": [{k: v for k, v in g.items() if k != "params"} for g in opt.param_groups],
        "counts": (opt._step_count, opt._compression_active, opt._lr_scale, opt._warmup_steps,
                   len(opt._hooks), sorted(opt._compressed_grads)),
        "records": [t.clone() for record in opt._v2_states.values()
                    for t in record.values() if torch.is_tensor(t)]
        + [state["buffer"].clone() for state in opt._cuda_states.values()],
    }


def assert_same_optimizer_state(after, before):
    assert after["groups"] == before["groups"] and after["counts"] == before["counts"]
    for key in ("params", "records"):
        assert len(after[key]) == len(before[key])
        assert all(torch.equal(a, b) for a, b in zip(after[key], before[key])), key


@pytest.mark.parametrize("method", sorted(OPTIMIZER_CALLS))
def test_optimizer_method_refusals_change_nothing(method):
    """A refused call leaves the optimizer as it was; an accepted one leaves
    finite rates and decays and parameters the step can move."""

    @SETTINGS
    @given(st.booleans(), st.booleans(), GRADIENTS, OPTIMIZER_CALLS[method])
    def run(native, hooks, gradients, args):
        opt = new_optimizer(native, hooks, gradients)
        before = optimizer_state(opt)
        try:
            getattr(opt, method)(*args)
        except REFUSALS:
            assert_same_optimizer_state(optimizer_state(opt), before)
            return
        for group in opt.param_groups:
            assert math.isfinite(group["lr"]) and math.isfinite(group["weight_decay"])
            assert all(p.is_floating_point() for p in group["params"])

    run()


@SETTINGS
@given(st.lists(param_groups(), min_size=1, max_size=3), FLOATS, FLOATS,
       st.one_of(st.none(), FLOATS), FLOATS, FLOATS)
def test_optimizer_construction_refusals_register_nothing(groups, lr, weight_decay,
                                                          max_grad_norm, streak_boost, snr_floor):
    n_refs = len(optimizer._active_optimizers)
    try:
        opt = TORVA(groups, lr, weight_decay, max_grad_norm, True, streak_boost, snr_floor)
    except REFUSALS:
        assert len(optimizer._active_optimizers) == n_refs
        return
    # A negative norm would flip the gradients it clips.
    assert opt._max_grad_norm is None or 0.0 <= opt._max_grad_norm < math.inf
    for group in opt.param_groups:
        assert math.isfinite(group["lr"]) and math.isfinite(group["weight_decay"])
        assert all(p.is_floating_point() for p in group["params"])
