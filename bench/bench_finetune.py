"""Fine-tuning through quantized layers against float32 AdamW: memory, time, loss.

Builds seeded Llama-style checkpoints in a temporary folder, then runs
`examples/finetune_causal_lm.py` on each in a fresh process per set-up,
one after the other, on the same batches:

- kvq:   load_kvq_model on the CPU, streaming updates of every quantized
         layer (the example's defaults: lean per-layer state, 8-bit error
         term), TORVA for norms;
- adamw: transformers' float32 model, torch.optim.AdamW on every parameter.

Each process reports its peak RSS above the RSS it had after its imports
(torch, transformers' Llama modules, norax, the example), which covers
loading and training; the bytes its weights and training state hold after
the last step; the training-state bytes per trained weight; the time per
step; and the loss on the whole sequence before and after training.  Run
from the repository root:

    PYTHONPATH=. .venv/bin/python bench/bench_finetune.py [--threads N] [--sizes small,large]

The default is one thread (the steady figures on a shared machine).  Both
processes run with glibc's mmap threshold fixed at 128 KB
(MALLOC_MMAP_THRESHOLD_, unless set already), so that freed tensors leave
the RSS.
"""

import json
import os
import subprocess
import sys
import tempfile
import time

from cli import comma_list, parser, positive_int

MB = 1e6
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# name: (hidden, layers, vocab, steps, windows of 64 tokens per step).  The
# large model takes fewer windows: activations grow with tokens x width x
# layers, the weights and their training state with width^2 x layers, and
# the peak of a fine-tune of a large model on a small machine is its weights'.
SIZES = {
    "small": (256, 4, 1024, 60, 8),
    "large": (1024, 4, 8192, 30, 4),
}

MEASURE = r"""
import gc, json, sys
sys.path[:0] = sys.argv[1:3]
from cli import status
import torch
import transformers.models.llama.modeling_llama
import finetune_causal_lm as example

gc.collect()
# The imports' own transient peak is not the fine-tune's.
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
base = status("VmRSS")
results = example.main(sys.argv[3:])
peak = status("VmHWM")
(label, r), = results.items()
print(json.dumps({"peak": peak - base, "base": base, "start_loss": r["start_loss"],
                  "final_loss": r["final_loss"], "seconds_per_step": r["seconds_per_step"],
                  "weight_bytes": r["weight_bytes"], "state_bytes": r["state_bytes"],
                  "trained_weights": r["trained_weights"]}))
"""


def build(folder, hidden, layers, vocab):
    sys.path.insert(0, os.path.join(ROOT, "examples"))
    import finetune_causal_lm as example

    return example.build_checkpoint(folder, hidden, layers, vocab, seed=0)


def measure(setup, folder, steps, batch, threads):
    env = dict(os.environ, OMP_NUM_THREADS=str(threads), HF_HUB_OFFLINE="1")
    # glibc raises its mmap threshold after each large free (up to 32 MB),
    # after which freed tensors stay on the heap and count in RSS: a fixed
    # threshold gives them back, for both set-ups alike.
    env.setdefault("MALLOC_MMAP_THRESHOLD_", str(128 * 1024))
    args = ["--checkpoint", folder, "--setup", setup, "--steps", str(steps), "--batch", str(batch),
            "--threads", str(threads), "--log-every", str(steps)]
    proc = subprocess.run([sys.executable, "-c", MEASURE, os.path.join(ROOT, "bench"),
                           os.path.join(ROOT, "examples")] + args,
                          env=env, capture_output=True, text=True)
    if proc.returncode != 0:
        sys.exit(proc.stdout + proc.stderr)
    return json.loads(proc.stdout.strip().splitlines()[-1])


def main():
    options = parser(__doc__)
    options.add_argument("--threads", type=positive_int, default=1,
                         help="torch threads of both set-ups (default: %(default)s)")
    options.add_argument("--sizes", type=comma_list(tuple(SIZES)), default=",".join(SIZES),
                         help="models to run, separated by commas (default: %(default)s)")
    args = options.parse_args()
    rows = []
    with tempfile.TemporaryDirectory() as root:
        for name in args.sizes:
            hidden, layers, vocab, steps, batch = SIZES[name]
            folder = os.path.join(root, name)
            n = build(folder, hidden, layers, vocab)
            label = (f"{name}: {n / 1e6:.1f}M params (hidden {hidden}, {layers} layers, "
                     f"vocab {vocab}), batch {batch} x 64")
            start = time.perf_counter()
            r = {setup: measure(setup, folder, steps, batch, args.threads)
                 for setup in ("kvq", "adamw")}
            print(f"{label}, {steps} steps: {time.perf_counter() - start:.0f} s", flush=True)
            rows.append((label, steps, r))

    load = os.getloadavg()[0]
    print(f"\n{args.threads} thread(s), load average {load:.1f}\n")
    print("| model | set-up | peak RSS above imports | weights + state held "
          "| state bytes / trained weight | s / step | loss start -> end |")
    print("|---|---|---|---|---|---|---|")
    for label, steps, r in rows:
        for setup in ("kvq", "adamw"):
            m = r[setup]
            print(f"| {label.split(':')[0]} | {setup} | {m['peak'] / MB:.0f} MB "
                  f"| {(m['weight_bytes'] + m['state_bytes']) / MB:.1f} MB "
                  f"| {m['state_bytes'] / m['trained_weights']:.2f} "
                  f"| {m['seconds_per_step']:.2f} "
                  f"| {m['start_loss']:.2f} -> {m['final_loss']:.2f} |")
    print()
    print("| model | steps | peak RSS kvq / adamw (goal <= 0.25) | held kvq / adamw "
          "| final loss kvq / adamw (goal <= 1.5) | time per step kvq / adamw |")
    print("|---|---|---|---|---|---|")
    for label, steps, r in rows:
        q, f = r["kvq"], r["adamw"]
        print(f"| {label} | {steps} | {q['peak'] / f['peak']:.2f} "
              f"| {(q['weight_bytes'] + q['state_bytes']) / (f['weight_bytes'] + f['state_bytes']):.2f} "
              f"| {q['final_loss'] / f['final_loss']:.2f} "
              f"| {q['seconds_per_step'] / f['seconds_per_step']:.2f} |")


if __name__ == "__main__":
    main()
