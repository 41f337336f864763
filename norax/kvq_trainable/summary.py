# The conversion summary that make_kvq_trainable prints.


def _nominal_bytes_per_param(error_bits):
    return (error_bits / 8) * 0.5 + 0.5


def _print_conversion_summary(converted, skipped, total_params, kvq_params, error_bits,
                              quantized=(), left_dense=None, split_ties=None, still_held=()):
    """Print the conversion summary.

    `quantized`: (weights, error_bits) of each layer that was already
    quantized before the call; they count as compressed, each at its own
    width, and line 1 names how many there were.  `left_dense`: for each
    reason a large enough layer stayed dense (see `_dense_reason`), the
    names of those layers, on a line per reason.  `split_ties`: for each
    reason holders of one weight convert apart (see `_tie_difference`), the
    pairs of their names, on a line per reason.  `still_held`: the names
    of replaced layers that something outside the model still holds, on a
    last line.
    """
    bytes_per_param = _nominal_bytes_per_param(error_bits)
    held = sum(n for n, _ in quantized)
    compressed = kvq_params + held
    compressed_bytes = kvq_params * bytes_per_param + sum(
        n * _nominal_bytes_per_param(bits) for n, bits in quantized)
    if held:
        bytes_per_param = compressed_bytes / compressed
    total = total_params + held
    compression = 4 / bytes_per_param
    # Without candidates nothing was compressed: 0 % rather than 0 / 0.
    percent = compressed / total * 100 if total else 0.0
    already = ", " + str(len(quantized)) + " already quantized" if quantized else ""
    print("TORVA: " + str(converted) + " layers converted, " + str(skipped) + " skipped"
          + already)
    print("  Compression: " + format(compression, ".1f") + "x vs FP32")
    print("  Compressed params: " + format(compressed, ",") + " (" + format(percent, ".1f")
          + "%)")
    print("  Trainable: 100%")
    if total >= 1e9:
        mem_fp32 = total * 4 / 1e9
        mem_kvq = compressed_bytes / 1e9 + (total - compressed) * 4 / 1e9
        print("  Memory: " + format(mem_fp32, ".1f") + "GB FP32 -> " + format(mem_kvq, ".1f")
              + "GB TORVA")
    for reason, names in (left_dense or {}).items():
        if names:
            print("  Skipped, " + reason + ": " + ", ".join(names))
    for reason, pairs in (split_ties or {}).items():
        if pairs:
            print("  Tied weights converted apart, " + reason + ": "
                  + "; ".join(" and ".join(pair) for pair in pairs))
    if still_held:
        print("  Replaced layers still referenced, whose float weights stay in memory while "
              "those references live: " + ", ".join(still_held))
