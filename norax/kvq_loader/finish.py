# The end of a load: a model the checkpoint left incomplete is refused
# (saying so where the checkpoint is a quantized model's saved state, or a
# base model's without its head), the buffers outside the quantized layers
# are placed, and the reports of the tensors that found no place and of
# where the model's values lie are printed.

import itertools
import re

import torch
import torch.nn as nn

from ..kvq_trainable import _HALF_DTYPES, _KVQ_LAYER_TYPES, _KVQ_STATE_NAMES
from .. import kvq_loader as _pkg
from .ties import _dropped_biases


def _place_buffers(model, device):
    """Move the buffers outside the quantized layers to `device`, widening the
    half ones to float32 as the converter widens them (the quantized
    layers' buffers are their format).  The skeleton is built as the float32
    model is, so their values are that model's; a buffer two modules share
    stays one tensor."""
    placed = {}
    for module in model.modules():
        if isinstance(module, _KVQ_LAYER_TYPES):
            continue
        for name, buffer in module._buffers.items():
            if buffer is None:
                continue
            if id(buffer) not in placed:
                dtype = torch.float32 if buffer.dtype in _HALF_DTYPES else buffer.dtype
                # The original is kept alive with its copy, so that its id stays its own.
                placed[id(buffer)] = (buffer, buffer.to(device=device, dtype=dtype))
            module._buffers[name] = placed[id(buffer)][1]


def _share(part, total):
    """`part` as a percentage of `total`; 0.0 of an empty model."""
    return part / total * 100 if total else 0.0


def _report_placement(model, total_params, total_loaded):
    print("\n4. Verifying GPU placement...")
    on_gpu = on_cpu = 0
    for tensors in (model.named_parameters(), model.named_buffers()):
        for _, tensor in tensors:
            if tensor.device.type == "cuda":
                on_gpu += tensor.numel()
            else:
                on_cpu += tensor.numel()
    total = on_gpu + on_cpu
    print(f"  On GPU: {on_gpu:,} ({_share(on_gpu, total):.1f}%)")
    if on_cpu > 0:
        print(f"  On CPU: {on_cpu:,} ({_share(on_cpu, total):.1f}%) \u26a0\ufe0f")
    else:
        print("  CPU offload: NONE \u2713")
    if not torch.cuda.is_available():
        return
    mem_gb = torch.cuda.memory_allocated() / 1e9
    print("\n" + _pkg._RULE)
    print("TORVA LOADING COMPLETE")
    print(_pkg._RULE)
    print(f"  Total params: {total_params:,}")
    print(f"  Compressed layers: {total_loaded}")
    print(f"  GPU memory: {mem_gb:.2f} GB")
    print("  Trainable: 100%")


def _report_unexpected(model, checkpoint_dir, unexpected):
    """Print, in one line and in transformers' words, the checkpoint tensors
    the model has no place for.  Names the model class expects to find
    unused (its `_keys_to_ignore_on_load_unexpected` patterns) are left out,
    as transformers leaves them out, and so are the buffers older
    checkpoints hold where the model keeps them non-persistent or elsewhere
    (`position_ids`, `rotary_emb.inv_freq`), for a model with such buffers."""
    patterns = list(getattr(model, "_keys_to_ignore_on_load_unexpected", None) or ())
    buffers = [name for name, _ in model.named_buffers()]
    for suffix, pattern in (("rotary_emb.inv_freq", r"rotary_emb\.inv_freq"),
                            ("position_ids", r"(^|\.)position_ids$")):
        if any(name.endswith(suffix) for name in buffers):
            patterns.append(pattern)
    names = [n for n in unexpected if not any(re.search(p, n) for p in patterns)]
    if names:
        print(f"  Some weights of the model checkpoint at {checkpoint_dir} were not used when "
              f"initializing {type(model).__name__}: {names}")


# The names under which a quantized layer's state is saved.
_QUANTIZED_STATE_NAMES = frozenset(_KVQ_STATE_NAMES)


def _quantized_state_hint(unexpected):
    """What to tell of a checkpoint whose unused tensors are a quantized state
    (a model from load_kvq_model or make_kvq_trainable, saved), or ""."""
    found = sorted({name.rpartition(".")[2] for name in unexpected} & _QUANTIZED_STATE_NAMES)
    if not found:
        return ""
    return ("\n\tThe checkpoint holds a quantized state (" + ", ".join(found) + "), as a "
            "model of quantized layers saves it; load_kvq_model reads float weights.  To load "
            "it, build the model as it was built (load_kvq_model on the float checkpoint, or "
            "make_kvq_trainable on the float model) and load the state into that: "
            "model.load_state_dict(torch.load(path, weights_only=True)), or "
            "model.load_state_dict(safetensors.torch.load_file(path)) for a .safetensors "
            "file.")


def _missing_head(model, missing, renames):
    """The model's missing tensors outside its base model (its output head)
    where the checkpoint is a base model's, saved without a head (BertModel's
    for BertLMHeadModel): it holds nothing outside the base model, and
    every other missing tensor is in it under its name within the base
    model.  Empty otherwise."""
    prefix = getattr(model, "base_model_prefix", None)
    if not prefix or not isinstance(getattr(model, prefix, None), nn.Module):
        return []
    head = [name for name in missing if not name.startswith(prefix + ".")]
    return head if head and renames.holds_base_model_alone(prefix, missing) else []


def _check_nothing_on_meta(model, checkpoint_dir, unexpected, layer_mapping, fills, renames):
    """Refuse a model that the checkpoint left partly empty: a layer or norm
    still on the meta device would fail or compute garbage only later, and
    a layer quantized without its bias would compute without it.  The
    tensors that `fills` make from the tensors they are tied to are not
    missing.  A base model's checkpoint is refused as holding no output
    head, naming the head's tensors alone."""
    filled = {slot.name for slot, _ in fills}
    missing = [name for name, t in itertools.chain(model.named_parameters(),
                                                   model.named_buffers())
               if t.device.type == "meta" and name not in filled]
    missing += [name for name in _dropped_biases(layer_mapping) if name not in filled]
    head = _missing_head(model, missing, renames)
    if head:
        raise ValueError(f"The checkpoint at {checkpoint_dir} holds no output head: it holds "
                         f"{type(model).__name__}'s base model {model.base_model_prefix!r} "
                         "alone, as a checkpoint saved from a model without a head does, and "
                         "lacks the head's tensors ("
                         + ", ".join(f'"{name}"' for name in head) + "); load_kvq_model loads "
                         "a model together with its output head")
    if missing:
        raise ValueError(f"Error(s) in loading the checkpoint at {checkpoint_dir} into "
                         f"{type(model).__name__}:\n\tMissing key(s) in state_dict: "
                         + ", ".join(f'"{name}"' for name in missing) + "."
                         + _quantized_state_hint(unexpected))
