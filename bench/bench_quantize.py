"""Quantize / dequantize throughput of a 4096 x 4096 float32 weight.

Fused CPU loops and the ATen path of the same codecs, each against a plain
copy of a float32 tensor of the output's size, all measured in one run.
Run: PYTHONPATH=. .venv/bin/python bench/bench_quantize.py
"""

import time

from cli import parser

if __name__ == "__main__":
    # Read before torch loads, so that `--help` and a refused value answer
    # at once.
    parser(__doc__).parse_args()

import torch  # noqa: E402

from norax import _C  # noqa: E402

ROWS = COLS = 4096
ERROR_BITS = 2
REPEATS = 5


def best_seconds(fn):
    fn()  # warm-up: page faults and thread pool start
    times = []
    for _ in range(REPEATS):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    torch.manual_seed(0)
    weight = torch.randn(ROWS, COLS)
    shape = (ROWS, COLS)
    locked = weight.abs().amax(1) / 7 + 1e-10

    def store(fused, fixed):
        # what a layer's store runs: 4-bit stage (refined, or against its
        # locked scale) with 3-sigma outliers, then the 2-bit error term
        _, _, err, _, _ = _C.quantize_int4(weight, True, fixed is None, 3.0, fixed, 256, fused)
        _C.quantize_error(err, ERROR_BITS, True, fused)

    packed, scale, err, _, _ = _C.quantize_int4(weight, True, True, 3.0, None, 256)
    err_packed, err_scale = _C.quantize_error(err, ERROR_BITS, True)
    scale, err_scale = scale.half(), err_scale.half()

    def rebuild(fused):
        _C.dequantize_int4(packed, scale, shape, fused) + _C.dequantize_error(
            err_packed, err_scale, shape, ERROR_BITS, fused)

    cases = [
        ("quantize (refined scales)", lambda f: store(f, None)),
        ("quantize (locked scales)", lambda f: store(f, locked)),
        ("dequantize", rebuild),
    ]
    # All threads, then one: on a machine shared with other work the
    # one-thread ratios are the steadier ones.
    for threads in sorted({torch.get_num_threads(), 1}, reverse=True):
        torch.set_num_threads(threads)
        copy = best_seconds(lambda: weight.clone())
        print(f"{ROWS} x {COLS} float32, {threads} thread(s); baseline float32 copy "
              f"{copy * 1e3:.2f} ms ({weight.numel() * 8 / copy / 1e9:.1f} GB/s)")
        for name, run in cases:
            fused = best_seconds(lambda: run(True))
            aten = best_seconds(lambda: run(False))
            print(f"  {name:27s} fused {fused * 1e3:8.2f} ms = {fused / copy:5.2f}x copy | "
                  f"ATen {aten * 1e3:8.2f} ms = {aten / copy:5.2f}x copy | "
                  f"fused {aten / fused:5.1f}x faster")
        # The converter's check of a weight before it changes the model,
        # against the store that follows it.
        store_all = best_seconds(lambda: _C.quantize_store(weight, None, ERROR_BITS, 3.0))
        check = best_seconds(lambda: _C.quantize_store_check(weight, ERROR_BITS, 3.0, "w"))
        print(f"  {'conversion check':27s} {check * 1e3:8.2f} ms = {check / store_all:5.2f}x "
              f"the store it precedes ({store_all * 1e3:.2f} ms)")

if __name__ == "__main__":
    main()
