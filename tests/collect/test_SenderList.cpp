// The sender list: arrival order, letter case, the bound on listed senders, and an index that
// addresses chosen by an outsider cannot pile into one place.

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

#include "collect/SenderList.h"
#include "report/HtmlReport.h"

namespace dravik {
namespace {

std::string Address(std::uint32_t n) {
  char text[32];
  std::snprintf(text, sizeof text, "10.%u.%u.%u", n >> 16 & 0xFF, n >> 8 & 0xFF, n & 0xFF);
  return text;
}

TEST(SenderList, KeepsTheFirst65536SendersAndCountsTheRestTogether) {
  TSenderList list;
  for (std::uint32_t n = 0; n < kMaxListedSenders + 1000; ++n) list.Count(Address(n));
  list.Count(Address(7));                      // listed: still counted as itself
  list.Count(Address(kMaxListedSenders + 5));  // seen before, beyond the bound
  list.Count("FD00::1");                       // new, beyond the bound
  ASSERT_EQ(list.Size(), kMaxListedSenders);
  for (std::uint32_t n = 0; n < kMaxListedSenders; ++n) {
    ASSERT_EQ(list[n].Address, Address(n));
    ASSERT_EQ(list[n].Count, n == 7 ? 2u : 1u);
  }
  EXPECT_EQ(list.OtherSenders(), 1002u);
  EXPECT_EQ(kOtherSendersCaption, "other senders");
}

TEST(SenderList, AFewSendersHaveNoOtherSenders) {
  TSenderList list;
  for (const char* a : {"192.0.2.7", "FE80::1", "fe80::1"}) list.Count(a);
  EXPECT_EQ(list.Size(), 2u);
  EXPECT_EQ(list.OtherSenders(), 0u);
}

// Addresses picked so that an unkeyed FNV-1a puts every one of them into the first 1024 slots of
// any table up to 2^19 slots (the attack that made the list quadratic) spread over the whole table
// under the keyed hash, as ordinary addresses do.
TEST(SenderList, AddressesCraftedAgainstAFixedHashSpreadOverTheIndex) {
  auto fnv1a = [](const std::string& text) {
    std::uint32_t h = 2166136261u;
    for (char c : text) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
    return h;
  };
  std::set<std::uint64_t> slots;
  std::size_t crafted = 0;
  for (std::uint32_t n = 0; crafted < 4000; ++n) {
    char text[48];
    std::snprintf(text, sizeof text, "2001:db8::%x:%x", n >> 16, n & 0xFFFF);
    if ((fnv1a(text) & 0x7FFFF) >= 1024) continue;
    ++crafted;
    slots.insert(SenderAddressHash(text) >> 32 & 0x1FFFF);  // the slot in a table of 2^17
  }
  // 4000 keys in 131072 slots: about 60 share a slot by chance; a fixed hash aimed at gives <= 1024.
  EXPECT_GT(slots.size(), 3800u);
  EXPECT_EQ(SenderAddressHash("FE80::1"), SenderAddressHash("fe80::1"));
  EXPECT_NE(SenderAddressHash("fe80::1"), SenderAddressHash("fe80::2"));
}

TEST(SenderList, TheHtmlReportShowsTheOtherSendersAfterTheListedOnes) {
  THtmlReport report;
  report.Senders.push_back({"192.0.2.7", 5});
  const std::string without = RenderHtmlReport(report);
  EXPECT_EQ(without.find(kOtherSendersCaption), std::string::npos);
  report.OtherSenders = 1234567;
  const std::string with = RenderHtmlReport(report);
  const std::size_t listed = with.find("192.0.2.7");
  const std::size_t other = with.find("<td>other senders</td><td class=\"num\">1234567</td>");
  ASSERT_NE(other, std::string::npos);
  EXPECT_LT(listed, other);
}

}  // namespace
}  // namespace dravik
