"""norax.fibcomp: the stand-in libraries (their host builds here, their CUDA
builds where a GPU is), the ctypes wrappers, library loading, the golden-ratio
rate functions and the module's start-up and self-test."""

import ctypes
import gc
import math
import os
import pathlib
import subprocess
import sys

import pytest
import torch
from cuda_build import cuda_library

from norax import fibcomp

ROOT = pathlib.Path(__file__).resolve().parents[1]
HOST_TESTS = ROOT / "build" / "host_tests"
LIB_DIR = ROOT / "norax" / "lib"
NAMES = {
    "lumo_actcp": ["lumo_actcp_create", "lumo_actcp_store", "lumo_actcp_restore",
                   "lumo_actcp_destroy", "lumo_actcp_memory", "lumo_actcp_stats"],
    "lumo_gradcomp": ["lumo_gradcomp_create", "lumo_gradcomp_compress", "lumo_gradcomp_decompress",
                      "lumo_gradcomp_destroy", "lumo_gradcomp_stats", "lumo_gradcomp_memory"],
}
NAN, INF = float("nan"), float("inf")
RULE = "=" * 60

# Return codes of the stand-ins (lumo_actcp_math.h, lumo_gradcomp_math.h).
ACT_NULL_HANDLE, ACT_BAD_SLOT, ACT_BAD_COUNT, ACT_NULL_POINTER = -1, -2, -3, -4
ACT_NOT_FINITE, ACT_EMPTY_SLOT = -5, -6
GC_NULL_HANDLE, GC_WRONG_SIZE, GC_NEGATIVE_COUNT, GC_NULL_POINTER, GC_BAD_INDEX = -1, -2, -3, -4, -5

needs_gpu = pytest.mark.skipif(
    not (torch.cuda.is_available() and all((LIB_DIR / f"lib{n}.so").exists() for n in NAMES)),
    reason="needs a CUDA GPU and the CUDA builds of liblumo_actcp and liblumo_gradcomp")


def host_build(name):
    path = HOST_TESTS / f"lib{name}.so"
    assert path.exists(), f"{path} is missing: run scripts/setup.sh"
    return path


@pytest.fixture
def module_dir(monkeypatch, tmp_path):
    """fibcomp looking for its libraries in tmp_path/lib (created empty)."""
    (tmp_path / "lib").mkdir()
    monkeypatch.setattr(fibcomp, "__file__", str(tmp_path / "fibcomp.py"))
    return tmp_path / "lib"


@pytest.fixture
def host(module_dir, monkeypatch):
    """The wrappers over the host builds, with their buffers on the CPU."""
    for name in NAMES:
        (module_dir / f"lib{name}.so").symlink_to(host_build(name))
    monkeypatch.setattr(fibcomp, "_DEVICE", "cpu")


def ptr(t):
    return t.data_ptr()


# ---------------------------------------------------------------- activation store, host build

def model_roundtrip(x, block):
    """The stored format in torch: per block scale = max|x| / 127, codes
    round(x / scale) clamped to +-127 (0 in an all-zero block), value code * scale."""
    n = x.numel()
    blocks = torch.nn.functional.pad(x, (0, -n % block)).view(-1, block)
    scale = blocks.abs().amax(dim=1, keepdim=True) / 127
    q = torch.where(scale > 0, torch.round(blocks / scale).clamp(-127, 127), torch.zeros(()))
    return (q * scale).flatten()[:n], blocks.abs().amax(dim=1).repeat_interleave(block)[:n]


def activations(n, kind):
    x = torch.randn(n, generator=torch.Generator().manual_seed(n))
    if kind == "zero block" and n:
        x[:min(n, 55)] = 0.0
    elif kind == "signed zeros":
        x[::3] = -0.0
        x[1::3] = 0.0
    elif kind == "one large value" and n:
        x[n // 2] = 3.0e30
    return x


@pytest.mark.parametrize("kind", ["normal", "zero block", "signed zeros", "one large value"])
@pytest.mark.parametrize("block", [1, 55, 64])
@pytest.mark.parametrize("n", [0, 1, 54, 55, 56, 1000])
def test_store_restores_the_format_exactly(host, n, block, kind):
    x = activations(n, kind)
    act = fibcomp.LumoActCP(3, 1000, block)
    act.store(x, 1)
    got = act.restore(1, n=n, device="cpu")
    want, block_max = model_roundtrip(x, block)
    assert torch.equal(got, want)
    assert bool(((got - x).abs() <= block_max / 254 * (1 + 1e-6)).all())
    figures = act.memory_stats()
    if n and x.abs().sum() > 0:
        rel = ((x.double() - want.double()).abs().mean() / x.double().abs().mean()).item()
        assert abs(figures["relative_error"] - rel) <= 1e-5
    c = math.ceil(1000 / block)
    savings = 1 - (1000 + 4 * c) / (4 * 1000)
    assert 1 - figures["actual_bytes"] / figures["fp32_bytes"] == savings
    assert figures["savings_percent"] == savings * 100


def test_normal_data_error_and_savings_at_block_55(host):
    act = fibcomp.LumoActCP(4, 100000)
    act.store(torch.randn(100000, generator=torch.Generator().manual_seed(0)), 0)
    figures = act.memory_stats()
    assert list(figures) == ["actual_bytes", "fp32_bytes", "relative_error", "savings_percent",
                             "compression_ratio"]
    assert round(figures["savings_percent"], 2) == 73.18
    assert 0.005 < figures["relative_error"] < 0.0075  # about 0.62 %


def test_restore_writes_at_most_what_the_slot_holds(host):
    act = fibcomp.LumoActCP(2, 100, 8)
    x = torch.randn(30)
    act.store(x, 0)
    want = model_roundtrip(x, 8)[0]
    assert torch.equal(act.restore(0, n=12, device="cpu"), want[:12])
    longer = act.restore(0, device="cpu")  # max_n values: the rest stays zero
    assert torch.equal(longer[:30], want) and not longer[30:].any()
    out = torch.full((40,), 7.0)
    assert act.lib.lumo_actcp_restore(act.handle, ptr(out), 40, 0) == 0
    assert torch.equal(out[:30], want) and bool((out[30:] == 7.0).all())


@pytest.mark.parametrize("call, code", [
    (lambda a, x: a.lib.lumo_actcp_store(a.handle, ptr(x), 10, -1), ACT_BAD_SLOT),
    (lambda a, x: a.lib.lumo_actcp_store(a.handle, ptr(x), 10, 2), ACT_BAD_SLOT),
    (lambda a, x: a.lib.lumo_actcp_store(a.handle, ptr(x), 101, 0), ACT_BAD_COUNT),
    (lambda a, x: a.lib.lumo_actcp_store(a.handle, ptr(x), -1, 0), ACT_BAD_COUNT),
    (lambda a, x: a.lib.lumo_actcp_store(a.handle, None, 10, 0), ACT_NULL_POINTER),
    (lambda a, x: a.lib.lumo_actcp_store(None, ptr(x), 10, 0), ACT_NULL_HANDLE),
    (lambda a, x: a.lib.lumo_actcp_store(a.handle, ptr(x.index_fill_(0, torch.tensor([9]), NAN)), 10, 0),
     ACT_NOT_FINITE),
    (lambda a, x: a.lib.lumo_actcp_store(a.handle, ptr(x.index_fill_(0, torch.tensor([0]), -INF)), 10, 0),
     ACT_NOT_FINITE),
    (lambda a, x: a.lib.lumo_actcp_restore(a.handle, ptr(x), 10, 2), ACT_BAD_SLOT),
    (lambda a, x: a.lib.lumo_actcp_restore(a.handle, ptr(x), -1, 0), ACT_BAD_COUNT),
    (lambda a, x: a.lib.lumo_actcp_restore(a.handle, None, 10, 0), ACT_NULL_POINTER),
    (lambda a, x: a.lib.lumo_actcp_restore(None, ptr(x), 10, 0), ACT_NULL_HANDLE),
    (lambda a, x: a.lib.lumo_actcp_restore(a.handle, ptr(x), 10, 1), ACT_EMPTY_SLOT),
    (lambda a, x: a.lib.lumo_actcp_restore(a.handle, ptr(x), 0, 1), 0),
    (lambda a, x: a.lib.lumo_actcp_restore(a.handle, None, 0, 0), 0),
])
def test_refused_calls_leave_the_slot_unchanged(host, call, code):
    act = fibcomp.LumoActCP(2, 100, 4)
    kept = torch.randn(20)
    act.store(kept, 0)
    assert call(act, torch.randn(100)) == code
    assert torch.equal(act.restore(0, n=20, device="cpu"), model_roundtrip(kept, 4)[0])
    assert act.memory_stats()["relative_error"] > 0  # still the error of that store


def test_store_errors_reach_the_caller(host):
    act = fibcomp.LumoActCP(2, 10)
    with pytest.raises(RuntimeError, match=f"^lumo_actcp_store failed with code {ACT_NOT_FINITE}$"):
        act.store(torch.tensor([1.0, NAN]), 0)
    with pytest.raises(RuntimeError, match=f"^lumo_actcp_restore failed with code {ACT_EMPTY_SLOT}$"):
        act.restore(0, device="cpu")
    slots, error = ctypes.c_int(-1), ctypes.c_float(-1.0)
    act.store(torch.zeros(0), 1)
    act.lib.lumo_actcp_stats(act.handle, ctypes.byref(slots), ctypes.byref(error))
    assert (slots.value, error.value) == (1, 0.0)
    assert act.restore(1, device="cpu").count_nonzero() == 0


@pytest.mark.parametrize("sizes", [(0, 10, 55), (4, 0, 55), (4, 10, 0), (-1, 10, 55)])
def test_create_refuses_non_positive_sizes(host, sizes):
    with pytest.raises(RuntimeError, match="^Failed to create LumoActCP handle$"):
        fibcomp.LumoActCP(*sizes)


# ---------------------------------------------------------------- gradient compressor, host build

def reference_selection(g, k):
    """The k largest |g| (NaN largest, ties to the lower index), in index order."""
    key = g.view(torch.int32) & 0x7FFFFFFF
    return torch.sort(key, descending=True, stable=True).indices[:k].sort().values


def gradient(n, kind):
    gen = torch.Generator().manual_seed(n)
    if kind == "ties":
        g = torch.randint(-3, 4, (n,), generator=gen).float() / 4
    else:
        g = torch.randn(n, generator=gen)
    if kind == "zeros and nan":
        g[::5] = -0.0
        g[1::5] = 0.0
        g[n // 3] = NAN
        g[n // 2] = -NAN
        g[-1] = -INF
    return g


def same_bits(a, b):
    return torch.equal(a.view(torch.int32), b.view(torch.int32))


@pytest.mark.parametrize("kind", ["normal", "ties", "zeros and nan"])
@pytest.mark.parametrize("n, rate", [(1, 100.0), (64, 6.25), (65, 25.0), (1000, 6.25),
                                     (1000, 33.0), (3001, 80.0), (5000, 0.5)])
def test_compress_keeps_the_reference_selection(host, n, rate, kind):
    g = gradient(n, kind)
    comp = fibcomp.LumoGradComp(n, rate)
    vals, idx, count = comp.compress(g)
    assert count == min(math.floor(n * rate / 100), n) == len(vals) == len(idx)
    assert idx.dtype == torch.int32 and vals.dtype == torch.float32
    assert torch.equal(idx.long(), reference_selection(g, count))
    assert same_bits(vals, g[idx.long()])
    out = comp.decompress(vals, idx, count)
    want = torch.zeros(n)
    want[idx.long()] = vals
    assert same_bits(out, want)


def test_stability_adapts_the_rate(host):
    g = torch.randn(100000, generator=torch.Generator().manual_seed(1))
    same = fibcomp.LumoGradComp(100000)
    assert [same.compress(g)[2] for _ in range(3)] == [6250, 6250, 7950]
    stats = same.stats()
    assert stats == {"compression_ratio": pytest.approx(100000 / 7950), "avg_stability": 1.0,
                     "effective_rate": ctypes.c_float(7.950122809462931).value, "step": 3}
    assert [type(v) for v in stats.values()] == [float, float, float, int]
    flipping = fibcomp.LumoGradComp(100000)
    assert [flipping.compress(x)[2] for x in (g, -g, g)] == [6250, 6250, 4913]
    assert flipping.stats()["avg_stability"] == 0.0
    assert flipping.memory_stats()["bytes_per_param"] == pytest.approx(0.26, abs=0.01)


@pytest.mark.parametrize("n", [7, 125, 100000])
@pytest.mark.parametrize("rate", [0.071, 1.0, 2.8, 6.25, 33.3, 50.0, 75.0, 100.0])
def test_count_stays_within_capacity(host, n, rate):
    g = torch.randn(n, generator=torch.Generator().manual_seed(2))
    comp = fibcomp.LumoGradComp(n, rate)
    capacity = min(int(n * ctypes.c_float(rate).value / 100 * 2), n)
    assert comp.out_vals.numel() == max(int(n * rate / 100 * 2), capacity)
    rate32 = ctypes.c_float(rate).value
    for stability in (0.5, 0.5, 1.0):  # the same gradient again: stability 1 from the third call
        count = comp.compress(g)[2]
        assert count == min(int(n * fibcomp.lumo_adaptive_rate(rate32, stability) / 100), capacity)
        assert count <= capacity <= comp.out_vals.numel()


def test_buffers_cover_the_capacity_from_the_float32_rate(host):
    assert fibcomp.LumoGradComp(100000, 0.071).out_vals.numel() == 142
    for n, rate, size in [(100000, 6.25, 12500), (1000, 6.25, 125), (10, 6.25, 1), (7, 6.25, 0),
                          (125, 2.8, 7)]:
        comp = fibcomp.LumoGradComp(n, rate)
        assert comp.out_vals.numel() == comp.out_idx.numel() == size


def test_decompress_checks_every_index_before_writing(host):
    comp = fibcomp.LumoGradComp(10)
    vals = torch.tensor([1.0, 2.0, 3.0, 4.0])
    out = torch.full((10,), 7.0)
    for bad in (-1, 10):
        idx = torch.tensor([0, 1, 2, bad], dtype=torch.int32)
        assert comp.lib.lumo_gradcomp_decompress(comp.handle, ptr(vals), ptr(idx), 4, ptr(out),
                                                 10) == GC_BAD_INDEX
        assert bool((out == 7.0).all())
        with pytest.raises(RuntimeError,
                           match=f"^lumo_gradcomp_decompress failed with code {GC_BAD_INDEX}$"):
            comp.decompress(vals, idx, 4)
    idx = torch.tensor([0, 1, 2, 3], dtype=torch.int32)
    assert comp.lib.lumo_gradcomp_decompress(comp.handle, ptr(vals), ptr(idx), -1, ptr(out),
                                             10) == GC_NEGATIVE_COUNT
    assert comp.lib.lumo_gradcomp_decompress(comp.handle, ptr(vals), ptr(idx), 4, ptr(out),
                                             9) == GC_WRONG_SIZE
    assert comp.lib.lumo_gradcomp_decompress(comp.handle, None, ptr(idx), 4, ptr(out),
                                             10) == GC_NULL_POINTER
    assert comp.lib.lumo_gradcomp_decompress(None, ptr(vals), ptr(idx), 4, ptr(out),
                                             10) == GC_NULL_HANDLE
    assert bool((out == 7.0).all())


def test_decompress_repeated_indices_and_empty_selection(host):
    comp = fibcomp.LumoGradComp(6)
    out = comp.decompress(torch.tensor([1.0, 2.0, 9.0]), torch.tensor([3, 5, 3]), 3)
    assert torch.equal(out, torch.tensor([0.0, 0.0, 0.0, 9.0, 0.0, 2.0]))
    assert torch.equal(comp.decompress(torch.zeros(0), torch.zeros(0, dtype=torch.int32), 0),
                       torch.zeros(6))
    # An int64 index far outside the int32 range is refused, not wrapped into range.
    with pytest.raises(RuntimeError, match=f"code {GC_BAD_INDEX}$"):
        comp.decompress(torch.tensor([1.0]), torch.tensor([2**32 + 5]), 1)


def test_compress_refuses_a_gradient_of_another_size(host):
    comp = fibcomp.LumoGradComp(100)
    with pytest.raises(RuntimeError, match=f"^lumo_gradcomp_compress failed with code {GC_WRONG_SIZE}$"):
        comp.compress(torch.randn(99))
    assert comp.stats()["step"] == 0
    count = ctypes.c_int(0)
    g = torch.randn(100)
    assert comp.lib.lumo_gradcomp_compress(comp.handle, ptr(g), ptr(comp.out_vals),
                                           ptr(comp.out_idx), None, 100) == GC_NULL_POINTER
    assert comp.lib.lumo_gradcomp_compress(None, ptr(g), ptr(comp.out_vals), ptr(comp.out_idx),
                                           ctypes.byref(count), 100) == GC_NULL_HANDLE


@pytest.mark.parametrize("n, rate", [(0, 6.25), (-5, 6.25), (10, 0.0), (10, -1.0), (10, NAN),
                                     (10, INF), (10, 10**400), (10, 1e39)])
def test_gradcomp_create_refuses(host, n, rate):
    with pytest.raises(RuntimeError, match="^Failed to create LumoGradComp handle$"):
        fibcomp.LumoGradComp(n, rate)


# ---------------------------------------------------------------- wrappers over a stub library

class StubLibrary:
    """Records which functions are resolved and called, in one event list.

    `results` maps a function name to its return value or to a callable
    run with the call's arguments."""

    def __init__(self, results=None, missing=()):
        self._results = dict(results or {})
        self._missing = set(missing)
        self.events = []

    def __getattr__(self, name):
        if name.startswith("_") or name in self._missing:
            raise AttributeError(name)
        self.events.append(("resolve", name))

        def function(*args):
            self.events.append(("call", name))
            self.calls.setdefault(name, []).append(args)
            result = self._results.get(name, 0)
            return result(*args) if callable(result) else result

        self.__dict__.setdefault("calls", {})
        setattr(self, name, function)
        return function

    def called(self, name):
        return self.__dict__.get("calls", {}).get(name, [])


def cell(arg):
    return arg._obj  # the ctypes object behind byref()


@pytest.fixture
def stub(monkeypatch):
    """Installs a StubLibrary for both classes (on the CPU); returns a setter."""
    monkeypatch.setattr(fibcomp, "_DEVICE", "cpu")
    holder = {}

    def install(**kwargs):
        holder["lib"] = StubLibrary({"lumo_actcp_create": 0x1000, "lumo_gradcomp_create": 0x2000,
                                     **kwargs.pop("results", {})}, **kwargs)
        return holder["lib"]

    monkeypatch.setattr(fibcomp, "_load_library", lambda name: holder["lib"])
    return install


def test_constructors_convert_and_resolve_in_order(stub):
    lib = stub()
    act = fibcomp.LumoActCP(4.7, 64.0)
    assert (act.max_slots, act.max_n, act.block_size) == (4, 64, 55)
    assert lib.called("lumo_actcp_create") == [(4, 64, 55)]
    assert lib.events == [("resolve", n) for n in NAMES["lumo_actcp"]] + [("call", "lumo_actcp_create")]
    lib = stub()
    comp = fibcomp.LumoGradComp(100.7, 5)
    assert (comp.n, comp.base_rate, type(comp.base_rate)) == (100, 5.0, float)
    assert lib.called("lumo_gradcomp_create") == [(100, 5.0)]
    assert lib.events == ([("resolve", n) for n in NAMES["lumo_gradcomp"]]
                          + [("call", "lumo_gradcomp_create")])


@pytest.mark.parametrize("make, message", [
    (lambda: fibcomp.LumoActCP("4", 64),
     "Argument 'max_slots' has incorrect type (expected int, got str)"),
    (lambda: fibcomp.LumoGradComp("100"), "Argument 'n' has incorrect type (expected int, got str)"),
    (lambda: fibcomp.LumoGradComp(100, "6.25"), "must be real number, not str"),
    (lambda: fibcomp.LumoGradComp(100, None), "must be real number, not NoneType"),
])
def test_constructor_type_errors_come_before_loading(stub, make, message):
    lib = stub()
    with pytest.raises(TypeError) as info:
        make()
    assert str(info.value) == message and lib.events == []


@pytest.mark.parametrize("make", [
    lambda: fibcomp.LumoActCP(2**32 + 5, 10), lambda: fibcomp.LumoActCP(4, 2**31),
    lambda: fibcomp.LumoActCP(4, 10, -2**31 - 1), lambda: fibcomp.LumoGradComp(2**31),
])
def test_counts_beyond_32_bits_are_refused(stub, make):
    lib = stub()
    with pytest.raises(ValueError, match="32-bit"):
        make()
    assert lib.events == []


def test_method_arguments_and_32_bit_counts(stub):
    lib = stub()
    act = fibcomp.LumoActCP(4, 64)
    with pytest.raises(TypeError, match="expected str, got device"):
        act.restore(0, device=torch.device("cpu"))
    with pytest.raises(ValueError, match="32-bit"):
        act.restore(0, n=2**31)
    with pytest.raises(ValueError, match="32-bit"):
        act.store(torch.zeros(3), 2**32)
    with pytest.raises(ValueError, match="32-bit"):
        act.store(torch.empty(2**31, device="meta"), 0)
    stub()
    comp = fibcomp.LumoGradComp(100)
    with pytest.raises(ValueError, match="32-bit"):
        comp.compress(torch.empty(2**31 + 5, device="meta"))
    big = torch.empty(2**31, device="meta")
    with pytest.raises(ValueError, match="32-bit"):
        comp.decompress(big, big, 2**31)
    assert lib.called("lumo_actcp_store") == [] and lib.called("lumo_gradcomp_compress") == []


@pytest.mark.parametrize("cls, create", [(fibcomp.LumoActCP, "lumo_actcp_create"),
                                         (fibcomp.LumoGradComp, "lumo_gradcomp_create")])
def test_without_a_gpu_no_handle_is_asked_for(stub, monkeypatch, cls, create):
    lib = stub()
    monkeypatch.setattr(fibcomp, "_DEVICE", "cuda")
    monkeypatch.setattr(torch.cuda, "is_available", lambda: False)
    with pytest.raises(RuntimeError, match=f"^{cls.__name__} needs a CUDA GPU: "):
        cls(4, 64)
    assert lib.called(create) == []


def test_failed_construction_destroys_nothing(stub):
    lib = stub(missing={"lumo_actcp_stats"})
    with pytest.raises(AttributeError, match="lumo_actcp_stats"):
        fibcomp.LumoActCP(4, 64)
    lib2 = stub(results={"lumo_gradcomp_create": None})
    with pytest.raises(RuntimeError, match="^Failed to create LumoGradComp handle$"):
        fibcomp.LumoGradComp(100)
    lib3 = stub(results={"lumo_actcp_create": None})
    with pytest.raises(RuntimeError, match="^Failed to create LumoActCP handle$"):
        fibcomp.LumoActCP(4, 64)
    gc.collect()
    assert lib.called("lumo_actcp_create") == []
    assert not (lib.called("lumo_actcp_destroy") or lib2.called("lumo_gradcomp_destroy")
                or lib3.called("lumo_actcp_destroy"))


def test_finaliser_destroys_once(stub):
    lib = stub()
    act, comp = fibcomp.LumoActCP(4, 64), fibcomp.LumoGradComp(100)
    del act, comp
    gc.collect()
    assert lib.called("lumo_actcp_destroy") == [(0x1000,)]
    assert lib.called("lumo_gradcomp_destroy") == [(0x2000,)]


def write_cells(*values):
    def fill(handle, *cells):
        for c, v in zip(cells, values):
            cell(c).value = v
    return fill


def test_figures_as_dictionaries(stub):
    stub(results={"lumo_actcp_memory": write_cells(25.0, 100.0, 0.001),
                  "lumo_gradcomp_memory": write_cells(0.5),
                  "lumo_gradcomp_stats": write_cells(16.0, 0.75, 6.25, 3)})
    figures = fibcomp.LumoActCP(4, 64).memory_stats()
    assert list(figures.items()) == [("actual_bytes", 25.0), ("fp32_bytes", 100.0),
                                     ("relative_error", 0.0010000000474974513),
                                     ("savings_percent", 75.0), ("compression_ratio", 4.0)]
    comp = fibcomp.LumoGradComp(100)
    assert list(comp.memory_stats().items()) == [("bytes_per_param", 0.5), ("overhead_vs_fp32", 0.125)]
    stats = comp.stats()
    assert list(stats.items()) == [("compression_ratio", 16.0), ("avg_stability", 0.75),
                                   ("effective_rate", 6.25), ("step", 3)]
    assert [type(v) for v in stats.values()] == [float, float, float, int]
    stub()  # writes nothing: the cells stay 0.0
    with pytest.raises(ZeroDivisionError):
        fibcomp.LumoActCP(4, 64).memory_stats()


def test_nonzero_codes_raise(stub):
    stub(results={"lumo_actcp_restore": -3, "lumo_actcp_store": -3})
    act = fibcomp.LumoActCP(4, 64)
    with pytest.raises(RuntimeError, match="^lumo_actcp_restore failed with code -3$"):
        act.restore(0, n=10, device="cpu")
    with pytest.raises(RuntimeError, match="^lumo_actcp_store failed with code -3$"):
        act.store(torch.zeros(4), 0)


def test_store_and_compress_hand_over_float32(stub):
    seen = []

    def read(n_arg, data_arg):
        return lambda *args: seen.append(
            list((ctypes.c_float * args[n_arg]).from_address(args[data_arg]))) or 0

    stub(results={"lumo_actcp_store": read(2, 1)})
    x = torch.arange(12, dtype=torch.float16).view(3, 4).t()  # float16 and transposed
    before = x.clone()
    fibcomp.LumoActCP(4, 64).store(x, 0)
    assert seen.pop() == x.float().flatten().tolist() and torch.equal(x, before)
    stub(results={"lumo_gradcomp_compress": read(5, 1)})
    fibcomp.LumoGradComp(100).compress(torch.arange(5, dtype=torch.int64))
    assert seen.pop() == [0.0, 1.0, 2.0, 3.0, 4.0]
    with pytest.raises(TypeError, match="real values"):
        fibcomp.LumoGradComp(100).compress(torch.zeros(3, dtype=torch.complex64))


@pytest.mark.parametrize("reported", [-1, 13])
def test_compress_refuses_a_count_beyond_its_buffers(stub, reported):
    def report(handle, grad, vals, idx, count, n):
        cell(count).value = reported
        return 0
    stub(results={"lumo_gradcomp_compress": report})
    comp = fibcomp.LumoGradComp(100, 6.25)  # buffers of 12
    with pytest.raises(RuntimeError, match=f"reported {reported} selected entries for buffers of 12"):
        comp.compress(torch.zeros(100))


def test_decompress_checks_count_and_converts_inputs(stub):
    seen = []

    def read(handle, vals, idx, count, out, n):
        seen.append((list((ctypes.c_float * count).from_address(vals)),
                     list((ctypes.c_int * count).from_address(idx)), count, n))
        return 0

    lib = stub(results={"lumo_gradcomp_decompress": read})
    comp = fibcomp.LumoGradComp(100)
    vals = torch.tensor([1.5, 2.5, 3.5], dtype=torch.float64)
    out = comp.decompress(vals, torch.tensor([4, 2**32 + 1, -2**40]), 3.0)
    assert seen == [([1.5, 2.5, 3.5], [4, 2**31 - 1, -1], 3, 100)]
    assert out.shape == (100,) and out.dtype == torch.float32
    for count in (-1, 4):
        with pytest.raises(ValueError, match="count"):
            comp.decompress(vals, torch.tensor([1, 2, 3]), count)
    with pytest.raises(ValueError, match="count"):
        comp.decompress(vals, torch.tensor([1, 2]), 3)
    assert len(lib.called("lumo_gradcomp_decompress")) == 1


def test_block_size_default_is_fixed_at_class_creation(stub, monkeypatch):
    lib = stub()
    monkeypatch.setattr(fibcomp, "FIB_55", 89)
    assert fibcomp.LumoActCP(4, 64).block_size == 55
    assert lib.called("lumo_actcp_create") == [(4, 64, 55)]


# ---------------------------------------------------------------- library loading

def not_found(path):
    return f"Kernel not found at {path}\nRun build_fibcomp.bat to compile."


def test_missing_or_dangling_library_names_its_path(module_dir):
    for cls, name in [(fibcomp.LumoActCP, "lumo_actcp"), (fibcomp.LumoGradComp, "lumo_gradcomp")]:
        path = os.path.join(str(module_dir), f"lib{name}.so")
        with pytest.raises(RuntimeError) as info:
            cls(4, 64)
        assert str(info.value) == not_found(path)
        os.symlink(module_dir / "nowhere.so", path)
        with pytest.raises(RuntimeError) as info:
            fibcomp._load_library(name)
        assert str(info.value) == not_found(path)


def test_loading_opens_links_and_refuses_other_files(module_dir):
    (module_dir / "liblumo_actcp.so").symlink_to(host_build("lumo_actcp"))
    first, second = fibcomp._load_library("lumo_actcp"), fibcomp._load_library("lumo_actcp")
    assert first is not second and first.lumo_actcp_create is not second.lumo_actcp_create
    (module_dir / "liblumo_gradcomp.so").write_bytes(b"")
    with pytest.raises(OSError):
        fibcomp._load_library("lumo_gradcomp")
    with pytest.raises(TypeError, match="Argument 'name' has incorrect type"):
        fibcomp._load_library(pathlib.PurePath("lumo_actcp"))


def test_an_object_keeps_its_library_when_the_file_goes(host, module_dir):
    act = fibcomp.LumoActCP(1, 4)
    (module_dir / "liblumo_actcp.so").unlink()
    with pytest.raises(RuntimeError, match="^Kernel not found at "):
        fibcomp.LumoActCP(1, 4)
    act.store(torch.ones(4), 0)
    assert torch.equal(act.restore(0, device="cpu"), torch.ones(4))


@pytest.mark.parametrize("name", list(NAMES))
@pytest.mark.parametrize("build", ["host", "cuda"])
def test_libraries_export_exactly_their_six_functions(name, build):
    if build == "host":
        path = host_build(name)
    else:
        path = cuda_library(name)
    out = subprocess.run(["nm", "-D", "--defined-only", str(path)], check=True,
                         capture_output=True, text=True).stdout
    symbols = {line.split()[-1] for line in out.splitlines() if line.strip()}
    assert symbols - {"_init", "_fini"} == set(NAMES[name])


# ---------------------------------------------------------------- rate functions

LUMO = fibcomp.LUMO


@pytest.mark.parametrize("args, rate, compression", [
    ((6.25, 0.5), 6.25, 16.0),
    ((6.25, 1.5), 6.25 * LUMO, 9.888543819998318),
    ((6.25, 1.0), 7.950122809462931, 12.578422044118772),
    ((6.25, 0.0), 4.913446110983895, 20.352314392225104),
    ((6.25, -0.5), 6.25 * LUMO ** -1.0, 100.0 / (6.25 * LUMO ** -1.0)),
    ((5, 0.5), 5.0, 20.0),
    ((True, 0.5), 1.0, 100.0),
    ((-6.25, 0.5), -6.25, -16.0),
    ((6.25, INF), INF, 0.0),
    ((6.25, NAN), NAN, NAN),
    ((0, 0.5), 0.0, ZeroDivisionError("float division by zero")),
    ((6.25, -1548.0), 0.0, ZeroDivisionError("float division by zero")),
    ((6.25, -INF), 0.0, ZeroDivisionError("float division by zero")),
    ((6.25, 1500), OverflowError, OverflowError),
    # An int beyond every float raises float()'s OverflowError, where 1e400
    # is an infinity; base_rate is converted first, so its error wins.
    ((10**400, 0.5), OverflowError("int too large to convert to float"),
     OverflowError("int too large to convert to float")),
    ((6.25, -10**400), OverflowError("int too large to convert to float"),
     OverflowError("int too large to convert to float")),
    ((1e400, 0.5), INF, 0.0),
    ((10**400, None), OverflowError, OverflowError),
    (("6.25", 10**400), TypeError, TypeError),
    (("6.25", 0.5), TypeError, TypeError),
    ((6.25, None), TypeError, TypeError),
    ((6.25,), TypeError, TypeError),
])
def test_rate_functions(args, rate, compression):
    for function, want in [(fibcomp.lumo_adaptive_rate, rate),
                           (fibcomp.estimate_compression, compression)]:
        if isinstance(want, Exception) or (isinstance(want, type) and issubclass(want, Exception)):
            with pytest.raises(type(want) if isinstance(want, Exception) else want) as info:
                function(*args)
            if isinstance(want, Exception):
                assert str(info.value) == str(want)
            continue
        got = function(*args)
        assert type(got) is float
        assert got == want or (math.isnan(want) and math.isnan(got))


def test_rate_functions_take_keywords_and_read_the_module_at_each_call(monkeypatch):
    assert fibcomp.lumo_adaptive_rate(avg_stability=1.0, base_rate=6.25) == 7.950122809462931
    monkeypatch.setattr(fibcomp, "LUMO", 2.0)
    assert fibcomp.lumo_adaptive_rate(1.0, 1.5) == 2.0
    monkeypatch.setattr(fibcomp, "lumo_adaptive_rate", lambda base_rate, avg_stability: 4.0)
    assert fibcomp.estimate_compression(1.0, 1.5) == 25.0


def test_constants():
    assert (fibcomp.LUMO, fibcomp.FIB_55) == (1.618033988749895, 55)
    assert fibcomp.LUMO_INV == fibcomp.LUMO - 1 != 1 / fibcomp.LUMO
    assert fibcomp.__doc__ == ("\nLUMO-Kernels: Advanced Gradient & Activation Compression\n"
                               + "=" * 56 + "\n\nCOMPONENTS:\n- LumoActCP: Activation checkpointing\n"
                               "- LumoGradComp: Gradient compression\n")


# ---------------------------------------------------------------- the module in a fresh interpreter

def run_python(*args):
    return subprocess.run([sys.executable, *args], capture_output=True, text=True, cwd=ROOT,
                          timeout=120)


def test_import_prints_nothing_and_opens_no_library():
    done = run_python("-c", "import norax.fibcomp\n"
                            "maps = open('/proc/self/maps').read()\n"
                            "assert 'liblumo' not in maps, maps")
    assert done.returncode == 0, done.stderr
    assert done.stdout == ""


@pytest.mark.skipif(torch.cuda.is_available(), reason="checks the run without a CUDA device")
def test_self_test_without_cuda_ends_with_the_classes_refusal():
    done = run_python("-m", "norax.fibcomp")
    assert done.returncode == 1
    assert done.stdout == f"{RULE}\nLUMO-Kernels Test\n{RULE}\n"
    assert done.stderr == "LumoActCP needs a CUDA GPU: torch.cuda.is_available() is False\n"


# ---------------------------------------------------------------- with CUDA

@needs_gpu
def test_gpu_round_trips_and_input_copies():
    act = fibcomp.LumoActCP(2, 1000)
    for x in [torch.randn(1000), torch.randn(20, 50, device="cuda").t(),
              torch.randn(1000, device="cuda").half()]:
        before = x.clone()
        act.store(x, 1)
        got = act.restore(1)
        want, block_max = model_roundtrip(x.float().flatten().cpu(), 55)
        assert got.is_cuda and torch.equal(got.cpu(), want)
        assert bool(((got.cpu() - x.float().flatten().cpu()).abs() <= block_max / 254 * (1 + 1e-6)).all())
        assert x.device == before.device and torch.equal(x, before)
    with pytest.raises(RuntimeError, match="^lumo_actcp_restore failed with code -7$"):
        act.restore(1, device="cpu")  # host memory is refused by the CUDA build
    comp = fibcomp.LumoGradComp(1000)
    for g in [torch.randn(1000), torch.randn(20, 50, device="cuda").t(),
              torch.randn(1000, device="cuda").half()]:
        vals, idx, count = comp.compress(g)
        flat = g.float().flatten().cuda()
        assert torch.equal(idx.long().cpu(), reference_selection(flat.cpu(), count))
        want = torch.zeros(1000, device="cuda")
        want[idx.long()] = vals
        assert torch.equal(comp.decompress(vals, idx, count), want)


@needs_gpu
def test_gpu_self_test():
    done = run_python("-m", "norax.fibcomp")
    assert done.returncode == 0, done.stderr
    assert "Selected: 6250 / 100000 (6.25%)\n" in done.stdout
    assert "Non-zero after decompress: 6250\n" in done.stdout
    assert done.stdout.endswith(f"\n{RULE}\nSUCCESS!\n{RULE}\n")


@pytest.mark.skipif(torch.cuda.is_available(), reason="checks the CUDA builds without a GPU")
@pytest.mark.parametrize("cls, name", [(fibcomp.LumoActCP, "lumo_actcp"),
                                       (fibcomp.LumoGradComp, "lumo_gradcomp")])
def test_cuda_builds_load_and_say_they_need_a_gpu(cls, name):
    cuda_library(name)
    with pytest.raises(RuntimeError) as info:
        cls(4, 64)
    assert str(info.value) == (f"{cls.__name__} needs a CUDA GPU: "
                               "torch.cuda.is_available() is False")
