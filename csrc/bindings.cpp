// The Python face of norax._C.  Every other file in csrc/ is plain C++ over
// ATen tensors and scalars; this is the only file that knows about Python.

#include <torch/extension.h>

#include "kvq/rowpack.h"

PYBIND11_MODULE(TORCH_EXTENSION_NAME, m) {
  m.doc() = "norax numeric core: KVQ codecs, gradient compression, accumulators and update rules";

  // ---- GPU quantization bridge: per-row reference packer ----
  m.def("kvq_rowpack", &norax::kvq::rowpack_quantize, py::arg("weight"), py::arg("fused") = true,
        "Per-row KVQ packing (4-bit codes, 2-bit error codes, float32 row steps); "
        "fused=False forces the device-generic path on CPU tensors.");
}
