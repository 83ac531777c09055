#pragma once
// Parameters of the learning rule of a model's last layer: named doubles and a rule.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace velmo {

enum class LearningType : uint32_t {
  VelmoUnsupervised = 0,  // the built-in unsupervised rule
};

class LearningParams {
 public:
  static std::shared_ptr<LearningParams> create(LearningType type,
                                                std::map<std::string, double> const& entries);

  LearningParams(LearningType type, std::map<std::string, double> entries);

  // std::invalid_argument("LearningParams: no key 'K'") for a missing key.
  double get(std::string const& key) const;
  bool has(std::string const& key) const;
  // Sorted.
  std::vector<std::string> keys() const;
  LearningType learning_type() const { return type_; }
  // An independent copy.
  std::shared_ptr<LearningParams> clone() const;
  // Adds or replaces one entry.
  void set(std::string const& key, double value);

 private:
  LearningType type_;
  std::map<std::string, double> entries_;
};

}  // namespace velmo
