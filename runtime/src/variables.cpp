#include <velmo/variables.h>

#include <algorithm>
#include <stdexcept>

namespace velmo {

std::vector<std::string> VariablesImpl::names() const {
  std::vector<std::string> names;
  names.reserve(entries_.size());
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
      entry.second = std::move(value);
      return;
    }
  }
  entries_.emplace_back(name, std::move(value));
}

std::shared_ptr<Dense> VariablesImpl::normalised(std::string const& name, std::shared_ptr<Dense> value) const {
  if (colmajor_.count(name) == 0 || value->layout() != Dense::Layout::RowMajor) return value;
  std::shared_ptr<Dense> current;
  for (auto const& entry : entries_) {
    if (entry.first == name) current = entry.second;
  }
  if (!current || current->layout() != Dense::Layout::ColMajor) return value;

  const Shape canonical = current->dimensions();
  if (value->dimensions() == canonical.reversed()) {
    return value->reinterpret(canonical, Dense::Layout::ColMajor);
  }
  if (value->dimensions() == canonical) return value->relayout(Dense::Layout::ColMajor);
  return value;
}

}  // namespace velmo
