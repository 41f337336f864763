"""The streaming updates of KVQTrainableLinear against torch.optim.AdamW.

- the full rule, 2048 x 2048: whole cycles of 8 `update_from_gradient` calls
  (the 8th carries the lazy error-feedback correction) against 8 AdamW
  steps on a float32 parameter of the same size;
- the row-chunked update, 4096 x 4096 (above 10,000,000 weights): one
  `update_from_gradient` against one AdamW step.

The baseline is `AdamW(fused=True)`, the fastest CPU step; the default
(foreach) step is printed beside it.  Ours and the baseline run as
interleaved pairs in one process, so both see the same machine load; each
ratio is the median over the pairs, with the range.  The pending gradient
of every update is one fixed compressed gradient, set before each call
outside the timing.
Run: PYTHONPATH=. .venv/bin/python bench/bench_update.py [--weights student-t]
     [--threads N] [--pairs P]
"""

import statistics
import time

from cli import parser, positive_int


def command_line():
    options = parser(__doc__)
    options.add_argument("--weights", choices=("linear-init", "student-t"), default="linear-init",
                         help="the layers' weights (default: %(default)s)")
    options.add_argument("--threads", type=positive_int, action="append",
                         help="thread counts to run (default: all, then 1)")
    options.add_argument("--pairs", type=positive_int, default=7,
                         help="interleaved rounds of ours and the baselines (default: %(default)s)")
    return options


if __name__ == "__main__":
    # Read before torch loads, so that `--help` and a refused value answer
    # at once.
    ARGS = command_line().parse_args()

import torch  # noqa: E402

from norax import _C  # noqa: E402
from norax.kvq_trainable import GROUP_SIZE_KVQ_GRAD, KVQTrainableLinear  # noqa: E402

CYCLE = 8  # updates per lazy error-feedback correction


def weights(rows, cols, kind):
    """A linear layer of `kind` weights: nn.Linear's init, or Student-t(3) ones."""
    torch.manual_seed(0)
    linear = torch.nn.Linear(cols, rows)
    if kind == "student-t":
        t = torch.distributions.StudentT(3.0).sample((rows, cols))
        with torch.no_grad():
            linear.weight.copy_(t * (0.02 / t.std()))
    return linear


def streaming_layer(linear):
    layer = KVQTrainableLinear.from_linear(linear)
    layer.enable_streaming_training()
    gen = torch.Generator().manual_seed(1)
    grad = torch.randn(linear.weight.shape, generator=gen) * 1e-3
    scales, signs = _C.grad_encode(grad, GROUP_SIZE_KVQ_GRAD)
    n = grad.numel()
    pending = (scales, signs, grad.shape, n, (n + GROUP_SIZE_KVQ_GRAD - 1) // GROUP_SIZE_KVQ_GRAD)

    def update():
        (layer._grad_scales, layer._grad_packed_signs, layer._grad_shape, layer._grad_n,
         layer._grad_n_groups) = pending
        start = time.perf_counter()
        layer.update_from_gradient(1e-4)
        return time.perf_counter() - start
    return layer, update


def adamw_step(shape, fused):
    param = torch.nn.Parameter(torch.randn(shape, generator=torch.Generator().manual_seed(2)))
    param.grad = torch.randn(shape, generator=torch.Generator().manual_seed(3))
    optimizer = torch.optim.AdamW([param], lr=1e-4, fused=fused or None)

    def step():
        start = time.perf_counter()
        optimizer.step()
        return time.perf_counter() - start
    step()  # creates the state
    return step


def pairs(ours, bases, count, calls):
    """`count` rounds of ours then each baseline, `calls` calls each; seconds per round."""
    ours_t, base_t = [], {name: [] for name in bases}
    for _ in range(count):
        ours_t.append(sum(ours() for _ in range(calls)))
        for name, step in bases.items():
            base_t[name].append(sum(step() for _ in range(calls)))
    return ours_t, base_t


def report(title, ours_t, base_t):
    print(f"  {title}: ours median {statistics.median(ours_t) * 1e3:.1f} ms "
          f"({min(ours_t) * 1e3:.1f}-{max(ours_t) * 1e3:.1f})")
    for name, times in base_t.items():
        ratios = [o / b for o, b in zip(ours_t, times)]
        print(f"    vs {name:18s} {statistics.median(times) * 1e3:8.1f} ms   ratio median "
              f"{statistics.median(ratios):5.2f}x  range {min(ratios):5.2f}-{max(ratios):5.2f}x")


def bench(kind, count):
    baselines = {"AdamW(fused=True)": True, "AdamW(foreach)": False}
    linear = weights(2048, 2048, kind)
    _, update = streaming_layer(linear)
    for _ in range(CYCLE):  # one whole cycle of warm-up: the state exists from here on
        update()
    bases = {name: adamw_step((2048, 2048), f) for name, f in baselines.items()}
    report(f"full rule 2048x2048, cycles of {CYCLE} updates",
           *pairs(update, bases, count, CYCLE))

    linear = weights(4096, 4096, kind)
    _, update = streaming_layer(linear)
    update()
    bases = {name: adamw_step((4096, 4096), f) for name, f in baselines.items()}
    report("row-chunked 4096x4096, one update", *pairs(update, bases, count, 1))


def main(args):
    threads = args.threads or sorted({torch.get_num_threads(), 1}, reverse=True)
    print(f"CPU kernels: {_C._cpu_kernels()}; weights: {args.weights}")
    for n in threads:
        torch.set_num_threads(n)
        print(f"-- {n} thread(s)")
        bench(args.weights, args.pairs)


if __name__ == "__main__":
    main(ARGS)
