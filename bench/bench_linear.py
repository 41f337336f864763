"""KVQTrainableLinear against its plain baselines, measured side by side.

- `_dequantize` of a 4096 x 4096 layer (float32, float16, bfloat16 output)
  against a clone of a float32 tensor of that size (the memory-bandwidth
  limit of writing the result);
- `from_linear` (refined 4-bit codes, outliers, 2-bit error term) against
  the same clone;
- the frozen forward against `nn.Linear` at batch 1, 8 and 64, timed as
  interleaved pairs (median of each side, and the range of the pairs'
  ratios: the machine is shared);
- a streaming forward + backward (batch 8, input gradient wanted, weight
  gradient compressed) against `nn.Linear`'s forward + backward;
- the backward pass of a 64 x 64 streaming layer while 4,000 earlier graphs
  that used it stay alive (`running = running + loss`, a common logging
  slip) against the same pass of a layer with 20 alive, timed as
  interleaved pairs: a pass looks only at its own nodes;
- `grad_encode` of a 4096 x 4096 gradient against the clone;
- one streaming `update_from_gradient` against one `torch.optim.AdamW` step
  on a parameter of the same size: 2048 x 2048 (the full update rule) and
  4096 x 4096 (above 10,000,000 weights: the row-chunked update).

Every case runs with all threads and again with one (the steadier figures on
a shared machine), and the state bytes per weight each path holds, its
stored weight included, are printed against float32 AdamW's 16 (gradient
and two moments, 12, beside the float32 weight's 4).  `--weights student-t` gives the 4096 x 4096
layer of the reconstruction, store and forward cases Student-t(3) weights
times 0.02, which like trained weights carry about 1.4 % outliers, instead
of `nn.Linear`'s init, which has none.
Run: PYTHONPATH=. .venv/bin/python bench/bench_linear.py [--weights student-t]
"""

import statistics
import time

from cli import parser

WEIGHTS = ("init", "student-t")


def command_line():
    options = parser(__doc__)
    options.add_argument("--weights", choices=WEIGHTS, default="init",
                         help="the 4096 x 4096 layer's weights (default: nn.Linear's init)")
    return options


if __name__ == "__main__":
    # Read before torch loads, so that `--help` and a refused value answer
    # at once.
    ARGS = command_line().parse_args()

import torch  # noqa: E402

from norax import _C  # noqa: E402
from norax import kvq_trainable  # noqa: E402
from norax.kvq_trainable import KVQTrainableLinear  # noqa: E402

REPEATS = 5
PAIRS = 15


def best_seconds(fn, setup=None):
    """Fastest of REPEATS timed calls after one warm-up; `setup` runs untimed before each."""
    times = []
    for _ in range(REPEATS + 1):
        if setup is not None:
            setup()
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times[1:])


def paired_seconds(ours, base):
    """Medians of ours and base over PAIRS interleaved calls, and the range of the pairs' ratios."""
    ours()
    base()
    times = []
    for _ in range(PAIRS):
        start = time.perf_counter()
        ours()
        middle = time.perf_counter()
        base()
        times.append((middle - start, time.perf_counter() - middle))
    ratios = sorted(a / b for a, b in times)
    return (statistics.median(a for a, _ in times), statistics.median(b for _, b in times),
            ratios[0], ratios[-1])


def layer_of(rows, cols, weights="init"):
    torch.manual_seed(0)
    linear = torch.nn.Linear(cols, rows)
    if weights == "student-t":
        with torch.no_grad():
            linear.weight.copy_(torch.distributions.StudentT(3.0).sample((rows, cols)) * 0.02)
    return linear, KVQTrainableLinear.from_linear(linear)


def line(name, ours, base, base_name, spread=None):
    extra = f" (pairs {spread[0]:.2f}-{spread[1]:.2f})" if spread is not None else ""
    print(f"{name:48s} {ours * 1e3:9.2f} ms | {base_name:10s} {base * 1e3:9.2f} ms | "
          f"ratio {ours / base:6.2f}x{extra}")


def state_bytes(layer):
    """Bytes of every tensor the layer holds (buffers, parameters, training state)."""
    seen, visited, total = set(), {}, 0  # visited keeps each object alive: ids stay unique

    def visit(obj):
        nonlocal total
        if id(obj) in visited:
            return
        visited[id(obj)] = obj
        if isinstance(obj, torch.Tensor):
            key = (obj.untyped_storage().data_ptr(), obj.untyped_storage().nbytes())
            if key not in seen:
                seen.add(key)
                total += key[1]
        elif isinstance(obj, _C.OutlierTable):
            total += obj.nbytes
        elif isinstance(obj, dict):
            for v in obj.values():
                visit(v)
        elif isinstance(obj, (list, tuple)):
            for v in obj:
                visit(v)
        elif not isinstance(obj, (torch.nn.Module, type)):
            # state objects such as the limb accumulator (attributes or slots)
            names = list(getattr(obj, "__dict__", {})) + list(getattr(type(obj), "__slots__", ()))
            visit({name: getattr(obj, name, None) for name in names})

    visit(dict(layer.named_buffers()))
    visit(dict(layer.named_parameters()))
    visit({k: v for k, v in vars(layer).items() if k != "_modules"})
    return total


def bench_dequantize(linear, layer):
    dense = torch.randn(4096, 4096)
    base = best_seconds(dense.clone)
    for dtype in (torch.float32, torch.float16, torch.bfloat16):
        line(f"_dequantize 4096x4096 {str(dtype)[6:]}", best_seconds(lambda: layer._dequantize(dtype)),
             base, "clone")
    line("from_linear 4096x4096", best_seconds(lambda: KVQTrainableLinear.from_linear(linear)),
         base, "clone")
    grad = torch.randn(4096, 4096)
    line("grad_encode 4096x4096", best_seconds(lambda: _C.grad_encode(grad, 64)), base, "clone")


def bench_forward(linear, layer):
    outliers = 0 if layer.outlier_values is None else layer.outlier_values.numel()
    with torch.no_grad():
        for batch in (1, 8, 64):
            x = torch.randn(batch, 4096)
            ours, base, low, high = paired_seconds(lambda: layer(x), lambda: linear(x))
            line(f"frozen forward 4096x4096, batch {batch}, {outliers} outl.", ours, base,
                 "nn.Linear", (low, high))


def bench_streaming_step(linear):
    layer = KVQTrainableLinear.from_linear(linear)
    layer.enable_streaming_training()
    x = torch.randn(8, 4096, requires_grad=True)

    def ours():
        layer(x).sum().backward()

    def base():
        linear(x).sum().backward()

    def no_pending_gradient():
        kvq_trainable._clear_streaming_gradient(layer)

    line("streaming forward+backward 4096x4096, batch 8",
         best_seconds(ours, setup=no_pending_gradient), best_seconds(base), "nn.Linear")


def bench_live_graphs(few=20, many=4000):
    layers = {}
    for alive in (few, many):
        layer = KVQTrainableLinear.from_linear(torch.nn.Linear(64, 64))
        layer.enable_streaming_training()
        x = torch.randn(8, 64)
        running = 0
        for _ in range(alive):
            loss = layer(x).sum()
            loss.backward()
            running = running + loss   # keeps the graph alive
        layers[alive] = layer, x, running

    def backward_seconds(alive):
        layer, x, _ = layers[alive]
        loss = layer(x).sum()
        start = time.perf_counter()
        loss.backward()
        return time.perf_counter() - start

    times = [(backward_seconds(many), backward_seconds(few)) for _ in range(PAIRS * 10)]
    ratios = sorted(a / b for a, b in times)
    line(f"streaming backward 64x64, {many} graphs alive", statistics.median(a for a, _ in times),
         statistics.median(b for _, b in times), f"{few} alive", (ratios[0], ratios[-1]))


def bench_update(rows, cols, what):
    linear, layer = layer_of(rows, cols)
    layer.enable_streaming_training()
    x = torch.randn(8, cols)

    def pending_gradient():
        layer._grad_scales = None
        layer(x).sum().backward()

    ours = best_seconds(lambda: layer.update_from_gradient(1e-4), setup=pending_gradient)
    param = torch.nn.Parameter(linear.weight.detach().clone())
    param.grad = torch.randn_like(param)
    optimizer = torch.optim.AdamW([param], lr=1e-4)
    base = best_seconds(optimizer.step)
    line(f"update_from_gradient {rows}x{cols} ({what})", ours, base, "AdamW.step")
    pending_gradient()
    return state_bytes(layer) / (rows * cols)


def main(args):
    weights = args.weights
    linear, layer = layer_of(4096, 4096, weights)
    print(f"CPU kernels: {_C._cpu_kernels()}; weights: {weights}")
    for threads in sorted({torch.get_num_threads(), 1}, reverse=True):
        torch.set_num_threads(threads)
        print(f"-- {threads} thread(s)")
        bench_dequantize(linear, layer)
        bench_forward(linear, layer)
        bench_streaming_step(linear)
        bench_live_graphs()
        full = bench_update(2048, 2048, "full rule")
        chunked = bench_update(4096, 4096, "row-chunked")
    print(f"state bytes per weight, the weight included (float32 AdamW: 12 beside the float32 weight's 4, 16 with it): frozen "
          f"{state_bytes(layer) / 4096 ** 2:.2f}, streaming full rule {full:.2f}, "
          f"streaming row-chunked {chunked:.2f}")


if __name__ == "__main__":
    main(ARGS)
