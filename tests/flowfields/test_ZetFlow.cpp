/*
 * Exercises the field set that maps numeric field ids to byte slots in a flow buffer, and the
 * global catalogue from which sets are filled by name. The usual path through a test is: build
 * fields, add them, which sorts by id and lays out the slots, take a buffer from NewFlow, write
 * through the typed accessors, then compare with the raw bytes. List operations such as Insert,
 * SetItem and Delete change the fields but not the layout, and several tests depend on that gap.
 * The catalogue is a global, so tests that use it bracket their work with ZetFlowStartup and
 * ZetFlowShutdown. The translation table and the C locale are also process-wide, and tests that
 * change them put the old value back.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "environment/NoxTranslation.h"
#include "flowfields/ZetFlow.h"

namespace dravik {
namespace {

// Builds a field whose remaining properties follow from its id: Field(5, zftWord) is named "F5",
// displayed as "F5 shown" and has position 50. Negative ids are accepted here, because it is the
// set and not the field that refuses them.
std::unique_ptr<TZetField> Field(std::int16_t id, TZetFieldKind kind, bool save = true, std::string name = "",
                                 std::string alias = "") {
  if (name.empty()) name = "F" + std::to_string(id);
  return std::make_unique<TZetField>(id, name, alias, kind, MakeVisibilitySet({zvSFlow}), name + " shown",
                                     id * 10, save);
}

// Returns the ids in list order without sorting, so a comparison against it also checks the order
// of the fields.
std::vector<std::int16_t> Ids(const TZetFieldSet& set) {
  std::vector<std::int16_t> ids;
  for (std::int32_t i = 0; i < set.Count(); ++i) ids.push_back(set.Item(i).Id());
  return ids;
}

// Reads a value straight from the buffer, bypassing the set, to prove where an accessor put its
// bytes. It copies with memcpy because slots are packed and an offset may be unaligned for T.
// Nothing checks the range, so offset plus sizeof(T) must lie within the buffer.
template <typename T>
T RawAt(const TZetFlowBuffer& flow, std::size_t offset) {
  T value;
  std::memcpy(&value, flow.data() + offset, sizeof value);
  return value;
}

// Checks the half-open range from..to, so ZeroBytes(flow, 14, 22) looks at bytes 14 to 21. An
// empty range counts as zero.
bool ZeroBytes(const TZetFlowBuffer& flow, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i) {
    if (flow.data()[i] != std::byte{0}) return false;
  }
  return true;
}

// The worked example: stored ids 0 (date), 2 (IPv4) and 5 (word), and id 3 (int64) not stored.
TZetFieldSet ExampleSet() {
  // The fields are added out of order on purpose, so that the expected offsets can only come from
  // sorting by id.
  TZetFieldSet set;
  set.add(Field(5, zftWord));
  set.add(Field(3, zftInt64, false));
  set.add(Field(0, zftDate));
  set.add(Field(2, zftIpV4));
  return set;
}

// Covers the two constructors and the copy. The form with two extra ids makes a double field and
// takes no alias; the plain form reports -1, -1 as its double ids.
TEST(ZetField, ConstructorsFillEveryProperty) {
  const TZetField plain(7, "SourceIP", "srcip", zftIp, MakeVisibilitySet({zvNetflow9, zvIPFIX}), "Source IP",
                        42, true);
  EXPECT_EQ(plain.Id(), 7);
  EXPECT_EQ(plain.Name(), "SourceIP");
  EXPECT_EQ(plain.alias(), "srcip");
  EXPECT_EQ(plain.Kind(), zftIp);
  // Each visibility flag is one bit: zvNetflow9 and zvIPFIX together give bits 1 and 4, and
  // zvSniffer below gives bit 3.
  EXPECT_EQ(plain.Visibility(), 0b10010);
  EXPECT_EQ(plain.DisplayName(), "Source IP");
  EXPECT_EQ(plain.Position(), 42);
  EXPECT_TRUE(plain.Save());
  EXPECT_FALSE(plain.Double());
  EXPECT_EQ(plain.DoubleID(), (TDoubleArray{-1, -1}));

  const TZetField pair(9, 3, -5, "Pair", zftInt64, MakeVisibilitySet({zvSniffer}), "Pair shown", -1, false);
  EXPECT_EQ(pair.Id(), 9);
  EXPECT_EQ(pair.Name(), "Pair");
  EXPECT_EQ(pair.alias(), "");
  EXPECT_TRUE(pair.Double());
  // The pair ids are stored as given, even a negative one. The rule against negative ids concerns
  // the field's own id once it enters a set.
  EXPECT_EQ(pair.DoubleID(), (TDoubleArray{3, -5}));
  EXPECT_EQ(pair.Kind(), zftInt64);
  EXPECT_EQ(pair.Visibility(), 0b01000);
  EXPECT_EQ(pair.Position(), -1);
  EXPECT_FALSE(pair.Save());

  const TZetField copy(pair);
  EXPECT_EQ(copy.Id(), 9);
  EXPECT_EQ(copy.Name(), "Pair");
  EXPECT_EQ(copy.DisplayName(), "Pair shown");
  EXPECT_TRUE(copy.Double());
  EXPECT_EQ(copy.DoubleID(), (TDoubleArray{3, -5}));
  EXPECT_EQ(copy.Visibility(), pair.Visibility());
  EXPECT_EQ(copy.Position(), -1);
  EXPECT_FALSE(copy.Save());
}

TEST(ZetField, UnknownKindIsRefused) {
  const auto bad = static_cast<TZetFieldKind>(10);
  EXPECT_THROW(TZetField(1, "X", "", bad, 0, "", 0, true), std::invalid_argument);
  EXPECT_THROW(TZetField(1, 2, 3, "X", bad, 0, "", 0, true), std::invalid_argument);
  TZetField field(1, "X", "", zftWord, 0, "", 0, true);
  // A refused SetKind must leave the old kind in place, which the next check confirms.
  EXPECT_THROW(field.SetKind(bad), std::invalid_argument);
  EXPECT_EQ(field.Kind(), zftWord);
}

TEST(ZetFieldSet, PlainSetHasNoLayout) {
  TZetFieldSet set;
  EXPECT_EQ(set.Size(), 0u);
  EXPECT_TRUE(set.Info().empty());
  EXPECT_FALSE(set.Combined());
  // The list starts with the marker "V6" even when there are no fields, so an empty set does not
  // give an empty string.
  EXPECT_EQ(set.GetCommaList(), "V6");
  TZetFlowBuffer flow = set.NewFlow();
  EXPECT_EQ(flow.size(), 0u);
  try {
    set.CheckId(0, flow);
    FAIL() << "CheckId accepted id 0 on a set without layout";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Field ID does not exist in set.");
  }
}

// The layout table is indexed by id and reaches up to the highest one, so a single field with id 5
// gives six entries. CheckId tests only whether the id falls inside that table, not whether a
// field with that id exists: ids 0 to 4 pass here.
TEST(ZetFieldSet, CheckIdCoversEveryIdOfTheLayoutTable) {
  TZetFieldSet set;
  set.add(Field(5, zftCardinal));
  ASSERT_EQ(set.Info().size(), 6u);
  for (std::size_t id = 0; id < 5; ++id) {
    const TZetFieldInfo& entry = set.Info()[id];
    // Entries for ids without a field are all zero, which reads as a zftWord at offset 0. Their
    // double ids are 0, while a real plain field has -1, as the check on entry 5 shows.
    EXPECT_EQ(entry.Offset, 0);
    EXPECT_EQ(entry.Kind, zftWord);
    EXPECT_EQ(entry.Double1, 0);
    EXPECT_EQ(entry.Double2, 0);
  }
  EXPECT_EQ(set.Info()[5].Kind, zftCardinal);
  EXPECT_EQ(set.Info()[5].Double1, -1);
  TZetFlowBuffer flow = set.NewFlow();
  for (std::int16_t id = 0; id <= 5; ++id) EXPECT_NO_THROW(set.CheckId(id, flow)) << id;
  // The list is made of int because a braced list needs one common type; the cast in the loop
  // brings each value back to the id type.
  for (int id : {-1, 6, int{std::numeric_limits<std::int16_t>::min()}}) {
    EXPECT_THROW(set.CheckId(static_cast<std::int16_t>(id), flow), std::runtime_error) << id;
  }
}

TEST(ZetFieldSet, CheckIdMessageComesFromTheTranslationTable) {
  // Lookup returns a reference into the shared table, so SetText changes what CheckId reports from
  // then on. The text is saved first, since other tests compare with the English message.
  TNoxTranslation& entry = Translations().Lookup("ktx.flow.checkid", "Field ID does not exist in set.");
  const std::string original = entry.Text();
  entry.SetText("Feld-ID ist nicht im Satz.");
  TZetFieldSet set;
  TZetFlowBuffer flow = set.NewFlow();
  try {
    set.CheckId(3, flow);
    // ADD_FAILURE lets the test carry on, where FAIL would return and skip the line that restores
    // the text.
    ADD_FAILURE() << "CheckId accepted an id outside the layout";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Feld-ID ist nicht im Satz.");
  }
  entry.SetText(original);
}

// Stored fields are packed without padding: the date takes bytes 0 to 7, the IPv4 address 8 to 11
// and the word 12 to 13. Field 3 gets no slot, yet its 8 bytes still count in Size, hence 14 + 8 =
// 22.
TEST(ZetFieldSet, StoredFieldsArePackedInIdOrder) {
  TZetFieldSet set = ExampleSet();
  EXPECT_EQ(Ids(set), (std::vector<std::int16_t>{0, 2, 3, 5}));
  EXPECT_EQ(set.Size(), 22u);
  ASSERT_EQ(set.Info().size(), 6u);
  EXPECT_EQ(set.Info()[0].Offset, 0);
  EXPECT_EQ(set.Info()[2].Offset, 8);
  EXPECT_EQ(set.Info()[5].Offset, 12);
  EXPECT_EQ(set.Info()[3].Kind, zftInt64);
  EXPECT_EQ(set.Info()[3].Offset, 0);  // not stored: no slot of its own

  TZetFlowBuffer flow = set.NewFlow();
  ASSERT_EQ(flow.size(), 22u);
  set.WriteDate(flow, 0, 45000.25);
  set.WriteIp(flow, 2, MakeNoxIPv4({10, 1, 2, 3}));
  set.WriteWord(flow, 5, 0xBEEF);
  EXPECT_EQ(RawAt<double>(flow, 0), 45000.25);
  EXPECT_EQ(RawAt<TIPv4>(flow, 8), (TIPv4{10, 1, 2, 3}));
  EXPECT_EQ(RawAt<std::uint16_t>(flow, 12), 0xBEEF);
  // The 8 bytes counted for the field that is not stored end up behind the last slot and stay
  // zero.
  EXPECT_TRUE(ZeroBytes(flow, 14, 22));

  // Storing every field gives id 3 its own slot at 12 and pushes id 5 from 12 to 20. Size stays at
  // 22, as it had counted those bytes before. Offsets move, so a buffer filled under the old
  // layout no longer matches the new one.
  set.SaveAll();
  EXPECT_EQ(set.Size(), 22u);
  EXPECT_EQ(set.Info()[0].Offset, 0);
  EXPECT_EQ(set.Info()[2].Offset, 8);
  EXPECT_EQ(set.Info()[3].Offset, 12);
  EXPECT_EQ(set.Info()[5].Offset, 20);
  EXPECT_TRUE(set.Item(2).Save());
}

TEST(ZetFieldSet, AddSortsByIdAndLaysOutInThatOrder) {
  TZetFieldSet set;
  set.add(Field(7, zftMac));
  set.add(Field(2, zftCardinal));
  set.add(Field(4, zftIp));
  EXPECT_EQ(Ids(set), (std::vector<std::int16_t>{2, 4, 7}));
  // The offsets show the widths: 4 bytes for the cardinal, 18 for the IP and 6 for the MAC, so the
  // slots start at 0, 4 and 22 and end at 28.
  EXPECT_EQ(set.Info()[2].Offset, 0);
  EXPECT_EQ(set.Info()[4].Offset, 4);
  EXPECT_EQ(set.Info()[7].Offset, 22);
  EXPECT_EQ(set.Size(), 28u);
  EXPECT_EQ(set.GetCommaList(), "V6,F2,F4,F7");
}

TEST(ZetFieldSet, CombinedAndDoubleIdsFollowTheLastLayout) {
  TZetFieldSet set;
  set.add(Field(1, zftWord));
  EXPECT_FALSE(set.Combined());
  set.add(std::make_unique<TZetField>(3, 1, 2, "Pair", zftInt64, 0, "", 0, true));
  EXPECT_TRUE(set.Combined());
  EXPECT_EQ(set.Info()[3].Double1, 1);
  EXPECT_EQ(set.Info()[3].Double2, 2);
  EXPECT_EQ(set.Info()[1].Double1, -1);

  // Plain list operations leave the layout as it was until the next add.
  set.Delete(1);
  // The double field is gone from the list, but Combined reports what the last layout found. The
  // next add lays out again and clears it.
  EXPECT_TRUE(set.Combined());
  set.add(Field(2, zftWord));
  EXPECT_FALSE(set.Combined());
}

// With equal ids a binary search may land anywhere in the run, so find has to step back to the
// first one. GetField relies on the same result and returns a pointer to the field held by the
// set.
TEST(ZetFieldSet, FindGivesTheFirstOfEqualIds) {
  TZetFieldSet set;
  set.add(Field(4, zftWord, true, "Late"));
  set.add(Field(1, zftWord));
  for (int copy = 0; copy < 4; ++copy) set.add(Field(4, zftWord, true, "Later"));
  set.add(Field(9, zftWord));
  ASSERT_EQ(Ids(set), (std::vector<std::int16_t>{1, 4, 4, 4, 4, 4, 9}));
  std::int32_t index = -1;
  ASSERT_TRUE(set.find(4, index));
  EXPECT_EQ(index, 1);
  EXPECT_EQ(set.GetField(4), &set.Item(1));
  EXPECT_EQ(set.GetField(9), &set.Item(6));
  // Every run length of duplicates at every place in lists of up to 14 fields.
  for (int before = 0; before < 5; ++before) {
    for (int duplicates = 1; duplicates < 7; ++duplicates) {
      for (int after = 0; after < 3; ++after) {
        TZetFieldSet run;
        for (int i = 0; i < before; ++i)
          run.Insert(run.Count(), Field(static_cast<std::int16_t>(i), zftWord));
        // Insert at Count appends without sorting. The search needs sorted ids, so the blocks go
        // in ascending order: 0 and up, then the run of 10s, then 20 and up. The first 10
        // therefore sits at index `before`.
        for (int i = 0; i < duplicates; ++i) run.Insert(run.Count(), Field(10, zftWord));
        for (int i = 0; i < after; ++i)
          run.Insert(run.Count(), Field(static_cast<std::int16_t>(20 + i), zftWord));
        std::int32_t first = -1;
        ASSERT_TRUE(run.find(10, first));
        EXPECT_EQ(first, before) << before << " before, " << duplicates << " duplicates, " << after
                                 << " after";
      }
    }
  }
  for (std::int16_t missing : {0, 2, 5, 10, -1}) {
    // find leaves the index untouched on a miss, which the odd start value makes visible. FindName
    // behaves differently and sets it to -1.
    index = 77;
    EXPECT_FALSE(set.find(missing, index)) << missing;
    EXPECT_EQ(index, 77) << missing;
    EXPECT_EQ(set.GetField(missing), nullptr);
  }
}

TEST(ZetFieldSet, SetItemKeepsTheOldLayoutUntilTheNextAdd) {
  TZetFieldSet set;
  set.add(Field(1, zftMac));
  set.add(Field(2, zftCardinal));
  set.add(Field(3, zftWord));
  // After this the ids run 8, 2, 3. The layout table still has four entries, for ids 0 to 3, and
  // knows nothing of id 8.
  set.SetItem(0, Field(8, zftInt64));
  std::int32_t index = -1;
  EXPECT_FALSE(set.find(8, index));  // the list is no longer sorted: the search misses
  EXPECT_EQ(set.Info().size(), 4u);
  EXPECT_EQ(set.Info()[1].Kind, zftMac);  // still the replaced field
  set.add(Field(0, zftWord));
  EXPECT_EQ(Ids(set), (std::vector<std::int16_t>{0, 2, 3, 8}));
  EXPECT_TRUE(set.find(8, index));
  EXPECT_EQ(index, 3);
  ASSERT_EQ(set.Info().size(), 9u);
  // Words at ids 0 and 3 and the cardinal at id 2 come first: 2 + 4 + 2 = 8.
  EXPECT_EQ(set.Info()[8].Offset, 8);
  EXPECT_EQ(set.Info()[8].Kind, zftInt64);
  EXPECT_EQ(set.Info()[1].Kind, zftMac);  // an id no field has keeps what its entry held
}

// The search walks the fields in list order and tests the name and then the alias of each one. A
// name therefore beats an alias only within the same field, not across the list.
TEST(ZetFieldSet, FindNameMatchesNameBeforeAliasIgnoringCase) {
  TZetFieldSet set;
  set.add(Field(1, zftIp, true, "SourceIP", "src"));
  set.add(Field(2, zftIp, true, "Target", "sourceport"));
  set.add(Field(3, zftWord, true, "SourcePort", "sport"));
  set.add(std::make_unique<TZetField>(4, 1, 3, "Pair", zftInt64, 0, "", 0, true));
  struct Case {
    const char* name;
    bool found;
    std::int32_t index;
    bool isalias;
  };
  const Case cases[] = {
      {"sourceip", true, 0, false},  {"SOURCEIP", true, 0, false},  {"Src", true, 0, true},
      {"SourcePort", true, 1, true},                       // an earlier alias wins over a later name
      {"SPORT", true, 2, true},      {"", true, 3, true},  // the first empty alias
      {"pair", true, 3, false},      {"nothing", false, -1, false}, {" sourceip", false, -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::int32_t index = 55;
    // Both outputs start with values that differ from the expected ones, so a case passes only if
    // FindName writes them, also on a miss.
    bool isalias = !c.isalias;
    EXPECT_EQ(set.FindName(c.name, index, isalias), c.found);
    EXPECT_EQ(index, c.index);
    EXPECT_EQ(isalias, c.isalias);
  }
  // FieldId returns the id, not the position: "SPORT" is at index 2 but has id 3. A miss gives -1.
  EXPECT_EQ(set.FieldId("SPORT"), 3);
  EXPECT_EQ(set.FieldId("sourceip"), 1);
  EXPECT_EQ(set.FieldId("nothing"), -1);
}

TEST(ZetFieldSet, FindNameFoldsNonAsciiLettersByTheLocale) {
  // The name is copied into a string because a later setlocale call may overwrite the buffer it
  // points to. If C.UTF-8 is not available the locale has not changed, so the skip needs no
  // restore.
  const std::string previous = std::setlocale(LC_CTYPE, nullptr);
  if (std::setlocale(LC_CTYPE, "C.UTF-8") == nullptr) GTEST_SKIP() << "no C.UTF-8 locale";
  TZetFieldSet set;
  set.add(Field(1, zftWord, true, "Ärger\u00E9", "\u0394elta"));
  std::int32_t index = -1;
  bool isalias = true;
  EXPECT_TRUE(set.FindName("äRGERÉ", index, isalias));
  EXPECT_FALSE(isalias);
  EXPECT_TRUE(set.FindName("\u03B4ELTA", index, isalias));
  EXPECT_TRUE(isalias);

  // Three- and four-byte characters fold too; bytes that are not UTF-8 stay as they are.
  set.add(Field(2, zftWord, true, "\uFF21bc", "\U00010400x"));
  // The name ends in a lead byte with nothing after it, and the alias starts with an encoded
  // surrogate, which is not valid UTF-8. Both must still match byte for byte, while the ASCII
  // letters around them fold.
  set.add(Field(3, zftWord, true, "cut\xC3", "\xED\xA0\x80Z"));
  struct Case {
    const char* name;
    std::int32_t index;
    bool isalias;
  };
  // The last two cases must miss. Malformed bytes are not treated as the replacement character
  // U+FFFD, and a complete two-byte letter does not match a lone lead byte.
  const Case cases[] = {{"\uFF41BC", 1, false},     {"\U00010428X", 1, true}, {"CUT\xC3", 2, false},
                        {"\xED\xA0\x80z", 2, true}, {"\uFFFDz", -1, false},   {"cut\xC3\xA4", -1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(set.FindName(c.name, index, isalias), c.index >= 0);
    EXPECT_EQ(index, c.index);
    EXPECT_EQ(isalias, c.isalias);
  }
  std::setlocale(LC_CTYPE, previous.c_str());
}

// Gives each test a fresh catalogue of six fields with ids 1 to 6, so a field has the index id -
// 1. A test may delete from it without affecting the next, because TearDown drops the whole
// catalogue.
class ZetFlowCatalogue : public ::testing::Test {
 protected:
  void SetUp() override {
    ZetFlowStartup();
    GlobalFieldSet->add(Field(1, zftIp, true, "SourceIP", "sip"));
    GlobalFieldSet->add(Field(2, zftIpV4, true, "SourceIPV4", "sip4"));
    GlobalFieldSet->add(Field(3, zftIp, true, "DestinationIP", "dip"));
    GlobalFieldSet->add(Field(4, zftIpV4, true, "DestinationIPV4", "dip4"));
    GlobalFieldSet->add(Field(5, zftInt64, true, "Bytes", "octets"));
    // The double constructor leaves the alias empty, so this is the field that an empty token in a
    // comma list finds.
    GlobalFieldSet->add(std::make_unique<TZetField>(6, 1, 3, "Pair", zftInt64, 0, "", 0, true));
  }
  void TearDown() override { ZetFlowShutdown(); }
};

// Without the exact token "V6" a list counts as the old form, in which SourceIP and DestinationIP
// are replaced by their IPV4 names before the lookup. Unknown tokens are skipped without an error.
// The result comes out in id order, whatever the order of the tokens, and a field named twice is
// added twice.
TEST_F(ZetFlowCatalogue, CommaListAddsCopiesOfCatalogueFields) {
  struct Case {
    const char* list;
    const char* result;
  };
  const Case cases[] = {
      {"", "V6"},
      {"V6", "V6"},
      {"V6,SourceIP", "V6,SourceIP"},
      {"SourceIP,DestinationIP", "V6,SourceIPV4,DestinationIPV4"},  // old form: renamed
      {"sourceip", "V6,SourceIP"},                                  // found, but the rename compares exactly
      {"v6,SourceIP", "V6,SourceIPV4"},  // "v6" is no form marker and no field name
      {"V6,,Bytes", "V6,Bytes,Pair"},    // the empty token finds the field with the empty alias
      {"Bytes,V6,octets", "V6,Bytes,Bytes"},
      {"V6,Nope,Bytes,", "V6,Bytes"},
      {"V6, Bytes", "V6"},  // tokens are not trimmed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    TZetFieldSet set;
    set.SetCommaList(c.list);
    EXPECT_EQ(set.GetCommaList(), c.result);
  }
}

TEST_F(ZetFlowCatalogue, CommaListAddsToTheSetAndCopiesAreIndependent) {
  TZetFieldSet set;
  set.add(Field(9, zftWord));
  set.SetCommaList("V6,Bytes");
  // SetCommaList adds to what is there instead of replacing it: id 5 sorts before the existing id
  // 9, and the size is 8 + 2 = 10.
  EXPECT_EQ(set.GetCommaList(), "V6,Bytes,F9");
  EXPECT_EQ(set.Size(), 10u);
  // Item 0 is the copied Bytes field. Renaming it must not reach the catalogue, where the original
  // sits at index 4.
  set.Item(0).SetName("Renamed");
  EXPECT_EQ(GlobalFieldSet->Item(4).Name(), "Bytes");
}

// The catalogue still holds SourceIP, but the old form looks for the new name only and does not
// fall back to the old one.
TEST_F(ZetFlowCatalogue, OldNameIsSkippedWhenItsNewNameIsMissing) {
  std::int32_t index = -1;
  bool isalias = false;
  ASSERT_TRUE(GlobalFieldSet->FindName("SourceIPV4", index, isalias));
  GlobalFieldSet->Delete(index);
  TZetFieldSet set;
  set.SetCommaList("SourceIP,Bytes");
  EXPECT_EQ(set.GetCommaList(), "V6,Bytes");
}

// Separates two states: an empty catalogue, where no name is found and nothing is added, and no
// catalogue at all, where SetCommaList throws. GlobalFieldSet is null after ZetFlowShutdown.
TEST(ZetFlowUnit, EmptyCatalogueAddsNothingAndNoCatalogueIsAnError) {
  ZetFlowStartup();
  ASSERT_NE(GlobalFieldSet, nullptr);
  EXPECT_EQ(GlobalFieldSet->Count(), 0);
  TZetFieldSet set;
  set.SetCommaList("V6,SourceIP,Bytes");
  set.SetCommaList("SourceIP,DestinationIP");
  EXPECT_EQ(set.Count(), 0);
  ZetFlowShutdown();
  EXPECT_EQ(GlobalFieldSet, nullptr);
  EXPECT_THROW(set.SetCommaList("V6,SourceIP"), std::logic_error);
}

TEST(ZetFlowUnit, StartupFailureCarriesTheUnitPrefix) {
  try {
    // The factory is passed in so that the test can make creation fail. The original message is
    // kept behind the unit prefix.
    detail::ZetFlowStartupWith(
        []() -> std::unique_ptr<TZetFieldSet> { throw std::runtime_error("Zu wenig Arbeitsspeicher"); });
    FAIL() << "start-up did not fail";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Init ZetFLow: Zu wenig Arbeitsspeicher");
  }
  // Anything that is not a std::exception passes unchanged.
  EXPECT_THROW(detail::ZetFlowStartupWith([]() -> std::unique_ptr<TZetFieldSet> { throw 42; }), int);
}

// IsZero skips the first 8 bytes, so the int64 at offset 0 may hold anything. Only the word at
// offset 8 decides the result here.
TEST(ZetFieldSet, IsZeroLooksFromByteEightOn) {
  TZetFieldSet set;
  set.add(Field(0, zftInt64));
  set.add(Field(1, zftWord));
  TZetFlowBuffer flow = set.NewFlow();
  EXPECT_TRUE(TZetFieldSet::IsZero(flow));
  set.WriteInt64(flow, 0, -1);
  EXPECT_TRUE(TZetFieldSet::IsZero(flow));
  set.WriteWord(flow, 1, 0x0100);  // a single non-zero byte at 9
  EXPECT_FALSE(TZetFieldSet::IsZero(flow));

  struct Case {
    TZetFieldKind kind;
    bool zero;
  };
  // These buffers hold 6, 8 and 2 bytes. With exactly 8 there is nothing left to look at and the
  // answer is true; with fewer it is false. Filling them with 0xFF changes neither answer.
  for (const Case c : {Case{zftMac, false}, Case{zftDate, true}, Case{zftWord, false}}) {
    TZetFieldSet single;
    single.add(Field(0, c.kind));
    TZetFlowBuffer buffer = single.NewFlow();
    EXPECT_EQ(TZetFieldSet::IsZero(buffer), c.zero) << "size " << buffer.size();
    std::memset(buffer.data(), 0xFF, buffer.size());
    EXPECT_EQ(TZetFieldSet::IsZero(buffer), c.zero) << "size " << buffer.size();
  }
}

// The leading word shifts the later slots off their natural alignment, for example the int64 to
// offset 2. The values are checked twice, through the matching reader and as raw bytes, so a
// writer and reader that shared the same wrong offset would still be caught.
TEST(ZetFieldSet, AccessorsStoreNativeValuesUnaligned) {
  TZetFieldSet set;
  set.add(Field(0, zftWord));
  set.add(Field(1, zftInt64));     // offset 2
  set.add(Field(2, zftCardinal));  // offset 10
  set.add(Field(3, zftMac));       // offset 14
  set.add(Field(4, zftDate));      // offset 20
  set.add(Field(5, zftChannel));   // offset 28
  TZetFlowBuffer flow = set.NewFlow();
  set.WriteWord(flow, 0, 0x1234);
  set.WriteInt64(flow, 1, -0x0102030405060708LL);
  set.WriteCardinal(flow, 2, 0xDEADBEEF);
  set.WriteMac(flow, 3, TNoxMac{0, 0x1B, 0x21, 0xAA, 0xBB, 0xCC});
  set.WriteDate(flow, 4, 46000.5);
  set.WriteCardinal(flow, 5, 7);

  EXPECT_EQ(set.ReadWord(flow, 0), 0x1234);
  EXPECT_EQ(set.ReadInt64(flow, 1), -0x0102030405060708LL);
  EXPECT_EQ(set.ReadCardinal(flow, 2), 0xDEADBEEFu);
  EXPECT_EQ(set.ReadMac(flow, 3), (TNoxMac{0, 0x1B, 0x21, 0xAA, 0xBB, 0xCC}));
  EXPECT_EQ(set.ReadDate(flow, 4), 46000.5);
  EXPECT_EQ(set.ReadCardinal(flow, 5), 7u);

  EXPECT_EQ(RawAt<std::uint16_t>(flow, 0), 0x1234);
  EXPECT_EQ(RawAt<std::int64_t>(flow, 2), -0x0102030405060708LL);
  EXPECT_EQ(RawAt<std::uint32_t>(flow, 10), 0xDEADBEEFu);
  EXPECT_EQ(RawAt<TNoxMac>(flow, 14), (TNoxMac{0, 0x1B, 0x21, 0xAA, 0xBB, 0xCC}));
  EXPECT_EQ(RawAt<double>(flow, 20), 46000.5);
  EXPECT_EQ(RawAt<std::uint32_t>(flow, 28), 7u);
}

TEST(ZetFieldSet, AddInt64WrapsAroundSixtyFourBits) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    std::int64_t stored;
    std::int64_t added;
    std::int64_t sum;
  };
  // The first case carries from the low 32 bits into the high ones. The next two step over the
  // ends of the range: the maximum plus 1 gives the minimum, and the minimum minus 1 gives the
  // maximum.
  const Case cases[] = {{4294967295LL, 1, 4294967296LL},
                        {kMax, 1, kMin},
                        {kMin, -1, kMax},
                        {-1, 1, 0},
                        {5, -7, -2},
                        {0, kMin, kMin}};
  TZetFieldSet set;
  set.add(Field(0, zftWord));
  set.add(Field(1, zftInt64));
  for (const Case& c : cases) {
    TZetFlowBuffer flow = set.NewFlow();
    set.WriteInt64(flow, 1, c.stored);
    set.AddInt64(flow, 1, c.added);
    EXPECT_EQ(set.ReadInt64(flow, 1), c.sum) << c.stored << " + " << c.added;
    // The word in front of the int64 must stay 0, which shows that the addition did not spill over
    // the start of its slot.
    EXPECT_EQ(set.ReadWord(flow, 0), 0);
  }
}

TEST(ZetFieldSet, IpSlotsFollowTheAddressRules) {
  TZetFieldSet set;
  set.add(Field(0, zftWord));
  set.add(Field(1, zftIp));    // offset 2, 18 bytes
  set.add(Field(2, zftIpV4));  // offset 20, 4 bytes
  set.add(Field(3, zftWord));  // offset 24
  TZetFlowBuffer flow = set.NewFlow();

  // An IPv4 value with stray bytes behind v4 is stored with them zero.
  TNoxIP v4 = MakeNoxIPv4({192, 0, 2, 1});
  // The address record is 18 bytes: a 2-byte isv6 flag and 16 bytes of address, of which IPv4 uses
  // the first 4. Bytes 6 to 17 are thus unused for IPv4 and get a pattern here. The slot itself is
  // pre-filled too, so the zeros checked below must have been written by WriteIp.
  std::memset(reinterpret_cast<std::byte*>(&v4) + 6, 0xAB, 12);
  std::memset(flow.data() + 2, 0xCD, 18);
  set.WriteIp(flow, 1, v4);
  EXPECT_EQ(RawAt<std::uint16_t>(flow, 2), 0);
  // The slot starts at 2 and the flag takes two bytes, so the IPv4 address begins at 4 and the
  // zeroed rest runs from 8 to 19.
  EXPECT_EQ(RawAt<TIPv4>(flow, 4), (TIPv4{192, 0, 2, 1}));
  EXPECT_TRUE(ZeroBytes(flow, 8, 20));
  const TNoxIP readV4 = set.ReadIp(flow, 1);
  EXPECT_EQ(readV4.isv6, 0);
  EXPECT_EQ(IPToStr(readV4), "192.0.2.1");

  TNoxIP v6{};
  v6.isv6 = 1;
  v6.v6 = TIPv6{0x2001, 0xdb8, 0, 0, 0, 0, 0, 0x42};
  set.WriteIp(flow, 1, v6);
  const TNoxIP readV6 = set.ReadIp(flow, 1);
  EXPECT_EQ(readV6.isv6, 1);
  EXPECT_EQ(readV6.v6, v6.v6);

  // A v4-only slot takes exactly the four address bytes and reads back as IPv4.
  set.WriteWord(flow, 3, 0xFFFF);
  set.WriteIp(flow, 2, MakeNoxIPv4({10, 0, 0, 9}));
  EXPECT_EQ(RawAt<TIPv4>(flow, 20), (TIPv4{10, 0, 0, 9}));
  EXPECT_EQ(set.ReadWord(flow, 3), 0xFFFF);
  EXPECT_EQ(set.ReadIp(flow, 1).v6, v6.v6);
  std::memset(flow.data() + 20, 0x7F, 4);
  const TNoxIP fromV4Slot = set.ReadIp(flow, 2);
  EXPECT_EQ(fromV4Slot.isv6, 0);
  EXPECT_EQ(IPToStr(fromV4Slot), "127.127.127.127");
  // Words 0 and 1 share their storage with the four IPv4 bytes; the remaining six must be zero.
  for (std::size_t word = 2; word < 8; ++word) EXPECT_EQ(fromV4Slot.v6[word], 0) << word;

  // An IPv6 value does not fit a v4-only slot: refused, slot unchanged.
  EXPECT_THROW(set.WriteIp(flow, 2, v6), std::invalid_argument);
  EXPECT_EQ(RawAt<TIPv4>(flow, 20), (TIPv4{0x7F, 0x7F, 0x7F, 0x7F}));
  EXPECT_EQ(set.ReadWord(flow, 3), 0xFFFF);
}

TEST(ZetFieldSet, AccessorsNeverReachOutsideTheBuffer) {
  TZetFieldSet set;
  set.add(Field(0, zftWord));
  set.add(Field(2, zftMac, false));  // not stored: Offset stays 0, width 6 passes the 2 stored bytes
  TZetFlowBuffer flow = set.NewFlow();
  ASSERT_EQ(flow.size(), 8u);
  // Field 2 is the highest id, so 3 lies outside the layout table. The accessors report a bad id
  // as std::out_of_range, whereas CheckId throws std::runtime_error.
  EXPECT_THROW(set.ReadWord(flow, 3), std::out_of_range);
  EXPECT_THROW(set.WriteWord(flow, -1, 1), std::out_of_range);
  EXPECT_THROW(set.ReadCardinal(flow, std::numeric_limits<std::int16_t>::min()), std::out_of_range);
  EXPECT_THROW(set.ReadIp(flow, 2), std::out_of_range);          // 18 bytes do not fit 8
  EXPECT_EQ(set.ReadMac(flow, 2), (TNoxMac{0, 0, 0, 0, 0, 0}));  // inside the buffer: allowed

  // A buffer made for an older, smaller layout.
  TZetFieldSet grown;
  grown.add(Field(0, zftWord));
  TZetFlowBuffer small = grown.NewFlow();
  grown.add(Field(1, zftInt64));
  // The buffer keeps the 2 bytes it was made with, while the new layout puts the int64 at bytes 2
  // to 9. The check uses the size of the buffer, not that of the set.
  EXPECT_THROW(grown.WriteInt64(small, 1, 5), std::out_of_range);
  EXPECT_EQ(RawAt<std::uint16_t>(small, 0), 0);

  TZetFlowBuffer disposed = grown.NewFlow();
  TZetFieldSet::DisposeFlow(disposed);
  EXPECT_EQ(disposed.size(), 0u);
  EXPECT_THROW(grown.ReadWord(disposed, 0), std::out_of_range);
  TZetFlowBuffer moved = grown.NewFlow();
  TZetFlowBuffer target = std::move(moved);
  // A moved-from buffer is refused like a disposed one, while its contents live on in the target.
  EXPECT_THROW(grown.ReadWord(moved, 0), std::out_of_range);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(grown.ReadWord(target, 0), 0);
}

// Ids index the layout table, so a negative one must be stopped before a layout uses it. add,
// SetItem and Insert refuse such a field and leave the list as it was.
TEST(ZetFieldSet, NegativeIdsNeverReachTheLayout) {
  TZetFieldSet set;
  set.add(Field(1, zftWord));
  try {
    set.add(Field(-2, zftWord, true, "Bad"));
    FAIL() << "a negative id was accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("\"Bad\" has the negative id -2"), std::string::npos) << e.what();
  }
  EXPECT_EQ(Ids(set), (std::vector<std::int16_t>{1}));
  EXPECT_EQ(set.Info().size(), 2u);
  EXPECT_THROW(set.SetItem(0, Field(-1, zftWord)), std::invalid_argument);
  EXPECT_THROW(set.Insert(0, Field(-1, zftWord)), std::invalid_argument);
  EXPECT_THROW(set.add(nullptr), std::invalid_argument);
  EXPECT_EQ(set.Count(), 1);

  // A field renumbered inside the set is caught at the next layout, which changes nothing.
  set.Item(0).SetId(-7);
  EXPECT_THROW(set.add(Field(3, zftWord)), std::invalid_argument);
  EXPECT_THROW(set.SaveAll(), std::invalid_argument);
  EXPECT_THROW(TZetFieldSet{set}, std::invalid_argument);
  EXPECT_EQ(set.Count(), 1);
  EXPECT_EQ(set.Info().size(), 2u);
}

TEST(ZetFieldSet, StoredBytesAreLimitedTo16BitOffsets) {
  // 3640 IP fields take 65520 bytes; seven words bring the stored total to 65534.
  TZetFieldSet set;
  // The fields go in by Insert and are not stored, so no layout runs until SaveAll handles all
  // 3647 at once.
  for (std::int16_t id = 0; id < 3640; ++id) set.Insert(set.Count(), Field(id, zftIp, false));
  for (std::int16_t id = 3640; id < 3647; ++id) set.Insert(set.Count(), Field(id, zftWord, false));
  set.SaveAll();
  EXPECT_EQ(set.Size(), 65534u);
  // The last of the seven words starts at 65534 - 2 = 65532, which still fits a 16-bit offset.
  EXPECT_EQ(set.Info()[3646].Offset, 65532);
  TZetFlowBuffer flow = set.NewFlow();
  set.WriteWord(flow, 3646, 0xA5A5);
  EXPECT_EQ(RawAt<std::uint16_t>(flow, 65532), 0xA5A5);

  // Two more bytes would pass 65535: refused, layout unchanged.
  try {
    set.add(Field(4000, zftWord, true, "Overflow"));
    FAIL() << "a layout past 65535 bytes was accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("65536 bytes"), std::string::npos) << e.what();
  }
  EXPECT_EQ(set.Count(), 3647);
  EXPECT_EQ(set.Info().size(), 3647u);

  // Fields that are not stored only add to Size, which may pass 65535.
  set.add(Field(4000, zftIp, false));
  // 65534 + 18 = 65552. SaveAll would have to store all of that, so it throws and the Save flag of
  // field 4000 goes back to false.
  EXPECT_EQ(set.Size(), 65552u);
  EXPECT_THROW(set.SaveAll(), std::invalid_argument);
  EXPECT_FALSE(set.GetField(4000)->Save());
}

// The copy is sorted and laid out at once, even though the source never was, and the source keeps
// its order.
TEST(ZetFieldSet, CopyConstructorCopiesSortsAndLaysOut) {
  TZetFieldSet source;
  source.Insert(0, Field(6, zftWord));
  source.Insert(1, Field(2, zftCardinal, false));
  source.Insert(2, std::make_unique<TZetField>(4, 6, 2, "Pair", zftInt64, 0, "", 0, true));
  EXPECT_TRUE(source.Info().empty());  // no layout from list operations

  TZetFieldSet copy(source);
  EXPECT_EQ(Ids(copy), (std::vector<std::int16_t>{2, 4, 6}));
  EXPECT_TRUE(copy.Combined());
  // Field 2 is not stored, and the copy keeps that setting, so the pair starts at 0 and the word
  // follows at 8. Size still counts the 4 bytes of field 2: 8 + 2 + 4 = 14.
  EXPECT_EQ(copy.Info()[4].Offset, 0);
  EXPECT_EQ(copy.Info()[6].Offset, 8);
  EXPECT_EQ(copy.Size(), 14u);
  copy.Item(0).SetName("Changed");
  EXPECT_EQ(source.Item(1).Name(), "F2");
  EXPECT_EQ(Ids(source), (std::vector<std::int16_t>{6, 2, 4}));
}

TEST(ZetFieldSet, ListOperationsCheckPositions) {
  TZetFieldSet set;
  set.add(Field(1, zftWord));
  set.add(Field(2, zftWord));
  EXPECT_THROW(set.Item(2), std::out_of_range);
  EXPECT_THROW(set.Item(-1), std::out_of_range);
  EXPECT_THROW(set.SetItem(2, Field(3, zftWord)), std::out_of_range);
  // Position 3 is past the end of a list of two. Position 2, equal to Count, would append, as
  // other tests do.
  EXPECT_THROW(set.Insert(3, Field(3, zftWord)), std::out_of_range);
  EXPECT_THROW(set.Delete(2), std::out_of_range);
  EXPECT_THROW(set.Exchange(0, 2), std::out_of_range);
  set.Exchange(0, 1);
  EXPECT_EQ(Ids(set), (std::vector<std::int16_t>{2, 1}));
  set.Item(1).SetSave(false);
  set.SaveAll();  // sorts as well as storing every field
  EXPECT_EQ(Ids(set), (std::vector<std::int16_t>{1, 2}));
  EXPECT_EQ(set.Info()[2].Offset, 2);
  set.Clear();
  EXPECT_EQ(set.Count(), 0);
  // Clear empties the list but leaves the old table of three entries, for ids 0 to 2, until the
  // next layout. After that an empty set has one entry, unlike a new set, whose table is empty.
  EXPECT_EQ(set.Info().size(), 3u);  // no layout yet
  set.SaveAll();
  EXPECT_EQ(set.Info().size(), 1u);  // an empty set lays out one entry
}

}  // namespace
}  // namespace dravik
