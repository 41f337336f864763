# The layer mapping: the linear, embedding and Conv1D layers of a model
# skeleton that a load replaces by quantized layers, and the checkpoint
# tensor names their weights are found under.

import torch.nn as nn

from ..kvq_trainable import _computes_as
from .. import kvq_loader as _pkg


def _import_conv1d():
    """transformers' Conv1D class, or None where transformers lacks it."""
    try:
        from transformers.pytorch_utils import Conv1D
    except ImportError:
        return None
    return Conv1D


def _normalize_weight_name(name):
    """`name` without one leading prefix of `_STRIPPED_PREFIXES`, if it has one."""
    for prefix in _pkg._STRIPPED_PREFIXES:
        if name.startswith(prefix):
            return name[len(prefix):]
    return name


class _LayerMapping:
    """The replaceable layers of a model skeleton, under their checkpoint weight names.

    An entry is (parent, attr_name, layer_type, old_layer) with layer_type
    "linear", "embedding" or "conv1d", keyed by the layer's path + ".weight".
    """

    def __init__(self, conv1d_cls):
        self.conv1d_cls = conv1d_cls
        self.layer_mapping = {}
        self.kvq_layers = []
        self.normalized_mapping = {}

    def _layer_type(self, module):
        """The kind a module is replaced as, or None when it is not.

        A module whose class has its own forward computes more than its
        base class, so it keeps its class and its weights load as plain
        parameters; a scaled word embedding is quantized with its scale.
        """
        if isinstance(module, nn.Linear):
            layer_type, base = "linear", nn.Linear
        elif isinstance(module, nn.Embedding):
            layer_type, base = "embedding", nn.Embedding
        elif self.conv1d_cls is not None and isinstance(module, self.conv1d_cls):
            layer_type, base = "conv1d", self.conv1d_cls
        else:
            return None
        return layer_type if _computes_as(module, base) else None

    def map_layers(self, module, prefix=""):
        """Record every replaceable layer below `module` (whose path is `prefix`).

        A recorded layer ends its branch: its own children are not visited.
        """
        for name, child in module.named_children():
            full_name = f"{prefix}.{name}" if prefix else name
            layer_type = self._layer_type(child)
            if layer_type is None:
                self.map_layers(child, full_name)
                continue
            self.layer_mapping[full_name + ".weight"] = (module, name, layer_type, child)
            self.kvq_layers.append(full_name)

    def index_normalized(self):
        """Key every recorded name by its normalized form; a later one wins a tie."""
        self.normalized_mapping = {_normalize_weight_name(key): key for key in self.layer_mapping}

    def _find_key(self, weight_name):
        """The recorded name that checkpoint tensor `weight_name` stands for, or None."""
        if not isinstance(weight_name, str):
            raise TypeError("Checkpoint tensor names must be str, got "
                            + type(weight_name).__name__)
        if weight_name in self.layer_mapping:
            return weight_name
        key = self.normalized_mapping.get(_normalize_weight_name(weight_name))
        if key is not None:
            return key
        for prefix in _pkg._ADDED_PREFIXES:
            if prefix + weight_name in self.layer_mapping:
                return prefix + weight_name
        return None

    def find_layer_mapping(self, weight_name):
        """The entry of checkpoint tensor `weight_name`, or None."""
        key = self._find_key(weight_name)
        return None if key is None else self.layer_mapping[key]

    def find_layer(self, weight_name):
        """(the layer's path in the model, its entry) for checkpoint tensor
        `weight_name`, or None."""
        key = self._find_key(weight_name)
        return None if key is None else (key[:-len(".weight")], self.layer_mapping[key])
