// Fuzz entry for the lookup-file parser. The first input byte chooses hexadecimal (odd) or decimal
// (even) numbers and, with its next two bits, a legacy codeset for the decoder; the rest is the
// file's bytes. Besides "no crash, no hang, no stray read" it checks what every successful load must
// give: ascending, non-overlapping entries with trimmed names of at most 100 characters that the
// lookups find again.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "nettypes/FieldResolver.h"

namespace {

void Require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "lookup parser invariant broken: %s\n", what);
    std::abort();
  }
}

std::size_t CountCodePoints(std::string_view utf8) {
  std::size_t count = 0;
  for (unsigned char c : utf8) count += (c & 0xC0) != 0x80;
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool hex = (data[0] & 1) != 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

  // The locale's codeset is fixed while fuzzing, so the decoder's legacy path is driven directly.
  static const char* const kCodesets[] = {"ISO-8859-1", "SHIFT_JIS", "UTF-16", "ISO-2022-JP"};
  const std::string decoded = dravik::DecodeTextFile(bytes, kCodesets[(data[0] >> 1) & 3]);
  Require(dravik::DecodeTextFile("\xEF\xBB\xBF" + decoded, "UTF-8") == decoded,
          "decoded text is valid UTF-8");

  std::unique_ptr<dravik::TFieldResolver> resolver;
  try {
    resolver = dravik::TFieldResolver::FromBytes(bytes, hex, "fuzz.txt");
  } catch (const std::runtime_error& e) {
    // what() ends at a NUL byte of the offending line, so only the start is certain.
    Require(std::string_view(e.what()).starts_with("Error in fuzz.txt ("), "order error message");
    return 0;
  }

  std::int32_t last = -1;
  for (std::int32_t i = 0; i < resolver->Count(); ++i) {
    const dravik::TFieldResolverItem& item = resolver->RawItem(i);
    Require(item.fromnum > last && item.fromnum <= item.tonum, "ascending entries");
    last = item.tonum;
    const std::string& name = item.name;
    // Decoding after a byte-order mark changes nothing in valid UTF-8 (a name may start with U+FEFF).
    Require(dravik::DecodeTextFile("\xEF\xBB\xBF" + name, "UTF-8") == name, "names are valid UTF-8");
    Require(CountCodePoints(name) <= 100, "names hold at most 100 characters");
    Require(name.empty() || (static_cast<unsigned char>(name.front()) > 32 &&
                             static_cast<unsigned char>(name.back()) > 32),
            "names are trimmed");
    Require(resolver->Item(item.tonum).starts_with(name), "Item finds the covering entry");
    std::int32_t index = -1;
    Require(resolver->find(name, index) && index <= i, "find finds the name");
  }
  Require(resolver->Item(-1).empty() && resolver->Item(65536).empty(), "numbers outside 16 bits");
  return 0;
}
