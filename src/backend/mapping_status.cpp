#include <velmo/layer.h>
#include <velmo/mapping_status.h>

namespace velmo {

MappingStatus LayerMappingError(Layer const& layer, std::string const& message) {
  return {1, "Error when mapping layer '" + layer.get_name() + "': " + message};
}

}  // namespace velmo
