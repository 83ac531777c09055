#pragma once
// Outcome of every rule check and mapping step. Rule violations travel as values,
// never as exceptions. The layout (code first, then the text) is shared with the
// runtime library.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

namespace velmo {

class Layer;

struct MappingStatus {
  int32_t code = 0;  // 0 success, 1 error
  std::string message = "Success";

  bool ok() const { return code == 0; }
};

inline MappingStatus MappingSuccess() { return {0, "Success"}; }

// "Error when mapping layer '<name>': <message>"
MappingStatus LayerMappingError(Layer const& layer, std::string const& message);

// Whether the refusal has a LayerMappingError's prefix, naming whichever layer.
bool names_a_layer(MappingStatus const& status);

// A refusal found while a hardware pass is being built, where only an exception can
// leave: the backend turns it back into its status, so that it is handled like a rule
// refusal (the next mapping attempt, or software).
class MappingRefusal : public std::runtime_error {
 public:
  explicit MappingRefusal(MappingStatus refused) : std::runtime_error(refused.message), status(std::move(refused)) {}
  MappingStatus status;
};

// Throws the exception being handled again as naming_layer says. Call only from a
// handler.
[[noreturn]] void rethrow_naming_layer(Layer const& layer);

// Runs `step` (one layer's rule or mapping call). A library exception it throws (a
// std::logic_error or std::runtime_error, such as a missing parameter) is thrown again
// with the same type and "Error when mapping layer '<name>': " in front of its text, so
// that the user learns which layer to mend; other exceptions, refusals travelling as
// MappingRefusal and texts that already name a layer go through unchanged.
template <class Step>
auto naming_layer(Layer const& layer, Step&& step) -> decltype(step()) {
  try {
    return step();
  } catch (...) {
    rethrow_naming_layer(layer);
  }
}

namespace v1 {
inline MappingStatus MappingError(std::string message) { return {1, std::move(message)}; }
}  // namespace v1

}  // namespace velmo
