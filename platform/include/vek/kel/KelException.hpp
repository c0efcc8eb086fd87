#pragma once
#include <stdexcept>
#include <string>

#include "vek/kel/Export.hpp"

namespace vek::kel {

// Base of every exception the middleware and the interface packages throw.
class KEL_API KelException : public std::runtime_error {
 public:
  explicit KelException(const std::string& what) : std::runtime_error(what) {}
  explicit KelException(const char* what) : std::runtime_error(what) {}
};

// A bounded wait (publish, request, connect) ran out.
class KEL_API TimeoutException : public KelException {
 public:
  using KelException::KelException;
};

}  // namespace vek::kel
