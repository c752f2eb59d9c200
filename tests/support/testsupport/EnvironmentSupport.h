#pragma once

// Helpers for the environment tests: environment variables set for one test and compiled tz
// database files made from a rule string (temporary folders and file bytes: testsupport/Files.h).

#include <stdlib.h>
#include <time.h>

#include <cstdint>
#include <optional>
#include <string>

#include "testsupport/Files.h"

namespace dravik::test {

/// Sets (or unsets, for nullopt) an environment variable until the end of the scope; re-reads the
/// C library's time zone both times.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : m_name(std::move(name)) {
    if (const char* old = std::getenv(m_name.c_str())) m_old = old;
    Apply(value);
  }
  ~ScopedEnv() { Apply(m_old); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void Apply(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(m_name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(m_name.c_str());
    }
    ::tzset();
  }
  std::string m_name;
  std::optional<std::string> m_old;
};

inline void AppendU32(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(value >> shift);
}

/// A compiled zone file (TZif) without transitions: one local time type of utoffSeconds named
/// abbreviation, and, from version 2 on, the footer rule.
inline std::string ZoneFileBytes(const std::string& footer, std::int32_t utoffSeconds = 0,
                                 const std::string& abbreviation = "ZZZ", char version = '2') {
  auto block = [&](std::string& out) {
    out += "TZif";
    out += version;
    out += std::string(15, '\0');
    std::uint32_t chars = static_cast<std::uint32_t>(abbreviation.size() + 1);
    for (std::uint32_t count : {0u, 0u, 0u, 0u, 1u, chars})
      AppendU32(out, count);  // isut isstd leap time type char
    AppendU32(out, static_cast<std::uint32_t>(utoffSeconds));
    out += '\0';  // isdst
    out += '\0';  // abbreviation index
    out += abbreviation;
    out += '\0';
  };
  std::string bytes;
  block(bytes);
  if (version == '\0') return bytes;
  block(bytes);
  bytes += '\n' + footer + '\n';
  return bytes;
}

}  // namespace dravik::test
