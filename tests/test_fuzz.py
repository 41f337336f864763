"""Fuzzing of the extension's entry points and the layers' methods:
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
from norax import _C  # noqa: E402
from norax.kvq_trainable import KVQTrainableEmbedding, KVQTrainableLinear  # noqa: E402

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


OPTIONAL_TENSORS = st.one_of(st.none(), tensors())
SHAPES = st.lists(SIZES, min_size=0, max_size=3).map(tuple)
KINDS = {"T": tensors(), "OT": OPTIONAL_TENSORS, "I": SIZES, "OI": st.one_of(st.none(), SIZES),
         "F": FLOATS, "B": st.booleans(),
         "D": st.sampled_from([torch.float32, torch.float16, torch.int8, torch.float64]),
         "DEV": DEVICES, "S": SHAPES, "OF": st.one_of(st.none(), FLOATS),
         "STR": st.sampled_from(["weight_scale", ""])}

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
    "grad_accumulate": "T T I I T I B",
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
