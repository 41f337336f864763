"""Which training mode, error width and rate to pick: a guide measured side by side.

Trains three small seeded models from scratch for `--steps` steps (default
100) in each set-up below and prints one table row per run:

- llama: a Llama-style causal LM (transformers `LlamaConfig`: hidden 256,
  2 layers, vocabulary 1024, 2.1M parameters, untied head);
- gpt2:  a GPT-2-style causal LM (`GPT2Config`: width 128, 2 layers,
  vocabulary 1024, dropout off, 0.54M parameters; its `Conv1D` layers
  convert as linear ones and its tied head becomes a layer of its own);
- cnn:   a classifier of 3 x 16 x 16 images (Conv2d 3->16 5x5, ReLU, max-pool,
  Conv2d 16->32 3x3, ReLU, max-pool, Linear 512->10; 11k parameters).

The language models learn the fine-tuning example's next-token task
(`examples/finetune_causal_lm.py`: one fixed random sequence of 512 tokens,
8 windows of 64 per step, the same seeded batches in every run).  The CNN
learns 10 classes, each a smooth random pattern shown shifted by up to two
pixels, scaled by 0.5-1.5 and under Gaussian noise: 2048 training images,
64 per step, and a held-out test set of 1024.

Set-ups (`--setups`, names as in the table):

- adamw:    the float model, `torch.optim.AdamW` (default eps) on every
            parameter.  The baseline.
- frozen:   converted at 2 error bits; the quantized weights stay as
            converted, AdamW trains the rest (norms, the biases, layers too
            small to convert).
- shadow16: converted at 2 error bits, `enable_training()` on every
            quantized linear and embedding layer (float16 shadow weights),
            AdamW with eps=1e-4 on every parameter.
- shadow32: the same, then `model.float()` (float32 shadow weights), AdamW
            with its default eps.
- lean:     streaming mode with the lean update state (the example's
            STATE_SWITCHES), at error_bits 2 and 8, each at the suggested
            rate `3.0 * min(1, 256 / width) ** 1.5` and at a tenth of it;
            `TORVA` (lr 1e-3) trains the norms and biases.
- full:     streaming mode with the full (shipped) rule, at error_bits 2 and
            8, each at the suggested rate 1e-3 * KVQ_LR_SCALE = 0.015 and at
            a tenth of it (0.0015); TORVA as above.

Every AdamW runs at lr 1e-3 without weight decay (the example's setting);
TORVA likewise.  Models are converted with `make_kvq_trainable(model,
error_bits=...)` (default `min_params`, so every layer above converts).  The
width of the lean rate is the model's hidden size, and for the CNN the input
width of its head (512), the one layer that streams: the convolutions' weights
are frozen in every quantized set-up (only their biases train).

Columns: the training loss of the first step and the mean of the last 10
steps (for the CNN, also the accuracy on the held-out images after the last
step); the peak resident set of training: VmHWM from /proc/self/status after
the last step, the peak having been reset once the model was built and
converted, minus the resident set before the model was built.  That is the
model as trained, its training state and the passes' working memory, but
not the float model a conversion starts from; before that baseline, one
step of a throwaway copy of the same run has made the imports and the
kernels' first-call set-up that every run pays once.  Then the bytes held by weights and
training state after the last step (parameters, buffers, gradients, the
layers' streaming state, the optimizer's state); the wall time of the
training steps divided by their number.  A run is marked "diverged" when its
loss turns NaN or infinite (the run stops there), when an update is refused
(likewise), or when its final loss lies above its first.

Each run has a process of its own (started as `bench_guide.py --one ...`),
with glibc's mmap threshold fixed at 128 KB (MALLOC_MMAP_THRESHOLD_, unless
set already) so that freed tensors leave the resident set.  Everything is
seeded: at a given thread count the losses repeat bit for bit; the time
and memory figures carry the machine's noise.  Run from the repository root
after `scripts/setup.sh`:

    PYTHONPATH=. .venv/bin/python bench/bench_guide.py [--threads 1] [--steps 100]
        [--models llama,gpt2,cnn] [--setups adamw,frozen,shadow16,shadow32,lean,full]

`--quick` runs tiny models for 3 steps, every run in this one process (a
check that every set-up runs: the losses are those of a process per run,
the memory figures also count what the earlier runs left).
"""

import argparse
import json
import math
import os
import subprocess
import sys
import time

from cli import comma_list, parser, positive_int, start_peak, status

MB = 1e6
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
EXAMPLES = os.path.join(ROOT, "examples")
MODELS = ("llama", "gpt2", "cnn")
SETUPS = ("adamw", "frozen", "shadow16", "shadow32", "lean", "full")
STREAMING = ("lean", "full")
STREAMING_BITS = (2, 8)
# The suggested streaming rate, and a tenth of it.
RATE_FACTORS = (1.0, 0.1)
CONVERTED_BITS = 2
ADAMW_LR = 1e-3
TORVA_LR = 1e-3
LAST_STEPS = 10

# Model and task sizes: the measured ones, and the tiny ones of --quick.
SIZES = {
    False: {
        "llama": {"hidden": 256, "layers": 2, "vocab": 1024, "seq_len": 64, "batch": 8,
                  "length": 512},
        "gpt2": {"hidden": 128, "layers": 2, "vocab": 1024, "seq_len": 64, "batch": 8,
                 "length": 512},
        "cnn": {"size": 16, "classes": 10, "train": 2048, "test": 1024, "batch": 64,
                "noise": 2.0},
    },
    True: {
        "llama": {"hidden": 64, "layers": 1, "vocab": 128, "seq_len": 8, "batch": 2,
                  "length": 32},
        "gpt2": {"hidden": 32, "layers": 1, "vocab": 128, "seq_len": 8, "batch": 2,
                 "length": 32},
        "cnn": {"size": 16, "classes": 10, "train": 64, "test": 32, "batch": 16,
                "noise": 2.0},
    },
}


# ---- one run, in its own process ---------------------------------------------------

def _example():
    if EXAMPLES not in sys.path:
        sys.path.insert(0, EXAMPLES)
    import finetune_causal_lm

    return finetune_causal_lm


def build_model(name, size):
    """The float model `name`, with the width its lean streaming rate follows."""
    import torch

    if name == "llama":
        from transformers import LlamaConfig, LlamaForCausalLM

        hidden = size["hidden"]
        heads = _example().attention_heads(hidden)
        config = LlamaConfig(vocab_size=size["vocab"], hidden_size=hidden,
                             intermediate_size=max(64, round(hidden * 8 / 3 / 64) * 64),
                             num_hidden_layers=size["layers"], num_attention_heads=heads,
                             num_key_value_heads=heads, max_position_embeddings=size["seq_len"],
                             tie_word_embeddings=False)
        return LlamaForCausalLM(config), hidden
    if name == "gpt2":
        from transformers import GPT2Config, GPT2LMHeadModel

        hidden = size["hidden"]
        config = GPT2Config(vocab_size=size["vocab"], n_embd=hidden, n_layer=size["layers"],
                            n_head=max(1, hidden // 64), n_positions=size["seq_len"],
                            resid_pdrop=0.0, embd_pdrop=0.0, attn_pdrop=0.0)
        return GPT2LMHeadModel(config), hidden
    head = torch.nn.Linear(32 * (size["size"] // 4) ** 2, size["classes"])
    model = torch.nn.Sequential(
        torch.nn.Conv2d(3, 16, 5, padding=2), torch.nn.ReLU(), torch.nn.MaxPool2d(2),
        torch.nn.Conv2d(16, 32, 3, padding=1), torch.nn.ReLU(), torch.nn.MaxPool2d(2),
        torch.nn.Flatten(), head)
    return model, head.in_features


class ImageTask:
    """Seeded images of `classes` classes: each class a smooth random
    pattern, shown shifted by up to two pixels each way, scaled by 0.5-1.5
    and under Gaussian noise of `noise` times the patterns' deviation.  The
    first `train` images train, the other `test` are held out."""

    def __init__(self, size, classes, train, test, batch, noise, seed):
        import torch

        gen = torch.Generator().manual_seed(seed)
        patterns = torch.randn(classes, 3, size, size, generator=gen)
        patterns = torch.nn.functional.avg_pool2d(patterns, 3, stride=1, padding=1)
        patterns /= patterns.std(dim=(1, 2, 3), keepdim=True)
        n = train + test
        labels = torch.randint(0, classes, (n,), generator=gen)
        shifts = torch.randint(-2, 3, (n, 2), generator=gen).tolist()
        scales = 0.5 + torch.rand(n, 1, 1, 1, generator=gen)
        images = torch.stack([torch.roll(patterns[c], tuple(s), dims=(1, 2))
                              for c, s in zip(labels.tolist(), shifts)])
        images = images * scales + noise * torch.randn(n, 3, size, size, generator=gen)
        self.train_set = images[:train], labels[:train]
        self.test_set = images[train:], labels[train:]
        self.batch, self.seed = batch, seed

    def batches(self, steps):
        import torch

        gen = torch.Generator().manual_seed(self.seed + 1)
        images, labels = self.train_set
        for _ in range(steps):
            picked = torch.randint(0, labels.numel(), (self.batch,), generator=gen)
            yield images[picked], labels[picked]


def _image_loss(model, batch):
    import torch

    images, labels = batch
    return torch.nn.functional.cross_entropy(model(images), labels)


def _accuracy(model, task):
    import torch

    images, labels = task.test_set
    model.eval()
    with torch.no_grad():
        return (model(images).argmax(1) == labels).float().mean().item()


def prepare(model, setup, bits, rate_factor, width):
    """Convert `model` and put it in `setup`'s mode.  Returns the optimizer,
    the per-step update (called after each backward with the losses so far)
    and the rate of the run's quantized or float weights."""
    import torch

    import norax.kvq_trainable as kvq

    if setup == "adamw":
        optimizer = torch.optim.AdamW(model.parameters(), lr=ADAMW_LR, weight_decay=0.0)
    else:
        kvq.make_kvq_trainable(model, error_bits=bits, verbose=False)
        layers = kvq.get_kvq_layers(model)
        if setup in ("shadow16", "shadow32"):
            for layer in layers:
                layer.enable_training()
            if setup == "shadow32":
                model.float()
        if setup in STREAMING:
            rate = rate_factor * _example().default_lr(setup, width)
            optimizer, _, update = _example().streaming_trainer(model, layers, rate, TORVA_LR)
            return optimizer, update, rate
        params = [p for p in model.parameters() if p.requires_grad]
        optimizer = torch.optim.AdamW(params, lr=ADAMW_LR, weight_decay=0.0,
                                      **({"eps": 1e-4} if setup == "shadow16" else {}))

    def update(losses):
        optimizer.step()
        optimizer.zero_grad(set_to_none=False)

    return optimizer, update, ADAMW_LR


def start(run, size):
    """The run's model, seeded, converted and in its set-up's mode: the
    model, its optimizer, its update, its rate, its float model's number of
    parameters and the width its lean rate follows."""
    import torch

    torch.manual_seed(run["seed"])
    model, width = build_model(run["model"], size)
    params = sum(p.numel() for p in model.parameters())
    model.train()
    optimizer, update, rate = prepare(model, run["setup"], run["bits"], run["rate_factor"], width)
    return model, optimizer, update, rate, params, width


def run_one(run):
    """Build, convert and train one configuration; returns its figures."""
    import gc

    import torch

    torch.set_num_threads(run["threads"])
    example = _example()
    size = SIZES[run["quick"]][run["model"]]
    if run["model"] == "cnn":
        task = ImageTask(seed=run["seed"], **size)
        loss_of = _image_loss
    else:
        task = example.NextTokenTask(size["vocab"], size["seq_len"], size["batch"],
                                     size["length"], run["seed"])
        loss_of = example.lm_loss
    rule = run["setup"] if run["setup"] in STREAMING else "full"
    with example.update_rule(rule):
        # Imports made at first use (the architecture's modules, the
        # optimizer's) and what torch's kernels and norax's set up at their
        # first call (oneDNN's convolutions, the matmul's buffers) are no part
        # of training: one step of a throwaway copy of the run puts them in
        # the baseline.
        model, _, update, *_ = start(run, size)
        warm_up = loss_of(model, next(task.batches(1)))
        warm_up.backward()
        update([warm_up.item()])
        del model, update, warm_up
        gc.collect()
        base = start_peak()
        model, optimizer, update, rate, params, width = start(run, size)
        gc.collect()
        start_peak()
        losses, failure = [], None
        started = time.perf_counter()
        for step, batch in enumerate(task.batches(run["steps"]), 1):
            loss = loss_of(model, batch)
            losses.append(loss.item())
            if not math.isfinite(losses[-1]):
                failure = f"loss {losses[-1]} at step {step}"
                break
            loss.backward()
            try:
                update(losses)
            except ValueError as error:
                failure = f"update refused at step {step}: {error}"
                break
        seconds = time.perf_counter() - started
    peak = status("VmHWM") - base
    weights, state = example.held_memory(model, optimizer)
    last = losses[-LAST_STEPS:]
    return {"params": params, "width": width, "rate": rate, "first_loss": losses[0],
            "final_loss": sum(last) / len(last), "steps_run": len(losses), "failure": failure,
            "accuracy": _accuracy(model, task) if run["model"] == "cnn" else None,
            "peak": peak, "held": weights + state, "seconds_per_step": seconds / len(losses)}


# ---- the table -----------------------------------------------------------------------

def runs(args):
    """Every configuration to run, in the table's order."""
    steps = args.steps or (3 if args.quick else 100)
    common = {"steps": steps, "threads": args.threads, "quick": args.quick, "seed": args.seed}
    for model in args.models:
        for setup in args.setups:
            if setup == "adamw":
                variants = [(None, 1.0)]
            elif setup in STREAMING:
                variants = [(bits, factor) for bits in STREAMING_BITS for factor in RATE_FACTORS]
            else:
                variants = [(CONVERTED_BITS, 1.0)]
            for bits, factor in variants:
                yield dict(common, model=model, setup=setup, bits=bits, rate_factor=factor)


def measure(run):
    env = dict(os.environ, OMP_NUM_THREADS=str(run["threads"]), HF_HUB_OFFLINE="1",
               PYTHONPATH=os.pathsep.join(filter(None, [ROOT, os.environ.get("PYTHONPATH")])))
    # glibc raises its mmap threshold after each large free, after which
    # freed tensors stay on the heap and count in the resident set: a fixed
    # threshold gives them back, in every run alike.
    env.setdefault("MALLOC_MMAP_THRESHOLD_", str(128 * 1024))
    done = subprocess.run([sys.executable, os.path.abspath(__file__), "--one", json.dumps(run)],
                          env=env, capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit(f"run {run} failed:\n{done.stdout}{done.stderr}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def diverged(result):
    return bool(result["failure"]) or not result["final_loss"] <= result["first_loss"]


def row(run, result):
    if run["setup"] in STREAMING:
        rate = f"{result['rate']:.3g}" + (" (suggested)" if run["rate_factor"] == 1.0
                                          else f" ({run['rate_factor']:g}x)")
    else:
        rate = f"{result['rate']:g}"
    accuracy = "" if result["accuracy"] is None else f"{100 * result['accuracy']:.1f} %"
    mark = ""
    if diverged(result):
        mark = "diverged" + (f" ({result['failure']})" if result["failure"] else "")
    cells = [run["model"], run["setup"], "-" if run["bits"] is None else str(run["bits"]), rate,
             f"{result['first_loss']:.3f} -> {result['final_loss']:.3f}", accuracy,
             f"{result['peak'] / MB:.1f} MB", f"{result['held'] / MB:.2f} MB",
             f"{1000 * result['seconds_per_step']:.1f}", mark]
    return "| " + " | ".join(cells) + " |"


def main(argv=None):
    options = parser(__doc__)
    options.add_argument("--steps", type=positive_int,
                         help="training steps of every run (default: 100, 3 with --quick)")
    options.add_argument("--threads", type=positive_int, default=1,
                         help="torch threads of every run (default: %(default)s)")
    options.add_argument("--models", type=comma_list(MODELS), default=",".join(MODELS),
                         help="models to train, separated by commas (default: %(default)s)")
    options.add_argument("--setups", type=comma_list(SETUPS), default=",".join(SETUPS),
                         help="set-ups to train them in, separated by commas "
                              "(default: %(default)s)")
    options.add_argument("--seed", type=int, default=0,
                         help="seed of the models, the data and the batches (default: %(default)s)")
    options.add_argument("--quick", action="store_true",
                         help="tiny models and 3 steps: checks that every set-up runs")
    options.add_argument("--one", help=argparse.SUPPRESS)
    args = options.parse_args(argv)
    if args.one:
        print(json.dumps(run_one(json.loads(args.one))))
        return

    started = time.perf_counter()
    table = []
    described = set()
    for run in runs(args):
        # A process per quick run would spend its time importing torch and
        # transformers: the quick check runs them here, one after another.
        result = run_one(run) if args.quick else measure(run)
        if run["model"] not in described:
            described.add(run["model"])
            print(f"{run['model']}: {result['params'] / 1e6:.3g}M parameters, width "
                  f"{result['width']}", flush=True)
        print(f"  {run['setup']} bits={run['bits']} rate={result['rate']:.3g}: "
              f"{result['seconds_per_step'] * result['steps_run']:.1f} s", file=sys.stderr,
              flush=True)
        table.append(row(run, result))
    print(f"\n{args.threads} torch thread(s), {run['steps']} steps per run, seed {args.seed}, "
          f"load average {os.getloadavg()[0]:.1f}, {time.perf_counter() - started:.0f} s in all\n")
    print("| model | setup | error_bits | rate | loss first -> last 10 | test accuracy "
          "| peak RSS | weights + state | ms / step | |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for line in table:
        print(line)


if __name__ == "__main__":
    main()
