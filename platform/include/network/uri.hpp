#pragma once
#include <stdexcept>
#include <string>

#include "vek/kel/Export.hpp"

namespace network {

class KEL_API uri_syntax_error : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// An absolute URI, checked on construction (RFC 3986).
class KEL_API uri {
 public:
  explicit uri(const std::string& text);
  const std::string& string() const noexcept { return text_; }
  std::string scheme() const;
  std::string host() const;  // an IP literal in its brackets, as written ("[::1]")
  std::string path() const;

 private:
  std::string text_;
};

}  // namespace network
