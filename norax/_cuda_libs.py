"""What the bridges need to know of a CUDA library in norax/lib before using it.

- `load_cuda_runtime(path)` makes the CUDA runtime the library links
  (``libcudart.so.12``) loadable: from the system loader path, else from the
  ``nvidia/cuda_runtime/lib`` folder of the installed runtime package.  A
  library installed into site-packages finds that folder through its own
  RUNPATH; one built in a checkout does not, so the bridge loads the runtime
  first and the library's dependency is then satisfied by it.
- `missing_kernel_image(path)` tells whether the library's device code can
  run on every visible GPU: machine code of the GPU's major architecture at
  or below its minor one, or PTX of an architecture at or below it.  Read from
  the library file itself, so the library needs no entry point for it.

Nothing here runs at import.
"""

import ctypes
import importlib.util
import os
import struct

import torch

_FATBIN_SECTION = ".nv_fatbin"
_FATBIN_MAGIC = 0xBA55ED50
_KIND_PTX, _KIND_ELF = 1, 2
_DT_NEEDED, _DT_STRTAB = 1, 5
_SHT_DYNAMIC = 6

_runtimes = {}  # soname -> loaded handle (or None when it could not be found)


class _Elf:
    """The section table of a 64-bit little-endian ELF file open as `file`."""

    def __init__(self, file):
        self.file = file
        head = file.read(64)
        if head[:4] != b"\x7fELF" or head[4] != 2 or head[5] != 1:
            raise ValueError("not a 64-bit little-endian ELF file")
        shoff, = struct.unpack_from("<Q", head, 0x28)
        shentsize, shnum, shstrndx = struct.unpack_from("<HHH", head, 0x3A)
        self.sections = []
        for i in range(shnum):
            file.seek(shoff + i * shentsize)
            name, kind, _flags, addr, offset, size, link = struct.unpack(
                "<IIQQQQI", file.read(44))
            self.sections.append((name, kind, addr, offset, size, link))
        names = self.read(shstrndx)
        self.names = [names[s[0]:names.index(b"\0", s[0])].decode() for s in self.sections]

    def read(self, index):
        _name, _kind, _addr, offset, size, _link = self.sections[index]
        self.file.seek(offset)
        return self.file.read(size)

    def find(self, name):
        return self.names.index(name) if name in self.names else None


def _parse(path, reader):
    """reader(elf) of the ELF file at `path`, or None when the file cannot be
    read or parsed.  None means "cannot tell": a library stripped of its
    section table (sstrip) still loads, and the system loader decides."""
    try:
        with open(path, "rb") as file:
            return reader(_Elf(file))
    except (OSError, ValueError, IndexError, struct.error):
        return None


def _needed(elf):
    for index, section in enumerate(elf.sections):
        if section[1] == _SHT_DYNAMIC:
            dynamic, strings = elf.read(index), elf.read(section[5])
            break
    else:
        return []
    needed = []
    for tag, value in struct.iter_unpack("<qQ", dynamic):
        if tag == _DT_NEEDED:
            needed.append(strings[value:strings.index(b"\0", value)].decode())
    return needed


def needed_libraries(path):
    """The sonames the library at `path` names as NEEDED ([] if unreadable)."""
    return _parse(path, _needed) or []


def _images(elf):
    index = elf.find(_FATBIN_SECTION)
    if index is None:
        return None
    blob = elf.read(index)
    elf_archs, ptx_archs = set(), set()
    start = 0
    # One fat binary per compiled source, one after another.
    while start + 16 <= len(blob):
        magic, _version, header_size, body_size = struct.unpack_from("<IHHQ", blob, start)
        if magic != _FATBIN_MAGIC:
            break
        entry, end = start + header_size, start + header_size + body_size
        while entry + 32 <= end:
            kind, _version, entry_header, payload = struct.unpack_from("<HHIQ", blob, entry)
            arch, = struct.unpack_from("<I", blob, entry + 28)
            if kind == _KIND_ELF:
                elf_archs.add(arch)
            elif kind == _KIND_PTX:
                ptx_archs.add(arch)
            if entry_header == 0:
                break
            entry += entry_header + payload
        start = end
    return elf_archs, ptx_archs


def kernel_images(path):
    """(machine-code architectures, PTX architectures) in the library's device
    code, as sets of ints such as 86 for sm_86; None when it has none or the
    file cannot be parsed."""
    return _parse(path, _images)


def runs_on(images, capability):
    """Whether device code `images` (from `kernel_images`) runs on a GPU of
    compute capability (major, minor)."""
    elf_archs, ptx_archs = images
    major, minor = capability
    device = 10 * major + minor
    return (any(a // 10 == major and a <= device for a in elf_archs)
            or any(a <= device for a in ptx_archs))


def _describe(images):
    elf_archs, ptx_archs = images
    held = [f"sm_{a}" for a in sorted(elf_archs)] + [f"PTX compute_{a}" for a in sorted(ptx_archs)]
    return ", ".join(held) if held else "nothing"


def missing_kernel_image(path):
    """None when the library's device code runs on every visible GPU (or there
    is no GPU, or no device code to check); otherwise one line saying which
    GPU it cannot run on and what it holds."""
    images = kernel_images(path)
    if images is None:
        return None
    if not torch.cuda.is_available():
        return None
    for index in range(torch.cuda.device_count()):
        major, minor = torch.cuda.get_device_capability(index)
        if not runs_on(images, (major, minor)):
            return (f"{path} holds no kernel image for GPU cuda:{index} (sm_{major}{minor}); "
                    f"it holds {_describe(images)}")
    return None


def _runtime_package_folders(lib_dir):
    """Where the runtime package may keep its library: beside the installed
    package (site-packages/nvidia next to site-packages/norax/lib/..), then
    wherever Python imports it from."""
    folders = [os.path.join(lib_dir, os.pardir, os.pardir, "nvidia", "cuda_runtime", "lib")]
    try:
        package = importlib.util.find_spec("nvidia.cuda_runtime")
    except (ImportError, ValueError):
        package = None
    if package is not None and package.submodule_search_locations:
        folders += [os.path.join(p, "lib") for p in package.submodule_search_locations]
    return folders


def load_cuda_runtime(path):
    """Load the CUDA runtime that the library at `path` links, if it links
    one, so that opening the library finds it.  Returns the runtime's handle,
    or None (no runtime needed, or none found: opening the library then fails
    with the loader's own message)."""
    sonames = [n for n in needed_libraries(path) if n.startswith("libcudart.so.")]
    if not sonames:
        return None
    soname = sonames[0]
    if soname not in _runtimes:
        handle = None
        candidates = [soname] + [os.path.join(folder, soname) for folder in
                                 _runtime_package_folders(os.path.dirname(os.path.abspath(path)))]
        for candidate in candidates:
            if candidate != soname and not os.path.isfile(candidate):
                continue
            try:
                handle = ctypes.CDLL(candidate)
                break
            except OSError:
                continue
        _runtimes[soname] = handle
    return _runtimes[soname]
