"""KVQTrainableEmbedding against its plain baselines, measured side by side.

A 50,000 x 1,024 table with 2-bit error terms:
- the frozen lookup of 4,096 tokens against `nn.Embedding` (and, for
  reference, a whole-table rebuild followed by the same lookup);
- `_dequantize` against a clone of a float32 tensor of the table's size;
- a streaming forward + backward of 4,096 tokens (the backward scatters and
  compresses the table gradient) against `nn.Embedding`'s;
- one `update_from_gradient` (51,200,000 values: the row-chunked update)
  against one `torch.optim.AdamW` step on a parameter of the table's size.
Each case runs with one thread and with four.
Run: PYTHONPATH=. .venv/bin/python bench/bench_embedding.py
"""

from cli import parser

if __name__ == "__main__":
    # Read before torch loads, so that `--help` and a refused value answer
    # at once.
    parser(__doc__).parse_args()

import torch  # noqa: E402
import torch.nn.functional as F  # noqa: E402

from norax.kvq_trainable import KVQTrainableEmbedding  # noqa: E402

from bench_linear import best_seconds  # noqa: E402

ROWS, COLS, TOKENS = 50_000, 1_024, 4_096


def line(name, ours, base, base_name):
    print(f"{name:44s} {ours * 1e3:9.2f} ms | {base_name} {base * 1e3:9.2f} ms | "
          f"ratio {ours / base:6.2f}x")


def main():
    torch.manual_seed(0)
    dense = torch.nn.Embedding(ROWS, COLS)
    with torch.no_grad():
        dense.weight.mul_(0.02)
    layer = KVQTrainableEmbedding.from_embedding(dense)
    tokens = torch.randint(0, ROWS, (8, TOKENS // 8))
    for threads in (1, 4):
        torch.set_num_threads(threads)
        print(f"-- {threads} thread(s)")
        with torch.no_grad():
            base = best_seconds(lambda: dense(tokens))
            line("frozen lookup, 4096 tokens", best_seconds(lambda: layer(tokens)), base,
                 "nn.Embedding")
            line("  whole-table rebuild + lookup (reference)",
                 best_seconds(lambda: F.embedding(tokens, layer._dequantize())), base,
                 "nn.Embedding")
            table = dense.weight.detach()
            line("_dequantize 50000x1024 float32", best_seconds(layer._dequantize),
                 best_seconds(table.clone), "clone")

        layer.enable_streaming_training()
        weighting = torch.randn(8, TOKENS // 8, COLS)

        def streaming_pass():
            layer._grad_scales = None
            (layer(tokens) * weighting).sum().backward()

        def dense_pass():
            dense.weight.grad = None
            (dense(tokens) * weighting).sum().backward()

        line("streaming forward + backward, 4096 tokens", best_seconds(streaming_pass),
             best_seconds(dense_pass), "nn.Embedding")

        def pending_gradient():
            layer._grad_scales = None
            (layer(tokens) * weighting).sum().backward()

        ours = best_seconds(lambda: layer.update_from_gradient(1e-4), setup=pending_gradient)
        param = torch.nn.Parameter(dense.weight.detach().clone())
        param.grad = torch.randn_like(param)
        optimizer = torch.optim.AdamW([param], lr=1e-4)
        line("update_from_gradient (row-chunked)", ours, best_seconds(optimizer.step),
             "AdamW.step")
        layer.disable_streaming_training()
        del param, optimizer


if __name__ == "__main__":
    main()
