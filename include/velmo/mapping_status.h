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

// A refusal found while a hardware pass is being built, where only an exception can
// leave: the backend turns it back into its status, so that it is handled like a rule
// refusal (the next mapping attempt, or software).
class MappingRefusal : public std::runtime_error {
 public:
  explicit MappingRefusal(MappingStatus refused) : std::runtime_error(refused.message), status(std::move(refused)) {}
  MappingStatus status;
};

namespace v1 {
inline MappingStatus MappingError(std::string message) { return {1, std::move(message)}; }
}  // namespace v1

}  // namespace velmo
