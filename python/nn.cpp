// The submodule nn: the runtime's software operations called on numpy arrays, for
// testing, debugging and validation. Each function converts its arrays to tensors,
// runs one operation (or a short fixed sequence) and returns a new array.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <velmo/layer_types.h>
#include <velmo/ops.h>
#include <velmo/tensor.h>

#include "memory_errors.h"
#include "numpy_conversion.h"
#include "registration.h"

namespace velmo::py {

namespace {

// Argument matching converts any array-like to an array of the declared dtype with
// numpy's forced cast (floats truncated, wider integers wrapped).
using Int32Array = pyb::array_t<int32_t, pyb::array::forcecast>;
using Int8Array = pyb::array_t<int8_t, pyb::array::forcecast>;
using UInt8Array = pyb::array_t<uint8_t, pyb::array::forcecast>;
using Int16Array = pyb::array_t<int16_t, pyb::array::forcecast>;
using Float32Array = pyb::array_t<float, pyb::array::forcecast>;

// Exposes the runtime's software operations to Python as functions of the nn submodule. Each
// wrapper receives numpy arrays already cast to one fixed dtype per argument and turns them into
// Dense tensors of the matching TensorType. It then calls an operation from ops, or a fixed chain
// of them for stateful_legacy_main_op, and converts the resulting tensor into a new numpy array.
// Convolution and pooling wrappers derive strides, padding and output extents by building an
// ImagePatches from the kernel and input dimensions. def_op registers every wrapper inside a
// handler that reports failed allocations as MemoryError naming the function.
std::shared_ptr<Dense> int32_tensor(pyb::handle array) { return dense_from_numpy_int32(array, TensorType::int32); }
std::shared_ptr<Dense> int8_tensor(pyb::handle array) { return dense_from_numpy_int8(array, TensorType::int8); }
std::shared_ptr<Dense> uint8_tensor(pyb::handle array) { return dense_from_numpy_uint8(array, TensorType::uint8); }
std::shared_ptr<Dense> int16_tensor(pyb::handle array) { return dense_from_numpy_int16(array, TensorType::int16); }
std::shared_ptr<Dense> float32_tensor(pyb::handle array) { return dense_from_numpy_float32(array, TensorType::float32); }

// Kernel and input extents are read from the first two axes.
int32_t leading_extent(Dense const& tensor, uint32_t axis, const char* function, const char* what) {
  // The rank is checked before either axis is read, so a 1-D weights array fails with, for
  // example, "conv2d: the weights need at least 2 dimensions".
  if (tensor.dimensions().ndims() < 2) {
    throw std::invalid_argument(std::string(function) + ": the " + what + " need at least 2 dimensions");
  }
  // Callers in this file pass only axis 0 or 1; the extent is narrowed to int32_t.
  return int32_t(tensor.dimensions()[axis]);
}

// The shift amounts are cast to uint8, so a value of 257 reaches lshift as 1.
pyb::array nn_lshift(Int32Array a, UInt8Array b, int32_t bits) {
  auto ta = int32_tensor(a);
  auto tb = uint8_tensor(b);
  return numpy_from_tensor(ops::lshift(*ta, *tb, bits));
}

// shift and shift_out take int8 amounts, so an amount of 200 arrives as -56 under numpy's cast.
pyb::array nn_shift(Int32Array a, Int8Array b, int32_t bits) {
  auto ta = int32_tensor(a);
  auto tb = int8_tensor(b);
  return numpy_from_tensor(ops::shift(*ta, *tb, bits));
}

pyb::array nn_shift_out(Int32Array a, Int8Array b, int32_t bits) {
  auto ta = int32_tensor(a);
  auto tb = int8_tensor(b);
  return numpy_from_tensor(ops::shift_out(*ta, *tb, bits));
}

pyb::array nn_matmul(Int32Array a, Int32Array b, int32_t bits, bool transpose_b) {
  auto ta = int32_tensor(a);
  auto tb = int32_tensor(b);
  return numpy_from_tensor(ops::matmul(*ta, *tb, bits, transpose_b));
}

pyb::array nn_add(Int32Array a, Int32Array b, int32_t bits) {
  auto ta = int32_tensor(a);
  auto tb = int32_tensor(b);
  return numpy_from_tensor(ops::add(*ta, *tb, bits));
}

pyb::array nn_concatenate(Int32Array a, Int32Array b) {
  auto ta = int32_tensor(a);
  auto tb = int32_tensor(b);
  // concatenate_last_dim takes a list of shared tensors, here exactly two, joined along their last
  // axis in argument order.
  return numpy_from_tensor(ops::concatenate_last_dim({ta, tb}));
}

pyb::array nn_scale_out(Int32Array a, Int32Array b, Int32Array c, int32_t bits, int32_t signed_output) {
  auto ta = int32_tensor(a);
  // The scales and shifts arrive as int32 and are narrowed the way numpy casts
  // (modulo 256); a numpy failure is raised as it is.
  const UInt8Array scales(b);
  const Int8Array shifts(c);
  // Worked numbers: a scale of 300 arrives as 44, and a shift of 200 arrives as -56.
  auto tb = uint8_tensor(scales);
  auto tc = int8_tensor(shifts);
  return numpy_from_tensor(ops::scale_out(*ta, *tb, *tc, bits, signed_output));
}

pyb::array nn_conv2d(Int32Array x, Int8Array w, uint8_t stride, Padding padding, int32_t bits) {
  auto tx = int32_tensor(x);
  auto tw = int8_tensor(w);
  // The same stride is used on both axes. Kernel height and width come from the first two axes of
  // w, and only the leading pads and the output extents of the patches reach conv2d_v2.
  const ImagePatches patches(leading_extent(*tw, 0, "conv2d", "weights"), leading_extent(*tw, 1, "conv2d", "weights"),
                             stride, stride, padding, tx->dimensions());
  return numpy_from_tensor(ops::conv2d_v2(*tx, patches.stride0, patches.stride1, patches.pad0_lead, patches.pad1_lead,
                                          patches.out0, patches.out1, *tw, bits));
}

// The last argument is accepted and ignored. Unlike conv2d_v2 above, input_conv2d takes the axis-1
// pads before the axis-0 pads, each as a leading and trailing pair.
pyb::array nn_input_conv2d(UInt8Array x, Int8Array w, uint8_t stride, Padding padding, UInt8Array z,
                             uint32_t /*unused*/) {
  auto tx = uint8_tensor(x);
  auto tw = int8_tensor(w);
  auto tz = uint8_tensor(z);
  // Filters are linearized before the rank check on the weights, so a weights array with fewer
  // than two dimensions reaches linearize_filters first.
  auto filters = ops::linearize_filters(*tw);
  const int32_t k0 = leading_extent(*tw, 0, "input_conv2d", "weights");
  const int32_t k1 = leading_extent(*tw, 1, "input_conv2d", "weights");
  const ImagePatches patches(k0, k1, stride, stride, padding, tx->dimensions());
  return numpy_from_tensor(ops::input_conv2d(*tx, *tz, patches.stride0, patches.stride1, patches.pad1_lead,
                                             patches.pad1_trail, patches.pad0_lead, patches.pad0_trail, patches.out0,
                                             patches.out1, k0, k1, *filters));
}

pyb::array nn_extract_token(Int32Array x, uint32_t a, uint32_t b, uint32_t count) {
  auto tx = int32_tensor(x);
  // a and b arrive unsigned and are reinterpreted as int32, so a value of 4294967295 reaches
  // extract_token as -1.
  return numpy_from_tensor(ops::extract_token(*tx, int32_t(a), int32_t(b), count));
}

pyb::array nn_conv2d_transpose(Int32Array x, Int8Array w, uint8_t stride) {
  auto tx = int32_tensor(x);
  auto tw = int8_tensor(w);
  // Kernel extents as the hardware holds them: their low 8 bits.
  const uint8_t k0 = uint8_t(leading_extent(*tw, 0, "conv2d_transpose", "weights"));
  const uint8_t k1 = uint8_t(leading_extent(*tw, 1, "conv2d_transpose", "weights"));
  // The inputs also need at least two dimensions, read from their first two axes.
  const uint32_t i0 = uint32_t(leading_extent(*tx, 0, "conv2d_transpose", "inputs"));
  const uint32_t i1 = uint32_t(leading_extent(*tx, 1, "conv2d_transpose", "inputs"));
  // Each pad is half of how far the kernel exceeds the stride, rounded down and never negative.
  // Kernel 4 with stride 2 gives 1, kernel 3 with stride 2 gives 0, and kernel 1 with stride 2
  // gives max(-1, 0) = 0.
  const int32_t pad0 = std::max(int32_t(k0) - int32_t(stride), 0) / 2;
  const int32_t pad1 = std::max(int32_t(k1) - int32_t(stride), 0) / 2;
  // Output extents are the input extents times the stride, so an 8x8 input with stride 2 gives
  // 16x16.
  const uint32_t out0 = uint32_t(stride) * i0;
  const uint32_t out1 = uint32_t(stride) * i1;
  return numpy_from_tensor(ops::conv2d_transpose(*tx, *tw, stride, pad0, pad1, out0, out1));
}

pyb::array nn_dequantize(Int32Array x, Float32Array y) {
  auto tx = int32_tensor(x);
  auto ty = float32_tensor(y);
  return numpy_from_tensor(ops::dequantize(*tx, *ty));
}

pyb::array nn_depthwise_conv2d(Int32Array x, Int8Array w, uint8_t stride) {
  auto tx = int32_tensor(x);
  auto tw = int8_tensor(w);
  // Padding is fixed to Same; the caller has no padding argument here.
  const ImagePatches patches(leading_extent(*tw, 0, "depthwise_conv2d", "weights"),
                             leading_extent(*tw, 1, "depthwise_conv2d", "weights"), stride, stride, Padding::Same,
                             tx->dimensions());
  return numpy_from_tensor(ops::depthwise_conv2d(*tx, patches.stride0, patches.stride1, patches.pad0_lead,
                                                 patches.pad1_lead, patches.out0, patches.out1, *tw));
}

pyb::array nn_relu_activation(Int32Array a, Int32Array b) {
  auto ta = int32_tensor(a);
  auto tb = int32_tensor(b);
  return numpy_from_tensor(ops::relu_activation(*ta, *tb));
}

pyb::array nn_look_up(Int32Array a, Int32Array b) {
  auto ta = int32_tensor(a);
  auto tb = int32_tensor(b);
  return numpy_from_tensor(ops::look_up(*ta, *tb));
}

pyb::array nn_global_average_pooling(Int32Array x, int32_t shift) {
  std::shared_ptr<const Dense> tx = int32_tensor(x);
  // global_average_pooling and max_pooling take the tensor as a shared pointer to const, not by
  // reference.
  return numpy_from_tensor(ops::global_average_pooling(tx, shift));
}

pyb::array nn_max_pooling(Int32Array x, uint8_t window0, int8_t window1, int8_t stride0, uint8_t stride1,
                           Padding padding, int32_t bits) {
  std::shared_ptr<const Dense> tx = int32_tensor(x);
  const ImagePatches patches(window0, window1, stride0, stride1, padding, tx->dimensions());
  // Each window and stride argument has its own declared type, and pybind11 rejects a Python int
  // outside that type's range with TypeError. window0 goes to ImagePatches unchanged but reaches
  // max_pooling narrowed to int8, so 200 there becomes -56.
  return numpy_from_tensor(ops::max_pooling(tx, int8_t(window0), window1, false, patches.out0, patches.out1,
                                            patches.stride0, patches.stride1, patches.pad1_lead, patches.pad1_trail,
                                            patches.pad0_lead, patches.pad0_trail, bits));
}

pyb::array nn_fifo_op(Int8Array a, Int8Array b) {
  // The operation updates its own copy of A; the caller's array stays as it was.
  auto fifo = int8_tensor(a);
  auto value = int8_tensor(b);
  // fifo_op receives the shared pointer to the fresh tensor built from a, and its returned tensor
  // is what comes back to Python.
  return numpy_from_tensor(ops::fifo_op(fifo, *value));
}

pyb::array nn_depth_conv_like_op(Int32Array a, Int8Array b, int32_t bits) {
  auto ta = int32_tensor(a);
  auto tb = int8_tensor(b);
  return numpy_from_tensor(ops::depthwise_like_conv(*ta, *tb, bits));
}

pyb::array nn_stateful_legacy_main_op(Int32Array a, Int32Array b, Int32Array c, Int16Array d, Int16Array e,
                                       UInt8Array f, int32_t bits) {
  auto ta = int32_tensor(a);
  auto tb = int32_tensor(b);
  auto tc = int32_tensor(c);
  auto td = int16_tensor(d);
  auto te = int16_tensor(e);
  auto tf = uint8_tensor(f);
  // update_internal_state on b to e yields a new state and an update, and the update is added to
  // a.
  auto [state, update] = ops::update_internal_state(*tb, *tc, *td, *te, bits);
  auto sum = ops::add(*ta, *update, bits);
  // Both the sum and the state are rounded right-shifted by the per-element amounts in f. The
  // output holds the shifted sum followed by the shifted state along the last axis.
  std::shared_ptr<const Dense> shifted_sum = ops::rounded_rshift(*sum, *tf, 16);
  std::shared_ptr<const Dense> shifted_state = ops::rounded_rshift(*state, *tf, 16);
  return numpy_from_tensor(ops::concatenate_last_dim({shifted_sum, shifted_state}));
}

// Defines nn.<name>: an allocation the operation cannot make raises MemoryError
// "nn.<name>: the host cannot allocate <n> bytes to compute it", n the size of the
// request that failed ("the memory" where it is not known).
template <class... Args>
void def_op(pyb::module_& nn, const char* name, pyb::array (*op)(Args...)) {
  // Args are deduced from the wrapper's signature, so the Python function has the same parameters,
  // positional only because no argument names are declared. name is captured as a pointer and is a
  // string literal at every call site here. Each call's converted arguments are moved into op.
  nn.def(name, [name, op](Args... args) {
    return holding_request(
        [name](std::optional<uint64_t> bytes) { return shortage(std::string("nn.") + name, bytes, "to compute it"); },
        [&] { return op(std::move(args)...); });
  });
}

}  // namespace

void declare_nn_ops(pyb::module_& m) {
  // Each def_op call below adds one function whose Python name is given explicitly; parameter
  // order follows the wrapper's C++ signature.
  auto nn = m.def_submodule("nn",
                            "Velmo Neural Network software internal functions. These are meant for testing, debugging "
                            "and validation only.");
  def_op(nn, "lshift", &nn_lshift);
  def_op(nn, "shift", &nn_shift);
  def_op(nn, "shift_out", &nn_shift_out);
  def_op(nn, "matmul", &nn_matmul);
  def_op(nn, "add", &nn_add);
  def_op(nn, "concatenate", &nn_concatenate);
  def_op(nn, "scale_out", &nn_scale_out);
  def_op(nn, "conv2d", &nn_conv2d);
  def_op(nn, "input_conv2d", &nn_input_conv2d);
  def_op(nn, "extract_token", &nn_extract_token);
  def_op(nn, "conv2d_transpose", &nn_conv2d_transpose);
  def_op(nn, "dequantize", &nn_dequantize);
  def_op(nn, "depthwise_conv2d", &nn_depthwise_conv2d);
  def_op(nn, "relu_activation", &nn_relu_activation);
  def_op(nn, "look_up", &nn_look_up);
  def_op(nn, "global_average_pooling", &nn_global_average_pooling);
  def_op(nn, "max_pooling", &nn_max_pooling);
  def_op(nn, "fifo_op", &nn_fifo_op);
  def_op(nn, "depth_conv_like_op", &nn_depth_conv_like_op);
  def_op(nn, "stateful_legacy_main_op", &nn_stateful_legacy_main_op);
}

}  // namespace velmo::py
