// The Python face of norax._C.  Every other file in csrc/ is plain C++ over
// ATen tensors and scalars; this is the only file that knows about Python.

#include <torch/extension.h>
#include <torch/csrc/Device.h>
#include <torch/csrc/autograd/python_cpp_function.h>
#include <torch/csrc/autograd/python_function.h>

#include <ATen/ScalarOps.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "autograd/pass_uses.h"
#include "kvq/accumulate.h"
#include "kvq/buffers.h"
#include "kvq/embedding.h"
#include "kvq/grad_codec.h"
#include "kvq/cpu/qkernels.h"
#include "kvq/layer_codec.h"
#include "kvq/qmatmul.h"
#include "kvq/update_rows.h"
#include "kvq/quantize.h"
#include "kvq/rowpack.h"

namespace norax {
namespace optim {
// Adds the TORVA optimizer's entries to the module object it is given; the module body below calls
// it once, after the pass-use entries and before the embedding entries.
void init_torva(pybind11::module& m);  // optim/torva_bindings.cpp
}  // namespace optim
}  // namespace norax

namespace {

namespace py = pybind11;

// ---- quantization core: Python numbers as operands -------------------------
// Among tensors a Python number enters the compensated sums as a wrapped
// number (it takes the tensors' dtype, as in torch's own arithmetic).  When
// every operand is a number the sums run on float64 (or int64) scalars and
// the results come back as Python numbers.
// The package's wording for an argument of the wrong type.
[[noreturn]] void throw_type_error(const char* name, const char* expected, py::handle obj) {
  // Raises a Python TypeError that names the argument, what it may be and the Python type name of
  // obj, e.g. "Argument 'device' has incorrect type (expected torch.device or str, got int)".
  // Because the function is noreturn, device_arg and node_arg can end on this call without a
  // return statement.
  throw py::type_error(std::string("Argument '") + name + "' has incorrect type (expected " +
                       expected + ", got " + Py_TYPE(obj.ptr())->tp_name + ")");
}

// Turns the Python operands of two_sum and accum_precise into tensors, then shapes the results
// back. Results come back as tensors when any operand was a tensor and as Python numbers when none
// was. any_tensor is settled before the first conversion, and every later conversion reads it.
struct CoreOperands {
  std::vector<at::Tensor> tensors;
  bool any_tensor = false;

  // objs and names are paired by position, so both lists must have the same length, as both
  // callers in the module body pass them. The first loop must finish before the second starts,
  // because operand() picks its conversion from any_tensor. In two_sum(1.5, t), the number 1.5
  // comes first yet has already seen t, so it becomes a wrapped number.
  CoreOperands(std::initializer_list<py::handle> objs, std::initializer_list<const char*> names) {
    for (const py::handle& obj : objs) any_tensor |= THPVariable_Check(obj.ptr());
    auto name = names.begin();
    for (const py::handle& obj : objs) tensors.push_back(operand(obj, *name++));
  }

  // Converts one operand and throws TypeError for an object that is neither a tensor nor a number.
  at::Tensor operand(const py::handle& obj, const char* name) const {
    // A tensor operand is taken as the tensor the object holds and shares its storage, whatever
    // its dtype or device.
    if (THPVariable_Check(obj.ptr())) return THPVariable_Unpack(obj.ptr());
    // Numbers only: a str would otherwise reach float() and be parsed.
    if (!py::isinstance<py::bool_>(obj) && !py::isinstance<py::int_>(obj) &&
        !PyFloat_Check(obj.ptr()) && !PyIndex_Check(obj.ptr()) &&
        !(Py_TYPE(obj.ptr())->tp_as_number && Py_TYPE(obj.ptr())->tp_as_number->nb_float)) {
      throw_type_error(name, "Tensor or number", obj);
    }
    // bool is tested before int because Python's bool is a subclass of int, so True would
    // otherwise become the int64 1. Every other accepted number is read as a double.
    at::Scalar value = py::isinstance<py::bool_>(obj)  ? at::Scalar(obj.cast<bool>())
                       : py::isinstance<py::int_>(obj) ? at::Scalar(int64_operand(obj, name))
                                                       : at::Scalar(obj.cast<double>());
    // When a tensor is present, the number becomes a wrapped number, which type promotion treats
    // like a Python scalar: a float32 tensor plus 1.5 stays float32. When no tensor is present, it
    // becomes a plain 0-d tensor (float64, int64 or bool, after the Scalar's kind), so the sums
    // run at that precision.
    return any_tensor ? norax::kvq::wrapped_number(value) : c10::scalar_to_tensor(value);
  }

  // Ints take part as int64, exactly; one beyond that range has no exact
  // operand to become (a double would round it).
  static int64_t int64_operand(const py::handle& obj, const char* name) {
    // PyLong_AsLongLongAndOverflow sets overflow to 1 or -1 instead of raising when the int lies
    // outside long long. For example, 2**63 gives overflow 1, which is refused here as a
    // TypeError.
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(obj.ptr(), &overflow);
    if (overflow != 0) {
      throw py::type_error(std::string("Argument '") + name +
                           "' has incorrect type (expected Tensor, float or an int within the "
                           "int64 range, got int beyond it)");
    }
    // -1 is also a valid int, so it signals failure only when a Python error is pending;
    // error_already_set carries that pending exception up unchanged.
    if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
    return value;
  }

  py::tuple results(const at::Tensor& a, const at::Tensor& b) const {
    if (any_tensor) return py::make_tuple(a, b);
    // Reached only when every operand was a number, so a and b are 0-d. item() yields a Scalar
    // that is cast to a Python number, so two_sum(0.1, 0.2) returns two floats.
    return py::make_tuple(py::cast(a.item()), py::cast(b.item()));
  }
};

// A device argument as torch takes it: a torch.device or its name.
at::Device device_arg(py::handle obj) {
  // A torch.device object carries its at::Device directly.
  if (THPDevice_Check(obj.ptr())) return reinterpret_cast<THPDevice*>(obj.ptr())->device;
  // A name such as "cpu" or "cuda:1" is parsed by at::Device, which throws on a malformed name.
  if (py::isinstance<py::str>(obj)) return at::Device(obj.cast<std::string>());
  // Anything else, a bare int index included, is refused with TypeError.
  throw_type_error("device", "torch.device or str", obj);
}

// The node an autograd node object (a grad_fn, a next_functions entry)
// stands for.
const torch::autograd::Node* node_arg(py::handle obj) {
  // A node implemented in C++, such as an AccumulateGrad reached through next_functions, is
  // wrapped as a THPCppFunction whose cdata points at the node.
  if (torch::autograd::THPCppFunction_Check(obj.ptr()))
    return reinterpret_cast<torch::autograd::THPCppFunction*>(obj.ptr())->cdata.get();
  // A node made for a Python-defined autograd Function is reached through THPFunction's cdata.
  if (THPFunction_Check(obj.ptr())) return reinterpret_cast<THPFunction*>(obj.ptr())->cdata.get();
  // Any other object, None included, raises TypeError.
  throw_type_error("node", "autograd node", obj);
}

// The table an OutlierTable instance holds.  The class has no constructor,
// yet Python still makes an instance without one (`OutlierTable.__new__`,
// or the __new__ of its pybind11 base): its holder was never constructed,
// and pybind11's own cast would hand on freshly allocated, uninitialised
// memory as the table.  So the accessors and the products take the object
// as it is and look at the holder before anything reads the table.
// `name` is the argument's name, `expected` what it may be, `subject` how
// the refusal names it.
std::shared_ptr<norax::kvq::OutlierTable> built_outlier_table(py::handle obj, const char* name,
                                                              const char* expected,
                                                              const char* subject) {
  using norax::kvq::OutlierTable;
  // The type check admits subclass instances too, which is why the holder is looked up by
  // OutlierTable's own type info rather than by the object's type.
  if (!py::isinstance<OutlierTable>(obj)) throw_type_error(name, expected, obj);
  auto* inst = reinterpret_cast<py::detail::instance*>(obj.ptr());
  const py::detail::value_and_holder held =
      inst->get_value_and_holder(py::detail::get_type_info(typeid(OutlierTable)));
  // The holder is unconstructed for an instance made by __new__ alone, and no field of the table
  // is read before this check.
  if (!held.holder_constructed()) {
    throw py::type_error(std::string(subject) +
                         " was never built: an OutlierTable is made only by kvq_outlier_table");
  }
  // Returns a copy of the holder, so the table stays alive as long as the returned shared_ptr
  // does.
  return held.holder<std::shared_ptr<OutlierTable>>();
}

std::shared_ptr<norax::kvq::OutlierTable> table_self(py::handle self) {
  // Used by the rows, cols, nbytes and tensors accessors, so each one refuses an unbuilt instance
  // before reading it.
  return built_outlier_table(self, "self", "OutlierTable", "This OutlierTable");
}

// The products' optional table argument: None, or a table kvq_outlier_table
// made (the caller's object keeps it alive for the call).
const norax::kvq::OutlierTable* outlier_table_arg(py::handle obj) {
  // None means no table, and the products receive nullptr.
  if (obj.is_none()) return nullptr;
  // The shared_ptr returned here dies at the end of the statement. The raw pointer stays valid
  // only because the argument object holds the table for the duration of the call, so it must not
  // be kept past the call.
  return built_outlier_table(obj, "outlier_table", "OutlierTable or None",
                             "The OutlierTable given as outlier_table")
      .get();
}

}  // namespace

// Registers each entry of the extension module. The py::arg names are the Python keyword names,
// and defaults such as fused=True or None apply when the caller omits that argument.
PYBIND11_MODULE(TORCH_EXTENSION_NAME, m) {
  m.doc() = "norax numeric core: KVQ codecs, gradient compression, accumulators and update rules";

  // ---- quantization core ---------------------------------------------------
  using namespace norax::kvq;
  m.def("quantize_int4", &quantize_int4, py::arg("tensor"), py::arg("per_channel"),
        py::arg("mse_refine"), py::arg("outlier_sigma"), py::arg("fixed_scale"),
        py::arg("chunk_size"), py::arg("fused") = true);
  m.def("quantize_int4_chunked", &quantize_int4_chunked, py::arg("tensor"),
        py::arg("fixed_scale"), py::arg("chunk_size"), py::arg("fused") = true);
  m.def("quantize_store", &quantize_store, py::arg("weight"), py::arg("fixed_scale"),
        py::arg("error_bits"), py::arg("outlier_sigma"), py::arg("fused") = true);
  // Exposed to Python under a different name from its C++ function, check_store.
  m.def("quantize_store_check", &check_store,
        "What a fresh store of the weight would refuse, refused first; the rows it would "
        "count below float16's normal scale range (None off the CPU)",
        py::arg("weight"), py::arg("error_bits"), py::arg("outlier_sigma"), py::arg("name"));
  m.def("quantize_error", &quantize_error, py::arg("error"), py::arg("bits"),
        py::arg("per_channel"), py::arg("fused") = true);
  m.def("dequantize_int4", &dequantize_int4, py::arg("packed"), py::arg("scale"),
        py::arg("shape"), py::arg("fused") = true);
  m.def("dequantize_error", &dequantize_error, py::arg("packed"), py::arg("scale"),
        py::arg("shape"), py::arg("bits"), py::arg("fused") = true);
  m.def("outlier_index_dtype", &outlier_index_dtype, py::arg("numel"));
  m.def("pack_codes", &pack_codes, py::arg("codes"), py::arg("bits"));
  m.def("unpack_codes", &unpack_codes, py::arg("packed"), py::arg("count"), py::arg("bits"));
  m.def("grad_encode", &grad_encode, py::arg("grad"), py::arg("group_size"),
        py::arg("fused") = true);
  // Wrapped in a lambda so that device may be a torch.device or a device name, through device_arg.
  // grad_expand, kvq_decode_grad_rows and stream_decode_clip below are wrapped for the same
  // reason.
  m.def(
      "grad_decode",
      [](const at::Tensor& scales, const at::Tensor& packed_signs, int64_t n, int64_t n_groups,
         int64_t group_size, py::handle device, bool fused) {
        return grad_decode(scales, packed_signs, n, n_groups, group_size, device_arg(device),
                           fused);
      },
      py::arg("scales"), py::arg("packed_signs"), py::arg("n"), py::arg("n_groups"),
      py::arg("group_size"), py::arg("device"), py::arg("fused") = true);
  m.def(
      "grad_expand",
      [](const at::Tensor& scales, const at::Tensor& packed_signs, int64_t n, int64_t n_groups,
         int64_t group_size, py::handle device) {
        return grad_expand(scales, packed_signs, n, n_groups, group_size, device_arg(device));
      },
      py::arg("scales"), py::arg("packed_signs"), py::arg("n"), py::arg("n_groups"),
      py::arg("group_size"), py::arg("device"));
  m.def("grad_accumulate", &grad_accumulate, py::arg("scales"), py::arg("packed_signs"),
        py::arg("n"), py::arg("n_groups"), py::arg("grad"), py::arg("group_size"),
        py::arg("fused") = true);
  // The operands may be tensors or Python numbers. CoreOperands converts them and decides whether
  // the sum and its error come back as tensors or as numbers.
  m.def(
      "two_sum",
      [](py::handle a, py::handle b, bool fused) {
        const CoreOperands ops({a, b}, {"a", "b"});
        auto [s, e] = two_sum(ops.tensors[0], ops.tensors[1], fused);
        return ops.results(s, e);
      },
      py::arg("a"), py::arg("b"), py::arg("fused") = true);
  // Uses the same conversion for three operands. The two returned values are the new sum and its
  // folded error term, returned as numbers when all three operands were numbers.
  m.def(
      "accum_precise",
      [](py::handle acc, py::handle acc_err, py::handle val, bool fused) {
        const CoreOperands ops({acc, acc_err, val}, {"acc", "acc_err", "val"});
        auto [s, e] = accum_precise(ops.tensors[0], ops.tensors[1], ops.tensors[2], fused);
        return ops.results(s, e);
      },
      py::arg("acc"), py::arg("acc_err"), py::arg("val"), py::arg("fused") = true);
  // accumulate4 and sum4 are bound directly, so they take tensors without CoreOperands' handling
  // of Python numbers.
  m.def("accumulate4", &accumulate4, py::arg("limb0"), py::arg("limb1"), py::arg("limb2"),
        py::arg("limb3"), py::arg("val"), py::arg("fused") = true);
  m.def("sum4", &sum4, py::arg("limb0"), py::arg("limb1"), py::arg("limb2"), py::arg("limb3"),
        py::arg("fused") = true);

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
          arg("weight"), arg("scale"), arg("kept_outliers"), arg("error_bits"), arg("chunk_rows"),
          arg("fused") = true);
    m.def("kvq_take_row", &kvq::take_row, "One row's codes, scales and outliers",
          arg("weight_int4"), arg("weight_scale"), arg("error_packed"), arg("error_scale"),
          arg("outlier_values"), arg("outlier_indices"), arg("row"), arg("rows"), arg("cols"),
          arg("error_bits"));
    m.def("kvq_put_row_", &kvq::put_row_, "Put a taken row back in place",
          arg("weight_int4"), arg("weight_scale"), arg("error_packed"), arg("error_scale"),
          arg("outlier_values"), arg("outlier_indices"), arg("row"), arg("rows"), arg("cols"),
          arg("error_bits"), arg("codes"), arg("error_codes"), arg("scale"),
          arg("row_error_scale"), arg("positions"), arg("values"), arg("target") = py::none(),
          arg("decay") = py::none(), arg("copy_dtypes") = py::none());
    m.def("kvq_outliers_load_", &kvq::outliers_load_, "Write stored outlier values into rows",
          arg("rows"), arg("values"), arg("indices"), arg("elem_start"));
    m.def("kvq_outliers_refresh_", &kvq::outliers_refresh_, "Store outlier values from rows",
          arg("values"), arg("indices"), arg("rows"), arg("elem_start"));
    // padding_idx is an optional int that defaults to None, and device goes through device_arg as
    // in grad_decode.
    m.def(
        "kvq_decode_grad_rows",
        [](const at::Tensor& scales, const at::Tensor& packed_signs, int64_t row_start,
           int64_t row_end, int64_t cols, int64_t group_size, py::handle device,
           std::optional<int64_t> padding_idx, bool fused) {
          return kvq::decode_grad_rows(scales, packed_signs, row_start, row_end, cols, group_size,
                                       device_arg(device), padding_idx, fused);
        },
        "Rows of a compressed gradient", arg("scales"), arg("packed_signs"), arg("row_start"), arg("row_end"), arg("cols"),
          arg("group_size"), arg("device"), arg("padding_idx") = py::none(), arg("fused") = true);
    m.def("stream_clip_factor", &kvq::stream_clip_factor, "Norm-clip factor or None",
          arg("grad"), arg("clip"), arg("fused") = true);
    m.def(
        "stream_decode_clip",
        [](const at::Tensor& scales, const at::Tensor& packed_signs, int64_t n, int64_t n_groups,
           int64_t group_size, py::handle device, double clip, bool fused) {
          return kvq::stream_decode_clip(scales, packed_signs, n, n_groups, group_size,
                                         device_arg(device), clip, fused);
        },
        "Decoded compressed gradient and its norm-clip factor",
        arg("scales"), arg("packed_signs"), arg("n"), arg("n_groups"), arg("group_size"),
        arg("device"), arg("clip"), arg("fused") = true);
    m.def("stream_sign_pass_", &kvq::stream_sign_pass_, "Clip, sign momentum and credit in place",
          arg("grad"), arg("clip_factor"), arg("last_signs"), arg("boost"), arg("brake"),
          arg("credit"), arg("fused") = true);
    m.def("stream_condition_", &kvq::stream_condition_,
          "Gradient momentum and variance normalisation in place",
          arg("grad"), arg("momentum_buffer"), arg("momentum_coef"), arg("var_estimate"),
          arg("beta"), arg("eps"), arg("want_abs_mean"), arg("fused") = true,
          arg("momentum_out") = py::none());
    m.def("stream_sign_condition_", &kvq::stream_sign_condition_,
          "Sign pass and conditioning in one pass over the gradient",
          arg("grad"), arg("clip_factor"), arg("last_signs"), arg("boost"), arg("brake"),
          arg("credit"), arg("momentum_buffer"), arg("momentum_coef"), arg("var_estimate"),
          arg("beta"), arg("eps"), arg("want_abs_mean"), arg("fused") = true,
          arg("momentum_out") = py::none());
    m.def("stream_step_", &kvq::stream_step_, "Magnitude prescale, decay and weight step in place",
          arg("weight"), arg("grad"), arg("decay"), arg("abs_mean"), arg("prescale_min"),
          arg("prescale_max"), arg("lr"), arg("fused") = true);
    m.def("stream_grad_magnitude", &kvq::stream_grad_magnitude, "|g| / (mean |g| + 1e-8)",
          arg("grad"));
    m.def("stream_lazy_accumulate", &kvq::stream_lazy_accumulate,
          "New accumulator limbs after adding the quantization residual",
          arg("limb0"), arg("limb1"), arg("limb2"), arg("limb3"), arg("weight"), arg("actual"),
          arg("fused") = true);
    m.def("stream_lazy_accumulate_", &kvq::stream_lazy_accumulate_,
          "Add the quantization residual to the accumulator limbs in place",
          arg("limb0"), arg("limb1"), arg("limb2"), arg("limb3"), arg("weight"), arg("actual"),
          arg("fused") = true);
    m.def("stream_lazy_feedback_", &kvq::stream_lazy_feedback_,
          "Lazy error feedback after a store: residual into the limbs, optional correction",
          arg("limb0"), arg("limb1"), arg("limb2"), arg("limb3"), arg("weight"),
          arg("weight_int4"), arg("weight_scale"), arg("error_packed"), arg("error_scale"),
          arg("outlier_values"), arg("outlier_indices"), arg("error_bits"), arg("block_rows"),
          arg("correct_decay"), arg("fused") = true, arg("keep_limbs") = false);
    // empty_for_fill receives only like's sizes and options (dtype, device, layout), never its
    // data, so the returned tensor's contents are undefined until a pass writes every element.
    m.def("empty_for_fill_like",
          [](const at::Tensor& like) { return kvq::empty_for_fill(like.sizes(), like.options()); },
          "A new uninitialised tensor like `like` for a pass to fill (large CPU ones on huge pages)",
          arg("like"));
    m.def("stream_lazy_correct", &kvq::stream_lazy_correct, "Residual feedback",
          arg("actual"), arg("total"), arg("decay"));
    m.def("all_finite", &kvq::all_finite, "Whether every element is finite", arg("tensor"));
    m.def("kvq_store_scale", &kvq::store_scale,
          "Scales as stored float16; ValueError when one overflows", arg("scale"), arg("name"));
    m.def("kvq_rows_below_scale_range", &kvq::rows_below_scale_range,
          "Rows holding a nonzero value whose float16 scale lies below float16's normal range",
          arg("weight"), arg("weight_scale"));
    m.def("kvq_repeated_position", &kvq::repeated_position,
          "A position listed more than once, or None", arg("positions"));
    m.def("kvq_adaptive_scale", &kvq::adaptive_scale, "Adaptive locked scale as float16",
          arg("scale"), arg("grad_mag"), arg("mult_min"), arg("mult_max"));
  }

  // ---- fused products with a quantized weight and the CPU kernel variants ----
  {
    namespace kvq = norax::kvq;
    using py::arg;
    // No constructor: a table comes only from kvq_outlier_table, so the
    // products can trust its offsets and columns.  Every entry that reads a
    // table takes it through built_outlier_table, which refuses an instance
    // Python made without one.
    using OptTensor = std::optional<at::Tensor>;
    // Held by shared_ptr so that a table can be shared between its Python object and the C++ calls
    // that read it. No py::init is registered, so tables come only from kvq_outlier_table. Each
    // accessor takes self as a raw handle rather than as an OutlierTable reference, so pybind11's
    // own cast never runs and table_self can refuse an unbuilt instance first.
    py::class_<kvq::OutlierTable, std::shared_ptr<kvq::OutlierTable>>(
        m, "OutlierTable",
        "A CPU weight's outliers grouped by row with their decoded values, made by "
        "kvq_outlier_table for kvq_linear and kvq_linear_input_grad")
        .def_property_readonly(
            "rows", [](py::handle self) { return table_self(self)->rows(); })
        .def_property_readonly(
            "cols", [](py::handle self) { return table_self(self)->cols(); })
        .def_property_readonly(
            "nbytes", [](py::handle self) { return table_self(self)->nbytes(); })
        .def(
            "tensors",
            [](py::handle self) { return table_self(self)->tensors(); },
            "Copies of (row offsets, columns, stored values, decoded values)")
        // A table is never copied or pickled.  Protocols 2 and up refuse it
        // on their own; below 2 object.__reduce_ex__ (and object.__reduce__)
        // would rebuild it through the pybind11 base class, whose
        // constructor cannot make an instance of itself and ends the
        // process.  One refusal here, in the words of the newer protocols,
        // serves every protocol, copy.copy and copy.deepcopy, and any
        // subclass.
        .def("__reduce__", [](py::handle self) -> py::object {
          // Names the runtime type, so a subclass instance is refused under its own class name.
          // The declared py::object return is never produced.
          throw py::type_error(std::string("cannot pickle '") + Py_TYPE(self.ptr())->tp_name +
                               "' object");
        });
    // outlier_table arrives as a raw handle so that outlier_table_arg can refuse an unbuilt
    // instance. The handle is borrowed from the caller, whose object keeps the table alive until
    // quantized_linear returns.
    m.def(
        "kvq_linear",
        [](const at::Tensor& x, const at::Tensor& weight_int4, const at::Tensor& weight_scale,
           const at::Tensor& error_packed, const at::Tensor& error_scale,
           const OptTensor& outlier_values, const OptTensor& outlier_indices, int64_t rows,
           int64_t cols, int64_t error_bits, const OptTensor& bias, int64_t block_rows,
           py::handle outlier_table, bool fused) {
          return kvq::quantized_linear(x, weight_int4, weight_scale, error_packed, error_scale,
                                       outlier_values, outlier_indices, rows, cols, error_bits,
                                       bias, block_rows, outlier_table_arg(outlier_table),
                                       fused);
        },
        "x W^T + b straight from a KVQ weight's codes", arg("x"), arg("weight_int4"),
        arg("weight_scale"), arg("error_packed"), arg("error_scale"), arg("outlier_values"),
        arg("outlier_indices"), arg("rows"), arg("cols"), arg("error_bits"), arg("bias"),
        arg("block_rows"), arg("outlier_table") = py::none(), arg("fused") = true);
    // Handles its arguments as kvq_linear does, but for the input gradient, and takes no bias.
    m.def(
        "kvq_linear_input_grad",
        [](const at::Tensor& grad, const at::Tensor& weight_int4, const at::Tensor& weight_scale,
           const at::Tensor& error_packed, const at::Tensor& error_scale,
           const OptTensor& outlier_values, const OptTensor& outlier_indices, int64_t rows,
           int64_t cols, int64_t error_bits, int64_t block_rows, py::handle outlier_table,
           bool fused) {
          return kvq::quantized_linear_input_grad(
              grad, weight_int4, weight_scale, error_packed, error_scale, outlier_values,
              outlier_indices, rows, cols, error_bits, block_rows,
              outlier_table_arg(outlier_table), fused);
        },
        "g W straight from a KVQ weight's codes", arg("grad"), arg("weight_int4"),
        arg("weight_scale"), arg("error_packed"), arg("error_scale"), arg("outlier_values"),
        arg("outlier_indices"), arg("rows"), arg("cols"), arg("error_bits"), arg("block_rows"),
        arg("outlier_table") = py::none(), arg("fused") = true);
    // Of the entries registered here, this one alone returns an OutlierTable, held by shared_ptr
    // as the class declares.
    m.def("kvq_outlier_table", &kvq::outlier_table,
          "A CPU weight's outliers grouped by row with their decoded values, for the products",
          arg("weight_int4"), arg("weight_scale"), arg("error_packed"), arg("error_scale"),
          arg("outlier_values"), arg("outlier_indices"), arg("rows"), arg("cols"),
          arg("error_bits"));
    m.def("stream_update_rows_", &kvq::stream_update_rows_,
          "Row-chunked streaming update of a locked-scale weight in place",
          arg("weight_int4"), arg("weight_scale"), arg("error_packed"), arg("error_scale"),
          arg("outlier_values"), arg("outlier_indices"), arg("grad_scales"),
          arg("grad_signs"), arg("rows"), arg("cols"), arg("error_bits"), arg("group_size"),
          arg("chunk_rows"), arg("decay"), arg("lr"), arg("padding_idx") = py::none(),
          arg("fused") = true);
    // kernels() reports the variant in use; its name is copied into a std::string so that Python
    // receives a str.
    m.def("_cpu_kernels", [] { return std::string(kvq::cpu::kernels().name); },
          "Name of the CPU kernel variant in use");
    m.def(
        "_force_cpu_kernels",
        [](const std::string& name) {
          // force_kernels reports false for a variant this machine cannot run, and that refusal
          // becomes a ValueError naming the variant.
          if (!kvq::cpu::force_kernels(name.c_str())) {
            throw py::value_error("no CPU kernel variant '" + name + "' runs on this machine");
          }
        },
        arg("name"), "Force a CPU kernel variant (\"\" restores the automatic choice)");
  }

  // ---- GPU quantization bridge: per-row reference packer ----
  m.def("kvq_rowpack", &norax::kvq::rowpack_quantize, py::arg("weight"), py::arg("fused") = true,
        "Per-row KVQ packing (4-bit codes, 2-bit error codes, float32 row steps); "
        "fused=False forces the device-generic path on CPU tensors.");

  // ---- the leaf uses of a running backward pass -------------------------------
  m.def("pass_leaf_uses", &norax::autograd::pass_leaf_uses,
        "Rows (leaf node address, edges into it) of the running backward pass");
  // node may be any grad_fn or next_functions entry. node_arg turns it into the node pointer that
  // leaf_uses_of compares with the table's addresses: the AccumulateGrad of a parameter used by
  // two operations of the pass finds a count of 2. pass_leaf_uses is bound directly, so outside a
  // backward pass its TORCH_CHECK reaches Python as a RuntimeError.
  m.def(
      "leaf_uses_of",
      [](const at::Tensor& uses, py::handle node) {
        return norax::autograd::leaf_uses_of(uses, node_arg(node));
      },
      py::arg("uses"), py::arg("node"), "The count a pass_leaf_uses table holds for a node");

  // ---- TORVA optimizer -------------------------------------------------------
  norax::optim::init_torva(m);

  // ---- embedding layer: lookups and the backward scatter ----
  {
    namespace kvq = norax::kvq;
    using py::arg;
    m.def("kvq_embedding_lookup", &kvq::embedding_lookup,
          "Looked-up rows of a KVQ table as float32, outliers applied",
          arg("indices"), arg("weight_int4"), arg("weight_scale"), arg("error_packed"),
          arg("error_scale"), arg("outlier_values"), arg("outlier_indices"), arg("rows"),
          arg("cols"), arg("error_bits"), arg("fused") = true);
    m.def("kvq_embedding_scatter", &kvq::embedding_scatter,
          "Dense float32 table gradient of a lookup", arg("indices"), arg("grad_rows"),
          arg("rows"), arg("padding_idx") = py::none(), arg("fused") = true);
    m.def("kvq_outlier_bands", &kvq::outlier_bands,
          "Outlier list offsets of each row band, or None when positions do not ascend",
          arg("indices"), arg("band_starts"));
  }
}
