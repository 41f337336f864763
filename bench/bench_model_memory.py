"""What a loaded model holds, against what `estimate_kvq_memory` says.

Builds one Llama-style checkpoint in a temporary folder (grouped key/value
heads and an untied head, float32), then loads it with
`load_kvq_model(dir, error_bits=bits, device="cpu", verbose=False)` at each
error width and sums the bytes of the loaded model by kind of buffer:

- codes: the 4-bit codes (`weight_int4`);
- error codes: the packed error term (`error_packed`);
- scales: the two float16 scales of every row (`weight_scale`, `error_scale`);
- outliers: the values kept beside the codes (`outlier_values`,
  `outlier_indices`);
- other: everything else (the float32 norms, the rotary table).

Bytes per weight count every weight of the quantized layers.  Beside them,
`estimate_kvq_memory(dir, bits)` for the same folder, and the relative
error of the rebuilt weights (the norm of rebuilt minus checkpoint weights
over the norm of the checkpoint weights, over all quantized layers).

`--weights student-t` draws every weight matrix from a Student-t(3)
distribution at the initialiser's scale (0.02), like trained weights with
their heavy tails and outliers; `gaussian` keeps transformers' normal
initialisation.  Run from the repository root:

    PYTHONPATH=. .venv/bin/python bench/bench_model_memory.py
"""

import argparse
import os
import tempfile

MB = 1e6
KINDS = {
    "codes": ("weight_int4",),
    "error codes": ("error_packed",),
    "scales": ("weight_scale", "error_scale"),
    "outliers": ("outlier_values", "outlier_indices"),
}


def positive_int(text):
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, got {value}")
    return value


def parse_args():
    parser = argparse.ArgumentParser(
        description="Bytes a model loaded by load_kvq_model holds at each error width, "
                    "against estimate_kvq_memory, and the rebuilt weights' error.")
    parser.add_argument("--hidden", type=positive_int, default=512, help="hidden size (512)")
    parser.add_argument("--layers", type=positive_int, default=8, help="decoder layers (8)")
    parser.add_argument("--heads", type=positive_int, default=8, help="attention heads (8)")
    parser.add_argument("--kv-heads", type=positive_int, default=2,
                        help="key/value heads, dividing --heads (2)")
    parser.add_argument("--intermediate", type=positive_int, default=1376,
                        help="MLP width (1376)")
    parser.add_argument("--vocab", type=positive_int, default=16000,
                        help="vocabulary size (16000)")
    parser.add_argument("--weights", choices=("gaussian", "student-t"), default="gaussian",
                        help="distribution of the weight matrices (gaussian)")
    args = parser.parse_args()
    if args.hidden % args.heads or args.heads % args.kv_heads:
        parser.error(f"--heads ({args.heads}) must divide --hidden ({args.hidden}) and "
                     f"--kv-heads ({args.kv_heads}) must divide --heads")
    return args


def build_checkpoint(folder, args):
    """Save the model to `folder`; returns its weight matrices by name."""
    import torch
    from transformers import AutoModelForCausalLM, LlamaConfig

    config = LlamaConfig(hidden_size=args.hidden, intermediate_size=args.intermediate,
                         num_hidden_layers=args.layers, num_attention_heads=args.heads,
                         num_key_value_heads=args.kv_heads, vocab_size=args.vocab,
                         tie_word_embeddings=False)
    torch.manual_seed(0)
    model = AutoModelForCausalLM.from_config(config, dtype=torch.float32)
    if args.weights == "student-t":
        t3 = torch.distributions.StudentT(3.0)
        with torch.no_grad():
            for p in model.parameters():
                if p.dim() == 2:
                    p.copy_(t3.sample(p.shape) * 0.02)
    model.save_pretrained(folder)
    return {n: p.detach().clone() for n, p in model.named_parameters() if p.dim() == 2}


def measure(folder, bits, reference):
    import torch
    from norax.kvq_loader import load_kvq_model
    from norax.kvq_trainable import KVQTrainableEmbedding, KVQTrainableLinear

    model = load_kvq_model(folder, error_bits=bits, device="cpu", verbose=False)
    sizes = dict.fromkeys(list(KINDS) + ["other"], 0)
    by_buffer = {name: kind for kind, names in KINDS.items() for name in names}
    weights = 0
    diff = ref = 0.0
    for name, module in model.named_modules():
        if isinstance(module, (KVQTrainableLinear, KVQTrainableEmbedding)):
            rebuilt = module._dequantize()
            weights += rebuilt.numel()
            want = reference[name + ".weight"]
            diff += (rebuilt - want).double().pow(2).sum().item()
            ref += want.double().pow(2).sum().item()
        for buffer_name, t in module.named_buffers(recurse=False):
            kind = by_buffer.get(buffer_name, "other")
            sizes[kind] += t.numel() * t.element_size()
        for _, t in module.named_parameters(recurse=False):
            sizes["other"] += t.numel() * t.element_size()
    del model
    return weights, sizes, (diff / ref) ** 0.5 if ref else 0.0


def main():
    args = parse_args()
    from norax.kvq_loader import estimate_kvq_memory

    with tempfile.TemporaryDirectory() as folder:
        reference = build_checkpoint(folder, args)
        print(f"Llama: hidden {args.hidden}, {args.layers} layers, {args.heads} heads, "
              f"{args.kv_heads} key/value heads, MLP {args.intermediate}, vocabulary "
              f"{args.vocab}, untied head; {args.weights} weights")
        rows = []
        for bits in (1, 2, 4, 8):
            rows.append((bits, *measure(folder, bits, reference),
                         estimate_kvq_memory(folder, bits)))
    weights = rows[0][1]
    print(f"weights in quantized layers: {weights:,}; estimate_kvq_memory counts "
          f"{rows[0][4]['total_params']:,}")
    print()
    print("| error_bits | codes | error codes | scales | outliers | bytes per weight "
          "| model (all tensors) | estimate | rel. error of rebuilt weights |")
    print("|---|---|---|---|---|---|---|---|---|")
    for bits, weights, sizes, error, est in rows:
        per = {k: sizes[k] / weights for k in KINDS}
        total = sum(sizes.values())
        print(f"| {bits} | {per['codes']:.3f} | {per['error codes']:.3f} "
              f"| {per['scales']:.4f} | {per['outliers']:.4f} | {sum(per.values()):.3f} "
              f"| {total / MB:.1f} MB | {est['kvq_bytes_per_param']:.4f} x "
              f"{est['total_params'] / 1e6:.1f} M = {est['kvq_memory_gb'] * 1e3:.1f} MB "
              f"| {error:.4f} |")


if __name__ == "__main__":
    os.environ.setdefault("HF_HUB_OFFLINE", "1")
    main()
