#pragma once
// Errors of first-generation programming. Their text starts with the kind of NP that
// failed; callers that catch std::runtime_error see them as such.

#include <stdexcept>
#include <string>

namespace velmo::v1 {

class CnpError : public std::runtime_error {
 public:
  explicit CnpError(std::string const& message);
  ~CnpError() override;
};

class FnpError : public std::runtime_error {
 public:
  explicit FnpError(std::string const& message);
  ~FnpError() override;
};

}  // namespace velmo::v1
