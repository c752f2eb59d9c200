#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "collect/LineList.h"

namespace dravik {
namespace {

// Distinct, varied lines so that a line stored at a wrong place or cut at a block edge shows.
std::string LineNo(std::size_t i) {
  return std::to_string(i) + std::string(i % 97, static_cast<char>('a' + i % 26));
}

TEST(LineList, ABoundedListDropsTheOldestFirstAndCountsThem) {
  TLineList lines(3);
  for (const char* text : {"1", "2", "3", "4", "5"}) lines.Add(text);
  EXPECT_EQ(lines.ToVector(), (std::vector<std::string>{"3", "4", "5"}));
  EXPECT_EQ(lines.Dropped(), 2u);
}

TEST(LineList, ClearEmptiesTheListAndResetsTheDroppedCount) {
  TLineList lines(2);
  for (const char* text : {"1", "2", "3"}) lines.Add(text);
  lines.Clear();
  EXPECT_TRUE(lines.Empty());
  EXPECT_EQ(lines.Dropped(), 0u);
  lines.Add("after");
  EXPECT_EQ(lines.ToVector(), std::vector<std::string>{"after"});
}

TEST(LineList, ManyLinesStayIntactAcrossBlocks) {
  // Unbounded, and bounded so that blocks of dropped lines are reused; lines of a few bytes up to
  // more than a whole block (256 KiB).
  for (std::size_t cap : {TLineList::kUnbounded, std::size_t{1000}}) {
    SCOPED_TRACE(cap);
    TLineList lines(cap);
    const std::size_t total = 60000;
    for (std::size_t i = 0; i < total; ++i) {
      if (i % 20000 == 5000)
        lines.Add(std::string(300 * 1024 + i, 'L'));
      else
        lines.Add(LineNo(i));
    }
    const std::size_t kept = std::min(cap, total);
    ASSERT_EQ(lines.Count(), kept);
    EXPECT_EQ(lines.Dropped(), total - kept);
    for (std::size_t k = 0; k < kept; ++k) {
      const std::size_t i = total - kept + k;
      const std::string expected = i % 20000 == 5000 ? std::string(300 * 1024 + i, 'L') : LineNo(i);
      ASSERT_EQ(lines[k], expected) << "line " << i;
    }
  }
}

TEST(LineList, ABoundedListKeepsOnlyTheNewestWhenLinesAreLongerThanABlock) {
  TLineList lines(2);
  for (int i = 0; i < 6; ++i) lines.Add(std::string(200 * 1024 + i * 50 * 1024, static_cast<char>('a' + i)));
  ASSERT_EQ(lines.Count(), 2u);
  EXPECT_EQ(lines[0], std::string(200 * 1024 + 4 * 50 * 1024, 'e'));
  EXPECT_EQ(lines[1], std::string(200 * 1024 + 5 * 50 * 1024, 'f'));
}

TEST(LineList, TagsStayWithTheirLinesAsTheOldestAreDropped) {
  TLineList lines(3);
  for (std::uint32_t i = 1; i <= 5; ++i) lines.Add(std::to_string(i), i * 10);
  lines.SetTag(0, 7);
  ASSERT_EQ(lines.ToVector(), (std::vector<std::string>{"3", "4", "5"}));
  EXPECT_EQ(lines.Tag(0), 7u);
  EXPECT_EQ(lines.Tag(1), 40u);
  EXPECT_EQ(lines.Tag(2), 50u);
}

TEST(LineList, LinesAfterAClearReuseTheStorageOfTheLinesBefore) {
  // A periodic fold fills and clears the list again and again: its blocks must stay, not be freed
  // and faulted in anew.
  TLineList lines(100000);
  for (int i = 0; i < 20000; ++i) lines.Add(LineNo(static_cast<std::size_t>(i)));
  const char* firstBlock = lines[0].data();
  lines.Clear();
  lines.Add("again");
  EXPECT_EQ(lines[0].data(), firstBlock);
}

}  // namespace
}  // namespace dravik
