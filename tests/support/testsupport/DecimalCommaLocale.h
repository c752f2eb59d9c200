#pragma once

// Switches the C library's number format to a locale that writes a decimal comma (as a German or
// French user's does), for as long as the object lives.

#include <clocale>
#include <cstdio>
#include <string>

namespace dravik::test {

class DecimalCommaLocale {
 public:
  DecimalCommaLocale() : m_previous(std::setlocale(LC_NUMERIC, nullptr)) {
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8"}) {
      if (std::setlocale(LC_NUMERIC, name) == nullptr) continue;
      char text[8];
      std::snprintf(text, sizeof text, "%.1f", 0.5);
      if (std::string(text) == "0,5") {
        m_active = true;
        return;
      }
    }
    std::setlocale(LC_NUMERIC, m_previous.c_str());
  }
  ~DecimalCommaLocale() { std::setlocale(LC_NUMERIC, m_previous.c_str()); }
  DecimalCommaLocale(const DecimalCommaLocale&) = delete;
  DecimalCommaLocale& operator=(const DecimalCommaLocale&) = delete;

  /// False where no such locale is installed.
  bool Active() const { return m_active; }

 private:
  std::string m_previous;
  bool m_active = false;
};

}  // namespace dravik::test
