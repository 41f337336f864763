// The Python face of norax._C.  Every other file in csrc/ is plain C++ over
// ATen tensors and scalars; this is the only file that knows about Python.

#include <torch/extension.h>

PYBIND11_MODULE(TORCH_EXTENSION_NAME, m) {
  m.doc() = "norax numeric core: KVQ codecs, gradient compression, accumulators and update rules";
}
