#pragma once
// A layer's named tensors (weights, thresholds, shifts ...).

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <velmo/tensor.h>

namespace velmo {

class Variables {
 public:
  virtual ~Variables() = default;
  // In insertion order.
  virtual std::vector<std::string> names() const = 0;
  virtual bool has(std::string const& name) const = 0;
  // The stored tensor (shared); std::invalid_argument("Variables: no variable 'N'").
  virtual std::shared_ptr<Dense> get(std::string const& name) const = 0;
  // The stored tensor (shared), or null when there is none of that name: one look-up
  // where has() then get() would take two.
  virtual std::shared_ptr<Dense> find(std::string_view name) const = 0;
  // The stored tensor itself, or null: for a reader done with it before the variable is
  // set again. A shared copy would write to the tensor's use count, held apart from it.
  virtual Dense const* find_in_place(std::string_view name) const = 0;
  // Replaces the variable in place, or appends it; no shape check. What the library
  // itself writes (a model file being read, learning's read-back of the chip's
  // weights) goes through here.
  virtual void set(std::string const& name, std::shared_ptr<Dense> value) = 0;

  // A user's replacement (Python's variables[name] = array). Once the layer is built
  // the value must take a form the layer can use (VariablesImpl::set_forms):
  // std::invalid_argument "Layer '<layer>': variable '<name>' takes the shape (...),
  // got (...)" otherwise, with nothing changed. It is stored in the layer's form. A
  // replacement that changes the values marks the variable as assigned.
  virtual void assign(std::string const& name, std::shared_ptr<Dense> value) = 0;
  // The variables assign() changed since the last forget_assigned() (a map of the
  // model calls it), in the order they were first changed.
  virtual std::vector<std::string> const& assigned() const = 0;
  virtual void forget_assigned() = 0;
  // A count that grows with every variable set or assigned (replaced or added) and every
  // write counted by a held tensor (Dense::writes): equal counts at two times mean the
  // same values, for a reader that keeps what it read.
  virtual uint64_t changes() const = 0;
};

// The shape and storage order a built layer needs one of its variables in.
struct VariableForm {
  std::string name;
  Shape shape;
  Dense::Layout layout;
};

// The one implementation; every layer's variables are of this class.
//
// Some variables are canonically ColMajor (for instance the weights of the first-
// generation convolutional and fully connected layers, whose packers read them
// filter-fastest or neuron-fastest). Once the layer is built, set_forms() gives every
// variable's canonical dimensions and layout, worked out from the layer's parameters
// and inputs. Before that the layer class names the ColMajor ones through
// set_colmajor_names(), and the ColMajor tensor already stored under the name gives
// the canonical dimensions (the build then normalises again). For a ColMajor variable,
// set() compares an incoming tensor with the canonical dimensions, in this order:
//   1. RowMajor with the canonical dimensions reversed (what a reader that turns a
//      ColMajor tensor into row-major order hands back): relabelled as ColMajor with
//      the dimensions reversed; the bytes stay as they are.
//   2. RowMajor with the canonical dimensions: the storage is transposed into ColMajor.
//   3. Anything else, or no ColMajor tensor stored yet: stored as it is.
// Without this, row-major weights set from outside would be packed wrongly with no
// error. A shape equal to its own reverse takes rule 1, so a read-back written
// unchanged stays unchanged.
class VariablesImpl : public Variables {
 public:
  VariablesImpl() = default;
  explicit VariablesImpl(std::set<std::string> colmajor_names) : colmajor_(std::move(colmajor_names)) {}

  void set_colmajor_names(std::set<std::string> names) { colmajor_ = std::move(names); }
  std::set<std::string> const& colmajor_names() const { return colmajor_; }
  // Called by the layer when it is built: `layer` names it in assign()'s refusals. A
  // variable takes its form's dimensions in either layout (a RowMajor tensor of a
  // ColMajor variable is transposed) and, when the form is ColMajor, a RowMajor tensor
  // of the reversed dimensions (what a row-major reader hands back); nothing else.
  void set_forms(std::string layer, std::vector<VariableForm> forms);
  // The name set_forms was given (empty before the layer is built).
  std::string const& layer_name() const { return layer_; }

  std::vector<std::string> names() const override;
  bool has(std::string const& name) const override;
  std::shared_ptr<Dense> get(std::string const& name) const override;
  std::shared_ptr<Dense> find(std::string_view name) const override;
  Dense const* find_in_place(std::string_view name) const override;
  void set(std::string const& name, std::shared_ptr<Dense> value) override;
  void assign(std::string const& name, std::shared_ptr<Dense> value) override;
  std::vector<std::string> const& assigned() const override { return assigned_; }
  void forget_assigned() override { assigned_.clear(); }
  uint64_t changes() const override;

 private:
  // The held pointer of `name`, or null.
  std::shared_ptr<Dense> const* stored(std::string_view name) const;
  std::shared_ptr<Dense> normalised(std::string const& name, std::shared_ptr<Dense> value) const;
  VariableForm const* form_of(std::string_view name) const;

  std::vector<std::pair<std::string, std::shared_ptr<Dense>>> entries_;
  std::set<std::string> colmajor_;
  std::string layer_;
  std::vector<VariableForm> forms_;
  std::vector<std::string> assigned_;
  // One per replacement or addition, plus the writes of the tensors replaced: with the
  // writes of those held, a count that only grows.
  uint64_t retired_ = 0;
};

}  // namespace velmo
