"""Whole-model conversion and a mid-size streaming update, with and without a
large Python heap.

A full garbage collection costs time in proportion to every object the
program holds, so work that runs one (or that holds on to objects until one
runs) grows with the heap of whatever program it serves.  Each case runs in
a fresh process, first as it is and then with `--objects` more tracked
Python objects (empty lists) alive in the heap:

- convert: `make_kvq_trainable(model, verbose=False)` of a Llama-style
  model built in float32 from its configuration (transformers' Llama
  modeling imported, as any user of it has).  Baseline: `load_kvq_model`
  of the same model saved to a temporary folder (one collection per
  shard), in a process of its own.
- held: `make_kvq_trainable(model, verbose=False)` of a float32 GPT-2
  (transformers' GPT2Config: n_embd 128, `--gpt2-layers` layers, 4 heads,
  vocabulary 2000) with `--small-objects` extra tracked objects in the
  heap, while the caller holds the float weights as a user comparing
  before and after does: alone (baseline), holding the float model's
  output (its graph holds the weights), with a `torch.optim.AdamW` built
  before converting, holding a list of its modules, with every weight
  given a gradient monitor that holds its layer (a reference cycle), and
  the same while holding one layer.  The collector is on, as in any
  program; the full collections made during the conversion are counted,
  and the float weight still alive when it returns is printed.
- data: the same GPT-2 converted while one of its modules holds data in
  an attribute (nothing, as the baseline; a dict of a million str to int,
  a list of a million floats, a tuple of a million strings in each of its
  two states, five million small lists, 300,000 objects with slots, a
  million objects holding a list each), beside one full collection of the
  same heap made right after.  The collector untracks a tuple of strings
  the first time a collection of its generation examines it, and the
  walk skips an untracked tuple but reads every item of a tracked one, so
  the tuple is converted once untracked by a `gc.collect()` made before
  the conversion and once still tracked, kept out of the collector's
  reach by `gc.freeze()` from its making until the conversion returns
  (the collector stays on; `gc.unfreeze()` comes before the timed
  collection, which walks the same heap as in the other cases).
- shapes: `make_kvq_trainable(model, verbose=False)` of a model of eight
  64 x 64 `nn.Linear` layers in an `nn.Sequential` that holds data of
  other shapes in an attribute (one attribute of the `nn.Sequential`, or
  of its first layer where the case's name says so): many distinct small
  lists, one list or one inner list held many times, a dict of tuple keys,
  functions with defaults, modules in a list, a chain of lists each
  holding the next, lists nested deep each holding the next twice, and a
  wide graph of lists shared between levels.  The collector is on; the
  full collections made during the conversion are counted, and one full
  collection of the same heap made right after is timed beside it.
- update: one streaming `update_from_gradient(1e-4)` of a `--rows` x
  `--cols` `KVQTrainableLinear` (by default 8,388,608 weights: the band
  between 5,000,000 and 10,000,000 weights whose store codes against the
  locked scales in row chunks), with the module's default update rule and
  one fixed compressed gradient set before each call; the median over
  `--steps` updates after one warm-up.  Baseline: one
  `torch.optim.AdamW(fused=True)` step on a float32 parameter of the same
  size in the same process.

Peak = highest RSS during the measured work above the RSS just before it
(model or layer built, extra objects made); held = RSS above the same point
after the work.  One thread unless OMP_NUM_THREADS says otherwise.  Run
from the repository root:

    PYTHONPATH=. .venv/bin/python bench/bench_convert.py
"""

import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
import weakref

from cli import parser, positive_int, start_peak, status

MB = 1e6
HERE = os.path.dirname(os.path.abspath(__file__))


def llama_config(args):
    from transformers import LlamaConfig
    return LlamaConfig(hidden_size=args["hidden"], intermediate_size=args["intermediate"],
                       num_hidden_layers=args["layers"], num_attention_heads=8,
                       num_key_value_heads=8, vocab_size=args["vocab"],
                       tie_word_embeddings=False)


def measure_convert(args):
    import torch
    from transformers import AutoModelForCausalLM
    from norax.kvq_trainable import make_kvq_trainable

    torch.manual_seed(0)
    model = AutoModelForCausalLM.from_config(llama_config(args), dtype=torch.float32)
    weights = sum(p.numel() for p in model.parameters())
    heap = [[] for _ in range(args["objects"])]
    base = start_peak()
    start = time.perf_counter()
    make_kvq_trainable(model, verbose=False)
    seconds = time.perf_counter() - start
    result = {"seconds": seconds, "peak": status("VmHWM") - base,
              "held": status("VmRSS") - base, "weights": weights}
    del heap
    return result


def gpt2_config(args):
    from transformers import GPT2Config
    return GPT2Config(n_embd=128, n_layer=args["gpt2_layers"], n_head=4, vocab_size=2000)


def hold_nothing(model):
    return None


def hold_output(model):
    import torch
    return model(torch.randint(0, 2000, (1, 16))).logits


def hold_adamw(model):
    import torch
    return torch.optim.AdamW(model.parameters())


def hold_the_layers(model):
    return list(model.modules())


def monitored(model):
    """Every weight given a gradient monitor that holds its layer (a
    reference cycle through each layer)."""
    for module in model.modules():
        weight = module._parameters.get("weight")
        if weight is not None:
            weight.register_hook(lambda grad, module=module: grad)


def hold_one_monitored(model):
    monitored(model)
    return model.transformer.h[0].attn.c_attn


def hold_nothing_monitored(model):
    monitored(model)


# What the caller holds while converting: the case's name, what makes it.
HOLDS = {"alone (baseline)": hold_nothing, "holding the float output": hold_output,
         "with an AdamW built before": hold_adamw, "holding a list of the layers": hold_the_layers,
         "every layer in a cycle": hold_nothing_monitored,
         "every layer in a cycle, holding one": hold_one_monitored}


def measure_held(args):
    import torch
    from transformers import GPT2LMHeadModel

    torch.manual_seed(0)
    model = GPT2LMHeadModel(gpt2_config(args))
    held = HOLDS[args["hold"]](model)
    heap = [[] for _ in range(args["small_objects"])]
    weights = [weakref.ref(p) for p in model.parameters() if p.dim() == 2]
    seconds, collections = timed_conversion(model)
    alive = sum(w().nelement() * w().element_size() for w in weights if w() is not None)
    total = sum(p.nelement() * p.element_size() for p in model.parameters())
    del heap, held
    return {"seconds": seconds, "collections": collections, "alive": alive, "total": total}


def timed_conversion(model):
    """(seconds of make_kvq_trainable(model, verbose=False), the full
    collections run during it)."""
    import gc
    from norax.kvq_trainable import make_kvq_trainable

    collections = []

    def count(phase, info):
        if phase == "start" and info["generation"] == 2:
            collections.append(info)

    gc.callbacks.append(count)
    try:
        start = time.perf_counter()
        make_kvq_trainable(model, verbose=False)
        return time.perf_counter() - start, len(collections)
    finally:
        gc.callbacks.remove(count)


class Slotted:
    __slots__ = ("number", "text")

    def __init__(self, number):
        self.number, self.text = number, str(number)


class Record:
    def __init__(self, number):
        self.number, self.values = number, [number]


# A tuple of strings costs the walk a million reads or none depending on
# whether a collection has untracked it yet, which otherwise turns on where
# the process stands in the collector's cycle when it converts; each state
# is made sure of and measured on its own.
UNTRACKED_TUPLE = "a tuple of 1,000,000 strings, untracked by a collection"
TRACKED_TUPLE = "a tuple of 1,000,000 strings, still tracked"

# What a module of the GPT-2 holds in an attribute beside its layers: the
# case's name, what makes it.
DATA = {"nothing (baseline)": lambda: None,
        "a dict of 1,000,000 str to int": lambda: {str(i): i for i in range(1_000_000)},
        "a list of 1,000,000 floats": lambda: [float(i) for i in range(1_000_000)],
        UNTRACKED_TUPLE: lambda: tuple(str(i) for i in range(1_000_000)),
        TRACKED_TUPLE: lambda: tuple(str(i) for i in range(1_000_000)),
        "5,000,000 small lists": lambda: [[i] for i in range(5_000_000)],
        "300,000 objects with slots": lambda: [Slotted(i) for i in range(300_000)],
        "1,000,000 objects holding a list": lambda: [Record(i) for i in range(1_000_000)]}


def measure_data(args):
    import gc
    import torch
    from transformers import GPT2LMHeadModel
    from norax.kvq_trainable import make_kvq_trainable

    torch.manual_seed(0)
    model = GPT2LMHeadModel(gpt2_config(args))
    data = DATA[args["data"]]()
    frozen = args["data"] == TRACKED_TUPLE
    if frozen:
        # No collection examines a frozen object, so none untracks the
        # tuple; the collector still runs for everything made from here on.
        gc.freeze()
    elif args["data"] == UNTRACKED_TUPLE:
        gc.collect()
    model.transformer.data = data
    tracked = gc.is_tracked(data)
    if args["data"] in (TRACKED_TUPLE, UNTRACKED_TUPLE) and tracked != frozen:
        raise RuntimeError(f"{args['data']}: the tuple is {'' if tracked else 'un'}tracked "
                           f"as the conversion starts")
    del data
    try:
        start = time.perf_counter()
        make_kvq_trainable(model, verbose=False)
        seconds = time.perf_counter() - start
    finally:
        if frozen:
            gc.unfreeze()
    start = time.perf_counter()
    gc.collect()
    return {"seconds": seconds, "collect": time.perf_counter() - start, "tracked": tracked}


def chain(length):
    """`length` lists, each holding the next."""
    link = []
    for _ in range(length - 1):
        link = [link]
    return link


def diamond(depth):
    """Lists nested `depth` deep, each holding the next twice."""
    node = []
    for _ in range(depth - 1):
        node = [node, node]
    return node


def wide_graph(width, depth):
    """`depth` levels of `width` lists, list i of a level holding lists i and
    i + 1 (mod `width`) of the next; a list of the first level."""
    level = [[] for _ in range(width)]
    for _ in range(depth - 1):
        level = [[level[i], level[(i + 1) % width]] for i in range(width)]
    return level


def shared_inner(outer, inner):
    """`outer` lists each holding the same list of `inner` ints."""
    ints = list(range(inner))
    return [[ints] for _ in range(outer)]


def relus(count):
    from torch import nn
    return [nn.ReLU() for _ in range(count)]


# What the eight-linear model holds in an attribute: the case's name, what
# makes it.
SHAPES = {
    "1,000,000 distinct lists of 20 ints": lambda: [list(range(20)) for _ in range(1_000_000)],
    "one list of 100 ints, 1,000,000 times": lambda: [list(range(100))] * 1_000_000,
    "65,536 lists each holding one list of 30,000 ints": lambda: shared_inner(65_536, 30_000),
    "a dict of 1,000,000 tuple keys": lambda: {(i, i + 1): i for i in range(1_000_000)},
    "1,000,000 functions with defaults": lambda: [lambda x=i: x for i in range(1_000_000)],
    "100,000 `nn.ReLU()` in a list": lambda: relus(100_000),
    "a chain of 1,000,000 lists, each holding the next": lambda: chain(1_000_000),
    "the same chain, held by the first linear, not the `nn.Sequential`":
        lambda: chain(1_000_000),
    "lists nested 3,000 deep, each holding the next twice": lambda: diamond(3_000),
    "1,000 levels of 1,000 lists (1,000,000), list i of a level holding lists i and "
    "i + 1 (mod 1,000) of the next, the first level in a list": lambda: wide_graph(1_000, 1_000)}

# The cases whose data the first linear holds rather than the model.
HELD_BY_A_LAYER = {"the same chain, held by the first linear, not the `nn.Sequential`"}


def measure_shapes(args):
    import gc
    import torch
    from torch import nn

    torch.manual_seed(0)
    model = nn.Sequential(*[nn.Linear(64, 64) for _ in range(8)])
    holder = model[0] if args["shape"] in HELD_BY_A_LAYER else model
    holder.data = SHAPES[args["shape"]]()
    seconds, collections = timed_conversion(model)
    start = time.perf_counter()
    gc.collect()
    return {"seconds": seconds, "collections": collections,
            "collect": time.perf_counter() - start}


def measure_load(args):
    import transformers.models.llama.modeling_llama  # noqa: F401  (as the converter's process)
    from norax.kvq_loader import load_kvq_model

    heap = [[] for _ in range(args["objects"])]
    base = start_peak()
    start = time.perf_counter()
    load_kvq_model(args["folder"], device="cpu", verbose=False)
    seconds = time.perf_counter() - start
    result = {"seconds": seconds, "peak": status("VmHWM") - base, "held": status("VmRSS") - base}
    del heap
    return result


def measure_update(args):
    from bench_update import adamw_step, streaming_layer, weights

    _, update = streaming_layer(weights(args["rows"], args["cols"], "linear-init"))
    step = adamw_step((args["rows"], args["cols"]), fused=True)
    update()  # the update state exists from here on
    heap = [[] for _ in range(args["objects"])]
    base = start_peak()
    ours = [update() for _ in range(args["steps"])]
    peak, held = status("VmHWM") - base, status("VmRSS") - base
    baseline = [step() for _ in range(args["steps"])]
    del heap
    return {"seconds": ours, "adamw": baseline, "peak": peak, "held": held}


MEASURES = {"convert": measure_convert, "load": measure_load, "update": measure_update,
            "held": measure_held, "data": measure_data, "shapes": measure_shapes}


def run(case, args):
    """One case in a fresh process; its result."""
    env = dict(os.environ, HF_HUB_OFFLINE="1")
    env.setdefault("OMP_NUM_THREADS", "1")
    code = ("import sys, json; sys.path.insert(0, %r); import bench_convert as b; "
            "print(json.dumps(b.MEASURES[sys.argv[1]](json.loads(sys.argv[2]))))" % HERE)
    done = subprocess.run([sys.executable, "-c", code, case, json.dumps(args)], env=env,
                          capture_output=True, text=True, check=True)
    return json.loads(done.stdout.strip().splitlines()[-1])


def median_time(runs):
    """The median seconds of a case's runs (of each run's median update)."""
    return statistics.median(statistics.median(r["seconds"]) if isinstance(r["seconds"], list)
                             else r["seconds"] for r in runs)


def ms(seconds):
    return (f"{statistics.median(seconds) * 1e3:.1f} ms ({min(seconds) * 1e3:.1f}-"
            f"{max(seconds) * 1e3:.1f})")


# name, default, what it sets
OPTIONS = (("hidden", 512, "the model's hidden size"), ("layers", 4, "decoder layers"),
           ("intermediate", 1376, "MLP width"), ("vocab", 16000, "vocabulary size"),
           ("rows", 2048, "rows of the streaming layer"),
           ("cols", 4096, "columns of the streaming layer"),
           ("steps", 5, "timed updates per process"),
           ("objects", 3_000_000, "extra tracked objects of the large heap"),
           ("gpt2_layers", 12, "layers of the GPT-2 converted while its weights are held"),
           ("small_objects", 100_000, "extra tracked objects beside that GPT-2"),
           ("runs", 1, "processes per case"))


def main():
    options = parser(__doc__)
    for name, default, text in OPTIONS:
        options.add_argument("--" + name, type=positive_int, default=default,
                             help=text + " (default: %(default)s)")
    args = vars(options.parse_args())
    if args["hidden"] % 8:
        options.error(f"--hidden ({args['hidden']}) must be a multiple of the 8 heads")
    print(f"OMP_NUM_THREADS={os.environ.get('OMP_NUM_THREADS', '1')}; Llama: hidden "
          f"{args['hidden']}, {args['layers']} layers, MLP {args['intermediate']}, vocabulary "
          f"{args['vocab']}, untied head; streaming layer {args['rows']} x {args['cols']}")
    heaps = (0, args["objects"])
    with tempfile.TemporaryDirectory() as folder:
        import torch
        from transformers import AutoModelForCausalLM
        from transformers.utils import logging
        logging.disable_progress_bar()
        torch.manual_seed(0)
        AutoModelForCausalLM.from_config(llama_config(args), dtype=torch.float32
                                         ).save_pretrained(folder)
        args["folder"] = folder
        results = {(case, objects): [run(case, dict(args, objects=objects))
                                     for _ in range(args["runs"])]
                   for case in ("convert", "load") for objects in heaps}
    results.update({("update", objects): [run("update", dict(args, objects=objects))
                                          for _ in range(args["runs"])] for objects in heaps})
    weights = results[("convert", 0)][0]["weights"]
    print(f"model weights: {weights:,}")
    print()
    print("| case | extra objects | time | peak | held after |")
    print("|---|---|---|---|---|")
    for (case, objects), runs in results.items():
        for r in runs:
            name = {"convert": "make_kvq_trainable", "load": "load_kvq_model (baseline)",
                    "update": "update_from_gradient (median of %d)" % args["steps"]}[case]
            time_text = ms(r["seconds"]) if case == "update" else f"{r['seconds']:.2f} s"
            print(f"| {name} | {objects:,} | {time_text} | {r['peak'] / MB:.0f} MB "
                  f"| {r['held'] / MB:.0f} MB |")
            if case == "update":
                print(f"| AdamW(fused=True) step (baseline) | {objects:,} | {ms(r['adamw'])} "
                      f"| | |")
    print()
    for objects in heaps:
        convert, load, update = (median_time(results[(case, objects)])
                                 for case in ("convert", "load", "update"))
        adamw = statistics.median(statistics.median(r["adamw"])
                                  for r in results[("update", objects)])
        print(f"{objects:>9,} extra objects: convert / load {convert / load:.2f}x, "
              f"update / AdamW step {update / adamw:.2f}x")
    for case in ("convert", "update"):
        ratio = median_time(results[(case, heaps[1])]) / median_time(results[(case, 0)])
        print(f"{case} with {heaps[1]:,} extra objects / without: {ratio:.2f}x")
    print_held(args)
    print_data(args)
    print_shapes(args)


def print_gpt2_cases(case, key, names, args, title, header, row):
    """The GPT-2 conversions of `case` for each of `names` (passed as `key`),
    side by side, the first being the baseline: `row(name, result, the
    baseline's median seconds)` prints one."""
    results = {name: [run(case, dict(args, **{key: name})) for _ in range(args["runs"])]
               for name in names}
    print()
    print(f"GPT-2 (n_embd 128, {args['gpt2_layers']} layers, vocabulary 2000), {title}")
    print()
    print(header)
    print("|---" * (header.count("|") - 1) + "|")
    baseline = median_time(next(iter(results.values())))
    for name, runs in results.items():
        for r in runs:
            print(row(name, r, baseline))


def print_held(args):
    """The GPT-2 conversions while the caller holds the weights."""
    print_gpt2_cases(
        "held", "hold", HOLDS, args, f"{args['small_objects']:,} extra objects, collector on",
        "| make_kvq_trainable | time | full collections | / alone | float weights alive after |",
        lambda hold, r, alone: (f"| {hold} | {r['seconds']:.3f} s | {r['collections']} "
                                f"| {r['seconds'] / alone:.2f}x | {r['alive'] / MB:.1f} MB |"))


def print_data(args):
    """The GPT-2 conversions while one of its modules holds data, beside a
    full collection of the same heap."""
    print_gpt2_cases(
        "data", "data", DATA, args, "one module holding data in an attribute",
        "| the module holds | make_kvq_trainable | beyond the baseline | one gc.collect() |",
        lambda name, r, alone: (f"| {name} | {r['seconds']:.3f} s | {r['seconds'] - alone:+.3f} s "
                                f"| {r['collect']:.3f} s |"))


def print_shapes(args):
    """The eight-linear model's conversions while it holds data of other
    shapes, beside a full collection of the same heap."""
    results = {name: [run("shapes", dict(args, shape=name)) for _ in range(args["runs"])]
               for name in SHAPES}
    print()
    print("eight 64 x 64 nn.Linear in an nn.Sequential, the model holding data in an attribute, "
          "collector on")
    print()
    print("| the model holds | make_kvq_trainable | full collections | one gc.collect() "
          "| make_kvq_trainable / gc.collect() |")
    print("|---|---|---|---|---|")
    for name, runs in results.items():
        for r in runs:
            print(f"| {name} | {r['seconds']:.3f} s | {r['collections']} | {r['collect']:.3f} s "
                  f"| {r['seconds'] / r['collect']:.2f}x |")


if __name__ == "__main__":
    main()
