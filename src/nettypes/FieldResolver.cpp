#include "nettypes/FieldResolver.h"

#include <iconv.h>
#include <langinfo.h>
#include <locale.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "base/Utf8.h"

namespace dravik {

std::unique_ptr<TFieldResolver> EtherTypeResolver;
std::unique_ptr<TFieldResolver> ProtocolResolver;

namespace {

constexpr char32_t kReplacement = kReplacementCharacter;
constexpr std::size_t kMaxNameChars = 100;

// ---- text decoding --------------------------------------------------------------------------

// Appends the code points of UTF-8 bytes; each maximal ill-formed subpart becomes one U+FFFD.
void AppendUtf8CodePoints(std::u32string& out, std::string_view bytes) { out += Utf8ToCodePoints(bytes); }

void AppendUtf16CodePoints(std::u32string& out, std::string_view bytes, bool bigEndian) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t units = bytes.size() / 2;
  auto unitAt = [&](std::size_t k) -> char32_t {
    const unsigned a = s[2 * k], b = s[2 * k + 1];
    return bigEndian ? (a << 8 | b) : (b << 8 | a);
  };
  for (std::size_t k = 0; k < units; ++k) {
    const char32_t u = unitAt(k);
    if (u >= 0xD800 && u <= 0xDBFF && k + 1 < units) {
      const char32_t low = unitAt(k + 1);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        out.push_back(0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        ++k;
        continue;
      }
    }
    out.push_back(u >= 0xD800 && u <= 0xDFFF ? kReplacement : u);
  }
  if (bytes.size() % 2 != 0) out.push_back(kReplacement);  // a cut-off last unit
}

bool IsUtf8OrAscii(std::string_view codeset) {
  std::string key;
  for (char c : codeset) {
    if (c == '-' || c == '_') continue;
    key.push_back(static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c));
  }
  // ASCII is what the C locale reports; it is a subset of UTF-8, and reading UTF-8 there keeps the
  // non-ASCII names of a file that a bare environment would otherwise turn into replacement marks.
  return key.empty() || key == "UTF8" || key == "ANSIX3.41968" || key == "ASCII" || key == "USASCII";
}

// Decodes bytes in a legacy single- or multi-byte codeset through iconv. Returns false when iconv
// does not know the codeset.
bool AppendLegacyCodePoints(std::u32string& out, std::string_view bytes, std::string_view codeset) {
  iconv_t cd = iconv_open("UTF-32LE", std::string(codeset).c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  char* in = const_cast<char*>(bytes.data());
  std::size_t inLeft = bytes.size();
  char buffer[4096];
  auto flush = [&](char* end) {
    for (char* p = buffer; p + 4 <= end; p += 4) {
      const auto* u = reinterpret_cast<const unsigned char*>(p);
      out.push_back(char32_t(u[0]) | char32_t(u[1]) << 8 | char32_t(u[2]) << 16 | char32_t(u[3]) << 24);
    }
  };
  while (true) {
    char* outPtr = buffer;
    std::size_t outLeft = sizeof buffer;
    const std::size_t rc = iconv(cd, &in, &inLeft, &outPtr, &outLeft);
    flush(outPtr);
    if (rc != static_cast<std::size_t>(-1)) {
      if (inLeft == 0) {
        // Reset the shift state of stateful codesets (their closing bytes).
        outPtr = buffer;
        outLeft = sizeof buffer;
        iconv(cd, nullptr, nullptr, &outPtr, &outLeft);
        flush(outPtr);
        break;
      }
      continue;
    }
    if (errno == E2BIG) continue;
    out.push_back(kReplacement);
    if (errno == EILSEQ && inLeft > 0) {
      ++in;  // skip the offending byte and go on
      --inLeft;
      continue;
    }
    break;  // EINVAL: an incomplete sequence at the end of the input
  }
  iconv_close(cd);
  return true;
}

std::u32string DecodeToCodePoints(std::string_view bytes, std::string_view systemCodeset) {
  std::u32string out;
  out.reserve(bytes.size());
  if (bytes.starts_with("\xEF\xBB\xBF")) {
    AppendUtf8CodePoints(out, bytes.substr(3));
  } else if (bytes.starts_with("\xFF\xFE")) {
    AppendUtf16CodePoints(out, bytes.substr(2), false);
  } else if (bytes.starts_with("\xFE\xFF")) {
    AppendUtf16CodePoints(out, bytes.substr(2), true);
  } else if (IsUtf8OrAscii(systemCodeset) || !AppendLegacyCodePoints(out, bytes, systemCodeset)) {
    out.clear();
    AppendUtf8CodePoints(out, bytes);
  }
  return out;
}

std::string ToUtf8(std::u32string_view text) { return CodePointsToUtf8(text); }

// ---- lookup lines -----------------------------------------------------------------------------

// Removes the characters with codes 0 to 32 at both ends.
std::u32string_view Trim(std::u32string_view text) {
  while (!text.empty() && text.front() <= 32) text.remove_prefix(1);
  while (!text.empty() && text.back() <= 32) text.remove_suffix(1);
  return text;
}

int HexDigit(char32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  return -1;
}

// Bare hexadecimal digits up to FFFFFFFF; anything else is not a number.
std::optional<std::int64_t> ParseHex(std::u32string_view text) {
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (char32_t c : text) {
    const int digit = HexDigit(c);
    if (digit < 0) return std::nullopt;
    value = value * 16 + digit;
    if (value > 0xFFFFFFFFLL) return std::nullopt;
  }
  return value;
}

// An optional sign and decimal digits within the signed 32-bit range, or a "$", "x", "X", "0x" or
// "0X" prefix followed by bare hexadecimal digits.
std::optional<std::int64_t> ParseDecimal(std::u32string_view text) {
  if (!text.empty() && (text[0] == '$' || text[0] == 'x' || text[0] == 'X')) return ParseHex(text.substr(1));
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
    return ParseHex(text.substr(2));
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::int64_t magnitude = 0;
  for (char32_t c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    magnitude = magnitude * 10 + static_cast<std::int64_t>(c - '0');
    if (magnitude > 2147483648LL) return std::nullopt;
  }
  if (!negative && magnitude > 2147483647LL) return std::nullopt;
  return negative ? -magnitude : magnitude;
}

// A number text of a lookup line as the 16-bit number it stands for; not a number gives 0.
std::uint16_t ConvertNumber(std::u32string_view text, bool hex) {
  const std::optional<std::int64_t> value = hex ? ParseHex(Trim(text)) : ParseDecimal(Trim(text));
  return static_cast<std::uint16_t>(value.value_or(0));  // keeps the low 16 bits
}

template <typename Fn>
void ForEachLine(std::u32string_view text, Fn&& fn) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = start;
    while (end < text.size() && text[end] != '\r' && text[end] != '\n') ++end;
    fn(text.substr(start, end - start));
    if (end < text.size() && text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ++end;
    start = end + 1;
  }
}

// ---- files -------------------------------------------------------------------------------------

std::string ReadWholeFile(const std::filesystem::path& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file)
    throw std::system_error(errno, std::generic_category(), "Cannot open file \"" + path.string() + "\"");
  std::string bytes;
  char buffer[65536];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) bytes.append(buffer, got);
  const int readError = std::ferror(file) ? errno : 0;
  std::fclose(file);
  if (readError != 0)
    throw std::system_error(readError, std::generic_category(), "Cannot read file \"" + path.string() + "\"");
  return bytes;
}

std::filesystem::path ExecutableFolder() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path();
}

template <typename Make>
void LoadOrLeaveEmpty(std::unique_ptr<TFieldResolver>& global, Make&& make) {
  try {
    global = make();
  } catch (...) {
    // A faulty lookup file only costs its names; the program runs on without that resolver.
    global.reset();
  }
}

}  // namespace

// ---- public ----------------------------------------------------------------------------------

std::string DecodeTextFile(std::string_view bytes, std::string_view systemCodeset) {
  return ToUtf8(DecodeToCodePoints(bytes, systemCodeset));
}

std::string SystemCodeset() {
  locale_t user = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(nullptr));
  if (user == static_cast<locale_t>(nullptr)) return "UTF-8";
  std::string codeset = nl_langinfo_l(CODESET, user);
  freelocale(user);
  return codeset.empty() ? "UTF-8" : codeset;
}

TFieldResolver::TFieldResolver(const std::filesystem::path& filename, bool hex) {
  std::error_code ec;
  const std::filesystem::file_status status = std::filesystem::status(filename, ec);
  // Like a missing file, a name that cannot be examined or that names a folder gives no entries.
  if (ec || !std::filesystem::exists(status) || std::filesystem::is_directory(status)) return;
  Load(ReadWholeFile(filename), hex, filename.filename().string());
}

std::unique_ptr<TFieldResolver> TFieldResolver::FromBytes(std::string_view bytes, bool hex,
                                                          std::string_view fileName) {
  std::unique_ptr<TFieldResolver> resolver(new TFieldResolver());
  resolver->Load(bytes, hex, fileName);
  return resolver;
}

TFieldResolver::~TFieldResolver() = default;

void TFieldResolver::Load(std::string_view bytes, bool hex, std::string_view fileName) {
  const std::u32string text = DecodeToCodePoints(bytes, SystemCodeset());
  std::vector<TFieldResolverItem> items;
  std::int32_t last = -1;
  ForEachLine(text, [&](std::u32string_view line) {
    const std::size_t comma = line.find(U',');
    if (comma == std::u32string_view::npos) return;
    const std::u32string_view numberPart = line.substr(0, comma);
    const std::size_t dash = numberPart.find(U'-');
    const std::u32string_view fromText =
        dash == std::u32string_view::npos ? numberPart : numberPart.substr(0, dash);
    const std::u32string_view toText =
        dash == std::u32string_view::npos ? numberPart : numberPart.substr(dash + 1);
    TFieldResolverItem item;
    item.fromnum = ConvertNumber(fromText, hex);
    item.tonum = ConvertNumber(toText, hex);
    item.name = ToUtf8(Trim(line.substr(comma + 1, kMaxNameChars)));
    if (item.fromnum <= last || item.tonum <= last || item.fromnum > item.tonum)
      throw std::runtime_error("Error in " + std::string(fileName) + " (" + ToUtf8(line) + ")");
    last = item.tonum;
    items.push_back(std::move(item));
  });
  fitems = std::move(items);
}

bool TFieldResolver::find(std::string_view name, std::int32_t& index) const {
  const std::string lowered = LowerCaseUtf8(name);
  // Bytes 0 to 32 are trimmed as in the file format; in UTF-8 they never belong to a longer character.
  std::string_view key = lowered;
  while (!key.empty() && static_cast<unsigned char>(key.front()) <= 32) key.remove_prefix(1);
  while (!key.empty() && static_cast<unsigned char>(key.back()) <= 32) key.remove_suffix(1);
  for (std::size_t i = 0; i < fitems.size(); ++i) {
    if (LowerCaseUtf8(fitems[i].name) == key) {
      index = static_cast<std::int32_t>(i);
      return true;
    }
  }
  return false;
}

std::string TFieldResolver::GetItem(std::int32_t number) const {
  for (const TFieldResolverItem& item : fitems) {
    if (item.fromnum > number) break;  // ascending order: nothing later covers it
    if (number <= item.tonum) {
      if (item.fromnum == item.tonum) return item.name;
      return item.name + " (" + std::to_string(number) + ")";
    }
  }
  return {};
}

const TFieldResolverItem& TFieldResolver::GetRawItem(std::int32_t index) const {
  if (index < 0 || index >= Count())
    throw std::out_of_range("List index out of bounds (" + std::to_string(index) + ")");
  return fitems[static_cast<std::size_t>(index)];
}

std::filesystem::path LookupFilePath(const std::filesystem::path& exeFolder, const std::string& name) {
  const std::filesystem::path beside = exeFolder / name;
  const std::filesystem::path installed = exeFolder / ".." / "share" / "dravik" / name;
  std::error_code ec;
  if (!std::filesystem::exists(beside, ec) && std::filesystem::exists(installed, ec)) {
    return installed.lexically_normal();
  }
  return beside;
}

void InitNoxNetworkTypesV6(const std::filesystem::path& folder) {
  EtherTypeResolver.reset();
  ProtocolResolver.reset();
  LoadOrLeaveEmpty(EtherTypeResolver, [&] {
    return std::make_unique<TFieldResolver>(LookupFilePath(folder, "ethertype.txt"), true);
  });
  LoadOrLeaveEmpty(ProtocolResolver, [&] {
    return std::make_unique<TFieldResolver>(LookupFilePath(folder, "protocol.txt"), false);
  });
}

void InitNoxNetworkTypesV6() {
  std::filesystem::path folder;
  try {
    folder = ExecutableFolder();
  } catch (...) {
    // Without the executable's folder neither file can be found: both resolvers stay out.
    EtherTypeResolver.reset();
    ProtocolResolver.reset();
    return;
  }
  InitNoxNetworkTypesV6(folder);
}

void DoneNoxNetworkTypesV6() {
  std::unique_ptr<TFieldResolver> taken = std::exchange(EtherTypeResolver, nullptr);
  taken.reset();
  taken = std::exchange(ProtocolResolver, nullptr);
  taken.reset();
}

}  // namespace dravik
