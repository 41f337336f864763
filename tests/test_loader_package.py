"""norax.kvq_loader as a package: what users held of the single module is
still there, and the files read the package's settings, and the steps a
caller may replace on it, through the package."""

import ast
import pathlib

import norax.kvq_loader as L

DATA = pathlib.Path(__file__).resolve().parent / "data"
PACKAGE = pathlib.Path(L.__file__).resolve().parent
# The steps the loader's tests replace with monkeypatch.setattr(L, ...): a
# file that called one by its bare name would bypass the replacement, and
# a test asserting that nothing was read or placed would pass unseen.
HOOKS = {"_init_cuda_kernel", "quantize_on_gpu", "_read_shard", "_codec_linear",
         "_codec_embedding", "_place_quantized", "_malloc_trim"}


def test_every_name_of_the_single_module_is_a_name_of_the_package():
    # Its own definitions and norax's names it imported.
    names = (DATA / "kvq_loader_names.txt").read_text().split()
    assert [name for name in names if not hasattr(L, name)] == []


def test_the_files_read_settings_and_hooks_through_the_package_only():
    """A file that read a setting or a hook by its bare name would keep what
    it imported, not what a user assigns later; and a file imports only the
    files before it."""
    init = ast.parse((PACKAGE / "__init__.py").read_text()).body
    settings = {target.id for node in init if isinstance(node, ast.Assign)
                for target in node.targets}
    order = [node.module for node in init if isinstance(node, ast.ImportFrom) and node.level == 1]
    assert sorted(order) == sorted(path.stem for path in PACKAGE.glob("*.py")
                                   if path.stem not in ("__init__", "__main__"))
    assert HOOKS <= set(dir(L))
    bare = []
    for stem in order:
        for node in ast.walk(ast.parse((PACKAGE / (stem + ".py")).read_text())):
            if isinstance(node, ast.Name) and node.id in settings | HOOKS:
                bare.append("%s.py:%d %s" % (stem, node.lineno, node.id))
            elif isinstance(node, ast.ImportFrom) and node.level == 1:
                assert order.index(node.module) < order.index(stem), (stem, node.module)
    assert bare == []
