# Reading a checkpoint: its folder (local, or the hub's snapshot), its
# checkpoint files and their index, the tensors they list before any is
# read, the names transformers gives those tensors (refusing the ones it
# fuses or splits), and one shard's tensors.

import json
import os
import pickle
import re
from pathlib import Path, PurePosixPath, PureWindowsPath

import torch

from .. import kvq_loader as _pkg


# ---- checkpoint discovery ----------------------------------------------------

def _check_folder_exists(model_name_or_path):
    """Refuse a name that can only be a local folder when nothing of that
    name exists: one that starts with ".", "/" or "~", or holds a backslash
    or more than one "/", none of which a hub id ("repo_name" or
    "namespace/repo_name") does.  Any other name is left to the hub."""
    name = model_name_or_path
    if os.path.lexists(name):
        return
    if name.startswith((".", "/", "~")) or "\\" in name or name.count("/") > 1:
        unexpanded = " (a leading \"~\" is not expanded)" if name.startswith("~") else ""
        raise FileNotFoundError(f"The checkpoint folder {name} does not exist{unexpanded}")


def _check_not_a_file(model_name_or_path, caller):
    """Refuse a checkpoint's file (its config.json, a weights file, an index)
    given where its folder or a hub name is expected, naming the folder to
    pass.  Called before anything is printed or read: past it, a file would
    be half read (transformers reads a config.json on its own) and then
    sent to the hub as a repository name."""
    name = model_name_or_path
    if os.path.isfile(name):
        folder = os.path.dirname(name) or os.curdir
        raise NotADirectoryError(f"{caller} expects a checkpoint's folder or a hub name, and "
                                 f"'{name}' is a file: pass its folder, '{folder}'")


def _check_float_checkpoint(config, model_name_or_path):
    """Refuse a checkpoint that another tool quantized (its configuration
    holds a `quantization_config`): its weights are not float weights, and
    its layers' tensors are named otherwise (GPTQ's qweight, qzeros, scales)."""
    quantization = getattr(config, "quantization_config", None)
    if not quantization:
        return
    if not isinstance(quantization, dict):
        quantization = quantization.to_dict()
    method = quantization.get("quant_method")
    raise ValueError(f"The checkpoint at {model_name_or_path} is quantized by {method} (its "
                     "config.json holds a quantization_config); load_kvq_model reads float "
                     "weights and does not load it")


def _checkpoint_dir(model_name_or_path, token):
    """The local folder of a checkpoint; anything but a directory is a hub id."""
    if os.path.isdir(model_name_or_path):
        return Path(model_name_or_path)
    from huggingface_hub import snapshot_download
    return Path(snapshot_download(model_name_or_path, token=token,
                                  allow_patterns=list(_pkg._DOWNLOAD_PATTERNS)))


def _is_name_inside_folder(name):
    """Whether joining `name` to a folder names a file inside it.

    Only the name is judged, not where it resolves: hub snapshots hold
    symbolic links into a shared blob folder.  Both path flavours are
    checked, so a name that escapes on either platform is refused.
    """
    if not isinstance(name, str) or not name:
        return False
    for flavour in (PurePosixPath, PureWindowsPath):
        path = flavour(name)
        if path.anchor or ".." in path.parts:
            return False
    return True


def _index_shard_files(weight_map):
    """The distinct file names of an index's "weight_map", sorted.

    Every entry is checked before any shard is read: an absolute name would
    replace the checkpoint folder when joined to it, and ".." would leave it.
    """
    if not isinstance(weight_map, dict):
        raise ValueError('Checkpoint index: "weight_map" must be an object mapping tensor names '
                         "to file names, got " + type(weight_map).__name__)
    for tensor_name, file_name in weight_map.items():
        if not _is_name_inside_folder(file_name):
            raise ValueError("Checkpoint index entry %r -> %r does not name a file inside the "
                             "checkpoint folder" % (tensor_name, file_name))
    return sorted(set(weight_map.values()))


def _shard_files(checkpoint_dir, verbose):
    """The checkpoint files of `checkpoint_dir`, in loading order, and the
    "weight_map" of its index (tensor name -> file name), None without one."""
    for name in _pkg._CHECKPOINT_FILES:
        path = checkpoint_dir / name
        if not path.exists():
            continue
        if not name.endswith(".index.json"):
            return [name], None
        with open(path) as f:
            index = json.load(f)
        if not isinstance(index, dict):
            raise ValueError("Checkpoint index must be a JSON object, got "
                             + type(index).__name__)
        weight_map = index["weight_map"]
        shard_files = _index_shard_files(weight_map)
        if verbose:
            print(f"  Shards: {len(shard_files)}")
        return shard_files, weight_map
    raise FileNotFoundError(f"No model weights found in {checkpoint_dir}")


def _listed_tensors(checkpoint_dir, shard_files, weight_map, safe_open):
    """{shard file: {tensor name: its dtype, or None}} of a checkpoint, as far
    as it is known before any tensor data is read: a safetensors shard's
    names from its header, with the dtypes of its 2-D tensors (the only ones
    a layer takes); a .bin shard's names from the index that lists it
    (`weight_map`), without dtypes; a lone .bin file's are known once it is
    read.  Every shard must be there: a missing one is refused before any
    is read."""
    missing = [name for name in shard_files if not (checkpoint_dir / name).exists()]
    if missing:
        raise FileNotFoundError(f"The checkpoint index in {checkpoint_dir} names shard files "
                                "that the folder does not hold: " + ", ".join(missing))
    listed = {shard_file: {} for shard_file in shard_files}
    for tensor_name, file_name in (weight_map or {}).items():
        if not file_name.endswith(".safetensors"):
            listed[file_name][tensor_name] = None
    for shard_file in shard_files:
        if shard_file.endswith(".safetensors"):
            with safe_open(str(checkpoint_dir / shard_file), framework="pt") as f:
                for name in f.keys():
                    # An empty slice carries the dtype and reads no data.
                    part = f.get_slice(name)
                    listed[shard_file][name] = (part[:0].dtype if len(part.get_shape()) == 2
                                                else None)
    return listed


# ---- checkpoint names ----------------------------------------------------------

def _refused_conversion(checkpoint_dir, converted):
    """The error for a checkpoint holding tensors that transformers converts
    (fuses or splits) while loading; `converted` lists (name, the parameter
    it becomes, the converter)."""
    from transformers.core_model_loading import MergeModulelist
    name, target, converter = converted[0]
    if any(isinstance(op, MergeModulelist) for op in converter.operations):
        return ValueError(f"The checkpoint at {checkpoint_dir} holds per-expert weights "
                          f"({len(converted)} tensors such as {name!r}) that transformers fuses "
                          f"into one parameter per layer (such as {target!r}) when it loads "
                          "them; load_kvq_model does not fuse them and does not load this "
                          "checkpoint")
    return ValueError(f"The checkpoint at {checkpoint_dir} holds weights that transformers "
                      f"fuses or splits when it loads them ({len(converted)} tensors such as "
                      f"{name!r}, into parameters such as {target!r}); load_kvq_model does not "
                      "convert them and does not load this checkpoint")


class _CheckpointRenames:
    """The names transformers gives a model's checkpoint tensors when it loads
    them: the renames it registers for the model's class or type (GPT-NeoX's
    head is written as "embed_out"), applied as transformers applies them, in
    its order of the names.  A tensor that one of its converters would fuse
    or split (the per-expert weights of a mixture of experts) is refused."""

    def __init__(self, model, checkpoint_dir):
        from transformers.conversion_mapping import get_model_conversion_mapping
        from transformers.core_model_loading import WeightConverter, WeightRenaming
        transforms = get_model_conversion_mapping(model)
        self._renamings = [t for t in transforms if isinstance(t, WeightRenaming)]
        self._converters = [t for t in transforms if isinstance(t, WeightConverter)]
        self._model_names = set(model.state_dict())
        self._checkpoint_dir = checkpoint_dir
        self._renamed = {}

    def add(self, names):
        """Rename the names not seen before; refuse the checkpoint if any of
        them is one that transformers converts."""
        from transformers.core_model_loading import dot_natural_key, rename_source_key
        converted = []
        for name in sorted(set(names) - self._renamed.keys(), key=dot_natural_key):
            renamed, pattern = rename_source_key(name, self._renamings, self._converters)
            if pattern is not None:
                converted.append((name, renamed, next(c for c in self._converters
                                                      if pattern in c.source_patterns)))
            # A name the model holds as it is stays, as transformers keeps it.
            if renamed not in self._model_names and name in self._model_names:
                renamed = name
            self._renamed[name] = renamed
        if converted:
            raise _refused_conversion(self._checkpoint_dir, converted)

    def apply(self, shard_weights):
        """`shard_weights` under the names transformers gives them, in their order."""
        self.add(shard_weights)
        return {self._renamed[name]: tensor for name, tensor in shard_weights.items()}

    def holds_base_model_alone(self, prefix, missing):
        """Whether the checkpoint (the names seen so far) holds nothing of the
        model outside its base model `prefix`, while each of the base
        model's `missing` tensors is in it under its name within the base
        model: the checkpoint of a base model, saved without a head."""
        within = prefix + "."
        names = set(self._renamed.values())
        head = {name for name in self._model_names if not name.startswith(within)}
        return not names & head and all(name[len(within):] in names for name in missing
                                        if name.startswith(within))


# ---- reading a shard ----------------------------------------------------------

def _refused_unpickling(shard_path, error):
    """The error for a file that torch's weights-only unpickler refused.

    Never a hint to unpickle it fully: that runs whatever the file names.
    """
    found = re.search(r"Unsupported global: GLOBAL (\S+)", str(error))
    if found is None:
        return ValueError(f"{shard_path} cannot be read by torch.load(weights_only=True) and is "
                          "not loaded")
    return ValueError(f"{shard_path} holds objects other than tensors ({found.group(1)}) and is "
                      "not loaded: checkpoint files are read with torch.load(weights_only=True)")


def _read_shard(shard_path, shard_file, load_safetensors):
    """One shard's tensors, in host memory."""
    if shard_file.endswith(".safetensors"):
        return load_safetensors(str(shard_path), device="cpu")
    # Weights-only spelled out: torch's default can be flipped from the
    # environment, and a full unpickling runs whatever the file names.
    try:
        shard = torch.load(str(shard_path), map_location="cpu", weights_only=True)
    except pickle.UnpicklingError as e:
        raise _refused_unpickling(shard_path, e) from None
    if not (isinstance(shard, dict) and all(isinstance(name, str) and isinstance(t, torch.Tensor)
                                            for name, t in shard.items())):
        raise ValueError(f"{shard_path} does not hold a dictionary of named tensors and is "
                         "not loaded")
    return shard
