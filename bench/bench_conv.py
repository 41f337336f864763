"""Convolution layers against nn.Conv2d, measured side by side.

- state bytes of a converted stack of Conv2d(128, 128, 3) against the float32
  model, for every error width, beside the compression estimate that
  `make_kvq_trainable` prints;
- forward of a converted Conv2d(256, 256, 3, padding=1) against nn.Conv2d at
  batch 8, 32 x 32 (compute-bound) and batch 1, 8 x 8 (rebuild-bound), with
  all threads and with one.
Run: PYTHONPATH=. .venv/bin/python bench/bench_conv.py
"""

import time

from cli import parser

if __name__ == "__main__":
    # Read before torch loads, so that `--help` and a refused value answer
    # at once.
    parser(__doc__).parse_args()

import torch  # noqa: E402
import torch.nn as nn  # noqa: E402

from norax.kvq_trainable import KVQTrainableConv2d, make_kvq_trainable  # noqa: E402

REPEATS = 5
STACK = 4


def seconds(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def best_seconds(*fns):
    """Fastest of REPEATS timed calls of each fn after one warm-up, the fns taking
    turns so that a change of machine load falls on all of them alike."""
    times = [[] for _ in fns]
    for _ in range(REPEATS + 1):
        for fn, t in zip(fns, times):
            t.append(seconds(fn))
    return [min(t[1:]) for t in times]


def state_bytes(model):
    return sum(t.numel() * t.element_size() for t in model.state_dict().values())


def bench_memory():
    print(f"state of {STACK} x Conv2d(128, 128, 3) against float32")
    for bits in (1, 2, 4, 8):
        torch.manual_seed(0)
        model = nn.Sequential(*[nn.Conv2d(128, 128, 3) for _ in range(STACK)])
        fp32 = state_bytes(model)
        make_kvq_trainable(model, error_bits=bits, verbose=False)
        assert all(isinstance(m, KVQTrainableConv2d) for m in model)
        kvq = state_bytes(model)
        estimate = ((bits / 8) * 0.5 + 0.5) / 4
        print(f"  error_bits {bits}: {kvq:>9,} / {fp32:,} bytes = {kvq / fp32:.4f} "
              f"(printed estimate {estimate:.4f}, i.e. {1 / estimate:.1f}x)")


def bench_forward():
    torch.manual_seed(0)
    conv = nn.Conv2d(256, 256, 3, padding=1)
    layer = KVQTrainableConv2d.from_conv2d(conv)
    with torch.no_grad():
        for batch, size, what in ((8, 32, "compute-bound"), (1, 8, "rebuild-bound")):
            x = torch.randn(batch, 256, size, size)
            ours, base = best_seconds(lambda: layer(x), lambda: conv(x))
            print(f"  forward batch {batch}, {size}x{size} ({what}): {ours * 1e3:8.2f} ms | "
                  f"nn.Conv2d {base * 1e3:8.2f} ms | ratio {ours / base:5.2f}x")
        rebuild, = best_seconds(layer._dequantize)
        print(f"  _dequantize 256x256x3x3: {rebuild * 1e3:.2f} ms")


def main():
    bench_memory()
    threads = torch.get_num_threads()
    for n in (threads, 1):
        torch.set_num_threads(n)
        print(f"forward of Conv2d(256, 256, 3, padding=1), {n} threads")
        bench_forward()
    torch.set_num_threads(threads)


if __name__ == "__main__":
    main()
