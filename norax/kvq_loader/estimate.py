# estimate_kvq_memory: the memory of a model's weights in the KVQ format,
# from its configuration alone.

from typing import Dict  # noqa: F401  (named by the text annotations)

from .._binding import bind
from ..kvq_trainable import _to_error_bits
from .checkpoint import _check_not_a_file, _check_folder_exists
from .arguments import _to_path


@bind(converters={"model_name_or_path": _to_path, "error_bits": _to_error_bits})
def estimate_kvq_memory(model_name_or_path: "str", error_bits: "int" = 2) -> "Dict[str, float]":
    """Estimate the memory of a model's weights in the KVQ format.

    Reads only the configuration; the parameter count is its `num_parameters`
    or one computed from the architecture sizes.  Gigabytes are decimal.
    `model_name_or_path` is a str or any os.PathLike; `error_bits` must be
    1, 2, 4 or 8.  A name only a local folder can have is refused with
    FileNotFoundError when no such folder exists, and a checkpoint's file
    given for its folder with NotADirectoryError naming the folder, as by
    `load_kvq_model`.
    """
    _check_not_a_file(model_name_or_path, "estimate_kvq_memory")
    try:
        from transformers import AutoConfig
    except ImportError:
        raise ImportError("Requires: pip install transformers")
    _check_folder_exists(model_name_or_path)
    config = AutoConfig.from_pretrained(model_name_or_path)
    try:
        total_params = config.num_parameters
    except AttributeError:
        hidden = getattr(config, "hidden_size", 4096)
        layers = getattr(config, "num_hidden_layers", 32)
        vocab = getattr(config, "vocab_size", 32000)
        intermediate = getattr(config, "intermediate_size", hidden * 4)
        embed_params = vocab * hidden
        attn_params = 4 * hidden * hidden
        ffn_params = 3 * hidden * intermediate
        layer_params = attn_params + ffn_params
        total_params = embed_params + layers * layer_params
    bytes_per_param = (error_bits / 8) * 0.5 + 0.5
    return {
        "total_params": total_params,
        "params_billions": total_params / 1e9,
        "kvq_bytes_per_param": bytes_per_param,
        "kvq_memory_gb": total_params * bytes_per_param / 1e9,
        "fp16_memory_gb": total_params * 2 / 1e9,
        "fp32_memory_gb": total_params * 4 / 1e9,
        "compression_vs_fp32": 4.0 / bytes_per_param,
        "compression_vs_fp16": 2.0 / bytes_per_param,
    }
