# load_kvq_model: reads the configuration, builds the model skeleton on the
# meta device, and runs the steps of the files before this one in order,
# printing its transcript.

from typing import Optional  # noqa: F401  (named by the text annotations)

import torch
import torch.nn as nn  # noqa: F401  (named by the text annotations)

from .._binding import bind, to_exact_bool
from ..kvq_trainable import _keep_a_parameter, _to_error_bits
from .. import kvq_loader as _pkg
from .checkpoint import (_check_not_a_file, _check_folder_exists, _check_float_checkpoint,
                         _checkpoint_dir, _shard_files, _listed_tensors, _CheckpointRenames)
from .mapping import _import_conv1d, _LayerMapping
from .streaming import _Target, _check_layer_dtypes, _stream_shards
from .ties import (_tied_keys, _declared_ties, _tie_classes, _HeldTies, _untie_apart, _tie_fills,
                   _fill_ties)
from .finish import _place_buffers, _report_placement, _report_unexpected, _check_nothing_on_meta
from .arguments import (_target_device, _skeleton_dtype, _record_dtype, _to_device, _to_path,
                        _to_skeleton_dtype)


def _print_config_sizes(config):
    """The "Layers" and "Hidden" lines, for whichever of the two the config has."""
    for attr, label in (("num_hidden_layers", "  Layers: "), ("hidden_size", "  Hidden: ")):
        try:
            value = getattr(config, attr)
        except AttributeError:
            continue
        print(label + str(value))


@bind(converters={"model_name_or_path": _to_path, "error_bits": _to_error_bits,
                  "device": _to_device, "torch_dtype": _to_skeleton_dtype,
                  "trust_remote_code": to_exact_bool})
def load_kvq_model(model_name_or_path: "str", error_bits: "int" = 2, device: "str" = "cuda",
                   torch_dtype: "torch.dtype" = torch.float16, trust_remote_code: "bool" = False,
                   token: "Optional[str]" = None, verbose: "bool" = True) -> "nn.Module":
    """Load a causal language model straight into KVQ-quantized layers.

    The model is built on meta tensors, as the float32 model is built (its
    buffers are that model's; `torch_dtype` is what its configuration
    records), then its checkpoint (a local folder or a hub id) is streamed
    one shard at a time: every linear, embedding and Conv1D weight becomes a
    frozen quantized layer on `device`, every other parameter a float32
    parameter there, a persistent buffer the checkpoint holds takes its
    value in the buffer's own dtype, and the buffers follow; a tensor the
    model's state dict does not name (a non-persistent buffer, a plain
    attribute) is left out, as transformers leaves it out.  Checkpoint
    names are renamed as transformers renames them for the model.  Every
    tie the model declares is followed for the tensors the checkpoint
    lacks and for those it holds with the value of the first tensor of
    their tie that it holds (one held with another value is left untied,
    as transformers leaves it), and a head the checkpoint lacks (the
    model's get_output_embeddings(), under any name) is tied to its input
    embedding: a layer alike a layer of its tie that the checkpoint gave or
    that was made before it shares that quantized layer, a head becomes a
    quantized copy of its embedding (keeping its loaded or tied bias), a
    dense tensor is its tie's dense tensor.  A model left without
    parameters is given its first quantized layer's marker.

    `model_name_or_path` is a str or any os.PathLike.  Refused before any
    work: `error_bits` other than 1, 2, 4 or 8, a `torch_dtype` that
    transformers cannot build a model in (a dtype other than float16,
    bfloat16, float32 or float64, or its name; "auto" and None are taken),
    and a device that cannot hold the model (meta, an unknown name, a
    backend or CUDA device this machine lacks), with ValueError; arguments
    of another type with TypeError; a name only a local folder can have
    (starting with ".", "/" or "~", or with a backslash or more than one
    "/") when no such folder exists, with FileNotFoundError; a checkpoint's
    file (its config.json, a weights file, an index) given for its folder,
    with NotADirectoryError naming the folder, before anything is printed.
    Refused before any shard is read: a checkpoint another tool quantized
    (a `quantization_config` in its configuration), with ValueError naming
    the method; an index naming a shard file the folder lacks, with
    FileNotFoundError naming it.  Refused later with ValueError: a
    checkpoint holding tensors that transformers fuses or splits while
    loading (per-expert weights of a mixture of experts), before any shard
    is read (a lone .bin file once read, before any of it is placed); a
    checkpoint tensor whose shape is not the model's; a model that the
    checkpoint leaves with parameters or buffers on the meta device (or a
    layer without its bias), unless a tie makes them, before any tie is
    made, saying so when the checkpoint is a quantized model's saved state,
    and saying that it holds no output head when it holds the model's base
    model alone; a .bin file holding more than tensors.  A layer weight of
    a dtype the store does not quantize (integer, complex, boolean, float8)
    is refused with TypeError naming it, before any shard is read (a .bin
    file's once it is read, before any of it is placed).  Tensors the model
    has no place for are named in one line.
    """
    # Checked first, so that a checkpoint's file given for its folder and a
    # device the model cannot go to fail before any work or output, and the
    # GPU path is chosen by the device's kind, not by its spelling.
    _check_not_a_file(model_name_or_path, "load_kvq_model")
    target_device = _target_device(device)
    try:
        from transformers import AutoConfig, AutoModelForCausalLM
        from accelerate import init_empty_weights, infer_auto_device_map  # noqa: F401
        from safetensors import safe_open
        from safetensors.torch import load_file as load_safetensors
    except ImportError as e:
        raise ImportError(_pkg._IMPORT_HINT + str(e))
    use_gpu_quant = bool(_pkg._init_cuda_kernel()) and target_device.type == "cuda"

    if verbose:
        print(_pkg._RULE)
        print("TORVA STREAMING LOADER")
        print(_pkg._RULE)
        print(f"  Device: {device}")
        print("  GPU acceleration: " + ("YES" if use_gpu_quant else "NO"))
        print("  Loading: " + model_name_or_path)

    _check_folder_exists(model_name_or_path)
    config = AutoConfig.from_pretrained(model_name_or_path, trust_remote_code=trust_remote_code,
                                        token=token)
    _check_float_checkpoint(config, model_name_or_path)
    if verbose:
        _print_config_sizes(config)
        print("\n1. Creating empty model structure...")
    skeleton_dtype = _skeleton_dtype(torch_dtype, config)
    # Built as the float32 model is, whatever the dtype asked for: the
    # buffers the checkpoint does not hold (rotary and sinusoidal tables,
    # mask values) are then that model's, which a half build rounds
    # (Reformer's -1e9 mask value becomes -inf in float16).
    with init_empty_weights():
        model = AutoModelForCausalLM.from_config(config, dtype=torch.float32,
                                                 trust_remote_code=trust_remote_code)
    _record_dtype(model.config, skeleton_dtype)
    checkpoint_dir = _checkpoint_dir(model_name_or_path, token)
    shard_files, weight_map = _shard_files(checkpoint_dir, verbose)
    listed = _listed_tensors(checkpoint_dir, shard_files, weight_map, safe_open)
    renames = _CheckpointRenames(model, checkpoint_dir)
    renames.add([name for dtypes in listed.values() for name in dtypes])

    if verbose:
        print("\n2. Mapping layers for compression...")
    mapping = _LayerMapping(_import_conv1d())
    map_layers = mapping.map_layers
    map_layers(model)
    mapping.index_normalized()
    # The ties the model declares; the head a checkpoint leaves out is tied
    # to the embedding once the shards are read.
    ties = _HeldTies(model, mapping.find_layer, _tie_classes(_tied_keys(model).items()))
    for shard_file, dtypes in listed.items():
        dtypes = renames.apply(dtypes)
        _check_layer_dtypes(dtypes, mapping.find_layer, checkpoint_dir / shard_file)
        ties.hold(dtypes)
    if verbose:
        print(f"  Compressed layers: {len(mapping.kvq_layers)}")
        print("\n3. Loading and compressing (streaming)...")

    target = _Target(target_device, error_bits, use_gpu_quant)
    total_loaded, total_params, unexpected = _stream_shards(
        model, checkpoint_dir, shard_files, mapping.find_layer, load_safetensors, target, verbose,
        renames, ties)
    if verbose:
        _report_unexpected(model, checkpoint_dir, unexpected)
    _untie_apart(model, ties.apart, verbose)
    tie_classes = _tie_classes(_declared_ties(model))
    fills = _tie_fills(model, mapping.layer_mapping, tie_classes, ties.alike)
    _check_nothing_on_meta(model, checkpoint_dir, unexpected, mapping.layer_mapping, fills,
                           renames)
    _fill_ties(model, fills, tie_classes, target, verbose)
    _place_buffers(model, target_device)
    _keep_a_parameter(model)
    if verbose:
        _report_placement(model, total_params, total_loaded)
    return model
