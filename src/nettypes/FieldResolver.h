#pragma once

// Number-range resolvers: 16-bit protocol numbers to names, read from small lookup files.
//
// Texts are UTF-8 std::string, like every other text of the program on Linux. A lookup file may be
// UTF-8 or UTF-16 (chosen by its byte-order mark) or the locale's encoding; it is decoded to Unicode
// code points once, and "characters" (the 100-character name limit, the trimming) are code points,
// so a cut never splits a character.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace dravik {

/// One entry of a resolver: every number from fromnum to tonum (inclusive) carries name.
class TFieldResolverItem {
 public:
  std::uint16_t fromnum = 0;
  std::uint16_t tonum = 0;
  std::string name;  ///< trimmed, at most 100 characters, may be empty
};

/// Maps a 16-bit number to the name of the lookup-file entry that covers it. Entries are in strictly
/// ascending order and never overlap. Never changes after construction, so concurrent readers need no
/// lock.
class TFieldResolver {
 public:
  /// Loads the lookup file filename; numbers are hexadecimal when hex is true, decimal otherwise.
  /// A missing file gives a resolver with no entries. Throws std::runtime_error
  /// "Error in <file name> (<line>)" on a line that breaks the ascending order, and
  /// std::system_error when the file exists but cannot be read.
  TFieldResolver(const std::filesystem::path& filename, bool hex);

  /// Builds a resolver from the bytes of a lookup file (no file access). fileName is the name used
  /// in the order error's message. Throws like the file constructor.
  static std::unique_ptr<TFieldResolver> FromBytes(std::string_view bytes, bool hex,
                                                   std::string_view fileName);

  ~TFieldResolver();
  TFieldResolver(const TFieldResolver&) = delete;
  TFieldResolver& operator=(const TFieldResolver&) = delete;

  /// Looks for the first entry (file order) whose name equals name, ignoring letter case by the
  /// user's locale and blanks around name. On success sets index to the entry's position and returns
  /// true; otherwise returns false and leaves index unchanged.
  bool find(std::string_view name, std::int32_t& index) const;

  /// The name for the number (not a list position): the covering entry's name, followed by
  /// " (<number>)" when the entry is a range; empty when no entry covers the number.
  std::string GetItem(std::int32_t number) const;
  std::string Item(std::int32_t number) const { return GetItem(number); }

  /// The entry at list position index (0-based). The resolver keeps ownership.
  /// Throws std::out_of_range "List index out of bounds (<index>)" outside 0 to Count() - 1.
  const TFieldResolverItem& GetRawItem(std::int32_t index) const;
  const TFieldResolverItem& RawItem(std::int32_t index) const { return GetRawItem(index); }

  /// Number of entries.
  std::int32_t Count() const { return static_cast<std::int32_t>(fitems.size()); }

 private:
  TFieldResolver() = default;
  void Load(std::string_view bytes, bool hex, std::string_view fileName);

  std::vector<TFieldResolverItem> fitems;  // file order
};

/// Decodes the bytes of a text file to UTF-8: a UTF-8 or UTF-16 (either byte order) byte-order mark
/// selects that encoding and is dropped; without one the bytes are read in systemCodeset (an iconv
/// name; UTF-8 and plain ASCII are read as UTF-8). Malformed sequences become U+FFFD.
std::string DecodeTextFile(std::string_view bytes, std::string_view systemCodeset);

/// The character encoding of the user's locale (nl_langinfo CODESET), "UTF-8" when unknown.
std::string SystemCodeset();

/// The resolver for Ethernet types ("ethertype.txt", hexadecimal); null when it failed to load.
extern std::unique_ptr<TFieldResolver> EtherTypeResolver;
/// The resolver for IP protocol numbers ("protocol.txt", decimal); null when it failed to load.
extern std::unique_ptr<TFieldResolver> ProtocolResolver;

/// Where the lookup file name of a program in exeFolder is: beside the program when it is there
/// (the build tree, a program folder), else in ../share/dravik/ (an installed program, e.g.
/// /usr/bin/dravik reads /usr/share/dravik/). When neither exists, the path beside the program.
std::filesystem::path LookupFilePath(const std::filesystem::path& exeFolder, const std::string& name);

/// Start-up of the network-types unit: loads both resolvers from the lookup files of a program in
/// folder (see LookupFilePath). A resolver whose file cannot be loaded stays null; a missing file
/// gives an empty resolver; nothing is reported and nothing is thrown.
void InitNoxNetworkTypesV6(const std::filesystem::path& folder);
/// The same, from the folder of the running executable.
void InitNoxNetworkTypesV6();
/// Shutdown: takes each resolver out of its global (the global is null first), then frees it.
void DoneNoxNetworkTypesV6();

}  // namespace dravik
