/*
 * Looks up a layer's named variables, either as shared pointers or as references into the layer's
 * own Variables. The required forms are built on the optional ones and turn absence into a runtime
 * error naming the layer and the variable. A layer with no Variables at all counts as lacking
 * every name.
 */
#include "v2/program/layer_variable.h"

#include <stdexcept>

#include <velmo/layer.h>
#include <velmo/variables.h>

namespace velmo::v2 {

std::string missing_variable_message(std::string const& layer, std::string const& variable) {
  return "Layer '" + layer + "' has no variable '" + variable + "'.";
}

std::string missing_variable_message(std::string const& variable) {
  return "The variable '" + variable + "' is missing.";
}

std::shared_ptr<const Dense> required_variable(Layer const& layer, std::string_view name) {
  auto variable = optional_variable(layer, name);
  if (!variable) throw std::runtime_error(missing_variable_message(layer.get_name(), std::string(name)));
  return variable;
}

std::shared_ptr<const Dense> optional_variable(Layer const& layer, std::string_view name) {
  auto variables = layer.variables();
  return variables ? variables->find(name) : nullptr;
}

Dense const& required_variable_in_place(Layer const& layer, std::string_view name) {
  // The temporary returned by variables() ends with this statement, so the returned reference
  // relies on the layer still holding its variables.
  Dense const* variable = optional_variable_in_place(layer.variables().get(), name);
  if (!variable) throw std::runtime_error(missing_variable_message(layer.get_name(), std::string(name)));
  return *variable;
}

Dense const* optional_variable_in_place(Variables const* variables, std::string_view name) {
  return variables ? variables->find_in_place(name) : nullptr;
}

}  // namespace velmo::v2
