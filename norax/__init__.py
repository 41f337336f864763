"""norax: train large PyTorch networks through 4-bit KVQ-quantized weights.

Modules: `norax.kvq_trainable` (quantizer, accumulators, quantized layers),
`norax.kvq_cuda` (GPU quantization bridge).  Importing the package itself
loads nothing heavy.
"""
