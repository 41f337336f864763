"""Fine-tune a causal language model through its quantized layers.

Builds a small Llama-style model from a transformers configuration in a
temporary folder (seeded weights, nothing downloaded), saves it in shards,
loads it on the CPU with `norax.kvq_loader.load_kvq_model` and trains it on
a synthetic next-token task: one fixed random token sequence, read in
windows, that the model must learn to continue.  Every quantized layer
(embedding, attention and MLP projections, head) trains in streaming mode
and applies its compressed gradient itself with `update_from_gradient`; the
remaining parameters (the norms) train with `TORVA`.  In streaming mode a
quantized layer's bias gets no gradient: it keeps its loaded value.  By default the
layers hold an 8-bit error term and keep only their sign history between
updates (the "lean" state of STATE_SWITCHES; `--state full` runs the
shipped rule).  The streaming rate defaults to each rule's suggested one
(`default_lr`): at 8-bit error terms the README's guide found it better
than a tenth of it on a Llama-style model of width 256 (this model at its
default width) and too large on a GPT-2-style model and a CNN, where a
tenth is the one to start from (`--lr`).  Then the same model in float32
trains on the same batches with `torch.optim.AdamW`, and the two are
compared: loss, and the memory held by weights and training state.

    python examples/finetune_causal_lm.py
    python examples/finetune_causal_lm.py --hidden 512 --layers 8 --steps 100
    python examples/finetune_causal_lm.py --checkpoint /path/to/local/model --setup kvq

`--checkpoint` takes a local folder with a transformers configuration
(`config.json`) and safetensors or PyTorch weights; the task's tokens are
then drawn from that model's vocabulary.
"""

import argparse
import contextlib
import json
import math
import os
import sys
import tempfile
import time

import torch

import norax.kvq_trainable as kvq
from norax.kvq_loader import load_kvq_model
from norax.optimizer import TORVA

MB = 1e6

# What each layer keeps between streaming updates.  "full" is the shipped
# update rule: lazy error feedback (four float64 limbs per weight), gradient
# momentum and variance tracking (float32 each) and the sign history, 41
# bytes per weight in a layer of up to 5,000,000 weights (this example's
# model; above that the rule keeps 37, and above 10,000,000 nothing, as
# its update runs by row bands).  "lean" switches the first three off and keeps only the
# one-byte sign history; its step is the clipped compressed gradient with
# sign momentum and magnitude prescaling, so it takes a far larger rate.
STATE_SWITCHES = {
    "full": {},
    "lean": {"LAZY_EF_ENABLED": False, "VARIANCE_TRACKING": False,
             "GRAD_MOMENTUM_ENABLED": False},
}


def default_lr(state, width):
    """The streaming rate for `state` on a model `width` wide.

    The lean step is not normalised per weight, so a wider model, whose
    outputs sum more weights each, takes a smaller one: 3.0 up to width
    256, 0.375 at width 1024.  The full rule's step is normalised per weight:
    it takes the rate float32 AdamW would take (1e-3) times KVQ_LR_SCALE.
    These are the rates the README's guide calls suggested (it measures
    them and a tenth of them); they suit this example's model.
    """
    if state == "full":
        return 1e-3 * kvq.KVQ_LR_SCALE
    return 3.0 * min(1.0, 256 / width) ** 1.5


@contextlib.contextmanager
def update_rule(state):
    """Set the tuning constants of `state` on norax.kvq_trainable for the
    duration of the block (the layers read them at every update)."""
    switches = STATE_SWITCHES[state]
    saved = {name: getattr(kvq, name) for name in switches}
    try:
        for name, value in switches.items():
            setattr(kvq, name, value)
        yield
    finally:
        for name, value in saved.items():
            setattr(kvq, name, value)


# ---- checkpoint and task ---------------------------------------------------------------

def attention_heads(hidden):
    """Heads of the built model: 64 wide, at least one."""
    return max(1, hidden // 64)


def build_checkpoint(folder, hidden=256, layers=4, vocab=1024, seed=0, shards=4):
    """Save a seeded Llama-style model under `folder` in about `shards` files.

    The intermediate width is 8/3 of the hidden one rounded to a multiple
    of 64 and the heads are 64 wide (at least one), as in Llama models.
    Returns the number of parameters.
    """
    from transformers import LlamaConfig, LlamaForCausalLM

    config = LlamaConfig(
        vocab_size=vocab, hidden_size=hidden,
        intermediate_size=max(64, round(hidden * 8 / 3 / 64) * 64),
        num_hidden_layers=layers, num_attention_heads=attention_heads(hidden),
        num_key_value_heads=attention_heads(hidden), max_position_embeddings=2048,
        tie_word_embeddings=False)
    torch.manual_seed(seed)
    model = LlamaForCausalLM(config)
    n_params = sum(p.numel() for p in model.parameters())
    # Shards of a quarter of the model: the loader streams them one by one.
    shard_bytes = max(n_params * 4 // shards, 1 << 16)
    model.save_pretrained(folder, max_shard_size=shard_bytes)
    return n_params


class NextTokenTask:
    """A fixed random token sequence, served as windows of `seq_len + 1` tokens.

    Training batches start at seeded random offsets, so both set-ups see
    the same batches; the evaluation batch is every window that starts at
    a multiple of `seq_len`, i.e. the whole sequence once.
    """

    def __init__(self, vocab, seq_len=64, batch=8, length=512, seed=0):
        gen = torch.Generator().manual_seed(seed)
        self.tokens = torch.randint(0, vocab, (length,), generator=gen)
        self.seq_len, self.batch = seq_len, batch
        self.seed = seed

    def batches(self, steps):
        gen = torch.Generator().manual_seed(self.seed + 1)
        last_start = self.tokens.numel() - self.seq_len - 1
        for _ in range(steps):
            starts = torch.randint(0, last_start + 1, (self.batch,), generator=gen)
            yield torch.stack([self.tokens[s:s + self.seq_len + 1] for s in starts.tolist()])

    def eval_batch(self):
        starts = range(0, self.tokens.numel() - self.seq_len, self.seq_len)
        return torch.stack([self.tokens[s:s + self.seq_len + 1] for s in starts])


def lm_loss(model, windows):
    """Mean next-token cross entropy over `windows` [batch, seq_len + 1]."""
    logits = model(input_ids=windows[:, :-1]).logits
    return torch.nn.functional.cross_entropy(logits.reshape(-1, logits.shape[-1]).float(),
                                             windows[:, 1:].reshape(-1))


# ---- memory accounting -----------------------------------------------------------------

def _collect_tensors(obj, found, depth=0):
    """Every tensor reachable from `obj` through containers and plain
    attribute objects (for example a layer's error accumulator)."""
    if depth > 6 or obj is None:
        return
    if isinstance(obj, torch.Tensor):
        found.append(obj)
    elif isinstance(obj, dict):
        for value in obj.values():
            _collect_tensors(value, found, depth + 1)
    elif isinstance(obj, (list, tuple)):
        for value in obj:
            _collect_tensors(value, found, depth + 1)
    elif isinstance(obj, kvq.KVQ4Accumulator):
        for name in obj.__slots__:
            _collect_tensors(getattr(obj, name), found, depth + 1)


def _storage_bytes(tensors, seen):
    """Bytes of the storages of `tensors` not counted in `seen` yet."""
    total = 0
    for t in tensors:
        if t.device.type == "meta":
            continue
        storage = t.untyped_storage()
        key = (t.device, storage.data_ptr())
        if key not in seen:
            seen.add(key)
            total += storage.nbytes()
    return total


def held_memory(model, optimizer=None):
    """(weight bytes, training-state bytes) that `model` and `optimizer` hold.

    Weights: the model's parameters and buffers.  Training state: the
    parameters' gradients, the state that quantized layers keep as plain
    attributes (pending compressed gradient, sign history, momentum,
    variance, error accumulator) and everything the optimizer keeps
    besides its parameter list.
    """
    seen = set()
    weights = _storage_bytes(list(model.parameters()) + list(model.buffers()), seen)
    state = []
    for p in model.parameters():
        if p.grad is not None:
            state.append(p.grad)
    for module in model.modules():
        skip = {"_parameters", "_buffers", "_modules"}
        for name, value in vars(module).items():
            if name not in skip:
                _collect_tensors(value, state)
    if optimizer is not None:
        for name, value in vars(optimizer).items():
            if name != "param_groups":
                _collect_tensors(value, state)
    return weights, _storage_bytes(state, seen)


# ---- the two set-ups -------------------------------------------------------------------

def quantized_layers(model):
    return [m for m in model.modules()
            if isinstance(m, (kvq.KVQTrainableLinear, kvq.KVQTrainableEmbedding))]


class _Progress:
    """One line per `log_every` steps; on a terminal also a line rewritten
    every step, so a slow run shows it is alive."""

    def __init__(self, label, steps, log_every):
        self.label, self.steps, self.log_every = label, steps, log_every
        self.stream = sys.stdout
        self.live = self.stream.isatty()
        self.start = time.perf_counter()

    def step(self, step, loss):
        per_step = (time.perf_counter() - self.start) / step
        text = f"  [{self.label}] step {step:4d}/{self.steps}  loss {loss:.4f}  {per_step:.2f} s/step"
        if step % self.log_every == 0 or step == self.steps:
            print(("\r" if self.live else "") + text + " " * 8, file=self.stream, flush=True)
        elif self.live:
            print("\r" + text, end="", file=self.stream, flush=True)


def eval_loss(model, windows):
    """`lm_loss` in eval mode (dropout off, so the figure depends on the
    weights alone); the model's mode is restored after."""
    training = model.training
    model.eval()
    try:
        with torch.no_grad():
            return lm_loss(model, windows).item()
    finally:
        model.train(training)


def _train(label, model, task, steps, log_every, apply_step):
    """The loop both set-ups share: forward, backward, `apply_step(loss)`.

    The losses before and after training are measured in eval mode; the
    steps run in the model's own mode (both set-ups put it in train mode)."""
    eval_batch = task.eval_batch()
    start_loss = eval_loss(model, eval_batch)
    print(f"  [{label}] loss before training {start_loss:.4f}")
    progress = _Progress(label, steps, log_every)
    losses = []
    started = time.perf_counter()
    for step, windows in enumerate(task.batches(steps), 1):
        loss = lm_loss(model, windows)
        loss.backward()
        losses.append(loss.item())
        apply_step(losses)
        progress.step(step, losses[-1])
    seconds = time.perf_counter() - started
    final_loss = eval_loss(model, eval_batch)
    return {"start_loss": start_loss, "final_loss": final_loss, "losses": losses,
            "seconds_per_step": seconds / max(steps, 1)}


def finetune_kvq(checkpoint, task, steps=60, lr=None, torva_lr=1e-3, error_bits=8,
                 state="lean", log_every=10):
    """Load `checkpoint` into quantized layers and fine-tune it in streaming mode.

    `state` picks the update rule's per-layer state ("lean" or "full", see
    STATE_SWITCHES); `lr` defaults to `default_lr` for the model's width.
    Returns the loss record and the held memory; the model is under "model".
    """
    with update_rule(state):
        return _finetune_kvq(checkpoint, task, steps, lr, state, torva_lr, error_bits,
                             log_every)


def streaming_trainer(model, layers, lr, torva_lr):
    """Put `layers` in streaming mode and give everything else to TORVA.

    A streaming layer's bias gets no gradient, so it keeps its loaded value;
    the layers' one-value gradient markers only carry the backward pass.
    Returns the optimizer, the parameters it trains and the step to take
    after each backward pass, given the losses so far.
    """
    for layer in layers:
        layer.enable_streaming_training()
    others = [p for name, p in model.named_parameters() if not name.endswith("_grad_marker")]
    optimizer = TORVA(others, lr=torva_lr, weight_decay=0.0)

    def apply_step(losses):
        loss_decreased = None if len(losses) < 2 else losses[-1] < losses[-2]
        for layer in layers:
            layer.update_from_gradient(lr=lr, loss_decreased=loss_decreased)
        optimizer.step(losses[-1])
        model.zero_grad(set_to_none=True)

    return optimizer, others, apply_step



def _finetune_kvq(checkpoint, task, steps, lr, state, torva_lr, error_bits, log_every):
    model = load_kvq_model(checkpoint, error_bits=error_bits, device="cpu",
                           torch_dtype=torch.float32, verbose=False)
    model.train()
    layers = quantized_layers(model)
    if lr is None:
        width = model.get_input_embeddings().embedding_dim
        lr = default_lr(state, width)
    print(f"  [kvq] {error_bits}-bit error term, {state} streaming updates at lr {lr:g}, "
          f"TORVA at lr {torva_lr:g}")
    optimizer, others, apply_step = streaming_trainer(model, layers, lr, torva_lr)
    result = _train("kvq", model, task, steps, log_every, apply_step)
    result["weight_bytes"], result["state_bytes"] = held_memory(model, optimizer)
    result["trained_weights"] = (sum(_layer_numel(layer) for layer in layers)
                                 + sum(p.numel() for p in others))
    result["model"] = model
    return result


def _layer_numel(layer):
    if isinstance(layer, kvq.KVQTrainableEmbedding):
        return layer.num_embeddings * layer.embedding_dim
    return layer.out_features * layer.in_features


def finetune_adamw(checkpoint, task, steps=60, lr=1e-3, log_every=10):
    """Load `checkpoint` in float32 and fine-tune every parameter with AdamW."""
    from transformers import AutoModelForCausalLM

    model = AutoModelForCausalLM.from_pretrained(checkpoint, dtype=torch.float32)
    model.train()
    optimizer = torch.optim.AdamW(model.parameters(), lr=lr, weight_decay=0.0)

    def apply_step(losses):
        optimizer.step()
        # Gradients stay allocated between steps, as in an ordinary loop.
        optimizer.zero_grad(set_to_none=False)

    result = _train("adamw", model, task, steps, log_every, apply_step)
    result["weight_bytes"], result["state_bytes"] = held_memory(model, optimizer)
    result["trained_weights"] = sum(p.numel() for p in model.parameters())
    result["model"] = model
    return result


# ---- command line ----------------------------------------------------------------------

def _summary(label, result):
    trained = result["trained_weights"]
    print(f"  [{label}] loss {result['start_loss']:.4f} -> {result['final_loss']:.4f}, "
          f"{result['seconds_per_step']:.2f} s/step")
    print(f"  [{label}] weights {result['weight_bytes'] / MB:.1f} MB, training state "
          f"{result['state_bytes'] / MB:.1f} MB ({result['state_bytes'] / trained:.2f} bytes "
          f"per trained weight), total {(result['weight_bytes'] + result['state_bytes']) / MB:.1f} MB")


def parse_args(argv=None):
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    size = parser.add_argument_group("model built here (ignored with --checkpoint)")
    size.add_argument("--hidden", type=int, default=256,
                      help="hidden width; heads are 64 wide (default: %(default)s)")
    size.add_argument("--layers", type=int, default=4,
                      help="number of decoder layers (default: %(default)s)")
    size.add_argument("--vocab", type=int, default=1024,
                      help="vocabulary size (default: %(default)s)")
    parser.add_argument("--checkpoint",
                        help="fine-tune this local checkpoint folder instead of building one "
                             "(default: a seeded Llama-style model in a temporary folder)")
    parser.add_argument("--steps", type=int, default=60,
                        help="training steps of each set-up (default: %(default)s)")
    parser.add_argument("--error-bits", type=int, default=8, choices=(1, 2, 4, 8),
                        help="width of the quantized layers' error term (default: %(default)s; "
                             "narrower terms round most small updates away)")
    parser.add_argument("--state", choices=tuple(STATE_SWITCHES), default="lean",
                        help="per-layer state of the streaming update: lean keeps the sign "
                             "history, one byte per weight; full is the shipped rule, 41 bytes "
                             "per weight in layers up to 5,000,000 weights (default: "
                             "%(default)s)")
    parser.add_argument("--seq-len", type=int, default=64,
                        help="tokens per training window (default: %(default)s)")
    parser.add_argument("--batch", type=int, default=8,
                        help="windows per step (default: %(default)s)")
    parser.add_argument("--task-length", type=int, default=512,
                        help="tokens of the sequence to learn (default: %(default)s)")
    parser.add_argument("--lr", type=float,
                        help="learning rate of the quantized layers' streaming update; the "
                             "default suits the Llama-style model built here; on other models "
                             "start at a tenth of it (default: 1e-3 * KVQ_LR_SCALE = 0.015 "
                             "with --state full; lean: 3.0 up to width 256, times "
                             "(256 / width)^1.5 above)")
    parser.add_argument("--torva-lr", type=float, default=1e-3,
                        help="TORVA's learning rate for the norms; the quantized layers' biases "
                             "get no gradient in streaming mode and keep their loaded values "
                             "(default: %(default)s)")
    parser.add_argument("--adamw-lr", type=float, default=1e-3,
                        help="AdamW's learning rate for the float32 model (default: %(default)s)")
    parser.add_argument("--setup", choices=("both", "kvq", "adamw"), default="both",
                        help="which fine-tune to run: both (quantized first), kvq or adamw "
                             "(default: %(default)s)")
    parser.add_argument("--seed", type=int, default=0,
                        help="seed of the built model, the task and its batches "
                             "(default: %(default)s)")
    parser.add_argument("--threads", type=int,
                        help="torch threads (default: torch's choice)")
    parser.add_argument("--log-every", type=int, default=10,
                        help="print the loss every this many steps (default: %(default)s)")
    parser.add_argument("--json", help="write the figures to this file (default: none written)")
    args = parser.parse_args(argv)
    _check_args(parser, args)
    return args


# The least value of each whole-number option: below it the run would fail
# only once the model is built, or train on nothing.
_LEAST = {"hidden": 1, "layers": 0, "vocab": 1, "steps": 0, "seq_len": 1, "batch": 1,
          "task_length": 1, "threads": 1, "log_every": 1}


def _check_args(parser, args):
    """Refuse, before any model is built, what would fail or mislead later."""
    for name, least in _LEAST.items():
        value = getattr(args, name)
        if value is not None and value < least:
            parser.error(f"--{name.replace('_', '-')} must be at least {least}, got {value}")
    for name in ("lr", "torva_lr", "adamw_lr"):
        value = getattr(args, name)
        if value is not None and not (math.isfinite(value) and value >= 0):
            parser.error(f"--{name.replace('_', '-')} must be a finite rate of at least 0, "
                         f"got {value}")
    if args.task_length <= args.seq_len:
        parser.error(f"--task-length {args.task_length} leaves no window of --seq-len "
                     f"{args.seq_len}: a window holds seq-len + 1 tokens of the sequence, so "
                     f"the task must be longer than --seq-len")
    if args.checkpoint is None:
        heads = attention_heads(args.hidden)
        if args.hidden % heads:
            parser.error(f"--hidden {args.hidden} does not split into {heads} heads of equal "
                         f"width (heads are about 64 wide): take a multiple of 64 "
                         f"or a width below 128")
    elif not os.path.isdir(args.checkpoint):
        parser.error(f"--checkpoint {args.checkpoint}: no such folder (it takes a local "
                     f"checkpoint folder)")
    elif not os.path.isfile(os.path.join(args.checkpoint, "config.json")):
        parser.error(f"--checkpoint {args.checkpoint} holds no config.json (a transformers "
                     f"configuration)")


def run(args):
    """Build or take the checkpoint, run the chosen set-ups; returns their results."""
    from transformers.utils import logging as hf_logging

    hf_logging.disable_progress_bar()
    if args.threads:
        torch.set_num_threads(args.threads)
    with tempfile.TemporaryDirectory(prefix="norax-finetune-") as tmp:
        checkpoint = args.checkpoint
        if checkpoint is None:
            checkpoint = os.path.join(tmp, "model")
            n = build_checkpoint(checkpoint, args.hidden, args.layers, args.vocab, args.seed)
            print(f"Built a Llama-style model of {n / 1e6:.1f}M parameters in {checkpoint}")
            vocab = args.vocab
        else:
            from transformers import AutoConfig
            vocab = AutoConfig.from_pretrained(checkpoint).vocab_size
        task = NextTokenTask(vocab, args.seq_len, args.batch, args.task_length, args.seed)
        print(f"Task: continue a fixed random sequence of {args.task_length} tokens, "
              f"{args.batch} windows of {args.seq_len} per step, {args.steps} steps "
              f"(chance loss {math.log(vocab):.2f})")
        results = {}
        if args.setup in ("both", "kvq"):
            print("Quantized fine-tune")
            results["kvq"] = finetune_kvq(checkpoint, task, args.steps, args.lr, args.torva_lr,
                                          args.error_bits, args.state, args.log_every)
        if args.setup in ("both", "adamw"):
            print(f"Float32 fine-tune: torch.optim.AdamW at lr {args.adamw_lr:g}")
            results["adamw"] = finetune_adamw(checkpoint, task, args.steps, args.adamw_lr,
                                              args.log_every)
    print("Summary")
    for label, result in results.items():
        _summary(label, result)
    if len(results) == 2:
        q, f = results["kvq"], results["adamw"]
        q_total = q["weight_bytes"] + q["state_bytes"]
        f_total = f["weight_bytes"] + f["state_bytes"]
        print(f"  quantized / float32 AdamW: held memory {q_total / f_total:.3f}, "
              f"final loss {q['final_loss'] / f['final_loss']:.2f}")
    return results


def main(argv=None):
    args = parse_args(argv)
    results = run(args)
    if args.json:
        record = {label: {k: v for k, v in r.items() if k != "model"}
                  for label, r in results.items()}
        with open(args.json, "w") as f:
            json.dump(record, f)
    return results


if __name__ == "__main__":
    main()
