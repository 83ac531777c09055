#pragma once
// A layer's named tensors (weights, thresholds, shifts ...).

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
  // Replaces the variable in place, or appends it; no shape check.
  virtual void set(std::string const& name, std::shared_ptr<Dense> value) = 0;
};

// The one implementation; every layer's variables are of this class.
//
// Some variables are canonically ColMajor (for instance the weights of the first-
// generation convolutional and fully connected layers, whose packers read them
// filter-fastest or neuron-fastest). The layer class names them through
// set_colmajor_names(). For such a name, set() compares an incoming tensor with the
// dimensions of the ColMajor tensor already stored (the canonical dimensions), in this
// order:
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

  std::vector<std::string> names() const override;
  bool has(std::string const& name) const override;
  std::shared_ptr<Dense> get(std::string const& name) const override;
  std::shared_ptr<Dense> find(std::string_view name) const override;
  Dense const* find_in_place(std::string_view name) const override;
  void set(std::string const& name, std::shared_ptr<Dense> value) override;

 private:
  // The held pointer of `name`, or null.
  std::shared_ptr<Dense> const* stored(std::string_view name) const;
  std::shared_ptr<Dense> normalised(std::string const& name, std::shared_ptr<Dense> value) const;

  std::vector<std::pair<std::string, std::shared_ptr<Dense>>> entries_;
  std::set<std::string> colmajor_;
};

}  // namespace velmo
