// Rules of StatefulRecurrentLegacy layers: 16-bit values, one time step, the TNP-R's
// channel limits and its subsampling ratios.

#include <v2/rules/tnp_r_rules.h>

#include <cstdint>
#include <string>

#include <velmo/layer.h>

namespace velmo::v2 {

namespace {

constexpr const char* kInput16 = "Input should be 16-bit.";
constexpr const char* kMaxTime = "The maximum input time is 1 (got ";
constexpr const char* kMaxChannels = "The maximum input channel value is ";
constexpr const char* kGot = " (got ";
constexpr const char* kGotEnd = ")";
constexpr const char* kStatefulChannels = "Stateful channels exceeds max limit of ";
constexpr const char* kOutputChannels = "Output channels exceeds max limit of ";
constexpr const char* kForTnpR = " for TNP-R.";
constexpr const char* kSubsampleRatio = "Subsample_ratio must be one of [1, 4, 16, 32, 64, 128].";
constexpr const char* kNoProgram =
    "No program exists for the layer type StatefulRecurrentLegacy: no chip takes this layer.";

constexpr uint32_t kMaxTimeSteps = 1;
// The same inclusive bound of 256 applies to input channels, stateful channels and output
// channels.
constexpr uint32_t kMaxChannelCount = 256;
constexpr uint32_t kSubsampleRatios[] = {1, 4, 16, 32, 64, 128};

// Parameters are compared unsigned: a negative value counts as very large.
uint32_t unsigned_param(Layer const& layer, const char* key) {
  return static_cast<uint32_t>(layer.params()->get(key));
}

}  // namespace

// The rules run in order (input bits, time steps, input channels, stateful channels, output
// channels, subsample ratio), and the first one that fails is returned.
MappingStatus check_tnp_r_constraints(Layer const& layer) {
  if (layer.input_bits() != 16) return LayerMappingError(layer, kInput16);
  const Shape input = layer.input_dimensions().front();
  // The second input dimension must equal 1 exactly, so 0 is refused as well as any value above 1.
  if (input[1] != kMaxTimeSteps) return LayerMappingError(layer, kMaxTime + std::to_string(input[1]) + kGotEnd);
  if (input[2] > kMaxChannelCount) {
    return LayerMappingError(layer, kMaxChannels + std::to_string(kMaxChannelCount) + kGot +
                                        std::to_string(input[2]) + kGotEnd);
  }
  // The two channel-parameter messages give the limit but not the value received.
  if (unsigned_param(layer, "stateful_channels") > kMaxChannelCount) {
    return LayerMappingError(layer, kStatefulChannels + std::to_string(kMaxChannelCount) + kForTnpR);
  }
  if (unsigned_param(layer, "out_channels") > kMaxChannelCount) {
    return LayerMappingError(layer, kOutputChannels + std::to_string(kMaxChannelCount) + kForTnpR);
  }
  const uint32_t ratio = unsigned_param(layer, "subsample_ratio");
  // A linear search of the six allowed ratios; any exact match returns success at once.
  for (uint32_t allowed : kSubsampleRatios) {
    if (ratio == allowed) return MappingSuccess();
  }
  return LayerMappingError(layer, kSubsampleRatio);
}

// This function refuses every layer, whatever its parameters.
MappingStatus check_tnp_r_programmed(Layer const& layer) { return LayerMappingError(layer, kNoProgram); }

}  // namespace velmo::v2
