"""What the tests need of the CUDA build: how it was made, where its libraries
are, and the tools that read them."""

import json
import pathlib
import shutil
import struct
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]
LIB_DIR = ROOT / "norax" / "lib"
HOST_TESTS = ROOT / "build" / "host_tests"
BUILD_JSON = HOST_TESTS / "cuda_build.json"
# Every CUDA library carries machine code for these and PTX of the last.
WANTED_ARCHS = [60, 70, 75, 80, 86, 89, 90]


def read_build_info():
    assert BUILD_JSON.exists(), f"{BUILD_JSON} is missing: run scripts/setup.sh"
    return json.loads(BUILD_JSON.read_text())


def build_info():
    """The configure step's record of the CUDA route; skips without one."""
    info = read_build_info()
    if not info["cuda"]:
        pytest.skip("neither clang++-19 with the CUDA 12 packages nor nvcc at build time: "
                    "the CUDA libraries were not built")
    return info


def cuda_library(name):
    """Path of norax/lib/lib<name>.so, which the build must have made."""
    build_info()
    path = LIB_DIR / f"lib{name}.so"
    assert path.exists(), f"{path} is missing although a CUDA route was found"
    return path


def run(*cmd):
    return subprocess.run([str(c) for c in cmd], check=True, capture_output=True,
                          text=True).stdout


def cuobjdump():
    """The pinned cuobjdump of the dev extra, else one on PATH."""
    try:
        import nvidia
        bases = list(nvidia.__path__)
    except ImportError:
        bases = []
    for base in bases:
        for tool in sorted(pathlib.Path(base).glob("cu*/bin/cuobjdump")):
            return str(tool)
    found = shutil.which("cuobjdump")
    if found:
        return found
    pytest.fail("cuobjdump not found: install the dev extra (scripts/setup.sh)")


def sstripped(source, target):
    """A copy of the library `source` without its section table, as sstrip
    leaves one: the loader needs only the program headers."""
    data = bytearray(pathlib.Path(source).read_bytes())
    struct.pack_into("<Q", data, 0x28, 0)      # e_shoff
    struct.pack_into("<HH", data, 0x3C, 0, 0)  # e_shnum, e_shstrndx
    pathlib.Path(target).write_bytes(data)
    return target
