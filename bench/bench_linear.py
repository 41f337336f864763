"""KVQTrainableLinear against its plain baselines, measured side by side.

- `_dequantize` of a 4096 x 4096 layer against a clone of a float32 tensor of
  that size (the memory-bandwidth limit of writing the result);
- the frozen forward against `nn.Linear` at batch 1 and 64;
- one streaming `update_from_gradient` against one `torch.optim.AdamW` step
  on a parameter of the same size: 2048 x 2048 (the full update rule) and
  4096 x 4096 (above 10,000,000 weights: the row-chunked update).
Run: PYTHONPATH=. .venv/bin/python bench/bench_linear.py
"""

import time

import torch

from norax.kvq_trainable import KVQTrainableLinear

REPEATS = 5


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


def layer_of(rows, cols):
    torch.manual_seed(0)
    linear = torch.nn.Linear(cols, rows)
    return linear, KVQTrainableLinear.from_linear(linear)


def line(name, ours, base, base_name):
    print(f"{name:42s} {ours * 1e3:9.2f} ms | {base_name} {base * 1e3:9.2f} ms | "
          f"ratio {ours / base:6.2f}x")


def bench_dequantize():
    _, layer = layer_of(4096, 4096)
    dense = torch.randn(4096, 4096)
    ours = best_seconds(layer._dequantize)
    base = best_seconds(dense.clone)
    line("_dequantize 4096x4096 float32", ours, base, "clone")


def bench_forward():
    linear, layer = layer_of(4096, 4096)
    with torch.no_grad():
        for batch in (1, 64):
            x = torch.randn(batch, 4096)
            line(f"frozen forward 4096x4096, batch {batch}", best_seconds(lambda: layer(x)),
                 best_seconds(lambda: linear(x)), "nn.Linear")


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


def main():
    print(f"{torch.get_num_threads()} threads")
    bench_dequantize()
    bench_forward()
    bench_update(2048, 2048, "full rule")
    bench_update(4096, 4096, "row-chunked")


if __name__ == "__main__":
    main()
