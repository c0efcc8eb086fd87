#pragma once
#include <cstring>

namespace zarvo::binding {

// True when the interpreter's version text `running` is of the version the
// module was built for (`compiled`, such as "3.12"): it starts with that text
// and no further digit follows, so "3.12.1" and "3.12+" pass, "3.120" fails.
inline bool interpreterVersionMatches(const char* running, const char* compiled) noexcept {
  if (running == nullptr || compiled == nullptr) return false;
  const std::size_t length = std::strlen(compiled);
  if (std::strncmp(running, compiled, length) != 0) return false;
  const char next = running[length];
  return !(next >= '0' && next <= '9');
}

}  // namespace zarvo::binding
