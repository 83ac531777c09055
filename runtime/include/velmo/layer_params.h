#pragma once
// A layer's type and its dictionary of named integer parameters.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <velmo/layer_types.h>

namespace velmo {

class LayerParams {
 public:
  // Any key is accepted; which keys a layer reads is the layer class's business.
  static std::shared_ptr<LayerParams> create(LayerType type, std::map<std::string, int> const& entries);

  LayerParams(LayerType type, std::map<std::string, int> entries);

  // std::invalid_argument("LayerParams: no key 'K'") for a missing key.
  int get(std::string const& key) const;
  // The value, or `fallback` for a missing key.
  int get_or(std::string const& key, int fallback) const;
  bool has(std::string const& key) const;
  // Sorted (model files rely on that order).
  std::vector<std::string> keys() const;
  LayerType layer_type() const { return type_; }
  // An independent copy.
  std::shared_ptr<LayerParams> clone() const;
  // Adds or replaces one entry.
  void set(std::string const& key, int value);
  // How many entries set() added or replaced.
  uint64_t changes() const { return changes_; }

  // Test aid: from now on every key looked up in any dictionary (get, get_or, has;
  // present or not) is passed to `observer` with the dictionary's layer type, so that
  // tests can list the keys each layer type reads. Null stops it. The observer may be
  // called from any thread.
  using ReadObserver = void (*)(LayerType type, std::string const& key);
  static void set_read_observer(ReadObserver observer);

 private:
  using Entry = std::pair<std::string, int>;
  // The entry of `key`, or null.
  Entry const* find(std::string const& key) const;

  LayerType type_;
  // Sorted by key, in one block: a layer has a handful of parameters, read many times
  // over, and a block is read faster than the scattered nodes of a tree.
  std::vector<Entry> entries_;
  uint64_t changes_ = 0;
};

}  // namespace velmo
