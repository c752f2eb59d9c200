#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "nettypes/FieldResolver.h"
#include "testsupport/Files.h"

namespace dravik {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using test::TempFolder;
using test::WriteBytes;

std::unique_ptr<TFieldResolver> Parse(std::string_view text, bool hex) {
  return TFieldResolver::FromBytes(text, hex, "test.txt");
}

struct LineCase {
  bool hex;
  std::string line;
  std::uint16_t from;
  std::uint16_t to;
  std::string name;
};

TEST(FieldResolverFormat, OneLineGivesOneEntry) {
  const std::vector<LineCase> cases = {
      {true, "0800,IPv4", 2048, 2048, "IPv4"},
      {true, "86dd , IPv6", 34525, 34525, "IPv6"},
      {false, "6,TCP", 6, 6, "TCP"},
      {false, "143-252,Unassigned", 143, 252, "Unassigned"},
      {false, "7,Echo-Reply", 7, 7, "Echo-Reply"},
      {false, "7,Echo, Reply - v2", 7, 7, "Echo, Reply - v2"},
      {false, "0x11,UDP", 17, 17, "UDP"},
      {true, "0x0800,IPv4", 0, 0, "IPv4"},  // not bare hexadecimal
      {true, ",Name", 0, 0, "Name"},
      {false, ",Name", 0, 0, "Name"},
      {false, "10 - 20 , Dyn", 10, 20, "Dyn"},
      {false, "-5,Foo", 0, 5, "Foo"},
      {false, "5,", 5, 5, ""},
      {false, "\t\0\x1f 6 \x01,\x02 TCP \x7f"s, 6, 6, "TCP \x7f"},  // codes 0 to 32 only
      // Decimal texts: sign, hexadecimal prefixes, range limits and the low 16 bits.
      {false, "+12,X", 12, 12, "X"},
      {false, "$1F,X", 31, 31, "X"},
      {false, "x1f,X", 31, 31, "X"},
      {false, "X1F,X", 31, 31, "X"},
      {false, "0X1f,X", 31, 31, "X"},
      {false, "1--5,X", 1, 65531, "X"},
      {false, "65536,X", 0, 0, "X"},
      {false, "65537,X", 1, 1, "X"},
      {false, "2147483647,X", 65535, 65535, "X"},
      {false, "2147483648,X", 0, 0, "X"},  // outside the signed 32-bit range
      {false, "$FFFFFFFF,X", 65535, 65535, "X"},
      {false, "$100000001,X", 0, 0, "X"},  // above FFFFFFFF
      {false, "12a,X", 0, 0, "X"},
      {false, "1 2,X", 0, 0, "X"},
      {false, "0x,X", 0, 0, "X"},
      {false, "+,X", 0, 0, "X"},
      // Hexadecimal texts: bare digits only, up to FFFFFFFF.
      {true, "FFFF,X", 65535, 65535, "X"},
      {true, "10001,X", 1, 1, "X"},
      {true, "FFFFFFFF,X", 65535, 65535, "X"},
      {true, "100000001,X", 0, 0, "X"},
      {true, "$10,X", 0, 0, "X"},
      {true, "+10,X", 0, 0, "X"},
      {true, "1g,X", 0, 0, "X"},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE((c.hex ? "hex: " : "decimal: ") + c.line);
    const auto resolver = Parse(c.line, c.hex);
    ASSERT_EQ(resolver->Count(), 1);
    EXPECT_EQ(resolver->RawItem(0).fromnum, c.from);
    EXPECT_EQ(resolver->RawItem(0).tonum, c.to);
    EXPECT_EQ(resolver->RawItem(0).name, c.name);
  }
}

TEST(FieldResolverFormat, LinesWithoutCommaAreSkippedAndAllLineEndsSplit) {
  const auto resolver = Parse("# comment - no comma\r\n\r\n1,One\r2,Two\n\n3-4,Three\r\n5,Five", false);
  ASSERT_EQ(resolver->Count(), 4);
  EXPECT_EQ(resolver->RawItem(1).name, "Two");
  EXPECT_EQ(resolver->RawItem(3).name, "Five");

  EXPECT_EQ(Parse("no comma here\nnor here\n", true)->Count(), 0);
  EXPECT_EQ(Parse("", true)->Count(), 0);
}

TEST(FieldResolverFormat, NameIsCutToHundredCharactersBeforeTrimming) {
  const std::string hundred(100, 'a');
  EXPECT_EQ(Parse("1," + hundred + "bbbb", false)->RawItem(0).name, hundred);
  // The two leading blanks count towards the 100 characters and are trimmed afterwards.
  EXPECT_EQ(Parse("1,  " + hundred, false)->RawItem(0).name, std::string(98, 'a'));
  // Characters, not bytes: 100 two-byte letters survive whole.
  std::string umlauts;
  for (int i = 0; i < 150; ++i) umlauts += "\xC3\xA4";
  EXPECT_EQ(Parse("1," + umlauts, false)->RawItem(0).name, umlauts.substr(0, 200));
}

TEST(FieldResolverFormat, AFirstHeadingLineBecomesEntryZero) {
  const auto resolver = Parse("Number,Name\n1,One\n", false);
  ASSERT_EQ(resolver->Count(), 2);
  EXPECT_EQ(resolver->RawItem(0).fromnum, 0);
  EXPECT_EQ(resolver->RawItem(0).name, "Name");
}

TEST(FieldResolverOrder, BrokenOrderFailsNamingTheLineAsRead) {
  const fs::path data = DRAVIK_TEST_DATA;
  struct OrderCase {
    const char* file;
    bool hex;
    const char* message;
  };
  const OrderCase cases[] = {
      {"lookup_overlapping_ranges.txt", false, "Error in lookup_overlapping_ranges.txt (25-40,Three)"},
      {"lookup_duplicate_number.txt", false, "Error in lookup_duplicate_number.txt (  17 , Again  )"},
      {"lookup_descending_order.txt", false, "Error in lookup_descending_order.txt (6,TCP)"},
      {"lookup_reversed_range.txt", true, "Error in lookup_reversed_range.txt (20-10,Backwards)"},
      {"lookup_two_headings.txt", true, "Error in lookup_two_headings.txt (Type,Meaning)"},
  };
  for (const OrderCase& c : cases) {
    SCOPED_TRACE(c.file);
    try {
      TFieldResolver resolver(data / c.file, c.hex);
      ADD_FAILURE() << "loaded " << resolver.Count() << " entries";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(FieldResolverOrder, RangeMayNotStartInsidePreviousRangeOrAtItsEnd) {
  EXPECT_NO_THROW(Parse("0-5,A\n6-6,B\n7,C", false));
  EXPECT_THROW(Parse("0-5,A\n5-9,B", false), std::runtime_error);
  EXPECT_THROW(Parse("0,A\n0,B", false), std::runtime_error);
}

TEST(FieldResolverFile, MissingFileOrFolderGivesNoEntries) {
  TempFolder temp;
  for (const fs::path& path : {temp.Path() / "absent.txt", temp.Path()}) {
    TFieldResolver resolver(path, true);
    EXPECT_EQ(resolver.Count(), 0);
    EXPECT_EQ(resolver.Item(0), "");
    std::int32_t index = 7;
    EXPECT_FALSE(resolver.find("", index));
    EXPECT_EQ(index, 7);
  }
}

TEST(FieldResolverFile, UnreadableFileFailsWithTheFileError) {
  // Opening works but reading fails (EIO): a real read error, even for root.
  EXPECT_THROW(TFieldResolver("/proc/self/mem", false), std::system_error);
}

TEST(FieldResolverLookup, ItemGivesTheNameOfTheCoveringEntry) {
  const auto resolver = Parse(
      "0-1,Low\n6,TCP\n10-20,Dyn\n143-252,Unassigned\n255-255,Reserved\n"
      "65535,Top\n",
      false);
  const std::pair<std::int32_t, const char*> cases[] = {
      {0, "Low (0)"},    {1, "Low (1)"},   {2, ""},          {5, ""},  {6, "TCP"},
      {10, "Dyn (10)"},  {15, "Dyn (15)"}, {20, "Dyn (20)"}, {21, ""}, {200, "Unassigned (200)"},
      {255, "Reserved"}, {65535, "Top"},   {65536, ""},      {-1, ""}, {-65536, ""},
  };
  for (const auto& [number, name] : cases) EXPECT_EQ(resolver->Item(number), name) << number;
}

TEST(FieldResolverLookup, FindIgnoresCaseAndBlanksAndTakesTheFirst) {
  const auto resolver = Parse("1,UDP\n6,TCP\n7,tcp\n9,\xC3\x84rger\n", false);
  for (const char* name : {"TCP", "tcp", " \ttCp  "}) {
    std::int32_t index = -1;
    EXPECT_TRUE(resolver->find(name, index)) << name;
    EXPECT_EQ(index, 1) << name;
  }
  std::int32_t index = -1;
  EXPECT_TRUE(resolver->find("\xC3\xA4RGER", index));  // non-ASCII letters fold too
  EXPECT_EQ(index, 3);

  index = 42;
  EXPECT_FALSE(resolver->find("ICMP", index));
  EXPECT_EQ(index, 42);
}

TEST(FieldResolverLookup, RawItemOutsideTheListFails) {
  const auto resolver = Parse("1,A\n2,B\n", false);
  EXPECT_EQ(resolver->RawItem(1).name, "B");
  EXPECT_THROW(resolver->RawItem(2), std::out_of_range);
  EXPECT_THROW(resolver->RawItem(-1), std::out_of_range);
}

TEST(FieldResolverText, ByteOrderMarkSelectsTheEncoding) {
  // "1,Größe" and "2,Ω" in each encoding the loader knows.
  const std::string utf8 =
      "1,Gr\xC3\xB6\xC3\x9F"
      "e\r\n2,\xCE\xA9";
  const std::u16string text16 = u"1,Gr\u00F6\u00DFe\r\n2,\u03A9";
  std::string le = "\xFF\xFE", be = "\xFE\xFF";
  for (char16_t u : text16) {
    le += static_cast<char>(u & 0xFF);
    le += static_cast<char>(u >> 8);
    be += static_cast<char>(u >> 8);
    be += static_cast<char>(u & 0xFF);
  }
  for (const std::string& bytes : {utf8, "\xEF\xBB\xBF" + utf8, le, be}) {
    const auto resolver = Parse(bytes, false);
    ASSERT_EQ(resolver->Count(), 2);
    EXPECT_EQ(resolver->RawItem(0).name,
              "Gr\xC3\xB6\xC3\x9F"
              "e");
    EXPECT_EQ(resolver->RawItem(1).name, "\xCE\xA9");
  }
}

TEST(FieldResolverText, MalformedBytesBecomeReplacementCharacters) {
  const std::string bad = "\xEF\xBF\xBD";
  struct DecodeCase {
    std::string bytes;
    std::string codeset;
    std::string text;
  };
  const std::vector<DecodeCase> cases = {
      {"a\x80z", "UTF-8", "a" + bad + "z"},
      {"a\xC3", "UTF-8", "a" + bad},                         // cut off at the end
      {"\xE0\x80\xAF", "UTF-8", bad + bad + bad},            // overlong form
      {"\xED\xA0\x80", "UTF-8", bad + bad + bad},            // encoded surrogate
      {"\xF4\x90\x80\x80", "UTF-8", bad + bad + bad + bad},  // above U+10FFFF
      {"\xE2\x82z", "UTF-8", bad + "z"},                     // one mark for a cut sequence
      {"\xC3\xA4", "ANSI_X3.4-1968", "\xC3\xA4"},            // the C locale reads UTF-8
      {"\xC4\xFF", "ISO-8859-1", "\xC3\x84\xC3\xBF"},
      {"\xA4", "ISO-8859-15", "\xE2\x82\xAC"},
      {"\xFF\xFE\x00\xD8"
       "a\x00"s,
       "UTF-8", bad + "a"},                 // lone high surrogate
      {"\xFE\xFF\xDC\x00"s, "UTF-8", bad},  // lone low surrogate
      {"\xFF\xFE"
       "a\x00z"s,
       "UTF-8", "a" + bad},                                        // odd byte count
      {"\xFE\xFF\xD8\x3D\xDE\x00"s, "UTF-8", "\xF0\x9F\x98\x80"},  // surrogate pair
      {"\xEF\xBB\xBF\xFF", "UTF-8", bad},
      {"x\x81y", "NO-SUCH-CODESET", "x" + bad + "y"},       // unknown codeset: read as UTF-8
      {"\x82\xA0\x82", "SHIFT_JIS", "\xE3\x81\x82" + bad},  // a cut multi-byte character
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.codeset);
    EXPECT_EQ(DecodeTextFile(c.bytes, c.codeset), c.text);
  }
}

TEST(FieldResolverText, AFileWithMalformedBytesStillLoads) {
  const auto resolver = Parse("1,A\xFF\xFE\n2,\xC3\n3,\xED\xA0\x80z", true);
  ASSERT_EQ(resolver->Count(), 3);
  EXPECT_EQ(resolver->RawItem(0).name, "A\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(ShippedLookupFiles, LoadWithTheRealLoader) {
  const fs::path data = DRAVIK_LOOKUP_DATA;
  TFieldResolver ether(data / "ethertype.txt", true);
  EXPECT_GT(ether.Count(), 200);
  EXPECT_EQ(ether.Item(0x0800), "IPv4");
  EXPECT_EQ(ether.Item(0x0806), "ARP");
  EXPECT_EQ(ether.Item(0x86DD), "IPv6");
  EXPECT_EQ(ether.Item(0x8100), "IEEE 802.1Q VLAN (C-Tag)");
  EXPECT_EQ(ether.Item(0x88CC), "LLDP");
  EXPECT_EQ(ether.Item(100), "IEEE 802.3 Length Field (100)");

  TFieldResolver protocol(data / "protocol.txt", false);
  EXPECT_EQ(protocol.Count(), 150);
  EXPECT_EQ(protocol.Item(1), "ICMP");
  EXPECT_EQ(protocol.Item(6), "TCP");
  EXPECT_EQ(protocol.Item(17), "UDP");
  EXPECT_EQ(protocol.Item(58), "IPv6-ICMP");
  EXPECT_EQ(protocol.Item(145), "NSH");
  EXPECT_EQ(protocol.Item(146), "Homa");
  EXPECT_EQ(protocol.Item(147), "Unassigned (147)");
  EXPECT_EQ(protocol.Item(200), "Unassigned (200)");
  EXPECT_EQ(protocol.Item(256), "");
  // Every protocol number has a name.
  for (std::int32_t number = 0; number <= 255; ++number) EXPECT_NE(protocol.Item(number), "") << number;
  std::int32_t index = -1;
  EXPECT_TRUE(protocol.find("udp", index));
  EXPECT_EQ(protocol.RawItem(index).fromnum, 17);
}

TEST(NetworkTypesStartup, LoadsBothFilesAndAFaultyOneIsLeftOut) {
  TempFolder temp;
  WriteBytes(temp.Path() / "ethertype.txt",
             "\xFF\xFE"
             "8\0"
             "0\0"
             "0\0"
             "0\0"
             ",\0"
             "I\0"
             "P\0"s);  // UTF-16
  WriteBytes(temp.Path() / "protocol.txt", "6,TCP\n");
  InitNoxNetworkTypesV6(temp.Path());
  ASSERT_NE(EtherTypeResolver, nullptr);
  ASSERT_NE(ProtocolResolver, nullptr);
  EXPECT_EQ(EtherTypeResolver->Item(0x8000), "IP");
  EXPECT_EQ(ProtocolResolver->Item(6), "TCP");

  WriteBytes(temp.Path() / "ethertype.txt", "0800,IPv4\n0800,Again\n");
  InitNoxNetworkTypesV6(temp.Path());
  EXPECT_EQ(EtherTypeResolver, nullptr);
  ASSERT_NE(ProtocolResolver, nullptr);
  EXPECT_EQ(ProtocolResolver->Item(6), "TCP");
  DoneNoxNetworkTypesV6();
  EXPECT_EQ(ProtocolResolver, nullptr);
}

TEST(NetworkTypesStartup, MissingFilesGiveEmptyResolvers) {
  TempFolder temp;
  InitNoxNetworkTypesV6(temp.Path());
  ASSERT_NE(EtherTypeResolver, nullptr);
  ASSERT_NE(ProtocolResolver, nullptr);
  EXPECT_EQ(EtherTypeResolver->Count(), 0);
  EXPECT_EQ(ProtocolResolver->Count(), 0);
  DoneNoxNetworkTypesV6();
  EXPECT_EQ(EtherTypeResolver, nullptr);
  EXPECT_EQ(ProtocolResolver, nullptr);
}

// An installed program (<prefix>/bin) reads <prefix>/share/dravik/; a file beside it comes first.
TEST(NetworkTypesStartup, FilesBesideTheProgramComeBeforeTheInstalledOnes) {
  TempFolder temp;
  fs::create_directories(temp.Path() / "bin");
  WriteBytes(temp.Path() / "share/dravik/ethertype.txt", "0800,IPv4\n");
  WriteBytes(temp.Path() / "share/dravik/protocol.txt", "17,UDP\n");
  InitNoxNetworkTypesV6(temp.Path() / "bin");
  ASSERT_NE(EtherTypeResolver, nullptr);
  ASSERT_NE(ProtocolResolver, nullptr);
  EXPECT_EQ(EtherTypeResolver->Item(0x0800), "IPv4");
  EXPECT_EQ(ProtocolResolver->Item(17), "UDP");
  EXPECT_EQ(LookupFilePath(temp.Path() / "bin", "protocol.txt"), temp.Path() / "share/dravik/protocol.txt");

  WriteBytes(temp.Path() / "bin/protocol.txt", "6,TCP\n");
  InitNoxNetworkTypesV6(temp.Path() / "bin");
  ASSERT_NE(ProtocolResolver, nullptr);
  EXPECT_EQ(ProtocolResolver->Item(6), "TCP");
  EXPECT_EQ(ProtocolResolver->Item(17), "");
  EXPECT_EQ(EtherTypeResolver->Item(0x0800), "IPv4");  // still from share/dravik/
  DoneNoxNetworkTypesV6();

  // Neither there: the place beside the program, which gives an empty resolver.
  EXPECT_EQ(LookupFilePath(temp.Path(), "protocol.txt"), temp.Path() / "protocol.txt");
}

TEST(NetworkTypesStartup, ReadsTheFilesBesideTheExecutableNotTheCurrentFolder) {
  const fs::path exeFolder = fs::read_symlink("/proc/self/exe").parent_path();
  const fs::path ether = exeFolder / "ethertype.txt", protocol = exeFolder / "protocol.txt";
  ASSERT_FALSE(fs::exists(ether) || fs::exists(protocol)) << "leftover lookup files in " << exeFolder;
  struct RemoveAtEnd {
    std::vector<fs::path> files;
    ~RemoveAtEnd() {
      std::error_code ec;
      for (const fs::path& file : files) fs::remove(file, ec);
    }
  } cleanup{{ether, protocol}};
  std::ofstream(ether) << "0800,IPv4\n";
  std::ofstream(protocol) << "17,UDP\n";

  // The current folder holds different files; they must not be the ones read.
  TempFolder temp;
  WriteBytes(temp.Path() / "ethertype.txt", "0806,ARP\n");
  WriteBytes(temp.Path() / "protocol.txt", "6,TCP\n");
  const fs::path previous = fs::current_path();
  fs::current_path(temp.Path());
  InitNoxNetworkTypesV6();
  fs::current_path(previous);

  ASSERT_NE(EtherTypeResolver, nullptr);
  ASSERT_NE(ProtocolResolver, nullptr);
  EXPECT_EQ(EtherTypeResolver->Item(0x0800), "IPv4");
  EXPECT_EQ(EtherTypeResolver->Item(0x0806), "");
  EXPECT_EQ(ProtocolResolver->Item(17), "UDP");
  EXPECT_EQ(ProtocolResolver->Item(6), "");
  DoneNoxNetworkTypesV6();
}

}  // namespace
}  // namespace dravik
