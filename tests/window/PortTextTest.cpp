#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "window/PortText.h"

namespace dravik {
namespace {

struct IntCase {
  const char* text;
  std::optional<std::int32_t> value;  // nullopt: not an integer
};

TEST(TextToInt32, AcceptsDecimalAndHexFormsAndRejectsEverythingElse) {
  const IntCase cases[] = {
      {"6343", 6343},
      {"   6343", 6343},  // leading spaces
      {"+80", 80},
      {"-1", -1},
      {"007", 7},
      {"$18C7", 0x18C7},
      {"x18c7", 0x18C7},
      {"X18C7", 0x18C7},
      {"0x18C7", 0x18C7},
      {"0X18c7", 0x18C7},
      {"-$10", -16},
      {"  -0x10", -16},
      {"2147483647", 2147483647},
      {"-2147483648", INT32_MIN},
      {"$7FFFFFFF", INT32_MAX},
      {"$FFFFFFFF", -1},             // hexadecimal may use all 32 bits
      {"$00000000FF", 255},          // leading zeros do not overflow
      {"2147483648", std::nullopt},  // decimal overflow
      {"-2147483649", std::nullopt},
      {"$100000000", std::nullopt},  // hexadecimal overflow
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"abc", std::nullopt},
      {"6343 ", std::nullopt},   // trailing space
      {"63x43", std::nullopt},   // trailing junk
      {"\t6343", std::nullopt},  // only spaces may lead
      {"+", std::nullopt},
      {"$", std::nullopt},
      {"0x", std::nullopt},
      {"--1", std::nullopt},
      {"12AB", std::nullopt},  // hex digits need a hex prefix
      {"$12G", std::nullopt},
      {"1.5", std::nullopt},
  };
  for (const IntCase& c : cases) {
    SCOPED_TRACE(std::string("text \"") + c.text + "\"");
    if (c.value) {
      EXPECT_EQ(TextToInt32(c.text), *c.value);
    } else {
      try {
        TextToInt32(c.text);
        ADD_FAILURE() << "accepted";
      } catch (const PortTextError& e) {
        EXPECT_EQ(std::string(e.what()), std::string("''") + c.text + "'' ist kein gültiger Integer-Wert");
      }
    }
  }
}

TEST(PortFromText, TakesPortsAndRefusesValuesOutsideThePortRange) {
  EXPECT_EQ(PortFromText("6343"), 6343);
  EXPECT_EQ(PortFromText("0"), 0);  // the system chooses
  EXPECT_EQ(PortFromText("65535"), 65535);
  EXPECT_EQ(PortFromText("$FFFF"), 65535);
  for (const char* text : {"65536", "70000", "-1", "$FFFFFFFF"}) {
    SCOPED_TRACE(text);
    try {
      PortFromText(text);
      ADD_FAILURE() << "accepted";
    } catch (const PortTextError& e) {
      EXPECT_EQ(std::string(e.what()),
                std::string("Port \"") + text +
                    "\" is not a UDP port: enter a number from 1 to 65535, or 0 to let the "
                    "system choose a free port.");
    }
  }
  EXPECT_THROW(PortFromText("abc"), PortTextError);
}

}  // namespace
}  // namespace dravik
