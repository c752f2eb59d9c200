/*
 * Checks the version numbers read from a note section of an ELF file, using the running test
 * program and small ELF images that are built in memory and written to a temporary folder.
 * ElfBuilder collects the notes first, and Build then puts the header before them and the section
 * table after them. The images are read back as two 32-bit words or as a text of four numbers.
 * Files that are cut short or lack the note must give zeros, and damaged ones must at least let
 * reading end.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "environment/ElfVersionNote.h"
#include "environment/ZetGlobals.h"
#include "testsupport/EnvironmentSupport.h"

namespace dravik {
namespace {

using test::TempFolder;
using test::WriteBytes;

// Builds small ELF files: the ELF header, one note section, then the section header table
// (a null section and the note section).
struct ElfBuilder {
  // Set these fields before adding notes: AddNote uses the byte order and alignment at once, and
  // Build uses them again for the headers, so a change in between gives a file that contradicts
  // itself.
  bool is64 = true;
  bool bigEndian = false;
  std::uint64_t noteAlign = 4;
  std::uint32_t sectionType = 7;  // SHT_NOTE
  std::string notes;

  // Writes the low width bytes of value in the chosen order. 0x0102 at width 2 is shifted by 0 and
  // 8 for little-endian, giving 02 01, and by 8 and 0 for big-endian, giving 01 02.
  void Put(std::string& out, std::uint64_t value, int width) const {
    for (int i = 0; i < width; ++i) {
      int shift = 8 * (bigEndian ? width - 1 - i : i);
      out += static_cast<char>(value >> shift);
    }
  }
  void Pad(std::string& out) const {
    while (out.size() % noteAlign != 0) out += '\0';
  }
  // A note is three 4-byte words, then the name and the description, each padded. The name size
  // counts the closing NUL but not the padding: Dravik gives 7, and at 4-byte alignment 12 + 7 =
  // 19 is padded to 20.
  ElfBuilder& AddNote(const std::string& name, std::uint32_t type, std::vector<std::uint32_t> desc) {
    Put(notes, name.size() + 1, 4);
    Put(notes, desc.size() * 4, 4);
    Put(notes, type, 4);
    notes += name;
    notes += '\0';
    Pad(notes);
    for (std::uint32_t word : desc) Put(notes, word, 4);
    Pad(notes);
    return *this;
  }
  // Each word holds two 16-bit numbers, the high half first: 0x00030004 and 0x00050006 stand for
  // 3.4.5.6.
  ElfBuilder& AddVersion(std::uint32_t ms, std::uint32_t ls) { return AddNote("Dravik", 1, {ms, ls}); }

  // There are no program headers, so the notes follow the ELF header directly and the section
  // table starts where they end. Fields that depend on the word size take w bytes, which makes a
  // section header 64 or 40 bytes long.
  std::string Build() const {
    const int w = is64 ? 8 : 4;
    const std::uint64_t headerSize = is64 ? 64 : 52;
    const std::uint64_t entrySize = is64 ? 64 : 40;
    const std::uint64_t notesAt = headerSize;
    const std::uint64_t shoff = notesAt + notes.size();
    // The literal is split because the E would otherwise be read as another digit of the hex
    // escape.
    std::string out =
        "\x7f"
        "ELF";
    out += static_cast<char>(is64 ? 2 : 1);
    out += static_cast<char>(bigEndian ? 2 : 1);
    out += '\1';
    // 4 magic bytes, 3 set above and these 9 make up the 16 identification bytes.
    out += std::string(9, '\0');
    Put(out, 2, 2);      // e_type: executable
    Put(out, 62, 2);     // e_machine
    Put(out, 1, 4);      // e_version
    Put(out, 0, w);      // e_entry
    Put(out, 0, w);      // e_phoff
    Put(out, shoff, w);  // e_shoff
    Put(out, 0, 4);      // e_flags
    Put(out, headerSize, 2);
    Put(out, 0, 2);  // e_phentsize
    Put(out, 0, 2);  // e_phnum
    Put(out, entrySize, 2);
    Put(out, 2, 2);  // e_shnum
    Put(out, 0, 2);  // e_shstrndx
    out += notes;
    out += std::string(entrySize, '\0');  // the null section
    Put(out, 0, 4);                       // sh_name
    Put(out, sectionType, 4);
    Put(out, 2, w);  // sh_flags: allocated
    Put(out, 0, w);  // sh_addr
    Put(out, notesAt, w);
    Put(out, notes.size(), w);
    Put(out, 0, 4);  // sh_link
    Put(out, 0, 4);  // sh_info
    Put(out, noteAlign, w);
    Put(out, 0, w);  // sh_entsize
    return out;
  }
};

struct FileVersion {
  std::uint32_t ms = 0;
  std::uint32_t ls = 0;
};

FileVersion VersionOf(const std::string& path) {
  FileVersion v;
  GetFileVersionNumbers(path, v.ms, v.ls);
  return v;
}

// The expected numbers are tied to the version built into the test program and must change along
// with it.
TEST(FileVersion, OurOwnExecutableCarriesTheProjectVersionInANoteSection) {
  std::string self = RunningExecutablePath();
  FileVersion v = VersionOf(self);
  EXPECT_EQ(v.ms, 0x00010001u);
  EXPECT_EQ(v.ls, 0x00020000u);
  EXPECT_EQ(GetFileVersionText(self), "1.1.2.0");
}

TEST(FileVersion, NoteIsFoundInEitherWordSizeAndByteOrder) {
  for (bool is64 : {false, true}) {
    for (bool bigEndian : {false, true}) {
      ElfBuilder elf;
      elf.is64 = is64;
      elf.bigEndian = bigEndian;
      // The GNU note comes first, so the reader has to step over a foreign note by its sizes to
      // reach the right one.
      elf.AddNote("GNU", 3, {0x11223344, 0x55667788}).AddVersion(0x00030004, 0x00050006);
      TempFolder folder;
      WriteBytes(folder.Path() / "program", elf.Build());
      EXPECT_EQ(GetFileVersionText(folder.Str() + "/program"), "3.4.5.6")
          << "64-bit " << is64 << ", big-endian " << bigEndian;
    }
  }
}

TEST(FileVersion, EightByteAlignedNoteSectionIsWalkedWithItsPadding) {
  ElfBuilder elf;
  elf.noteAlign = 8;
  // The GNU note ends at 12 + 4 + 12 = 28 and is padded to 32; the next name ends at 51 and is
  // padded to 56. Rounding to 4 would give 28 and 52, both in the padding.
  elf.AddNote("GNU", 5, {1, 2, 3}).AddVersion(0x00070008, 0x0009000A);
  TempFolder folder;
  WriteBytes(folder.Path() / "program", elf.Build());
  EXPECT_EQ(GetFileVersionText(folder.Str() + "/program"), "7.8.9.10");
}

TEST(FileVersion, FilesWithoutTheNoteGiveZeros) {
  TempFolder folder;
  const std::string dir = folder.Str();
  WriteBytes(dir + "/text", "just some text, not a program\n");
  WriteBytes(dir + "/empty", "");
  // Dravix is as long as Dravik, so comparing the name sizes is not enough to tell them apart.
  WriteBytes(dir + "/other-name", ElfBuilder().AddNote("Dravix", 1, {1, 2}).Build());
  WriteBytes(dir + "/other-type", ElfBuilder().AddNote("Dravik", 2, {1, 2}).Build());
  WriteBytes(dir + "/short-desc", ElfBuilder().AddNote("Dravik", 1, {1}).Build());
  ElfBuilder progbits;
  progbits.sectionType = 1;  // the bytes of a note, but not in a note section
  WriteBytes(dir + "/progbits", progbits.AddVersion(0x00010001, 0x00020000).Build());
  ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);  // must not block the reader
  for (const char* name :
       {"text", "empty", "other-name", "other-type", "short-desc", "progbits", "fifo", "missing", ""}) {
    // The empty name leaves a path that ends in a slash, so the folder itself is tried as well.
    std::string path = dir + "/" + name;
    FileVersion v = VersionOf(path);
    EXPECT_EQ(v.ms, 0u) << name;
    EXPECT_EQ(v.ls, 0u) << name;
    EXPECT_EQ(GetFileVersionText(path), "0.0.0.0") << name;
  }
}

TEST(FileVersion, EveryTruncationOfAFileWithTheNoteGivesZeros) {
  std::string whole = ElfBuilder().AddNote("GNU", 3, {7, 7}).AddVersion(0x00010001, 0x00020000).Build();
  TempFolder folder;
  const std::string path = folder.Str() + "/cut";
  // The header of the note section is the last thing in the file, so even a cut of one byte leaves
  // it incomplete.
  for (std::size_t length = 0; length < whole.size(); ++length) {
    WriteBytes(path, whole.substr(0, length));
    FileVersion v = VersionOf(path);
    EXPECT_EQ(v.ms, 0u) << "length " << length;
    EXPECT_EQ(v.ls, 0u) << "length " << length;
  }
  WriteBytes(path, whole);
  EXPECT_EQ(GetFileVersionText(path), "1.1.2.0");
}

TEST(FileVersion, HostileSizesAndOffsetsAreRejectedWithoutCrashing) {
  const std::string good = ElfBuilder().AddVersion(0x00010001, 0x00020000).Build();
  // Offsets in the 64-bit little-endian layout: the section table offset is at 0x28, the entry
  // size at 0x3A and the section count at 0x3C. The notes start at 64, and the header of the note
  // section is the last 64 bytes, with its offset field at 24 and its size field at 32.
  const std::size_t shoffAt = 0x28;
  const std::size_t noteSectionAt = good.size() - 64;
  auto patched = [&](std::size_t at, std::uint64_t value, int width) {
    std::string bytes = good;
    for (int i = 0; i < width; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i));
    return bytes;
  };
  struct Case {
    const char* what;
    std::string bytes;
    std::uint32_t ms;  // what the reader may still find
  };
  // In ELF a section count of 0 means that the real count is in the size field of the null
  // section, whose header starts 128 bytes before the end here. The eight bytes put there are 2^32
  // in little-endian order.
  const Case cases[] = {
      {"section table beyond the end", patched(shoffAt, 0xFFFFFFFFFFFFFFF0ull, 8), 0},
      {"tiny section entries", patched(0x3A, 4, 2), 0},
      {"note section offset beyond the end", patched(noteSectionAt + 24, 0xFFFFFFFFFFFFFF00ull, 8), 0},
      {"note section size of 2^64-1", patched(noteSectionAt + 32, 0xFFFFFFFFFFFFFFFFull, 8), 0},
      {"name size of 2^32-1", patched(64, 0xFFFFFFFFull, 4), 0},
      {"description size of 2^32-1", patched(68, 0xFFFFFFFFull, 4), 0},
      // Entries past the end of the file come after the note section, which is still read.
      {"65535 sections", patched(0x3C, 0xFFFF, 2), 0x00010001},
      {"extended count of 2^32",
       patched(0x3C, 0, 2).replace(good.size() - 128 + 32, 8, std::string("\0\0\0\0\1\0\0\0", 8)),
       0x00010001},
  };
  TempFolder folder;
  for (const Case& c : cases) {
    WriteBytes(folder.Path() / "hostile", c.bytes);
    FileVersion v = VersionOf(folder.Str() + "/hostile");
    EXPECT_EQ(v.ms, c.ms) << c.what;
  }

  // Random damage anywhere: any answer is fine, as long as reading ends.
  std::mt19937 random(20131);
  // The fixed seed gives the same damaged files on each run, so a failure can be repeated.
  for (int round = 0; round < 500; ++round) {
    std::string bytes = good;
    for (int flips = 0; flips < 4; ++flips) bytes[random() % bytes.size()] = static_cast<char>(random());
    WriteBytes(folder.Path() / "damaged", bytes);
    VersionOf(folder.Str() + "/damaged");
  }
}

}  // namespace
}  // namespace dravik
