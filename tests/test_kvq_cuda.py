"""The GPU quantization bridge: library loading, the reference packer, dispatch,
and the stand-in library (its host build here, its CUDA build where a GPU is)."""

import inspect
import os
import shutil
import subprocess
import sys
import types

import pytest
import torch
from cuda_build import build_info, sstripped

from norax import _C, kvq_cuda

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
HOST_LIB = os.path.join(ROOT, "build", "host_tests", "libkvq_quant.so")
CUDA_LIB = os.path.join(ROOT, "norax", "lib", "libkvq_quant.so")
LIB_NAME = "kvq_quant.dll" if os.name == "nt" else "libkvq_quant.so"

NAN, INF = float("nan"), float("inf")

needs_host_lib = pytest.mark.skipif(not os.path.exists(HOST_LIB),
                                    reason="host build of libkvq_quant missing: run scripts/setup.sh")
needs_gpu = pytest.mark.skipif(not (torch.cuda.is_available() and os.path.exists(CUDA_LIB)),
                               reason="needs a CUDA GPU and the CUDA build of libkvq_quant")


# ---------------------------------------------------------------- helpers

@pytest.fixture
def fresh_bridge(monkeypatch, tmp_path):
    """The bridge in its untried state, looking for its library in tmp_path/lib.

    Returns a function that puts a file there (a copy of `source`, or an
    empty file) and counts how often the library is looked up.
    """
    monkeypatch.setattr(kvq_cuda, "_KERNEL_LOADED", False)
    monkeypatch.setattr(kvq_cuda, "_KERNEL_AVAILABLE", False)
    monkeypatch.setattr(kvq_cuda, "_CUDA_LIB", None)
    monkeypatch.setattr(kvq_cuda, "__file__", str(tmp_path / "kvq_cuda.py"))
    lookups = []
    real_lookup = kvq_cuda._get_lib_path
    monkeypatch.setattr(kvq_cuda, "_get_lib_path", lambda: lookups.append(1) or real_lookup())
    (tmp_path / "lib").mkdir()
    target = tmp_path / "lib" / LIB_NAME

    def install(source=None):
        if source is None:
            target.write_bytes(b"")
        elif callable(source):
            source(target)
        else:
            shutil.copyfile(source, target)
        return target

    install.target = target
    install.lookups = lookups
    return install


def packed_hex(t):
    return [[f"0x{b:02X}" for b in row] for row in t.tolist()]


def assert_same_result(got, want):
    """Equal bytes and equal scales (NaN where the other has NaN)."""
    assert len(got) == len(want) == 4
    for g, w in zip(got, want):
        assert g.dtype == w.dtype and g.shape == w.shape and g.device == w.device
        torch.testing.assert_close(g, w, rtol=0, atol=0, equal_nan=True)


def awkward_weight(rows, cols, seed=0):
    """Random rows plus the cases that break packers: zeros, -0.0, exact ties
    of the rounding, NaN, inf, a huge and a tiny magnitude."""
    g = torch.Generator().manual_seed(seed)
    w = torch.randn(rows, cols, generator=g) * torch.logspace(-3, 3, rows).unsqueeze(1)
    specials = [
        torch.zeros(cols),
        torch.full((cols,), -0.0),
        torch.tensor([7.0, 0.5, 1.5, 2.5, -0.5, -1.5, 3.5, -3.5] * cols)[:cols],
        torch.tensor([NAN] + [1.0] * (cols - 1))[:cols],
        torch.tensor([2.0, INF] + [1.0] * cols)[:cols],
        torch.full((cols,), 3e38),
        torch.full((cols,), 1e-40),
    ]
    for i, row in enumerate(specials[:rows]):
        w[(i * 5) % rows] = row
    return w


def reference_by_tensor_ops(W):
    """The per-row packing spelt out with torch operations (finite weights)."""
    W = W.float()
    rows, cols = W.shape
    s = W.abs().amax(1) / torch.tensor(7.0) + 1e-10
    q = torch.round(W / s[:, None]).clamp(-7, 7)
    e = W - q * s[:, None]
    t = e.abs().amax(1) / torch.tensor(1.0) + 1e-10
    c = torch.round(e / t[:, None]).clamp(-1, 1)
    nib = torch.nn.functional.pad((q + 8).to(torch.uint8), (0, cols % 2))
    fld = torch.nn.functional.pad((c + 2).to(torch.uint8), (0, (4 - cols % 4) % 4))
    int4 = (nib[:, 0::2] << 4) | nib[:, 1::2]
    err = (fld[:, 0::4] << 6) | (fld[:, 1::4] << 4) | (fld[:, 2::4] << 2) | fld[:, 3::4]
    return int4, s, err, t


# ---------------------------------------------------------------- loading

def test_import_opens_nothing_and_prints_nothing():
    code = ("import norax.kvq_cuda as m; "
            "print(m._KERNEL_LOADED, m._KERNEL_AVAILABLE, m._CUDA_LIB)")
    out = subprocess.run([sys.executable, "-c", code], cwd=ROOT, capture_output=True,
                         text=True, check=True).stdout
    assert out == "False False None\n"


def test_missing_library_prints_one_notice_once(fresh_bridge, capsys):
    assert kvq_cuda.has_cuda_kernel() is False
    assert capsys.readouterr().out == (
        "TORVA CUDA kernel not available: pre-compiled library not found at "
        f"{fresh_bridge.target}\n")
    assert kvq_cuda.has_cuda_kernel() is False
    with pytest.raises(RuntimeError, match="^TORVA CUDA kernel not available$"):
        kvq_cuda.kvq_quantize_gpu(torch.ones(2, 2))
    assert capsys.readouterr().out == ""
    assert fresh_bridge.lookups == [1]
    assert kvq_cuda._KERNEL_LOADED and kvq_cuda._CUDA_LIB is None


@pytest.mark.parametrize("source", [
    None,
    _C.__file__,  # loads fine but has no kvq_quantize_gpu: the binding step fails
    # Any entry at the path counts as found, so these fail in the loader.
    lambda target: target.symlink_to(target.with_name("gone.so")),
    lambda target: target.mkdir(),
], ids=["empty-file", "no-entry-point", "dangling-symlink", "directory"])
def test_unloadable_library_prints_load_failure_once(fresh_bridge, capsys, source):
    fresh_bridge(source)
    assert kvq_cuda.has_cuda_kernel() is False
    out = capsys.readouterr().out
    assert out.startswith("TORVA CUDA kernel load failed: ") and out.count("\n") == 1
    assert kvq_cuda._CUDA_LIB is None and kvq_cuda._KERNEL_AVAILABLE is False
    assert kvq_cuda.has_cuda_kernel() is False
    assert capsys.readouterr().out == ""
    assert fresh_bridge.lookups == [1]


@needs_host_lib
@pytest.mark.parametrize("stripped", [False, True])
def test_loadable_library_binds_its_entry_point(fresh_bridge, gpus, capsys, stripped):
    # A library stripped of its section table is not read, only loaded.
    fresh_bridge((lambda target: sstripped(HOST_LIB, target)) if stripped else HOST_LIB)
    gpus((8, 6))
    assert kvq_cuda.has_cuda_kernel() is True
    assert kvq_cuda.has_cuda_kernel() is True
    assert capsys.readouterr().out == ""
    assert fresh_bridge.lookups == [1]
    entry = kvq_cuda._CUDA_LIB.kvq_quantize_gpu
    assert entry.restype is None and len(entry.argtypes) == 8
    # Available now, so a CPU weight is refused for its device.
    with pytest.raises(ValueError, match="^Weight must be on CUDA device$"):
        kvq_cuda.kvq_quantize_gpu(torch.ones(2, 2))


@pytest.mark.parametrize("library", [
    None, pytest.param(HOST_LIB, marks=needs_host_lib)], ids=["missing", "present"])
def test_cpu_weight_never_probes_the_library(fresh_bridge, capsys, library):
    if library:
        fresh_bridge(library)
    w = awkward_weight(5, 7)
    got = kvq_cuda.kvq_quantize(w)
    assert_same_result(got, kvq_cuda.kvq_quantize_cpu(w))
    assert got[0].shape == (5, 4) and got[2].shape == (5, 2)
    assert capsys.readouterr().out == ""
    assert fresh_bridge.lookups == [] and kvq_cuda._KERNEL_LOADED is False


@pytest.mark.parametrize("shape, fits", [
    ((2**31 - 1, 3), True), ((3, 2**31 - 1), True),
    ((2**31, 3), False), ((3, 2**31), False),
])
def test_library_sizes_must_fit_32_bit_ints(shape, fits):
    weight = torch.empty(shape, device="meta")  # no memory behind it
    if fits:
        assert kvq_cuda._library_dims(weight) == shape
    else:
        with pytest.raises(ValueError, match="too large for the CUDA kernel"):
            kvq_cuda._library_dims(weight)


@pytest.mark.parametrize("shape", [(6,), (2, 3, 4)])
def test_weight_must_be_two_dimensional(shape):
    for check in (kvq_cuda._library_dims, kvq_cuda.kvq_quantize_cpu, kvq_cuda.kvq_quantize):
        with pytest.raises(ValueError, match=r"^Weight must be a 2-D tensor \[rows, cols\], "
                                             r"got %d-D of shape" % len(shape)):
            check(torch.ones(shape))


def test_weight_binds_by_keyword():
    w = awkward_weight(3, 5)
    for quantize in (kvq_cuda.kvq_quantize_cpu, kvq_cuda.kvq_quantize):
        assert_same_result(quantize(weight=w), kvq_cuda.kvq_quantize_cpu(w))


W = torch.ones(1, 2)


@pytest.mark.parametrize("call, message", [
    (lambda: kvq_cuda.has_cuda_kernel(W),
     "has_cuda_kernel() takes exactly 0 positional arguments (1 given)"),
    (lambda: kvq_cuda.kvq_quantize_gpu(),
     "kvq_quantize_gpu() takes exactly 1 positional argument (0 given)"),
    (lambda: kvq_cuda.kvq_quantize_gpu(W, W),
     "kvq_quantize_gpu() takes exactly 1 positional argument (2 given)"),
    (lambda: kvq_cuda.kvq_quantize_cpu(),
     "kvq_quantize_cpu() takes exactly 1 positional argument (0 given)"),
    (lambda: kvq_cuda.kvq_quantize_cpu(W, weight=W),
     "kvq_quantize_cpu() got multiple values for keyword argument 'weight'"),
    (lambda: kvq_cuda.kvq_quantize(tensor=W),
     "kvq_quantize() got an unexpected keyword argument 'tensor'"),
])
def test_bad_arguments_fail_before_the_library_is_looked_for(fresh_bridge, capsys, call, message):
    with pytest.raises(TypeError) as err:
        call()
    assert str(err.value) == message
    assert fresh_bridge.lookups == [] and capsys.readouterr().out == ""


_RESULT = "Tuple[torch.Tensor, torch.Tensor, torch.Tensor, torch.Tensor]"


@pytest.mark.parametrize("func, doc_opening, annotations", [
    (kvq_cuda._get_lib_path, ["Get path to pre-compiled quantization library."], {}),
    (kvq_cuda._try_load_kernel, ["Attempt to load the pre-compiled CUDA kernel."], {}),
    (kvq_cuda.has_cuda_kernel, ["Check if TORVA CUDA kernel is available."], {"return": bool}),
    (kvq_cuda.kvq_quantize_gpu, ["GPU-accelerated quantization for memory-efficient training."],
     {"weight": "torch.Tensor", "return": _RESULT}),
    (kvq_cuda.kvq_quantize_cpu, ["CPU/Python quantization fallback.",
                                 "Slower but works without pre-compiled CUDA kernel."],
     {"weight": "torch.Tensor", "return": _RESULT}),
    (kvq_cuda.kvq_quantize, ["Quantization with automatic GPU/CPU selection.",
                             "Uses GPU kernel if available, falls back to CPU."],
     {"weight": "torch.Tensor", "return": _RESULT}),
])
def test_public_texts(func, doc_opening, annotations):
    lines = [line for line in inspect.getdoc(func).splitlines() if line]
    assert lines[:len(doc_opening)] == doc_opening
    assert func.__annotations__ == annotations


def test_module_and_weight_descriptions():
    assert kvq_cuda.__doc__.startswith("TORVA CUDA Quantization\n")
    assert "weight: FP32 tensor [rows, cols] on CUDA\n" in kvq_cuda.kvq_quantize_gpu.__doc__


# ---------------------------------------------------------------- reference packer

@pytest.mark.parametrize("rows, int4, int4_scale, err, err_scale", [
    # odd cols: 3.5 rounds to 4; every row's last low nibble and 4th field are 0
    ([[7, 2, -1], [3.5, -7, 0.25]], [["0xFA", "0x70"], ["0xC1", "0x80"]], [1.0, 1.0],
     [["0xA8"], ["0x68"]], [1e-10, 0.5]),
    # -3.5 rounds to -4 (ties to even); a row of zeros gets 1e-10 and codes 8 and 2
    ([[7, -3.5, 0, 1], [0, 0, 0, 0]], [["0xF4", "0x89"], ["0x88", "0x88"]], [1.0, 1e-10],
     [["0xBA"], ["0xAA"]], [0.5, 1e-10]),
])
def test_reference_packer_examples(rows, int4, int4_scale, err, err_scale):
    got = kvq_cuda.kvq_quantize_cpu(torch.tensor(rows, dtype=torch.float32))
    assert packed_hex(got[0]) == int4 and packed_hex(got[2]) == err
    assert got[1].dtype == got[3].dtype == torch.float32
    assert torch.equal(got[1], torch.tensor(int4_scale, dtype=torch.float32))
    assert torch.equal(got[3], torch.tensor(err_scale, dtype=torch.float32))


@pytest.mark.parametrize("rows, cols", [(1, 1), (1, 3), (5, 6), (5, 7), (3, 5), (2, 8),
                                        (4, 9), (0, 5), (4, 0)])
def test_shapes_and_row_fill(rows, cols):
    w = torch.randn(rows, cols) if rows * cols else torch.empty(rows, cols)
    int4, s, err, t = kvq_cuda.kvq_quantize_cpu(w)
    assert int4.shape == (rows, (cols + 1) // 2) and err.shape == (rows, (cols + 3) // 4)
    assert s.shape == t.shape == (rows,)
    assert int4.dtype == err.dtype == torch.uint8
    if cols % 2:  # the slot after the last column is 0, not the zero code 8
        assert (int4[:, -1] & 0xF).eq(0).all()
    if cols % 4:
        fill_bits = 2 * (4 - cols % 4)
        assert (err[:, -1] & ((1 << fill_bits) - 1)).eq(0).all()
    if cols == 0:  # an empty row has maximum 0
        assert s.eq(torch.tensor(1e-10)).all() and t.eq(torch.tensor(1e-10)).all()


@pytest.mark.parametrize("rows, cols", [(7, 1), (7, 2), (7, 3), (7, 4), (9, 13), (33, 130),
                                        (300, 67)])
def test_fused_loop_equals_tensor_path(rows, cols):
    w = awkward_weight(rows, cols, seed=rows * cols)
    assert_same_result(_C.kvq_rowpack(w, True), _C.kvq_rowpack(w, False))


@pytest.mark.parametrize("fused", [True, False])
def test_both_paths_follow_the_tensor_op_definition(fused):
    w = torch.randn(37, 11) * 5
    w[3] = torch.tensor([7.0, 0.5, 1.5, 2.5, -0.5, -1.5, 3.5, -3.5, 0.0, -0.0, 1.0])
    assert_same_result(_C.kvq_rowpack(w, fused), reference_by_tensor_ops(w))


@pytest.mark.parametrize("convert", [
    lambda w: w.half(), lambda w: w.double(), lambda w: w.t().contiguous().t(),
], ids=["float16", "float64", "non-contiguous"])
def test_other_dtypes_and_layouts_quantize_their_float32_values(convert):
    w = convert(awkward_weight(6, 10))
    before = w.clone()
    assert_same_result(kvq_cuda.kvq_quantize_cpu(w), kvq_cuda.kvq_quantize_cpu(w.float().contiguous()))
    torch.testing.assert_close(w, before, rtol=0, atol=0, equal_nan=True)


@pytest.mark.parametrize("dtype", [torch.float32, torch.float64])
@pytest.mark.parametrize("fused", [True, False])
def test_weight_that_requires_grad_gives_plain_tensors(fused, dtype):
    # A parameter passed straight in must not leave a graph (holding
    # weight-sized intermediates) behind the returned steps.
    w = awkward_weight(4, 6).to(dtype).requires_grad_()
    got = _C.kvq_rowpack(w, fused)
    assert [t.requires_grad for t in got] == [False] * 4
    assert_same_result(got, _C.kvq_rowpack(w.detach(), fused))


def test_nan_and_inf_rows_code_as_zero():
    w = torch.tensor([[NAN, 1.0, -2.0, 3.0], [INF, 1.0, -1.0, 0.0]])
    int4, s, err, t = kvq_cuda.kvq_quantize_cpu(w)
    assert s.isnan()[0] and s.isinf()[1] and t.isnan().all()
    assert packed_hex(int4) == [["0x88", "0x88"]] * 2  # every value codes as 0
    assert packed_hex(err) == [["0xAA"], ["0xAA"]]


# ---------------------------------------------------------------- the stand-in library

@pytest.fixture
def host_library(fresh_bridge, gpus):
    """The host build of libkvq_quant, loaded through the bridge's own loader
    (which wants a CUDA device to be visible)."""
    fresh_bridge(HOST_LIB)
    gpus((8, 6))
    assert kvq_cuda.has_cuda_kernel()
    return kvq_cuda._CUDA_LIB


@needs_host_lib
@pytest.mark.parametrize("rows, cols", [(1, 1), (2, 3), (5, 6), (5, 7), (7, 4), (4, 0),
                                        (9, 13), (300, 67), (3, 1030)])
def test_host_library_matches_reference_packer(host_library, rows, cols):
    w = awkward_weight(rows, cols, seed=cols) if cols else torch.empty(rows, 0)
    got = kvq_cuda._library_outputs(w, rows, cols)
    kvq_cuda._call_library(w, got, rows, cols)
    kvq_cuda._raise_if_unwritten(got[1], got[3])
    # The reference packer shares the stand-in's helpers on a CPU; the tensor
    # path does not, so it checks them independently.
    for int4, s, err, t in (kvq_cuda.kvq_quantize_cpu(w), _C.kvq_rowpack(w, False)):
        assert_same_result(got, (int4.flatten(), s, err.flatten(), t))


@needs_host_lib
def test_library_that_writes_nothing_is_an_error(host_library, monkeypatch):
    # A library whose launch failed writes nothing ...
    monkeypatch.setattr(kvq_cuda, "_CUDA_LIB",
                        types.SimpleNamespace(kvq_quantize_gpu=lambda *args: None))
    w = torch.ones(3, 5)
    outputs = kvq_cuda._library_outputs(w, 3, 5)
    kvq_cuda._call_library(w, outputs, 3, 5)
    with pytest.raises(RuntimeError, match="did not write its results"):
        kvq_cuda._raise_if_unwritten(outputs[1], outputs[3])
    # ... and neither does the stand-in when handed a null weight.
    host_library.kvq_quantize_gpu(None, *(t.data_ptr() for t in outputs), 3, 5, None)
    with pytest.raises(RuntimeError, match="did not write its results"):
        kvq_cuda._raise_if_unwritten(outputs[1], outputs[3])


@pytest.fixture
def gpus(monkeypatch):
    """Makes the probe see CUDA GPUs of the given compute capabilities."""
    def install(*capabilities):
        monkeypatch.setattr(torch.cuda, "is_available", lambda: True)
        monkeypatch.setattr(torch.cuda, "device_count", lambda: len(capabilities))
        monkeypatch.setattr(torch.cuda, "get_device_capability", lambda i=None: capabilities[i])
    return install


def _below(arch):
    """The capability just under machine code `arch` that it cannot serve:
    sm_60 -> (5, 0), sm_75 -> (7, 0)."""
    major, minor = divmod(arch, 10)
    return (major, 0) if minor else (major - 1, 0)


# Each case builds the GPUs from the machine-code architectures the build
# recorded it compiled (oldest first; its PTX is of the newest) and
# names the GPU left without a kernel image, or None when every one is
# served.  The clang route carries sm_60..sm_90, the nvcc fallback of CUDA 13
# sm_75..sm_90, so the same cases check the probe on either.
PROBE_CASES = {
    "every-machine-code": lambda archs: ([divmod(a, 10) for a in archs], None),
    # A later minor of the oldest major runs its code, beside the newest GPU.
    "later-minor": lambda archs: ([(archs[0] // 10, archs[0] % 10 + 1), divmod(archs[-1], 10)],
                                  None),
    # Newer than any machine code: the PTX serves it.
    "newer-than-all": lambda archs: ([(12, 0)], None),
    "older-than-all": lambda archs: ([(5, 2)], "cuda:0 (sm_52)"),
    # The second GPU just under the oldest machine code (sm_70 on the fallback).
    "second-gpu-too-old": lambda archs: (
        [divmod(archs[-1], 10), _below(archs[0])],
        "cuda:1 (sm_{}{})".format(*_below(archs[0]))),
}


@pytest.mark.skipif(not os.path.exists(CUDA_LIB), reason="the CUDA build of libkvq_quant is missing")
@pytest.mark.parametrize("case", PROBE_CASES)
def test_probe_needs_a_kernel_image_for_every_gpu(fresh_bridge, gpus, capsys, case):
    info = build_info()
    capabilities, missing = PROBE_CASES[case](info["archs"])
    fresh_bridge(CUDA_LIB)
    gpus(*capabilities)
    assert kvq_cuda.has_cuda_kernel() is (missing is None)
    out = capsys.readouterr().out
    if missing is None:
        assert out == "" and kvq_cuda._CUDA_LIB is not None
    else:
        held = ", ".join(f"sm_{a}" for a in info["archs"]) + f", PTX compute_{info['ptx']}"
        assert out == (f"TORVA CUDA kernel not available: {fresh_bridge.target} holds no kernel "
                       f"image for GPU {missing}; it holds {held}\n")
        assert kvq_cuda._CUDA_LIB is None and kvq_cuda._KERNEL_AVAILABLE is False
        # The stored answer: no second notice, and the callers' tensor path.
        assert kvq_cuda.has_cuda_kernel() is False and capsys.readouterr().out == ""
        with pytest.raises(RuntimeError, match="^TORVA CUDA kernel not available$"):
            kvq_cuda.kvq_quantize_gpu(torch.ones(2, 2))


@needs_host_lib
def test_without_a_usable_cuda_device_the_library_counts_as_missing(fresh_bridge, monkeypatch,
                                                                    capsys):
    fresh_bridge(HOST_LIB)
    monkeypatch.setattr(torch.cuda, "is_available", lambda: False)
    assert kvq_cuda.has_cuda_kernel() is False
    assert capsys.readouterr().out == ("TORVA CUDA kernel not available: torch sees no usable "
                                       "CUDA device (torch.cuda.is_available() is False)\n")
    assert kvq_cuda._CUDA_LIB is None
    assert kvq_cuda.has_cuda_kernel() is False and capsys.readouterr().out == ""


@needs_host_lib
def test_probe_of_a_library_without_device_code_checks_no_gpu(fresh_bridge, gpus, capsys):
    fresh_bridge(HOST_LIB)
    gpus((3, 0))
    assert kvq_cuda.has_cuda_kernel() is True and capsys.readouterr().out == ""


# ---------------------------------------------------------------- on a GPU

@needs_gpu
@pytest.mark.parametrize("rows, cols", [(1, 1), (5, 6), (5, 7), (7, 4), (9, 13), (300, 67),
                                        (3, 1030), (0, 4), (4, 0)])
def test_gpu_result_equals_reference_byte_for_byte(rows, cols):
    w = awkward_weight(rows, cols, seed=cols).cuda() if rows * cols else torch.empty(rows, cols, device="cuda")
    got = kvq_cuda.kvq_quantize_gpu(w)
    assert kvq_cuda.kvq_quantize(w)[0].dim() == 1
    for reference in (kvq_cuda.kvq_quantize_cpu(w), kvq_cuda.kvq_quantize_cpu(w.cpu())):
        int4, s, err, t = (x.cuda() for x in reference)
        assert_same_result(got, (int4.flatten(), s, err.flatten(), t))


@needs_gpu
def test_gpu_quantizes_a_float32_copy_and_leaves_the_weight_alone():
    w = awkward_weight(6, 10).half().cuda().t()
    before = w.clone()
    got = kvq_cuda.kvq_quantize_gpu(w)
    int4, s, err, t = (x.cuda() for x in kvq_cuda.kvq_quantize_cpu(w.cpu().float().contiguous()))
    assert_same_result(got, (int4.flatten(), s, err.flatten(), t))
    torch.testing.assert_close(w, before, rtol=0, atol=0, equal_nan=True)
    with pytest.raises(ValueError, match="values to unpack"):
        kvq_cuda.kvq_quantize_gpu(torch.ones(2, 3, 4, device="cuda"))


@needs_gpu
def test_gpu_call_waits_for_a_side_stream():
    stream = torch.cuda.Stream()
    with torch.cuda.stream(stream):
        w = torch.randn(512, 512, device="cuda") * 3
        got = kvq_cuda.kvq_quantize_gpu(w)
    int4, s, err, t = (x.cuda() for x in kvq_cuda.kvq_quantize_cpu(w.cpu()))
    assert_same_result(got, (int4.flatten(), s, err.flatten(), t))
