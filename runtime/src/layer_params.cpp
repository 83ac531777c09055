/*
 * Holds a layer's integer parameters as key/value pairs in a vector kept sorted by key: the
 * constructor takes that order from a std::map, and set preserves it by inserting at the
 * lower_bound position. Every read through get, get_or or has goes through find, which first
 * reports the layer type and key to a process-wide observer when one is installed. get throws
 * std::invalid_argument for a missing key, while get_or returns the caller's fallback. set counts
 * each call in changes_, and clone copy-constructs the whole object into a new shared instance.
 */
#include <velmo/layer_params.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <utility>

namespace velmo {

std::shared_ptr<LayerParams> LayerParams::create(LayerType type, std::map<std::string, int> const& entries) {
  return std::make_shared<LayerParams>(type, entries);
}

// A map's entries come sorted by key.
LayerParams::LayerParams(LayerType type, std::map<std::string, int> entries)
    : type_(type), entries_(std::make_move_iterator(entries.begin()), std::make_move_iterator(entries.end())) {}

namespace {

// The observer pointer is atomic so it can be replaced while other threads read parameters;
// nullptr means no reporting.
std::atomic<LayerParams::ReadObserver> read_observer{nullptr};

}  // namespace

void LayerParams::set_read_observer(ReadObserver observer) { read_observer.store(observer); }

LayerParams::Entry const* LayerParams::find(std::string const& key) const {
  // The observer sees every probe, including has() and get_or on missing keys.
  if (ReadObserver observer = read_observer.load(std::memory_order_relaxed)) observer(type_, key);
  // A scan: with a handful of entries, comparing lengths first beats comparing the
  // characters of every key a binary search meets.
  for (auto const& entry : entries_) {
    if (entry.first == key) return &entry;
  }
  return nullptr;
}

int LayerParams::get(std::string const& key) const {
  Entry const* entry = find(key);
  if (!entry) throw std::invalid_argument("LayerParams: no key '" + key + "'");
  return entry->second;
}

int LayerParams::get_or(std::string const& key, int fallback) const {
  Entry const* entry = find(key);
  return entry ? entry->second : fallback;
}

bool LayerParams::has(std::string const& key) const { return find(key) != nullptr; }

std::vector<std::string> LayerParams::keys() const {
  std::vector<std::string> keys;
  keys.reserve(entries_.size());
  for (auto const& entry : entries_) keys.push_back(entry.first);
  return keys;
}

std::shared_ptr<LayerParams> LayerParams::clone() const { return std::make_shared<LayerParams>(*this); }

void LayerParams::set(std::string const& key, int value) {
  // The counter grows even when the key already holds the same value.
  ++changes_;
  // lower_bound requires entries_ to be sorted by key, which the constructor and this insertion
  // keep. For example, inserting "b" into {"a", "c"} places it between them.
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                             [](Entry const& entry, std::string const& k) { return entry.first < k; });
  if (it != entries_.end() && it->first == key) {
    it->second = value;
  } else {
    entries_.emplace(it, key, value);
  }
}

}  // namespace velmo
