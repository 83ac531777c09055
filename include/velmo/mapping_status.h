#pragma once
// Outcome of every rule check and mapping step. Rule violations travel as values,
// never as exceptions. The layout (code first, then the text) is shared with the
// runtime library.

#include <cstdint>
#include <string>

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

namespace v1 {
inline MappingStatus MappingError(std::string message) { return {1, std::move(message)}; }
}  // namespace v1

}  // namespace velmo
