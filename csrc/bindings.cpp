// The Python face of norax._C.  Every other file in csrc/ is plain C++ over
// ATen tensors and scalars; this is the only file that knows about Python.

#include <torch/extension.h>

#include "kvq/layer_codec.h"

PYBIND11_MODULE(TORCH_EXTENSION_NAME, m) {
  m.doc() = "norax numeric core: KVQ codecs, gradient compression, accumulators and update rules";

  // ---- quantized layer storage and the streaming update --------------------
  {
    namespace kvq = norax::kvq;
    using py::arg;
    m.def("kvq_reconstruct", &kvq::reconstruct, "Whole KVQ weight in a dtype, outliers applied",
          arg("weight_int4"), arg("weight_scale"), arg("error_packed"), arg("error_scale"),
          arg("outlier_values"), arg("outlier_indices"), arg("rows"), arg("cols"),
          arg("error_bits"), arg("dtype"), arg("block_rows"), arg("fused") = true);
    m.def("kvq_decode_rows", &kvq::decode_rows, "Rows of a KVQ weight as float32, no outliers",
          arg("weight_int4"), arg("weight_scale"), arg("error_packed"), arg("error_scale"),
          arg("row_start"), arg("row_end"), arg("cols"), arg("error_bits"), arg("fused") = true);
    m.def("kvq_encode_rows", &kvq::encode_rows, "Re-encode rows in place against stored scales",
          arg("weight_rows"), arg("weight_scale"), arg("error_scale"), arg("weight_int4"),
          arg("error_packed"), arg("row_start"), arg("error_bits"), arg("fused") = true);
    m.def("kvq_quantize_locked", &kvq::quantize_locked,
          "Quantize a 2-D weight against a fixed per-row scale",
          arg("weight"), arg("scale"), arg("error_bits"), arg("chunk_rows"), arg("fused") = true);
    m.def("kvq_outliers_load_", &kvq::outliers_load_, "Write stored outlier values into rows",
          arg("rows"), arg("values"), arg("indices"), arg("elem_start"));
    m.def("kvq_outliers_refresh_", &kvq::outliers_refresh_, "Store outlier values from rows",
          arg("values"), arg("indices"), arg("rows"), arg("elem_start"));
    m.def("kvq_decode_grad_rows", &kvq::decode_grad_rows, "Rows of a compressed gradient",
          arg("scales"), arg("packed_signs"), arg("row_start"), arg("row_end"), arg("cols"),
          arg("group_size"), arg("device"), arg("fused") = true);
    m.def("stream_clip_factor", &kvq::stream_clip_factor, "Norm-clip factor or None",
          arg("grad"), arg("clip"), arg("fused") = true);
    m.def("stream_sign_pass_", &kvq::stream_sign_pass_, "Clip, sign momentum and credit in place",
          arg("grad"), arg("clip_factor"), arg("last_signs"), arg("boost"), arg("brake"),
          arg("credit"), arg("fused") = true);
    m.def("stream_condition_", &kvq::stream_condition_,
          "Gradient momentum and variance normalisation in place",
          arg("grad"), arg("momentum_buffer"), arg("momentum_coef"), arg("var_estimate"),
          arg("beta"), arg("eps"), arg("want_abs_mean"), arg("fused") = true);
    m.def("stream_step_", &kvq::stream_step_, "Magnitude prescale, decay and weight step in place",
          arg("weight"), arg("grad"), arg("decay"), arg("abs_mean"), arg("prescale_min"),
          arg("prescale_max"), arg("lr"), arg("fused") = true);
    m.def("stream_grad_magnitude", &kvq::stream_grad_magnitude, "|g| / (mean |g| + 1e-8)",
          arg("grad"));
    m.def("stream_lazy_residual", &kvq::stream_lazy_residual, "Quantization residual",
          arg("weight"), arg("actual"));
    m.def("stream_lazy_correct", &kvq::stream_lazy_correct, "Residual feedback",
          arg("actual"), arg("total"), arg("decay"));
    m.def("kvq_adaptive_scale", &kvq::adaptive_scale, "Adaptive locked scale as float16",
          arg("scale"), arg("grad_mag"), arg("mult_min"), arg("mult_max"));
  }
}
