# The demonstration, `python -m norax.kvq_loader`: the memory estimates of
# two models, from their configurations (in the hub's cache or on the hub).

from . import estimate_kvq_memory

print("TORVA Streaming Loader")
print("=" * 40)
print("\nUsage:")
print("  from norax import torva")
print("  model = torva(model)")
print("\nMemory estimates:")
for name in ("meta-llama/Llama-2-7b-hf", "meta-llama/Llama-2-70b-hf"):
    try:
        est = estimate_kvq_memory(name, error_bits=2)
        print(f"\n{name}:")
        print(f"  Params: {est['params_billions']:.1f}B")
        print(f"  FP16: {est['fp16_memory_gb']:.1f} GB")
        print(f"  TORVA: {est['kvq_memory_gb']:.1f} GB "
              f"({est['compression_vs_fp16']:.1f}x smaller)")
    except Exception as e:
        print(f"\n{name}: {e}")
