"""Per-row KVQ packing throughput (the bridge's reference packer).

Prints, from one run on this machine, the fused CPU loop and the
device-generic tensor path against a plain copy of the weight (the memory
bandwidth limit), as GB/s of float32 weight read and as ratios.

    .venv/bin/python bench/bench_rowpack.py [rows cols]
"""

import time

from cli import parser, positive_int


def command_line():
    options = parser(__doc__)
    options.add_argument("rows", type=positive_int, nargs="?", default=4096,
                         help="rows of the weight (default: %(default)s)")
    options.add_argument("cols", type=positive_int, nargs="?", default=4095,
                         help="columns of the weight (default: %(default)s)")
    return options


if __name__ == "__main__":
    # Read before torch loads, so that `--help` and a refused value answer
    # at once.
    ARGS = command_line().parse_args()

import torch  # noqa: E402

from norax import _C  # noqa: E402


def best_seconds(fn, repeat=5):
    fn()
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def main(args):
    rows, cols = args.rows, args.cols
    w = torch.randn(rows, cols)
    gb = w.numel() * 4 / 1e9
    copy = best_seconds(lambda: w.clone())
    fused = best_seconds(lambda: _C.kvq_rowpack(w, True))
    tensor_path = best_seconds(lambda: _C.kvq_rowpack(w, False))
    print(f"weight {rows} x {cols} float32, {torch.get_num_threads()} threads")
    print(f"  copy (baseline)   {gb / copy:7.2f} GB/s")
    print(f"  fused CPU loop    {gb / fused:7.2f} GB/s   {copy / fused:5.2f} x copy speed")
    print(f"  tensor path       {gb / tensor_path:7.2f} GB/s   {copy / tensor_path:5.2f} x copy speed")
    print(f"  fused / tensor path speed-up: {tensor_path / fused:.2f}")


if __name__ == "__main__":
    main(ARGS)
