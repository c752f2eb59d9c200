/*
 * Tests the sorted translation table, its key order and the code page table. Keys are UTF-8 but
 * must sort as their UTF-16 code units would, so the file carries its own encoders and compares
 * CompareUtf16Order with a plain std::u16string comparison. The same random texts then feed
 * TNoxTranslationList to check that lookups keep the table sorted. A threaded test lets several
 * threads ask for one missing key at the same moment, and the last tests cover the shared table
 * between startup and shutdown and the rows of CodePages.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "environment/NoxTranslation.h"

namespace dravik {
namespace {

// Reduces a comparison result to -1, 0 or 1, because std::u16string::compare fixes just the sign
// of its result and not its size.
int Sign(int v) { return (v > 0) - (v < 0); }

// Picks the byte count by the size of the code point, then puts six bits into each continuation
// byte: 0xE9 becomes C3 A9, from 0xE9 >> 6 = 3 and 0xE9 & 0x3F = 0x29. Surrogate values are not
// filtered out, so callers must pass real characters.
std::string EncodeUtf8(const std::u32string& text) {
  std::string out;
  for (char32_t c : text) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Characters from 0x10000 up become a surrogate pair. For 0x1F600 the remainder is 0xF600, whose
// upper bits 0x3D give D83D and whose lower ten bits 0x200 give DE00.
std::u16string EncodeUtf16(const std::u32string& text) {
  std::u16string out;
  for (char32_t c : text) {
    if (c < 0x10000) {
      out += static_cast<char16_t>(c);
    } else {
      out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    }
  }
  return out;
}

TEST(NoxTranslationOrder, MatchesUtf16CodeUnitOrder) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  };
  const Case cases[] = {
      {"", "", 0},
      {"", "a", -1},
      {"A", "a", -1},  // letter case significant, upper case first
      {"Z", "a", -1},
      {"ktx", "ktx.flow", -1},  // a prefix sorts first
      {"ktx.flow.checkid", "ktx.flow.checkid", 0},
      {"z", "\u00E9", -1},
      {"\u00FF", "\u0100", -1},
      {"\uD7FF", "\U00010000", -1},  // below the surrogates
      {"\uE000", "\U00010000", 1},   // byte order would say the opposite
      {"\uFFFF", "\U0001F600", 1},
      {"\uFFFD", "\U0010FFFF", 1},
      {"\U0001F600", "\U0001F601", -1},
      {"\U00010400", "\U0001F600", -1},
      {"a\uE000", "a\U00010000b", 1},  // the difference after a common prefix
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(Sign(CompareUtf16Order(c.a, c.b)), c.expected);
    // The swapped call must give the opposite sign; a sort or binary search built on a one-sided
    // comparison would go wrong.
    EXPECT_EQ(Sign(CompareUtf16Order(c.b, c.a)), -c.expected);
  }
}

// Random texts over the ranges where UTF-8 byte order and UTF-16 order part ways.
std::vector<std::u32string> RandomTexts(std::size_t count, unsigned seed) {
  // Values sit on both sides of each place where an encoding changes: 0x7F/0x80, 0x7FF/0x800,
  // 0xD7FF/0xE000 and 0xFFFF/0x10000. Between 0x103FF and 0x10400 the first surrogate moves from
  // D800 to D801.
  const char32_t pool[] = {U'a',    U'b',    U'A',    0x7F,    0x80,     0xE9,   0x7FF,
                           0x800,   0xD7FF,  0xE000,  0xE001,  0xFFFD,   0xFFFF, 0x10000,
                           0x10001, 0x1F600, 0x103FF, 0x10400, 0x10FFFF, U'.'};
  std::mt19937 rng(seed);
  // At most four characters, so that empty texts, repeats and common prefixes turn up often.
  std::uniform_int_distribution<std::size_t> length(0, 4);
  // The upper bound of the distribution is included, hence the minus one.
  std::uniform_int_distribution<std::size_t> pick(0, std::size(pool) - 1);
  std::vector<std::u32string> texts;
  for (std::size_t i = 0; i < count; ++i) {
    std::u32string t;
    for (std::size_t n = length(rng); n > 0; --n) t += pool[pick(rng)];
    texts.push_back(t);
  }
  return texts;
}

TEST(NoxTranslationOrder, AgreesWithUtf16ComparisonOnRandomTexts) {
  const auto texts = RandomTexts(400, 7);
  // Compares neighbours, so 400 texts give 399 pairs; the bound written as i + 1 also holds for an
  // empty list.
  for (std::size_t i = 0; i + 1 < texts.size(); ++i) {
    const auto& a = texts[i];
    const auto& b = texts[i + 1];
    ASSERT_EQ(Sign(CompareUtf16Order(EncodeUtf8(a), EncodeUtf8(b))),
              Sign(EncodeUtf16(a).compare(EncodeUtf16(b))))
        << "pair " << i;
  }
}

TEST(NoxTranslationList, LookupAddsTheDefaultOnceAndKeepsTheFirstText) {
  TNoxTranslationList table;
  TNoxTranslation& first = table.Lookup("ktx.flow.checkid", "Field ID does not exist in set.");
  EXPECT_EQ(first.Key(), "ktx.flow.checkid");
  EXPECT_EQ(first.Text(), "Field ID does not exist in set.");
  EXPECT_EQ(table.Count(), 1);

  TNoxTranslation& second = table.Lookup("ktx.flow.checkid", "Another default");
  // Equal addresses prove that the second lookup returned the stored entry and not a copy with the
  // same text.
  EXPECT_EQ(&second, &first);
  EXPECT_EQ(second.Text(), "Field ID does not exist in set.");
  EXPECT_EQ(table.Count(), 1);

  // A text set on the entry is what every later lookup shows.
  first.SetText("Feld-ID nicht im Satz.");
  EXPECT_EQ(table.Lookup("ktx.flow.checkid", "x").Text(), "Feld-ID nicht im Satz.");
}

TEST(NoxTranslationList, FindReportsPositionOrInsertionPoint) {
  TNoxTranslationList table;
  // Starts at a value that is not a valid answer, which shows that Find sets the index on a miss
  // as well.
  std::int32_t index = 99;
  EXPECT_FALSE(table.Find("a", index));
  EXPECT_EQ(index, 0);

  for (const char* key : {"b", "a", "c", "A"}) table.Lookup(key, key);
  ASSERT_EQ(table.Count(), 4);
  const char* expectedOrder[] = {"A", "a", "b", "c"};
  for (std::int32_t i = 0; i < 4; ++i) EXPECT_EQ(table.Items(i).Key(), expectedOrder[i]);

  struct Case {
    const char* key;
    bool found;
    std::int32_t index;
  };
  // On a miss the index is where the key would have to be inserted: "aa" comes after "a" at 1 and
  // before "b" at 2, so 2, and "d" gets 4, the count.
  const Case cases[] = {{"A", true, 0},  {"a", true, 1},   {"b", true, 2},   {"c", true, 3},  {"0", false, 0},
                        {"B", false, 1}, {"aa", false, 2}, {"bb", false, 3}, {"d", false, 4}, {"", false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    index = -7;
    EXPECT_EQ(table.Find(c.key, index), c.found);
    EXPECT_EQ(index, c.index);
  }
}

TEST(NoxTranslationList, ItemsOutsideTheTableThrow) {
  TNoxTranslationList table;
  table.Lookup("k", "t");
  EXPECT_NO_THROW(table.Items(0));
  EXPECT_THROW(table.Items(1), std::out_of_range);
  // The index is signed, so a negative one has to be refused too.
  EXPECT_THROW(table.Items(-1), std::out_of_range);
}

TEST(NoxTranslationList, NonBmpKeysStayInUtf16Order) {
  const auto texts = RandomTexts(300, 11);
  TNoxTranslationList table;
  std::map<std::string, std::u16string> utf16Of;
  for (const auto& t : texts) {
    table.Lookup(EncodeUtf8(t), "x");
    utf16Of[EncodeUtf8(t)] = EncodeUtf16(t);
  }

  std::vector<std::u16string> expected;
  // The map is ordered by UTF-8 bytes, which differs from UTF-16 order above U+FFFF, so the values
  // need their own sort. Repeated texts collapse in the map just as they do in the table, which
  // keeps both counts equal.
  for (const auto& [utf8, utf16] : utf16Of) expected.push_back(utf16);
  std::sort(expected.begin(), expected.end());

  ASSERT_EQ(static_cast<std::size_t>(table.Count()), expected.size());
  std::vector<std::u16string> actual;
  for (std::int32_t i = 0; i < table.Count(); ++i) {
    actual.push_back(utf16Of.at(table.Items(i).Key()));
    std::int32_t index = -1;
    EXPECT_TRUE(table.Find(table.Items(i).Key(), index));
    EXPECT_EQ(index, i);
  }
  EXPECT_EQ(actual, expected);
}

// Start gate on which waiting threads spin instead of sleeping, so that they leave it within
// nanoseconds of each other and really race.
class SpinGate {
 public:
  explicit SpinGate(int parties) : m_parties(parties) {}
  // The last thread to arrive opens the gate by advancing the round; the others spin until the
  // round differs from the one they read. Waiting for a change of round lets the same gate serve
  // many rounds.
  void ArriveAndWait() {
    // Must be read before the arrival is counted. Read afterwards, it could already be the next
    // round, and the thread would spin forever.
    const int round = m_round.load();
    if (m_waiting.fetch_add(1) + 1 == m_parties) {
      // Reset before the gate opens, because released threads may arrive for the next round at
      // once and must count from zero.
      m_waiting.store(0);
      m_round.fetch_add(1);
    } else {
      while (m_round.load() == round) {
      }
    }
  }

 private:
  // Has to equal the number of threads that use the gate; with fewer arrivals nobody is released.
  const int m_parties;
  std::atomic<int> m_waiting{0};
  std::atomic<int> m_round{0};
};

TEST(NoxTranslationList, RacingLookupsOfAMissingKeyAddOneEntry) {
  // One thread per core: spinning threads beyond the core count would only wait for each other.
  const int threadCount = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 2u, 4u));
  constexpr int kRounds = 300;
  constexpr int kPrefilled = 20000;
  TNoxTranslationList table;
  // Existing entries behind the raced keys make each of their insertions move many pointers, which
  // widens the window a missing lock would leave open between the search and the insertion. The
  // prefill itself goes in ascending order, so it only appends.
  for (int i = 0; i < kPrefilled; ++i) {
    std::string number = std::to_string(i);
    // Padding to six digits makes text order equal number order: 42 becomes "ktx.z.000042".
    // Unpadded, "10" would sort before "9". The raced "ktx.a." keys sort before these.
    table.Lookup("ktx.z." + std::string(6 - number.size(), '0') + number, "base");
  }

  // Sized before the threads start, and each thread appends to its own inner vector, so recording
  // needs no lock.
  std::vector<std::vector<const TNoxTranslation*>> seen(threadCount);
  SpinGate gate(threadCount);
  std::vector<std::thread> threads;
  for (int t = 0; t < threadCount; ++t) {
    // t is captured by value because the loop goes on changing it; the rest is shared by reference
    // and stays alive until the joins.
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        // All threads ask for the same missing key at once, each with its own default text.
        const std::string key = "ktx.a.race." + std::to_string(r);
        const std::string text = "from thread " + std::to_string(t);
        // Key and text are built before the gate, so that almost nothing but the lookup itself
        // follows it.
        gate.ArriveAndWait();
        seen[t].push_back(&table.Lookup(key, text));
      }
    });
  }
  for (auto& th : threads) th.join();

  ASSERT_EQ(table.Count(), kPrefilled + kRounds);
  for (int r = 0; r < kRounds; ++r) {
    const TNoxTranslation* entry = seen[0][r];
    // The same address in each thread means that one insertion won and the others found its entry.
    // The pointers are read after later rounds have inserted more, so entries must not move in
    // memory.
    for (int t = 1; t < threadCount; ++t) ASSERT_EQ(seen[t][r], entry) << "round " << r;
    // Which thread wins is open, so just the start of the text is checked.
    EXPECT_EQ(entry->Text().rfind("from thread ", 0), 0u);
  }
  for (std::int32_t i = 0; i + 1 < table.Count(); ++i) {
    // Strictly ascending order also rules out duplicate keys.
    ASSERT_LT(CompareUtf16Order(table.Items(i).Key(), table.Items(i + 1).Key()), 0);
  }
}

TEST(NoxTranslationShared, StartupMakesTheTableAndShutdownEmptiesIt) {
  NoxTranslationStartup();
  TNoxTranslationList& shared = Translations();
  EXPECT_EQ(&Translations(), &shared);
  EXPECT_EQ(shared.Lookup("ktx.flow.checkid", "Field ID does not exist in set.").Text(),
            "Field ID does not exist in set.");
  EXPECT_GE(shared.Count(), 1);
  NoxTranslationShutdown();
  // The reference from before the shutdown is still used: the table is emptied, not destroyed.
  EXPECT_EQ(shared.Count(), 0);
}

TEST(NoxTranslationCodePages, TableHoldsAllRowsSortedById) {
  ASSERT_EQ(CodePages.size(), 140u);
  for (std::size_t i = 0; i + 1 < CodePages.size(); ++i) {
    EXPECT_LT(CodePages[i].CPID, CodePages[i + 1].CPID) << "row " << i;
  }
  std::set<std::int32_t> ids;
  for (const TCPData& row : CodePages) {
    EXPECT_FALSE(row.CPName.empty());
    ids.insert(row.CPID);
  }
  EXPECT_EQ(ids.size(), 140u);

  // Rows are identified by number, not by name: 50220 and 50222 share "iso-2022-jp".
  const TCPData samples[] = {{37, "IBM037"},         {437, "IBM437"},
                             {858, "IBM00858"},      {949, "ks_c_5601-1987"},
                             {1200, "utf-16"},       {1201, "unicodeFFFE"},
                             {1252, "Windows-1252"}, {10000, "macintosh"},
                             {20127, "us-ascii"},    {20833, "x-EBCDIC-KoreanExtended"},
                             {28605, "iso-8859-15"}, {38598, "iso-8859-8-i"},
                             {50220, "iso-2022-jp"}, {50221, "csISO2022JP"},
                             {50222, "iso-2022-jp"}, {54936, "GB18030"},
                             {57011, "x-iscii-pa"},  {65000, "utf-7"},
                             {65001, "utf-8"}};
  for (const TCPData& sample : samples) {
    const auto it = std::find_if(CodePages.begin(), CodePages.end(),
                                 [&](const TCPData& row) { return row.CPID == sample.CPID; });
    // Ends the test before a missing row would make the lines below dereference end().
    ASSERT_NE(it, CodePages.end()) << sample.CPID;
    EXPECT_EQ(it->CPName, sample.CPName) << sample.CPID;
  }
  EXPECT_EQ(CodePages.front().CPID, 37);
  EXPECT_EQ(CodePages.back().CPID, 65001);
}

}  // namespace
}  // namespace dravik
