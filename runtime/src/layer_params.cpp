#include <velmo/layer_params.h>

#include <stdexcept>
#include <utility>

namespace velmo {

std::shared_ptr<LayerParams> LayerParams::create(LayerType type, std::map<std::string, int> const& entries) {
  return std::make_shared<LayerParams>(type, entries);
}

LayerParams::LayerParams(LayerType type, std::map<std::string, int> entries)
    : type_(type), entries_(std::move(entries)) {}

int LayerParams::get(std::string const& key) const {
  auto it = entries_.find(key);
  if (it == entries_.end()) throw std::invalid_argument("LayerParams: no key '" + key + "'");
  return it->second;
}

int LayerParams::get_or(std::string const& key, int fallback) const {
  auto it = entries_.find(key);
  return it == entries_.end() ? fallback : it->second;
}

bool LayerParams::has(std::string const& key) const { return entries_.count(key) != 0; }

std::vector<std::string> LayerParams::keys() const {
  std::vector<std::string> keys;
  keys.reserve(entries_.size());
  for (auto const& entry : entries_) keys.push_back(entry.first);
  return keys;
}

std::shared_ptr<LayerParams> LayerParams::clone() const { return std::make_shared<LayerParams>(type_, entries_); }

void LayerParams::set(std::string const& key, int value) { entries_[key] = value; }

}  // namespace velmo
