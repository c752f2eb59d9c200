#pragma once

// Helpers for the environment tests: environment variables set for one test, temporary folders,
// and compiled tz database files made from a rule string.

#include <stdlib.h>
#include <time.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>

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

/// A fresh folder below the system's temporary folder, removed with its contents at the end.
class TempFolder {
 public:
  TempFolder() {
    std::random_device random;
    m_path = std::filesystem::temp_directory_path() / ("dravik-env-" + std::to_string(random()));
    std::filesystem::create_directories(m_path);
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& Path() const { return m_path; }
  std::string Str() const { return m_path.string(); }

 private:
  std::filesystem::path m_path;
};

inline void WriteBytes(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  // A new file rather than a truncated one: rewriting in place makes some file systems flush.
  std::error_code ec;
  std::filesystem::remove(path, ec);
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

inline std::string ReadBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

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
