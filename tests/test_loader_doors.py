"""What norax.kvq_loader lets in: a checkpoint's file given for its folder is
refused before anything is read or printed, by every public function that
takes a checkpoint, and a star import binds the package's public names only."""

import collections
import json
import os
import pathlib
import re
import types

import pytest
import torch
import huggingface_hub
import transformers
from safetensors.torch import save_file
from transformers import AutoModelForCausalLM, LlamaConfig

import norax.kvq_loader as L

ENTRIES = {
    "load_kvq_model": lambda path: L.load_kvq_model(path, device="cpu"),
    "estimate_kvq_memory": lambda path: L.estimate_kvq_memory(path),
}
# Every kind of file a checkpoint folder holds, and a file of no known kind.
FILES = ["config.json", "model.safetensors", "pytorch_model.bin",
         "model.safetensors.index.json", "notes"]


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    """A tiny Llama checkpoint: its configuration, its weights as one
    safetensors file and as one .bin file, an index naming the safetensors
    file, and a file of no known kind."""
    config = LlamaConfig(hidden_size=32, intermediate_size=64, num_hidden_layers=1,
                         num_attention_heads=2, num_key_value_heads=1, vocab_size=64)
    torch.manual_seed(0)
    state = AutoModelForCausalLM.from_config(config).state_dict()
    folder = tmp_path_factory.mktemp("doors") / "ckpt"
    config.save_pretrained(folder)
    save_file({n: t.contiguous() for n, t in state.items()}, str(folder / "model.safetensors"))
    torch.save(collections.OrderedDict(state), folder / "pytorch_model.bin")
    (folder / "model.safetensors.index.json").write_text(json.dumps(
        {"metadata": {}, "weight_map": {n: "model.safetensors" for n in state}}))
    (folder / "notes").write_text("")
    assert sorted(os.listdir(folder)) == sorted(FILES)
    return folder


def fail(*args, **kwargs):
    pytest.fail("a refused path reached the loader's work")


# How the file is named: (the path given, the path and the folder the message shows).
FORMS = {
    "absolute": lambda folder, name: (str(folder / name), str(folder / name), str(folder)),
    "pathlib": lambda folder, name: (folder / name, str(folder / name), str(folder)),
    "relative": lambda folder, name: (os.path.join("ckpt", name), os.path.join("ckpt", name),
                                      "ckpt"),
    "bare": lambda folder, name: (name, name, "."),
}


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("name", FILES)
@pytest.mark.parametrize("entry", ENTRIES)
def test_a_checkpoints_file_is_refused_naming_its_folder(folder, capsys, monkeypatch, entry,
                                                         name, form):
    monkeypatch.chdir(folder if form == "bare" else folder.parent)
    given, shown, shown_folder = FORMS[form](folder, name)
    # Nothing of a load may run: no configuration read, no hub lookup, no
    # probe of the GPU quantizer (which prints the first time it runs).
    monkeypatch.setattr(transformers.AutoConfig, "from_pretrained", fail)
    monkeypatch.setattr(huggingface_hub, "snapshot_download", fail)
    monkeypatch.setattr(L, "_init_cuda_kernel", fail)
    capsys.readouterr()
    with pytest.raises(NotADirectoryError) as info:
        ENTRIES[entry](given)
    assert str(info.value) == (f"{entry} expects a checkpoint's folder or a hub name, and "
                               f"'{shown}' is a file: pass its folder, '{shown_folder}'")
    assert capsys.readouterr() == ("", "")


@pytest.mark.parametrize("entry", ENTRIES)
def test_the_folder_the_refusal_names_is_taken(folder, capsys, monkeypatch, entry):
    monkeypatch.chdir(folder)
    with pytest.raises(NotADirectoryError) as info:
        ENTRIES[entry]("config.json")
    named = re.search(r"pass its folder, '(.*)'$", str(info.value)).group(1)
    assert named == "."
    if entry == "load_kvq_model":
        model = L.load_kvq_model(named, device="cpu", verbose=False)
        assert model.config.hidden_size == 32
    else:
        assert ENTRIES[entry](named)["total_params"] > 0


def test_a_star_import_binds_the_public_names_only():
    namespace = {}
    exec("from norax.kvq_loader import *", namespace)
    del namespace["__builtins__"]
    assert sorted(namespace) == sorted(L.__all__) and len(set(L.__all__)) == len(L.__all__)
    assert all(namespace[name] is getattr(L, name) for name in L.__all__)
    files = {path.stem for path in pathlib.Path(L.__file__).parent.glob("*.py")}
    assert [name for name, value in namespace.items()
            if name.startswith("_") or name in files or name == "torch"
            or isinstance(value, types.ModuleType)] == []
    # Every public function the package names as its own, the documented
    # ones among them, is bound.
    functions = {name for name, value in vars(L).items()
                 if isinstance(value, types.FunctionType) and value.__module__ == L.__name__
                 and not name.startswith("_")}
    assert {"load_kvq_model", "estimate_kvq_memory"} <= functions <= set(namespace)
    # A caller's own names that the package's files and imports carry too
    # are left as they were.
    own = {"load": object(), "torch": object(), "checkpoint": object()}
    namespace = dict(own)
    exec("from norax.kvq_loader import *", namespace)
    assert all(namespace[name] is value for name, value in own.items())
