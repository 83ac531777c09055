/*
 * Provides the runtime's version string and two tensor helpers. evaluate_bitwidth finds how many
 * bits an integer tensor's values need, reading them as unsigned or signed depending on the
 * element type. get_threshold_t16_from_act_steps turns activation steps of any element type into
 * an int32 tensor holding each step times 16, saturated to the int32 range.
 */
#include <velmo/runtime_info.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <type_traits>

namespace velmo {

const char* version() { return "2.0.0+standin"; }

namespace {

// Counts bits up to the highest set one, so 0 gives 0 and 5 (binary 101) gives 3.
int bit_length(uint64_t v) {
  int n = 0;
  for (; v != 0; v >>= 1) ++n;
  return n;
}

template <class T>
int unsigned_bitwidth(Dense const& t) {
  const T* v = t.data<T>();
  // An empty tensor has width 0; otherwise the width is the bit length of the largest element.
  const T largest = t.size() ? *std::max_element(v, v + t.size()) : T{0};
  return bit_length(largest);
}

// The widest two's-complement width over the elements (0 for 0, else the bit length of
// v for v > 0 or of ~v for v < 0, plus a sign bit). Each width grows with those magnitude
// bits, so the widest is that of their bitwise or: one pass without branches.
template <class T>
int signed_bitwidth(Dense const& t) {
  using U = std::make_unsigned_t<T>;
  const T* v = t.data<T>();
  U magnitudes = 0;
  U nonzero = 0;
  for (size_t i = 0; i < t.size(); ++i) {
    const T sign = static_cast<T>(v[i] >> (sizeof(T) * 8 - 1));  // 0 or -1
    // v ^ sign keeps v when v is not negative and gives ~v when it is, so -4 becomes 3. The values
    // {3, -4} therefore or to 3, whose bit length 2 plus the sign bit gives a width of 3.
    magnitudes |= static_cast<U>(v[i] ^ sign);
    nonzero |= static_cast<U>(v[i]);
  }
  return nonzero == 0 ? 0 : bit_length(magnitudes) + 1;
}

int32_t saturate(int64_t v) {
  return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

int32_t float_step_t16(float step) {
  // Scaling in double is exact for any float, so the only rounding is lround's, which rounds
  // halves away from zero: -1.03125 scales to -16.5 and gives -17.
  const double scaled = static_cast<double>(step) * 16.0;
  if (std::isnan(scaled)) return INT32_MIN;
  if (scaled >= 2147483647.0) return INT32_MAX;
  if (scaled <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(std::lround(scaled));
}

template <class T>
void integer_steps_t16(Dense const& in, int32_t* out) {
  const T* v = in.data<T>();
  // The product is formed in int64, so it cannot wrap before saturate clamps it: 200000000 times
  // 16 is 3200000000, which becomes INT32_MAX.
  for (size_t i = 0; i < in.size(); ++i) out[i] = saturate(static_cast<int64_t>(v[i]) * 16);
}

}  // namespace

int evaluate_bitwidth(Dense const& tensor) {
  switch (tensor.type()) {
    case TensorType::uint8:
    case TensorType::uint4:
    // Packed unsigned types are read as uint8 elements, and the packed signed types and bit are
    // read as int8 elements.
    case TensorType::uint2: return unsigned_bitwidth<uint8_t>(tensor);
    case TensorType::int8:
    case TensorType::int4:
    case TensorType::int2:
    case TensorType::bit: return signed_bitwidth<int8_t>(tensor);
    case TensorType::int16: return signed_bitwidth<int16_t>(tensor);
    case TensorType::int32: return signed_bitwidth<int32_t>(tensor);
    case TensorType::float32: return 0;
  }
  return 0;
}

std::unique_ptr<Dense> get_threshold_t16_from_act_steps(Dense const& act_steps) {
  // The result keeps the steps' dimensions and layout; only the element type changes, to int32.
  auto out = Dense::create(TensorType::int32, act_steps.dimensions(), act_steps.layout());
  int32_t* dst = out->data<int32_t>();
  switch (act_steps.type()) {
    case TensorType::float32: {
      const float* v = act_steps.data<float>();
      for (size_t i = 0; i < act_steps.size(); ++i) dst[i] = float_step_t16(v[i]);
      break;
    }
    case TensorType::int32: integer_steps_t16<int32_t>(act_steps, dst); break;
    case TensorType::int16: integer_steps_t16<int16_t>(act_steps, dst); break;
    case TensorType::uint8:
    case TensorType::uint4:
    case TensorType::uint2: integer_steps_t16<uint8_t>(act_steps, dst); break;
    case TensorType::int8:
    case TensorType::int4:
    case TensorType::int2:
    case TensorType::bit: integer_steps_t16<int8_t>(act_steps, dst); break;
  }
  return out;
}

}  // namespace velmo
