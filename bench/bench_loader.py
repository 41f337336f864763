"""Streaming loader: host memory and time against transformers' float32 load.

Builds two checkpoints in a temporary folder (a Llama-style model of about
370M parameters in float16 and a GPT-2 124M one in float32, both in 100 MB
shards), then loads each in a fresh process, one after the other:

- kvq:  load_kvq_model(dir, device="cpu", verbose=False)
- fp32: AutoModelForCausalLM.from_pretrained(dir, dtype=torch.float32)

Each process reports its peak RSS above the RSS it had after its imports
(torch, transformers with both architectures' modules, norax.kvq_loader),
the RSS it still holds after the load (the model alive, every tensor read
once, garbage collected),
the time of the load and, for kvq, the bytes of the loaded model's
parameters and buffers.  Run from the repository root:

    PYTHONPATH=. .venv/bin/python bench/bench_loader.py

Set OMP_NUM_THREADS to choose the thread count (1 gives the steady figures).
"""

import json
import os
import subprocess
import sys
import tempfile
import time

from cli import parser

MB = 1e6

MEASURE = r"""
import gc, json, sys, time
sys.path.insert(0, sys.argv[1])
from cli import status
import torch
from transformers import AutoModelForCausalLM
# The architectures' modules belong to the baseline: importing one costs
# about 90 MB of RSS, whichever way the model is then loaded.
import transformers.models.gpt2.modeling_gpt2, transformers.models.llama.modeling_llama
from norax.kvq_loader import load_kvq_model

kind, path = sys.argv[2], sys.argv[3]
gc.collect()
# Reset the peak to the current RSS: the imports' own transient peak is
# not the load's.
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
base = status("VmRSS")
start = time.perf_counter()
if kind == "kvq":
    model = load_kvq_model(path, device="cpu", verbose=False)
else:
    model = AutoModelForCausalLM.from_pretrained(path, dtype=torch.float32)
seconds = time.perf_counter() - start
# transformers maps a float32 checkpoint into memory and keeps its tensors
# as the parameters: their pages become resident only when read, which any
# use of the model does.  Read one value of every 2 KB of every tensor.
tensors = list(model.parameters()) + list(model.buffers())
for t in tensors:
    t.reshape(-1)[::512].sum()
peak = status("VmHWM")
gc.collect()
held = status("VmRSS")
model_bytes = sum(t.numel() * t.element_size() for t in tensors)
print(json.dumps({"peak": peak - base, "held": held - base, "seconds": seconds,
                  "model_bytes": model_bytes}))
"""


def build_checkpoints(root):
    """Save the two checkpoints under `root`; returns {name: folder}."""
    import torch
    from transformers import AutoModelForCausalLM, GPT2Config, LlamaConfig

    configs = {
        "llama-370m-fp16": (LlamaConfig(hidden_size=1024, intermediate_size=2816,
                                        num_hidden_layers=24, num_attention_heads=16,
                                        num_key_value_heads=16, vocab_size=32000,
                                        tie_word_embeddings=False), torch.float16),
        "gpt2-124m-fp32": (GPT2Config(), torch.float32),
    }
    folders = {}
    for name, (config, dtype) in configs.items():
        folder = os.path.join(root, name)
        torch.manual_seed(0)
        model = AutoModelForCausalLM.from_config(config, dtype=dtype)
        model.save_pretrained(folder, max_shard_size="100MB")
        del model
        folders[name] = folder
    return folders


def measure(kind, folder):
    env = dict(os.environ)
    env.setdefault("OMP_NUM_THREADS", "1")
    env["HF_HUB_OFFLINE"] = "1"
    bench = os.path.dirname(os.path.abspath(__file__))
    proc = subprocess.run([sys.executable, "-c", MEASURE, bench, kind, folder], env=env,
                          capture_output=True, text=True, check=True)
    return json.loads(proc.stdout.strip().splitlines()[-1])


def folder_stats(folder):
    shards = [os.path.join(folder, f) for f in os.listdir(folder)
              if f.endswith((".safetensors", ".bin"))]
    sizes = [os.path.getsize(p) for p in shards]
    return sum(sizes), max(sizes)


def main():
    parser(__doc__).parse_args()
    with tempfile.TemporaryDirectory() as root:
        start = time.perf_counter()
        folders = build_checkpoints(root)
        print(f"checkpoints built in {time.perf_counter() - start:.1f} s; "
              f"OMP_NUM_THREADS={os.environ.get('OMP_NUM_THREADS', '1')}")
        rows = []
        for name, folder in folders.items():
            total, largest = folder_stats(folder)
            kvq = measure("kvq", folder)
            fp32 = measure("fp32", folder)
            rows.append((name, total, largest, kvq, fp32))

    print()
    print("| checkpoint | load | peak above baseline | held after | time |")
    print("|---|---|---|---|---|")
    for name, total, largest, kvq, fp32 in rows:
        for kind, r in (("kvq", kvq), ("fp32", fp32)):
            print(f"| {name} | {kind} | {r['peak'] / MB:.0f} MB | {r['held'] / MB:.0f} MB "
                  f"| {r['seconds']:.1f} s |")
    print()
    print("| checkpoint | files / largest shard | kvq model | peak / fp32 peak (goal <= 0.5) "
          "| peak / (kvq model + largest shard) (goal <= 1.5) |")
    print("|---|---|---|---|---|")
    for name, total, largest, kvq, fp32 in rows:
        bound = kvq["model_bytes"] + largest
        print(f"| {name} | {total / MB:.0f} / {largest / MB:.0f} MB "
              f"| {kvq['model_bytes'] / MB:.0f} MB "
              f"| {kvq['peak'] / fp32['peak']:.2f} | {kvq['peak'] / bound:.2f} |")


if __name__ == "__main__":
    main()
