"""The CUDA libraries in norax/lib as built: what they export, which CUDA
runtime they link and how it is found at run time, which GPU architectures
they carry, and whether the bridge's reading of that agrees."""

import os
import re
import shutil
import struct
import subprocess
import sys

import pytest
from cuda_build import (ROOT, WANTED_ARCHS, build_info, cuda_library, cuobjdump,
                        read_build_info, run, sstripped)

from norax import _cuda_libs

# Each library exports its C entry points and nothing else.
LIBRARIES = {
    "kvq_quant": {"kvq_quantize_gpu"},
    "torva_kernel": {"torva_update", "torva_grad_compress", "torva_init_variance"},
    "lumo_actcp": {"lumo_actcp_create", "lumo_actcp_store", "lumo_actcp_restore",
                   "lumo_actcp_destroy", "lumo_actcp_memory", "lumo_actcp_stats"},
    "lumo_gradcomp": {"lumo_gradcomp_create", "lumo_gradcomp_compress", "lumo_gradcomp_decompress",
                      "lumo_gradcomp_destroy", "lumo_gradcomp_stats", "lumo_gradcomp_memory"},
}
PACKAGE_RUNPATH = "$ORIGIN/../../nvidia/cuda_runtime/lib"


def dynamic_entries(path, kind):
    return re.findall(rf"\({kind}\)\s+.*?\[(.+)\]", run("readelf", "-d", path))


@pytest.mark.skipif(os.environ.get("CI") != "true", reason="CI only: a developer may lack clang++-19")
def test_ci_builds_the_cuda12_route():
    info = read_build_info()
    assert info.get("route") == "clang", info
    assert info["runtime"] == 12 and info["archs"] == WANTED_ARCHS and info["ptx"] == 90


@pytest.mark.parametrize("name", LIBRARIES)
def test_library_exports_exactly_its_entry_points(name):
    symbols = run("nm", "-D", "--defined-only", cuda_library(name)).splitlines()
    functions = {line.split()[-1] for line in symbols if line.split()[-2:-1] == ["T"]}
    assert functions - {"_init", "_fini"} == LIBRARIES[name]


@pytest.mark.parametrize("name", LIBRARIES)
def test_library_links_its_runtime_and_no_toolkit_folder(name):
    info = build_info()
    path = cuda_library(name)
    runtimes = [n for n in dynamic_entries(path, "NEEDED") if n.startswith("libcudart")]
    assert runtimes == [f"libcudart.so.{info['runtime']}"]
    # Only the runtime package's folder relative to the installed library.
    assert dynamic_entries(path, "RPATH") == []
    assert dynamic_entries(path, "RUNPATH") == ([PACKAGE_RUNPATH] if info["runtime"] == 12 else [])


@pytest.mark.parametrize("name", LIBRARIES)
def test_library_holds_every_architecture_and_ptx_of_the_newest(name):
    info = build_info()
    if info["route"] == "clang":
        assert info["archs"] == WANTED_ARCHS and info["ptx"] == WANTED_ARCHS[-1]
    path = cuda_library(name)
    tool = cuobjdump()
    elf = {int(a) for a in re.findall(r"\.sm_(\d+)\.cubin", run(tool, "--list-elf", path))}
    ptx = {int(a) for a in re.findall(r"\.sm_(\d+)\.ptx", run(tool, "--list-ptx", path))}
    assert (elf, ptx) == (set(info["archs"]), {info["ptx"]})
    # The bridge reads the same from the file.
    assert _cuda_libs.kernel_images(str(path)) == (elf, ptx)


def test_libraries_without_device_code_have_no_images(tmp_path):
    host_lib = ROOT / "build" / "host_tests" / "libkvq_quant.so"
    not_elf = tmp_path / "libnot.so"
    not_elf.write_bytes(b"MZ" + bytes(100))
    for path in (host_lib, not_elf, tmp_path / "missing.so"):
        assert _cuda_libs.kernel_images(str(path)) is None


def past_the_end(data):
    struct.pack_into("<Q", data, 0x28, len(data) + 4096)


def name_table_out_of_range(data):
    shnum, = struct.unpack_from("<H", data, 0x3C)
    struct.pack_into("<H", data, 0x3E, shnum + 5)


@pytest.mark.parametrize("damage", [None, past_the_end, name_table_out_of_range],
                         ids=["sstripped", "section-table-past-the-end", "name-table-missing"])
def test_unparsable_libraries_cannot_tell(tmp_path, damage):
    path = tmp_path / "libkvq_quant.so"
    if damage is None:
        sstripped(cuda_library("kvq_quant"), path)
    else:
        data = bytearray(cuda_library("kvq_quant").read_bytes())
        damage(data)
        path.write_bytes(data)
    path = str(path)
    assert _cuda_libs.needed_libraries(path) == []
    assert _cuda_libs.kernel_images(path) is None
    assert _cuda_libs.missing_kernel_image(path) is None
    assert _cuda_libs.load_cuda_runtime(path) is None


GPU_CASES = [
    # (a GPU's compute capability, runs with sm_60..sm_90 + PTX 90, with sm_75..sm_90 only)
    ((5, 2), False, False),
    ((6, 0), True, False),
    ((6, 1), True, False),   # sm_60 machine code runs on 6.1
    ((7, 0), True, False),
    ((7, 5), True, True),
    ((8, 7), True, True),    # sm_86 machine code runs on 8.7
    ((9, 0), True, True),
    ((10, 0), True, False),  # newer than sm_90: only PTX can serve it
    ((12, 0), True, False),
]


@pytest.mark.parametrize("capability, full, machine_code_only", GPU_CASES)
def test_device_code_runs_on_same_major_or_through_ptx(capability, full, machine_code_only):
    assert _cuda_libs.runs_on(({60, 70, 75, 80, 86, 89, 90}, {90}), capability) is full
    assert _cuda_libs.runs_on(({75, 80, 86, 89, 90}, set()), capability) is machine_code_only


def _loaded_runtime(code, cwd, extra_path=None):
    """Runs `code` in a fresh interpreter without LD_LIBRARY_PATH and returns
    its output and the file libcudart.so.12 was mapped from."""
    env = {k: v for k, v in os.environ.items() if k != "LD_LIBRARY_PATH"}
    if extra_path:
        env["PYTHONPATH"] = extra_path
    code += ("\nprint(sorted({l.split()[-1] for l in open('/proc/self/maps') "
             "if 'libcudart.so.12' in l}))")
    out = subprocess.run([sys.executable, "-c", code], cwd=cwd, env=env, check=True,
                         capture_output=True, text=True).stdout.splitlines()
    return out[:-1], eval(out[-1])


def _package_runtime():
    for folder in _cuda_libs._runtime_package_folders(str(ROOT / "norax" / "lib")):
        path = os.path.join(folder, "libcudart.so.12")
        if os.path.isfile(path):
            return os.path.realpath(path)
    pytest.fail("nvidia-cuda-runtime-cu12 is not installed: run scripts/setup.sh")


@pytest.mark.parametrize("name", LIBRARIES)
def test_installed_library_finds_the_runtime_package_beside_it(tmp_path, name):
    if build_info()["runtime"] != 12:
        pytest.skip("the library links another CUDA runtime than the package's")
    # site-packages as a wheel install lays it out: norax/lib and nvidia/.
    site = tmp_path / "site"
    (site / "norax" / "lib").mkdir(parents=True)
    (site / "nvidia" / "cuda_runtime" / "lib").mkdir(parents=True)
    lib = site / "norax" / "lib" / f"lib{name}.so"
    shutil.copyfile(cuda_library(name), lib)
    shutil.copyfile(_package_runtime(), site / "nvidia" / "cuda_runtime" / "lib" / "libcudart.so.12")
    # Nothing preloaded: the library's own RUNPATH must find it.
    _, runtime = _loaded_runtime(f"import ctypes; ctypes.CDLL({str(lib)!r})", cwd=tmp_path)
    assert runtime == [str(site / "nvidia" / "cuda_runtime" / "lib" / "libcudart.so.12")]


def test_bridge_in_a_checkout_loads_the_runtime_package():
    if build_info()["runtime"] != 12:
        pytest.skip("the library links another CUDA runtime than the package's")
    cuda_library("kvq_quant")
    out, runtime = _loaded_runtime(
        "import torch; torch.cuda.is_available = lambda: True\n"
        "from norax import kvq_cuda; print(kvq_cuda.has_cuda_kernel())", cwd=ROOT)
    assert out == ["True"]
    system = subprocess.run(["/sbin/ldconfig", "-p"], capture_output=True, text=True).stdout
    if "libcudart.so.12 " not in system:
        assert runtime == [_package_runtime()]
