"""Quantize a random weight into the KVQ format; print its size and error.

    python examples/quantize_weight.py

A seeded 1024 x 1024 float32 weight (standard deviation 0.02) is coded as a
layer stores it: 4-bit codes with float16 row scales, a 2-bit error term and
float16 outliers beyond three standard deviations.
"""

import argparse

import torch

from norax.kvq_trainable import KVQQuantizer

ROWS, COLS, ERROR_BITS = 1024, 1024, 2


def main(argv=None):
    argparse.ArgumentParser(description=__doc__,
                            formatter_class=argparse.RawDescriptionHelpFormatter).parse_args(argv)
    torch.manual_seed(0)
    weight = torch.randn(ROWS, COLS) * 0.02
    shape = (ROWS, COLS)

    # What a layer stores: codes, float16 scales, the error term and outliers.
    packed, scale, error, outlier_values, outlier_indices = KVQQuantizer.quantize_int4(
        weight, outlier_sigma=3.0)
    error_packed, error_scale = KVQQuantizer.quantize_error(error, ERROR_BITS)
    scale, error_scale = scale.half(), error_scale.half()

    rebuilt = (KVQQuantizer.dequantize_int4(packed, scale, shape)
               + KVQQuantizer.dequantize_error(error_packed, error_scale, shape, ERROR_BITS))
    n_outliers = 0 if outlier_values is None else outlier_values.numel()
    if n_outliers:
        rebuilt.view(-1)[outlier_indices.long()] = outlier_values.float()

    fp32_bytes = weight.numel() * 4
    scale_bytes = (scale.numel() + error_scale.numel()) * 2
    stored = packed.numel() + error_packed.numel() + scale_bytes + n_outliers * 6
    diff = rebuilt - weight
    print(f"weight: {ROWS} x {COLS} float32, {fp32_bytes:,} bytes")
    print(f"KVQ 4-bit codes: {packed.numel():,} bytes")
    print(f"KVQ {ERROR_BITS}-bit error term: {error_packed.numel():,} bytes")
    print(f"float16 scales: {scale_bytes:,} bytes")
    print(f"outliers: {n_outliers} ({n_outliers * 6:,} bytes)")
    print(f"stored: {stored:,} bytes, {fp32_bytes / stored:.2f}x smaller than float32")
    print(f"max abs error: {diff.abs().max().item():.3e}")
    print(f"relative RMS error: {(diff.norm() / weight.norm()).item():.3e}")


if __name__ == "__main__":
    main()
