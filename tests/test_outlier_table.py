"""The linear layer's outlier table: built once per store, never stale, never saved."""

import copy
import pickle
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest
import torch
import torch.nn.functional as F

import norax
from norax import _C
from norax import kvq_trainable as kt
from norax.kvq_trainable import KVQTrainableLinear

from test_fused_products import DTYPES, VARIANTS, assert_product_close, force_kernels  # noqa: F401


def heavy_tailed_layer(rows=40, cols=37, error_bits=2, seed=0):
    """A frozen layer over Student-t(3) weights with an outlier in every row.

    Drawn tails alone leave a layer with fewer outliers than the tests need
    on some draws, and a streaming update can take every one of them away.
    The draw is clipped to 4 x 0.02 and every row gets a value of 4 at a
    column of its own: then the whole weight's mean lies within 0.2 of zero
    and its standard deviation below 4 / sqrt(cols) + 0.08 (0.74 at the 37
    columns most tests take, less at more), so mean + 3 std stays below 2.5
    and every planted value is an outlier.  A streaming update keeps them:
    the full rule's clipped step (rate 0.05 here) moves a value by a few
    hundredths, and the row-chunked update keeps the outlier positions.
    """
    torch.manual_seed(seed)
    lin = torch.nn.Linear(cols, rows)
    weight = torch.distributions.StudentT(3.0).sample((rows, cols)).clamp(-4, 4) * 0.02
    planted = torch.arange(rows)
    weight[planted, (7 * planted) % cols] = torch.where(planted % 2 == 0, 4.0, -4.0)
    lin.weight.data = weight
    return KVQTrainableLinear.from_linear(lin, error_bits=error_bits)


def assert_forward_matches_the_rebuilt_weight(layer):
    for batch in (1, 3, 20):
        x = torch.randn(batch, layer.in_features)
        with torch.no_grad():
            torch.testing.assert_close(layer(x), F.linear(x, layer._dequantize(), layer.bias))


def negate_stored_weight(layer):
    layer._quantize_and_store(-layer._dequantize())


def negate_rows(layer):
    layer._quantize_rows(-layer._dequantize_rows(8, 24), 8, 24)


def update_weight(layer):
    layer.update_weight(-layer._dequantize())


def streaming_update(chunked):
    def run(layer):
        layer.enable_streaming_training()
        layer(torch.randn(4, layer.in_features)).square().sum().backward()
        if chunked:
            layer._update_from_gradient_chunked(0.05, 0.0)
        else:
            layer.update_from_gradient(0.05)
        layer.disable_streaming_training()
    return run


def load_other_weight(layer):
    layer.load_state_dict(heavy_tailed_layer(seed=1).state_dict())


def apply_negating_floats(layer):
    # An _apply that replaces the scales and outlier values (and bias).
    layer._apply(lambda t: -t if t.is_floating_point() else t)


def rewrite_codes_in_place(layer):
    with torch.no_grad():
        layer.weight_int4[: layer.weight_int4.numel() // 2] = 0x3C


def rewrite_outlier_values_in_place(layer):
    with torch.no_grad():
        layer.outlier_values.mul_(-2)


def assign_new_outliers(layer):
    keep = slice(0, layer.outlier_values.numel() // 2)
    layer.outlier_values = layer.outlier_values[keep].clone()
    layer.outlier_indices = layer.outlier_indices[keep].clone()


def new_memory_at_the_old_address(layer):
    # `buffer.data = other` with other's storage at the address the table
    # was read from (here for sure: it aliases the old memory, kept alive),
    # then other written: neither the buffer's identity, version nor
    # address changes, only its storage.
    old = layer.outlier_values.detach()
    other = torch.from_numpy(old.numpy())
    assert other.data_ptr() == old.data_ptr()
    layer.outlier_values.data = other
    other.mul_(-2)
    layer._keep_alive = old


def first_half_of_the_outliers_as_a_view(layer):
    # `.data =` another view of the same storage: identity, version, storage
    # and address stay, only the view's sizes change.
    half = layer.outlier_values.numel() // 2
    layer.outlier_values.data = layer.outlier_values.data[:half]
    layer.outlier_indices.data = layer.outlier_indices.data[:half]


def one_scale_expanded_over_the_rows(layer):
    layer.weight_scale.data = layer.weight_scale.data[:1].expand(layer.out_features)


def one_outlier_value_repeated_by_a_zero_stride(layer):
    values = layer.outlier_values.data
    layer.outlier_values.data = values.as_strided(values.shape, (0,))


def write_through_state_dict_entries(layer):
    # state_dict() entries are detached views: they share the buffers'
    # version counters, so writes through them (an EMA's copy_, a
    # checkpoint loader's) are seen.
    state = layer.state_dict()
    with torch.no_grad():
        state["outlier_values"].mul_(-2)
        state["weight_scale"].mul_(2)


def move_storage(layer):
    # In place, new memory, same values: the table may be reused or rebuilt,
    # but must stay right.
    layer.share_memory()


CHANGES = {
    "store": negate_stored_weight,
    "row-range store": negate_rows,
    "update_weight": update_weight,
    "streaming update": streaming_update(chunked=False),
    "row-chunked streaming update": streaming_update(chunked=True),
    "load_state_dict": load_other_weight,
    "_apply": apply_negating_floats,
    "in-place code write": rewrite_codes_in_place,
    "in-place outlier write": rewrite_outlier_values_in_place,
    "new outlier buffers": assign_new_outliers,
    "new memory at the old address": new_memory_at_the_old_address,
    "a slice of the same memory": first_half_of_the_outliers_as_a_view,
    "an expanded view of the same memory": one_scale_expanded_over_the_rows,
    "a zero-stride view of the same memory": one_outlier_value_repeated_by_a_zero_stride,
    "write through state_dict() entries": write_through_state_dict_entries,
    "shared memory": move_storage,
}


@pytest.mark.parametrize("change", CHANGES.values(), ids=CHANGES.keys())
def test_products_follow_every_change_of_the_buffers(change):
    layer = heavy_tailed_layer()
    assert layer.outlier_values.numel() > 20
    assert_forward_matches_the_rebuilt_weight(layer)
    table = kt._outlier_table(layer)
    assert kt._outlier_table(layer) is table  # built once per store
    change(layer)
    assert_forward_matches_the_rebuilt_weight(layer)
    assert layer.outlier_values is not None
    # A fresh layer holding the same values (as contiguous tensors) computes the same.
    fresh_layer = heavy_tailed_layer()
    fresh_layer.load_state_dict({name: t.contiguous() for name, t in layer.state_dict().items()})
    x = torch.randn(3, layer.in_features)
    with torch.no_grad():
        assert torch.equal(layer(x), fresh_layer(x))
    # What the products were given is what a fresh build gives now.
    fresh = _C.kvq_outlier_table(*(getattr(layer, name) for name in kt._KVQ_BUFFERS),
                                 layer.out_features, layer.in_features, layer.error_bits)
    for got, want in zip(kt._outlier_table(layer).tensors(), fresh.tensors()):
        assert torch.equal(got, want)


def write_through_numpy(layer):
    layer.outlier_values.numpy()[:] *= -2


def write_through_dlpack(layer):
    # The tensor from_dlpack gives shares the memory but not the version counter.
    torch.from_dlpack(layer.outlier_values).mul_(-2)


def write_through_set_alias(layer):
    alias = torch.empty(0, dtype=torch.uint8).set_(layer.weight_int4)
    alias[: alias.numel() // 2] = 0x3C


def write_outlier_values_through_data(layer):
    layer.outlier_values.data.mul_(3)


def write_codes_through_data(layer):
    layer.weight_int4.data.copy_(layer.weight_int4.flip(0))


def write_scales_through_data(layer):
    layer.weight_scale.data.mul_(2)


def write_codes_through_the_storage(layer):
    codes = layer.weight_int4
    flipped = codes.flip(0)
    codes.untyped_storage().copy_(flipped.untyped_storage())


# A `.data` tensor has a version counter of its own, and a storage none:
# the table cannot see these writes (the forwards of up to 4 input rows also
# cache the codes and scales at outlier positions).
WRITES_TORCH_CANNOT_SEE = [write_through_numpy, write_through_dlpack, write_through_set_alias,
                           write_outlier_values_through_data, write_codes_through_data,
                           write_scales_through_data, write_codes_through_the_storage]


@pytest.mark.parametrize("write", WRITES_TORCH_CANNOT_SEE)
def test_dropping_the_table_after_writes_torch_cannot_see(write):
    layer = heavy_tailed_layer()
    assert_forward_matches_the_rebuilt_weight(layer)
    write(layer)
    layer.drop_outlier_table()
    assert_forward_matches_the_rebuilt_weight(layer)
    layer.drop_outlier_table()  # also without a table


def test_products_take_only_a_table_the_extension_made():
    layer = heavy_tailed_layer()
    args = kt._kvq_product_args(layer)
    start, col, value, decoded = kt._outlier_table(layer).tensors()
    # Contents that would point outside the row or the table, as a caller
    # could write them into a plain list of tensors.
    start[1], col[0] = -5, 10**6
    other = kt._outlier_table(heavy_tailed_layer(rows=8, cols=37))
    x, g = torch.randn(1, layer.in_features), torch.randn(1, layer.out_features)
    for product, operand in ((_C.kvq_linear, (x,) + args + (layer.bias,)),
                             (_C.kvq_linear_input_grad, (g,) + args)):
        with pytest.raises(TypeError):
            product(*operand, 1024, outlier_table=[start, col, value, decoded])
        with pytest.raises(RuntimeError, match="built for a 8 x 37 weight, not for this 40 x 37"):
            product(*operand, 1024, outlier_table=other)
    with pytest.raises(TypeError):
        _C.OutlierTable()


# The start of a child process's script: the table class, a subclass of it
# and the buffers of a 40 x 37 weight with an outlier.
CHILD_PREAMBLE = textwrap.dedent("""
    import torch
    from norax import _C

    T = _C.OutlierTable

    class Sub(T):
        pass

    weight = torch.linspace(-1, 1, 40 * 37).reshape(40, 37)
    weight[3, 5] = 9.0
    args = _C.quantize_store(weight, None, 2, 0.5)
    args = (args[0], args[1].half(), args[2], args[3].half(), args[4], args[5], 40, 37, 2)
""")

# Ways Python makes an OutlierTable without kvq_outlier_table: the table
# behind such an instance was never built.
UNBUILT_SCRIPT = CHILD_PREAMBLE + textwrap.dedent("""
    x, g = torch.ones(1, 37), torch.ones(1, 40)
    for table in (T.__new__(T), T.__mro__[1].__new__(T), Sub.__new__(Sub)):
        try:
            {use}
        except TypeError as e:
            print("TypeError:", e)
        else:
            print("accepted")
""")

UNBUILT_USES = {
    "rows": "table.rows",
    "cols": "table.cols",
    "nbytes": "table.nbytes",
    "tensors": "table.tensors()",
    "kvq_linear": "_C.kvq_linear(x, *args, None, 1024, outlier_table=table)",
    "kvq_linear_input_grad": "_C.kvq_linear_input_grad(g, *args, 1024, outlier_table=table)",
    "kvq_linear, fused off": "_C.kvq_linear(x, *args, None, 1024, outlier_table=table, "
                             "fused=False)",
}


@pytest.mark.parametrize("use", UNBUILT_USES.values(), ids=UNBUILT_USES.keys())
def test_an_instance_made_without_a_table_is_refused_before_it_is_read(use):
    # In a child process: reading the table that was never built would end
    # the process, not raise.  It imports the package this process runs
    # (a sanitized build's copy, too).
    run = subprocess.run([sys.executable, "-c", UNBUILT_SCRIPT.format(use=use)],
                         capture_output=True, text=True, timeout=300,
                         cwd=Path(norax.__file__).parents[1])
    assert run.returncode == 0, run.stderr[-2000:]
    subject = "The OutlierTable given as outlier_table" if "outlier_table=" in use else \
        "This OutlierTable"
    refusal = "TypeError: %s was never built: an OutlierTable is made only by " \
              "kvq_outlier_table" % subject
    assert run.stdout.splitlines() == [refusal] * 3


def test_tables_are_never_copied_and_their_accessors_take_only_tables():
    # A copy or an unpickled table would be made by __new__ and filled from
    # state the table does not have: both are refused, for a built table and
    # for one that was never built alike.
    tables = (kt._outlier_table(heavy_tailed_layer()), _C.OutlierTable.__new__(_C.OutlierTable))
    for table in tables:
        for copier in (copy.copy, copy.deepcopy, pickle.dumps):
            with pytest.raises(TypeError, match="cannot pickle"):
                copier(table)
    with pytest.raises(TypeError, match="'self' has incorrect type .expected OutlierTable, got "
                                        "int"):
        _C.OutlierTable.rows.fget(5)


# Every way to copy or pickle a table, for a built table, one never built and
# an instance of a subclass.  Protocols 0 and 1 (and __reduce__) rebuild an
# object through its base class, which for a table used to end the process.
PICKLE_SCRIPT = CHILD_PREAMBLE + textwrap.dedent("""
    import copy, pickle

    tables = {"built": _C.kvq_outlier_table(*args), "unbuilt": T.__new__(T),
              "subclass": Sub.__new__(Sub)}
    protocols = range(pickle.HIGHEST_PROTOCOL + 1)
    uses = {"copy": copy.copy, "deepcopy": copy.deepcopy,
            "__reduce__": lambda t: t.__reduce__()}
    for k in protocols:
        uses["dumps %d" % k] = lambda t, k=k: pickle.dumps(t, protocol=k)
        uses["Python pickler %d" % k] = lambda t, k=k: pickle._dumps(t, protocol=k)
        uses["__reduce_ex__(%d)" % k] = lambda t, k=k: t.__reduce_ex__(k)
    for kind, table in tables.items():
        for name, use in uses.items():
            try:
                use(table)
            except TypeError as e:
                print(kind, name, "TypeError:", e, flush=True)
            else:
                print(kind, name, "accepted", flush=True)
    print(len(uses))
""")


def test_every_pickle_protocol_and_copy_refuses_a_table_with_type_error():
    # In a child process: a crash here ends the process.
    run = subprocess.run([sys.executable, "-c", PICKLE_SCRIPT], capture_output=True, text=True,
                         timeout=300, cwd=Path(norax.__file__).parents[1])
    assert run.returncode == 0, run.stdout[-2000:] + run.stderr[-2000:]
    lines = run.stdout.splitlines()
    n_uses = int(lines.pop())
    assert n_uses == 3 + 3 * (pickle.HIGHEST_PROTOCOL + 1) and len(lines) == 3 * n_uses
    for line in lines:
        kind = line.split()[0]
        name = "Sub" if kind == "subclass" else "norax._C.OutlierTable"
        assert line.endswith("TypeError: cannot pickle '%s' object" % name), line


def test_input_gradient_of_a_forward_uses_the_table_of_its_buffers():
    layer = heavy_tailed_layer()
    x = torch.randn(3, layer.in_features, requires_grad=True)
    weight = layer._dequantize()
    out = layer(x)
    layer.update_weight(-weight)  # replaces the buffers the forward saved
    out.backward(torch.ones_like(out))
    assert_product_close(x.grad, torch.ones(3, layer.out_features), weight)


def test_copies_start_without_the_table_and_never_share_it():
    layer = heavy_tailed_layer()
    assert_forward_matches_the_rebuilt_weight(layer)
    assert set(layer.state_dict()) == {"weight_int4", "weight_scale", "error_packed",
                                       "error_scale", "outlier_values", "outlier_indices",
                                       "bias"}
    for clone in (copy.deepcopy(layer), pickle.loads(pickle.dumps(layer))):
        assert clone._outlier_table_cache.table is None
        negate_stored_weight(clone)
        assert_forward_matches_the_rebuilt_weight(clone)
        assert_forward_matches_the_rebuilt_weight(layer)


@pytest.mark.parametrize("error_bits", [1, 2, 4, 8])
def test_table_groups_by_row_and_keeps_the_last_of_a_repeated_position(error_bits):
    layer = heavy_tailed_layer(rows=5, cols=10, error_bits=error_bits)
    layer.outlier_values = layer.outlier_indices = None
    codes_alone = layer._dequantize().reshape(-1)
    layer.outlier_indices = torch.tensor([41, 3, 5, 40, 5, 49], dtype=torch.int32)
    layer.outlier_values = torch.tensor([1.0, 2.0, 3.0, 4.0, 5.0, 6.0], dtype=torch.float16)
    start, col, value, decoded = kt._outlier_table(layer).tensors()
    assert start.tolist() == [0, 2, 2, 2, 2, 5]
    assert col.tolist() == [3, 5, 1, 0, 9]
    assert value.tolist() == [2.0, 5.0, 1.0, 4.0, 6.0]
    assert torch.equal(decoded, codes_alone[[3, 5, 41, 40, 49]])
    assert_forward_matches_the_rebuilt_weight(layer)


def test_layers_without_outliers_or_with_inference_tensors_keep_no_table():
    layer = heavy_tailed_layer()
    layer.outlier_values = layer.outlier_indices = None
    assert kt._outlier_table(layer) is None
    assert_forward_matches_the_rebuilt_weight(layer)
    with torch.inference_mode():
        inference = heavy_tailed_layer()
        assert kt._outlier_table(inference) is None
        assert_forward_matches_the_rebuilt_weight(inference)


def layer_with_crowded_rows(rows, cols, error_bits):
    """Outliers in every column of row 1, the first and last column and a long run of row 2."""
    layer = heavy_tailed_layer(rows, cols, error_bits)
    crowded = list(range(cols, 2 * cols)) + [2 * cols] + list(range(3 * cols - 37, 3 * cols))
    keep = ~torch.isin(layer.outlier_indices.long(), torch.tensor(crowded))
    layer.outlier_indices = torch.cat([layer.outlier_indices[keep],
                                       torch.tensor(crowded, dtype=torch.int32)])
    layer.outlier_values = torch.cat([layer.outlier_values[keep],
                                      torch.linspace(-9, 9, len(crowded)).half()])
    return layer


@pytest.mark.parametrize("variant", VARIANTS)
@pytest.mark.parametrize("cols", [53, 136])
@pytest.mark.parametrize("error_bits", [1, 2, 4, 8])
@pytest.mark.parametrize("dtype", DTYPES)
def test_every_variant_corrects_crowded_rows(force_kernels, variant, cols, error_bits, dtype):
    force_kernels(variant)
    layer = layer_with_crowded_rows(6, cols, error_bits)
    weight = layer._dequantize(dtype)
    for batch in (1, 2, 3, 4, 9, 40):
        x = torch.randn(batch, cols).to(dtype)
        with torch.no_grad():
            assert_product_close(layer(x), x, weight.t(), layer.bias.detach().to(dtype))
