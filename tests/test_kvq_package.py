"""norax.kvq_trainable as a package: settings assigned on it stay live, the files
read them through it, and what users held of the single module still works."""

import ast
import pathlib
import types

import pytest
import torch

import norax.kvq_trainable as kt
from norax import _binding as binding

DATA = pathlib.Path(__file__).resolve().parent / "data"
PACKAGE = pathlib.Path(kt.__file__).resolve().parent


def package_settings():
    """The names __init__.py binds itself (settings and probe results), in order."""
    tree = ast.parse((PACKAGE / "__init__.py").read_text())
    names = []
    for node in tree.body:
        if isinstance(node, ast.ImportFrom) and node.level == 1:
            continue  # the names of the package's files, imported back
        for sub in ast.walk(node):
            if isinstance(sub, ast.Name) and isinstance(sub.ctx, ast.Store):
                names.append(sub.id)
            elif isinstance(sub, ast.alias) and isinstance(node, ast.Try):
                names.append(sub.asname or sub.name)
    return [name for name in dict.fromkeys(names) if name != "_cls"]


# ---- every setting, assigned on the package, changes what later calls do
#
# One streaming linear layer trained a few steps: the rate rises, then falls
# (the learning-rate accumulation's warm-up ends), the gradient keeps its
# signs and then flips them every step, the loss falls and rises,
# and the ninth update corrects the error feedback.  Each case assigns
# `settings` for both runs and `changed` for the second one only; the two
# runs must end with different weights or update state.

STEPS = 10


def train(settings):
    saved = {name: getattr(kt, name) for name in settings}
    try:
        for name, value in settings.items():
            setattr(kt, name, value)
        torch.manual_seed(0)
        layer = kt.KVQTrainableLinear.from_linear(torch.nn.Linear(16, 8))
        layer.enable_streaming_training()
        x = torch.randn(4, 16)
        # Output rows of magnitudes 1 to 8: the gradient's groups (of 64, or
        # 32) differ in magnitude whatever the draw.  An adaptive scale
        # follows those magnitudes; drawn ones can come within float16
        # rounding of each other, and then leave every scale where it was.
        rows = torch.randn(8).sign() * torch.arange(1.0, 9.0)
        for step in range(STEPS):
            sign = -1.0 if step >= 4 and step % 2 else 1.0
            (sign * layer(x) * rows).sum().backward()
            lr = 1e-2 if step == 0 else 5e-3
            assert layer.update_from_gradient(lr, loss_decreased=step % 3 != 2)
        state = [layer._dequantize(), layer.weight_scale.float()]
        for name in ("_var_estimate", "_grad_momentum_buffer"):
            if getattr(layer, name, None) is not None:
                state.append(getattr(layer, name))
        return state, tuple(getattr(layer, name, None) for name in (
            "_lr_mult", "_lr_mult_ema", "_credit_scale", "_grad_n_groups"))
    finally:
        for name, value in saved.items():
            setattr(kt, name, value)


ADAPTIVE = {"SCALE_ADAPTIVE_ENABLED": True}
SETTING_CASES = [
    ("GROUP_SIZE_KVQ_GRAD", {}, 32),
    ("SIGN_MOMENTUM_BOOST", {}, 2.0),
    ("SIGN_MOMENTUM_BRAKE", {}, 0.2),
    ("CREDIT_BOOST", {}, 1.5),
    ("CREDIT_DAMP", {}, 0.5),
    ("KVQ_GRAD_CLIP", {}, 1e-3),
    ("LAZY_EF_ENABLED", {}, False),
    ("LAZY_EF_DECAY", {}, 0.5),
    ("SCALE_ADAPTIVE_ENABLED", {}, True),
    ("SCALE_ADAPTIVE_MIN", ADAPTIVE, 0.99),
    ("SCALE_ADAPTIVE_MAX", ADAPTIVE, 1.01),
    ("GRAD_PRESCALE_ENABLED", {}, False),
    ("GRAD_PRESCALE_MIN", {}, 1.0),
    ("GRAD_PRESCALE_MAX", {}, 1.0),
    ("GRAD_MOMENTUM_ENABLED", {}, False),
    ("GRAD_MOMENTUM", {}, 0.5),
    ("LR_SCALED_MOMENTUM", {}, True),
    ("SCALE_HEADROOM", {}, 1.5),
    ("LR_ACCUM_ENABLED", {}, False),
    ("LR_ACCUM_BOOST", {}, 1.5),
    ("LR_ACCUM_REDUCE", {}, 0.5),
    ("LR_ACCUM_MAX", {}, 1.0),
    ("LR_ACCUM_MIN", {}, 1.07),
    ("LR_ACCUM_EMA", {}, 0.5),
    ("VARIANCE_TRACKING", {}, False),
    ("VARIANCE_BETA", {}, 0.5),
    ("VARIANCE_EPS", {}, 1.0),
    ("_PER_WEIGHT_STATE_MAX_NUMEL", {}, 10),
    ("_LAZY_EF_MAX_NUMEL", {}, 10),
    ("_CHUNKED_UPDATE_MIN_NUMEL", {}, 10),
]
# Named for users (the rate to pass, the scope of the accumulation): no
# operation reads them.
UNREAD_SETTINGS = {"KVQ_LR_SCALE", "LR_ACCUM_GLOBAL"}


@pytest.mark.parametrize("name, settings, value", SETTING_CASES,
                         ids=[case[0] for case in SETTING_CASES])
def test_a_setting_assigned_on_the_package_changes_later_updates(name, settings, value):
    before, before_scalars = train(settings)
    after, after_scalars = train({**settings, name: value})
    same = before_scalars == after_scalars and len(before) == len(after) and all(
        a.shape == b.shape and torch.equal(a, b) for a, b in zip(before, after))
    assert not same, name + " changed nothing"


def test_every_public_setting_has_a_case():
    public = {name for name in package_settings()
              if name.isupper() and not name.startswith("_") and name != "HAS_CONV1D"}
    covered = {case[0] for case in SETTING_CASES} | UNREAD_SETTINGS
    assert public <= covered, sorted(public - covered)


def test_the_files_read_settings_through_the_package_only():
    """A file that read a setting by its bare name would keep the value it
    imported, not the one a user assigns later; and a file imports only the
    files before it."""
    settings = set(package_settings()) | {"_decompress_torva_grad"}
    order = [node.module for node in ast.parse((PACKAGE / "__init__.py").read_text()).body
             if isinstance(node, ast.ImportFrom) and node.level == 1]
    assert sorted(order) == sorted(p.stem for p in PACKAGE.glob("*.py")
                                   if p.stem not in ("__init__", "__main__"))
    bare = []
    for path in sorted(PACKAGE.glob("*.py")):
        if path.stem in ("__init__", "__main__"):
            continue
        tree = ast.parse(path.read_text())
        functions = [n for n in ast.walk(tree)
                     if isinstance(n, (ast.FunctionDef, ast.AsyncFunctionDef, ast.Lambda))]
        for function in functions:
            for node in ast.walk(function):
                if isinstance(node, ast.Name) and node.id in settings:
                    bare.append("%s:%d %s" % (path.name, node.lineno, node.id))
        for node in tree.body:
            if isinstance(node, ast.ImportFrom) and node.level == 1:
                assert order.index(node.module) < order.index(path.stem), (path.name,
                                                                           node.module)
            for sub in ast.walk(node):
                if isinstance(sub, ast.Name) and sub.id in settings - {"_decompress_torva_grad"}:
                    bare.append("%s:%d %s" % (path.name, sub.lineno, sub.id))
    assert bare == []


# ---- what users hold of the single module

def test_every_name_of_the_single_module_is_a_name_of_the_package():
    # Every name the single module bound (its own definitions and norax's
    # names it imported; not the standard library's or torch's).
    names = (DATA / "kvq_trainable_names.txt").read_text().split()
    assert [name for name in names if not hasattr(kt, name)] == []
    classes = [getattr(kt, name) for name in names if isinstance(getattr(kt, name), type)
               and getattr(kt, name).__module__.startswith("norax")]
    assert classes and all(cls.__module__ == "norax.kvq_trainable" for cls in classes)


def test_a_star_import_binds_the_public_names_and_no_module():
    namespace = {}
    exec("from norax.kvq_trainable import *", namespace)
    del namespace["__builtins__"]
    assert sorted(namespace) == sorted(kt.__all__) and len(set(kt.__all__)) == len(kt.__all__)
    assert all(namespace[name] is getattr(kt, name) for name in kt.__all__)
    # Every public name of the package but its files and the binder's helpers.
    helpers = set(binding.__all__)
    assert set(namespace) == {name for name, value in vars(kt).items()
                              if not name.startswith("_") and name not in helpers
                              and not isinstance(value, types.ModuleType)}
    assert {"make_kvq_trainable", "get_kvq_layers", "KVQTrainableLinear",
            "GROUP_SIZE_KVQ_GRAD"} <= set(namespace)
    # A caller's own names that the package's files and imports carry too
    # are left as they were.
    own = {name: object() for name in [path.stem for path in PACKAGE.glob("[!_]*.py")] + ["bind"]}
    assert {"summary", "hooks", "walk", "conversion"} <= set(own)
    namespace = dict(own)
    exec("from norax.kvq_trainable import *", namespace)
    assert [name for name, value in own.items() if namespace[name] is not value] == []


def run_saved_model(model, ids, x):
    """What the saved model's producer ran, as it ran it (no gradient)."""
    with torch.no_grad():
        h = model.frozen(model.scaled(ids) + x)
        h = model.shadow(model.stream(h)) + model.table(ids)
        inputs = [torch.randn(1, 2, 5, generator=torch.Generator().manual_seed(1)),
                  torch.randn(1, 2, 5, 5, generator=torch.Generator().manual_seed(2)),
                  torch.randn(1, 2, 3, 3, generator=torch.Generator().manual_seed(3))]
        return (h, model.c1(inputs[0]), model.c2(inputs[1]), model.ct(inputs[2]))


def test_a_model_saved_whole_by_the_single_module_loads_and_computes_as_before():
    # Saved by the single-file module: every layer kind (a scaled embedding
    # among them), frozen with an outlier table, shadow, and streaming after
    # an update (its error-feedback accumulator and gathered shares).
    saved = torch.load(DATA / "kvq_model_single_module.pt", weights_only=False)
    model = saved["model"]
    kinds = {"scaled": kt._KVQScaledEmbedding, "frozen": kt.KVQTrainableLinear,
             "stream": kt.KVQTrainableLinear, "shadow": kt.KVQTrainableLinear,
             "table": kt.KVQTrainableEmbedding, "c1": kt.KVQTrainableConv1d,
             "c2": kt.KVQTrainableConv2d, "ct": kt.KVQTrainableConvTranspose2d}
    assert {name: type(module) for name, module in model.named_children()} == kinds
    assert type(model.stream._lazy_ef_kvq) is kt.KVQ4Accumulator
    got = run_saved_model(model, saved["ids"], saved["x"])
    assert all(torch.equal(a, b) for a, b in zip(got, saved["outputs"]))
    # The loaded streaming layers train on.
    (model.stream(torch.randn(2, 16)) ** 2).sum().backward()
    assert model.stream.update_from_gradient(1e-3)
