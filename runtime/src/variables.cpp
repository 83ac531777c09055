/*
 * A named store of dense tensors, kept in insertion order and searched linearly by name. It also
 * holds a change count and optional forms that give each variable its shape and layout. `set`
 * normalises a tensor, then replaces or appends it. `assign` also checks the tensor against its
 * form, converts its layout and records names whose values changed. `changes` adds `retired_` to
 * the writes of the held tensors, so it grows on each replacement and each write; `Stamp` compares
 * this count to tell whether a kept host setup is still current. `normalised` turns row-major
 * input into the column-major storage that a form, or a held column-major variable, expects.
 */
#include <velmo/variables.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace velmo {

std::vector<std::string> VariablesImpl::names() const {
  std::vector<std::string> names;
  names.reserve(entries_.size());
  // Names come back in insertion order.
  for (auto const& entry : entries_) names.push_back(entry.first);
  return names;
}

bool VariablesImpl::has(std::string const& name) const {
  return std::any_of(entries_.begin(), entries_.end(), [&](auto const& e) { return e.first == name; });
}

std::shared_ptr<Dense> VariablesImpl::get(std::string const& name) const {
  for (auto const& entry : entries_) {
    if (entry.first == name) return entry.second;
  }
  // `get` throws for a missing name, while `find` and `find_in_place` return null.
  throw std::invalid_argument("Variables: no variable '" + name + "'");
}

std::shared_ptr<Dense> VariablesImpl::find(std::string_view name) const {
  auto const* held = stored(name);
  return held ? *held : nullptr;
}

Dense const* VariablesImpl::find_in_place(std::string_view name) const {
  auto const* held = stored(name);
  return held ? held->get() : nullptr;
}

std::shared_ptr<Dense> const* VariablesImpl::stored(std::string_view name) const {
  for (auto const& entry : entries_) {
    if (entry.first == name) return &entry.second;
  }
  return nullptr;
}

void VariablesImpl::set(std::string const& name, std::shared_ptr<Dense> value) {
  if (!value) throw std::invalid_argument("Variables: no tensor given for '" + name + "'");
  value = normalised(name, std::move(value));
  for (auto& entry : entries_) {
    if (entry.first == name) {
      // Replacing adds the old tensor's writes plus one, so `changes` never falls. For example,
      // `retired_` 5 with an old tensor of 3 writes totals 8; after the swap it is 9.
      retired_ += entry.second->writes() + 1;
      entry.second = std::move(value);
      return;
    }
  }
  // A new name counts as one change.
  ++retired_;
  entries_.emplace_back(name, std::move(value));
}

uint64_t VariablesImpl::changes() const {
  uint64_t count = retired_;
  for (auto const& entry : entries_) count += entry.second->writes();
  return count;
}

namespace {

// One dimension is stored alike in either layout.
bool same_values(Dense const& a, Dense const& b) {
  // A one-dimensional tensor is stored alike in either layout, so a layout difference is ignored
  // for it.
  return a.type() == b.type() && a.dimensions() == b.dimensions() &&
         (a.layout() == b.layout() || a.dimensions().ndims() == 1) &&
         a.size_bytes() == b.size_bytes() && std::memcmp(a.buffer().data(), b.buffer().data(), a.size_bytes()) == 0;
}

}  // namespace

void VariablesImpl::set_forms(std::string layer, std::vector<VariableForm> forms) {
  layer_ = std::move(layer);
  forms_ = std::move(forms);
}

VariableForm const* VariablesImpl::form_of(std::string_view name) const {
  for (auto const& form : forms_) {
    if (form.name == name) return &form;
  }
  return nullptr;
}

void VariablesImpl::assign(std::string const& name, std::shared_ptr<Dense> value) {
  if (!value) throw std::invalid_argument("Variables: no tensor given for '" + name + "'");
  auto const* held = stored(name);
  if (!held) throw std::invalid_argument("Variables: no variable '" + name + "'");
  if (auto const* form = form_of(name)) {
    const Shape given = value->dimensions();
    // Accepts a row-major tensor whose shape is the reverse of a ColMajor form's, for example
    // (4,3) given for a ColMajor (3,4) form.
    const bool read_back = form->layout == Dense::Layout::ColMajor && value->layout() == Dense::Layout::RowMajor &&
                           given == form->shape.reversed();
    if (given != form->shape && !read_back) {
      // The shape a reader of the variable sees first, then the canonical one.
      std::string shapes = form->shape.to_string();
      // When the reversed shape differs, the message lists it first.
      if (form->layout == Dense::Layout::ColMajor && form->shape.reversed() != form->shape)
        shapes = form->shape.reversed().to_string() + " or " + shapes;
      throw std::invalid_argument("Layer '" + layer_ + "': variable '" + name + "' takes the shape " + shapes +
                                  ", got " + given.to_string());
    }
    value = normalised(name, std::move(value));
    // A layout still different from the form's after normalising is converted, except for one
    // dimension.
    if (value->layout() != form->layout && value->dimensions().ndims() > 1) value = value->relayout(form->layout);
  }
  // The comparison runs against the held value before `set` replaces it.
  const bool changed = !same_values(**held, *value);
  set(name, std::move(value));
  // Each name is recorded once, in the order of its first change.
  if (changed && std::find(assigned_.begin(), assigned_.end(), name) == assigned_.end()) assigned_.push_back(name);
}

std::shared_ptr<Dense> VariablesImpl::normalised(std::string const& name, std::shared_ptr<Dense> value) const {
  // Only row-major input is ever converted.
  if (value->layout() != Dense::Layout::RowMajor) return value;
  Shape canonical;
  if (auto const* form = form_of(name)) {
    if (form->layout != Dense::Layout::ColMajor) return value;
    canonical = form->shape;
  } else {
    // Without a form, a name is converted only when it is in `colmajor_` and its held tensor is
    // ColMajor.
    if (colmajor_.count(name) == 0) return value;
    auto const* current = stored(name);
    if (!current || (*current)->layout() != Dense::Layout::ColMajor) return value;
    canonical = (*current)->dimensions();
  }

  if (value->dimensions() == canonical.reversed()) {
    // Row-major (4,3) storage puts element (i,j) at 3i + j, and ColMajor (3,4) puts element (j,i)
    // at the same place. The bytes are therefore reused as the transpose, and nothing is
    // reordered.
    return value->reinterpret(canonical, Dense::Layout::ColMajor);
  }
  // The same shape needs its elements reordered into ColMajor.
  if (value->dimensions() == canonical) return value->relayout(Dense::Layout::ColMajor);
  return value;
}

}  // namespace velmo
