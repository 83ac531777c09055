#pragma once
// Looking up a layer's named variables for the second-generation formatters. A variable
// that a formatter cannot do without is fetched with required_variable, so that a layer
// lacking it fails with one runtime error naming the layer and the variable instead of
// reaching a formatter as a null tensor.

#include <memory>
#include <string>
#include <string_view>

#include <velmo/tensor.h>

namespace velmo {
class Layer;
class Variables;
}

namespace velmo::v2 {

// "Layer '<layer>' has no variable '<variable>'."
std::string missing_variable_message(std::string const& layer, std::string const& variable);
// For formatters handed a null tensor, which do not know the layer:
// "The variable '<variable>' is missing."
std::string missing_variable_message(std::string const& variable);

// The variable; std::runtime_error with missing_variable_message when the layer has none.
std::shared_ptr<const Dense> required_variable(Layer const& layer, std::string_view name);
// The variable, or null when the layer has none of that name.
std::shared_ptr<const Dense> optional_variable(Layer const& layer, std::string_view name);

// The same read in place, for a recorder done with them while the layer holds them: a
// shared copy would write to each tensor's use count, which lies apart from the tensor.
Dense const& required_variable_in_place(Layer const& layer, std::string_view name);
Dense const* optional_variable_in_place(Variables const* variables, std::string_view name);

}  // namespace velmo::v2
