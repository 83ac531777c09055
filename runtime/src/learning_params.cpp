/*
 * Holds a learning type and named double entries: create and clone each build a new shared
 * instance from a type and a copy of the entries, get throws std::invalid_argument for a missing
 * key while has tests for one first, and set adds a key or overwrites its value.
 */
#include <velmo/learning_params.h>

#include <stdexcept>
#include <utility>

namespace velmo {

std::shared_ptr<LearningParams> LearningParams::create(LearningType type,
                                                       std::map<std::string, double> const& entries) {
  return std::make_shared<LearningParams>(type, entries);
}

LearningParams::LearningParams(LearningType type, std::map<std::string, double> entries)
    : type_(type), entries_(std::move(entries)) {}

double LearningParams::get(std::string const& key) const {
  auto it = entries_.find(key);
  if (it == entries_.end()) throw std::invalid_argument("LearningParams: no key '" + key + "'");
  return it->second;
}

bool LearningParams::has(std::string const& key) const { return entries_.count(key) != 0; }

// The keys come in the entries' own iteration order.
std::vector<std::string> LearningParams::keys() const {
  std::vector<std::string> keys;
  keys.reserve(entries_.size());
  for (auto const& entry : entries_) keys.push_back(entry.first);
  return keys;
}

std::shared_ptr<LearningParams> LearningParams::clone() const {
  return std::make_shared<LearningParams>(type_, entries_);
}

void LearningParams::set(std::string const& key, double value) { entries_[key] = value; }

}  // namespace velmo
