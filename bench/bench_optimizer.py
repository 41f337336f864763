"""One TORVA step against one torch.optim.AdamW step, measured side by side.

A 4096 x 4096 float32 parameter with a dense gradient.  TORVA runs its three
roads: the extension's fused CPU loop (`use_cuda_kernel=False`), the
libtorva_v2 stand-in (the native step, which pads nothing at this size and
works in the parameter's own storage) and the ATen path of the same step
(`torva_step_` with `fused=False`, what CUDA parameters take).  AdamW runs
with its defaults (foreach) and with `fused=True`; each ratio is against the
faster of the two.  Also the state bytes per parameter that each optimizer
holds after its first step, the gradient not counted: AdamW's two moments,
8 (with the gradient, float32 AdamW holds 12 beside the float32 weight's 4,
16 with it).  All threads, then one thread.
Run: PYTHONPATH=. .venv/bin/python bench/bench_optimizer.py
"""

import os
import time

from cli import parser

if __name__ == "__main__":
    # Read before torch loads, so that `--help` and a refused value answer
    # at once.
    parser(__doc__).parse_args()

import torch  # noqa: E402

from norax import _C  # noqa: E402
from norax.optimizer import GROUP_SIZE_OPT, TORVA  # noqa: E402

REPEATS = 5
SHAPE = (4096, 4096)
GOAL = 0.7


def best_seconds(fn):
    """Fastest of REPEATS timed calls after one warm-up."""
    times = []
    for _ in range(REPEATS + 1):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times[1:])


def parameter():
    p = torch.nn.Parameter(torch.randn(SHAPE, generator=torch.Generator().manual_seed(0)))
    p.grad = torch.randn(SHAPE, generator=torch.Generator().manual_seed(1))
    return p


def state_bytes(tensors, numel):
    return sum(t.numel() * t.element_size() for t in tensors) / numel


def torva_case(native):
    p = parameter()
    opt = TORVA([p], use_cuda_kernel=native)
    assert opt._cuda_available == native
    seconds = best_seconds(opt.step)
    if native:
        held = [opt._cuda_states[id(p)]["buffer"]]
    else:
        held = [t for t in opt._v2_states[id(p)].values() if isinstance(t, torch.Tensor)]
    return seconds, state_bytes(held, p.numel())


def aten_case():
    p = parameter()
    n_groups = (p.numel() + GROUP_SIZE_OPT - 1) // GROUP_SIZE_OPT
    state = [torch.zeros(n_groups, dtype=torch.uint8), torch.zeros(n_groups, dtype=torch.uint8),
             torch.zeros(n_groups, dtype=torch.float16), torch.zeros(n_groups, dtype=torch.float16)]

    def step():
        with torch.no_grad():
            _C.torva_step_(p.data, p.grad, *state, 0.001, 0.01, 1.5, 0.5, GROUP_SIZE_OPT, False)
    return best_seconds(step), 10 / GROUP_SIZE_OPT


def adamw_case(fused):
    p = parameter()
    opt = torch.optim.AdamW([p], fused=fused or None)
    seconds = best_seconds(opt.step)
    held = [t for t in opt.state[p].values() if isinstance(t, torch.Tensor)]
    return seconds, state_bytes(held, p.numel())


def run(threads):
    torch.set_num_threads(threads)
    os.environ["OMP_NUM_THREADS"] = str(threads)   # read by libtorva_v2 at each call
    adam = {"AdamW (default)": adamw_case(False), "AdamW (fused=True)": adamw_case(True)}
    base_name = min(adam, key=lambda k: adam[k][0])
    base = adam[base_name][0]
    cases = {"TORVA extension (fused loop)": torva_case(False),
             "TORVA native (libtorva_v2)": torva_case(True),
             "TORVA ATen path": aten_case(), **adam}
    print(f"\n{threads} thread(s); baseline {base_name} {base * 1e3:.2f} ms; goal <= {GOAL}")
    for name, (seconds, per_param) in cases.items():
        print(f"  {name:30s} {seconds * 1e3:9.2f} ms  ratio {seconds / base:5.2f}  "
              f"state {per_param:.4f} B/param")


def main():
    for threads in (torch.get_num_threads(), 1):
        run(threads)


if __name__ == "__main__":
    main()
