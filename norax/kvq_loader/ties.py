# Tied weights: the ties a model declares (and its output head's to its
# input embedding where the checkpoint lacks the head), how the ends the
# checkpoint holds compare as its shards are read, and the tensors and
# layers the ties make once the shards are in: one layer or tensor shared
# wherever the tie allows, otherwise a quantized copy of the decoded source.

from typing import NamedTuple, Optional

import torch
import torch.nn as nn

from ..kvq_trainable import KVQTrainableEmbedding, _same_value
from .. import kvq_loader as _pkg
from .streaming import _as_parameter, _unmapped_place, _release_memory


def _input_embedding(model):
    """The input embedding of a GPT-2 or Llama-style model, or None."""
    if hasattr(model, "transformer") and hasattr(model.transformer, "wte"):
        return model.transformer.wte
    if hasattr(model, "model") and hasattr(model.model, "embed_tokens"):
        return model.model.embed_tokens
    return None


def _head_and_embedding(model):
    """The model's output head and input embedding, as its own
    get_output_embeddings() / get_input_embeddings() name them; a model whose
    methods name none is looked at in the GPT-2 and Llama layouts."""
    try:
        head, embedding = model.get_output_embeddings(), model.get_input_embeddings()
    except (AttributeError, NotImplementedError):
        head = embedding = None
    if head is None or embedding is None:
        head, embedding = getattr(model, "lm_head", None), _input_embedding(model)
    return head, embedding


def _module_path(model, module):
    """The first path of `module` in `model`, or None."""
    return next((name for name, m in model.named_modules() if m is module), None)


def _tied_keys(model):
    """{target: source} of the tensor names the model declares tied, as
    transformers ties them when it loads a checkpoint (a model of its own
    classes may declare nothing: then an empty dict)."""
    return getattr(model, "all_tied_weights_keys", None) or {}


def _declared_ties(model):
    """The (target, source) tensor names the model ties: those it declares,
    and its output head to its input embedding where the checkpoint left the
    head out and the model declares no tie for it."""
    declared = _tied_keys(model)
    ties = list(declared.items())
    head, embedding = _head_and_embedding(model)
    if isinstance(head, nn.Linear) and embedding is not None and head.weight.device.type == "meta":
        head_path, embedding_path = _module_path(model, head), _module_path(model, embedding)
        if (head_path is not None and embedding_path is not None
                and head_path + ".weight" not in declared):
            ties.append((head_path + ".weight", embedding_path + ".weight"))
    return ties


def _tie_classes(ties):
    """The names that (target, source) pairs join into one tensor, class by
    class, each in the order the pairs name them, a pair's source first."""
    class_of = {}
    for target, source in ties:
        joined = class_of.setdefault(source, [source])
        other = class_of.get(target)
        if other is joined:
            continue
        for name in other or [target]:
            joined.append(name)
            class_of[name] = joined
    return list({id(names): names for names in class_of.values()}.values())


def _landing_name(model, find_layer, weight_name):
    """The name in the model of the tensor that checkpoint tensor `weight_name`
    (renamed) loads into: its layer's weight, or where a tensor no layer
    takes goes; None for a name that goes nowhere."""
    found = find_layer(weight_name)
    if found is not None:
        return found[0] + ".weight"
    place = _unmapped_place(model, weight_name)
    return None if place is None else place[2]


def _equal_as_loaded(a, b):
    """Whether two checkpoint tensors hold one value as the float32 model holds them."""
    return a.shape == b.shape and torch.equal(a.to(torch.float32), b.to(torch.float32))


class _HeldTies:
    """The ends of the model's ties (tensor names joined into `classes`)
    that the checkpoint holds, and how each compares with the first end of
    its tie that the checkpoint holds (the declared source, else the first
    target, as transformers picks it).

    An end holding that end's value as well is `alike` (a checkpoint saved
    with torch.save(state_dict()) holds every end of every tie): the fills
    may make it that end's layer or tensor, as transformers ties it.  An
    end holding another value is `apart` (mapped to that first end), as
    transformers leaves it untied.  Values are compared as each shard is
    read: a value whose counterpart lies in a later shard is kept (a copy)
    until that shard is read.
    """

    def __init__(self, model, find_layer, classes):
        self._model, self._find_layer = model, find_layer
        self._class_of = {name: names for names in classes for name in names}
        self._ends = {}          # checkpoint name: the end it loads into, or None
        self._held = set()
        self._waiting = {}       # end: its value, read before its counterpart
        self.alike = set()
        self.apart = {}

    def _end(self, weight_name):
        if weight_name not in self._ends:
            end = _landing_name(self._model, self._find_layer, weight_name)
            self._ends[weight_name] = end if end in self._class_of else None
        return self._ends[weight_name]

    def hold(self, names):
        """Note the ends among checkpoint tensor `names` (as renamed), all
        known before a shard is read but a lone .bin file's."""
        if self._class_of:
            self._held.update(filter(None, map(self._end, names)))

    def compare(self, shard_weights):
        """Compare the ends one shard holds with the first held end of their tie."""
        if not self._class_of:
            return
        read = {self._end(name): tensor for name, tensor in shard_weights.items()
                if self._end(name) is not None}
        self._held.update(read)
        for names in {id(self._class_of[end]): self._class_of[end] for end in read}.values():
            self._compare_tie([name for name in names if name in self._held], read)

    def _compare_tie(self, ends, read):
        first, value = ends[0], read.get(ends[0], self._waiting.get(ends[0]))
        pending = [end for end in ends[1:] if end not in self.alike and end not in self.apart]
        for end in list(pending):
            other = read.get(end, self._waiting.get(end))
            if other is None:
                continue
            if value is None:
                if end in read:
                    self._waiting[end] = other.clone()
                continue
            if _equal_as_loaded(value, other):
                self.alike.add(end)
            else:
                self.apart[end] = first
            self._waiting.pop(end, None)
            pending.remove(end)
        if value is not None and pending and first in read:
            self._waiting[first] = value.clone()
        elif not pending:
            self._waiting.pop(first, None)


def _untie_apart(model, apart, verbose):
    """Leave untied the ends of `apart` (end: the first end of its tie), as
    transformers leaves them when a checkpoint holds both ends with
    different values: they no longer count as tied."""
    for end, first in apart.items():
        if verbose:
            print(f"  Not tying {end} to {first}: the checkpoint holds both with different "
                  "values")
        _tied_keys(model).pop(end, None)


class _Slot(NamedTuple):
    """A tensor of the model, under its name, as the shards left it.

    `entry` is the layer mapping's entry when the tensor is a replaceable
    layer's weight (the placeholder, or the quantized layer that replaced
    it); `tensor` is the dense tensor otherwise (None where it is missing
    without a meta tensor: a bias that the checkpoint did not give the
    layer quantized in its placeholder's place).  `shape` is the float
    model's.
    """
    name: str
    entry: Optional[tuple]
    tensor: Optional[torch.Tensor]
    loaded: bool
    shape: tuple


def _find_slot(model, layer_mapping, name):
    """The `_Slot` of tensor `name`, or None when the model holds none of that name."""
    entry = layer_mapping.get(name)
    if entry is not None:
        parent, attr_name, _, old_layer = entry
        return _Slot(name, entry, None, getattr(parent, attr_name) is not old_layer,
                     tuple(old_layer.weight.shape))
    path, _, attr_name = name.rpartition(".")
    try:
        module = model.get_submodule(path)
    except AttributeError:
        return None
    tensor = module._parameters.get(attr_name, module._buffers.get(attr_name))
    if isinstance(tensor, torch.Tensor):
        return _Slot(name, None, tensor, tensor.device.type != "meta", tuple(tensor.shape))
    # A quantized layer built without the tensor its placeholder held.
    placeholder = layer_mapping.get(path + ".weight")
    if placeholder is None or module is placeholder[3]:
        return None
    dropped = getattr(placeholder[3], attr_name, None)
    if not isinstance(dropped, torch.Tensor):
        return None
    return _Slot(name, None, None, False, tuple(dropped.shape))


def _dropped_biases(layer_mapping):
    """The biases of placeholders that a quantized layer replaced without one:
    the checkpoint did not hold them."""
    dropped = []
    for key, (parent, attr_name, _, old_layer) in layer_mapping.items():
        layer = getattr(parent, attr_name)
        if (layer is not old_layer and isinstance(getattr(old_layer, "bias", None), torch.Tensor)
                and getattr(layer, "bias", None) is None):
            dropped.append(key[:-len("weight")] + "bias")
    return dropped


def _tie_fills(model, layer_mapping, classes, alike):
    """(target, held) pairs: every tensor of the tie `classes` that the
    checkpoint left out or holds `alike` (with the value of the first end
    of its tie that it holds), with the other slots of its class that the
    checkpoint gave, in the class's order (one list per class, which its
    fills share).  The first of them is the target's source (the declared
    source; a target where the source is missing, as transformers ties
    them).  A tensor of another shape than its source's is not made: it
    stays missing."""
    fills = []
    for names in classes:
        slots = [slot for slot in (_find_slot(model, layer_mapping, name) for name in names)
                 if slot is not None]
        held = [slot for slot in slots if slot.loaded and slot.name not in alike]
        if held:
            fills += [(slot, held) for slot in slots
                      if (slot.name in alike or not slot.loaded)
                      and slot.shape == held[0].shape]
    return fills


def _layer_state(module):
    """A placeholder's plain attributes and buffers: its sizes, padding index
    or scale, everything but its parameters."""
    state = {key: value for key, value in vars(module).items() if not key.startswith("_")}
    state.update(module._buffers)
    return state


def _shares_layer(slot, source, tied):
    """Whether the quantized layer of `source` can stand in `slot`'s place
    itself: their placeholders are of one class with equal attributes and
    buffers, and their other parameters (a bias) are tied as their weights
    are.  `tied` maps every tied name to its class."""
    old_layer, source_old = slot.entry[3], source.entry[3]
    state, source_state = _layer_state(old_layer), _layer_state(source_old)
    if type(old_layer) is not type(source_old) or state.keys() != source_state.keys() or not all(
            _same_value(value, source_state[key]) for key, value in state.items()):
        return False
    names = {name for name, _ in old_layer.named_parameters()}
    if names != {name for name, _ in source_old.named_parameters()}:
        return False
    path, source_path = slot.name[:-len(".weight")], source.name[:-len(".weight")]
    return all(tied.get(f"{path}.{name}") is not None
               and tied.get(f"{path}.{name}") is tied.get(f"{source_path}.{name}")
               for name in names - {"weight"})


def _source_weight(source):
    """The float tensor a source slot holds, in its float model's orientation:
    a dense tensor as it is, a quantized layer's weight decoded."""
    if source.entry is None:
        return source.tensor.detach()
    parent, attr_name, layer_type, _ = source.entry
    weight = getattr(parent, attr_name)._dequantize()
    return weight.t() if layer_type == "conv1d" else weight


def _source_noun(model, source):
    """How the "Creating" line names a source: "embedding" for an embedding's
    table (quantized or not), else its module's path."""
    path = source.name.rpartition(".")[0]
    embedding = isinstance(model.get_submodule(path), (nn.Embedding, KVQTrainableEmbedding))
    return "embedding" if embedding else path


def _fill_ties(model, fills, classes, target, verbose):
    """Make every tensor of `fills` from the tensors its class holds: those
    the checkpoint gave, then those made before it, so that the tensors a
    tie joins stay one wherever they can, whichever of them the checkpoint
    holds.

    A dense tensor becomes the first dense tensor of its class itself (a
    decoded copy of its source's weight where there is none: a quantized
    weight cannot be shared as a dense tensor).  A layer's weight takes the
    first quantized layer of its class that is alike it in everything else
    (`_shares_layer`): the float model's two layers compute with one
    weight, and stay one through training.  Otherwise (an output head tied
    to its input embedding) the layer is a quantized copy of its source's
    decoded weight, made by the layers' codec as the checkpoint's tensors
    are on the CPU, with its placeholder's loaded bias.  A tensor the
    checkpoint holds (with its source's value) becomes a tensor or layer of
    its class alone: where there is none to share, it keeps what the
    checkpoint gave it rather than a decoded copy.  The layers come first,
    so that a tied bias goes into the layer its weight's fill made.
    """
    tied = {name: names for names in classes for name in names}
    codec = target._replace(use_gpu_quant=False)
    decoded = False
    for slot, held in sorted(fills, key=lambda fill: fill[0].entry is None):
        source = held[0]
        path, _, attr_name = slot.name.rpartition(".")
        if slot.entry is None:
            twin = next((other for other in held
                         if other.entry is None and other.shape == slot.shape), None)
            if twin is not None:
                value = twin.tensor
            elif slot.loaded:
                value = slot.tensor
            else:
                value, decoded = _as_parameter(_source_weight(source), target.device), True
            setattr(model.get_submodule(path), attr_name, value)
            held.append(slot._replace(tensor=value))
            continue
        twin = next((other for other in held
                     if other.entry is not None and _shares_layer(slot, other, tied)), None)
        if twin is not None:
            setattr(slot.entry[0], slot.entry[1], getattr(twin.entry[0], twin.entry[1]))
        elif not slot.loaded:
            if verbose:
                print(f"  Creating {path} from {_source_noun(model, source)} weights")
            decoded = decoded or source.entry is not None
            _pkg._place_quantized(path, slot.entry, slot.name, _source_weight(source), {}, codec)
        held.append(slot)
    # A decoded table is its layer's size in float32: give its memory back
    # now, as after each shard, or the heap keeps it resident.
    if decoded:
        _release_memory()
