#include "environment/LocaleFormats.h"

#include <iconv.h>
#include <langinfo.h>
#include <locale.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <vector>

#include "base/Utf8.h"

namespace dravik {

namespace {

// --- the configured locale --------------------------------------------------------------------

std::string Unquote(std::string value) {
  while (!value.empty() && (value.back() == '\r' || value.back() == ' ' || value.back() == '\t'))
    value.pop_back();
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  return value;
}

// KEY=VALUE lines of a shell-style settings file; comments and other lines are skipped.
std::map<std::string, std::string> ReadAssignments(const std::string& path) {
  std::map<std::string, std::string> values;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') continue;
    line.erase(0, start);
    if (line.rfind("export ", 0) == 0) line.erase(0, 7);
    std::size_t eq = line.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    values[line.substr(0, eq)] = Unquote(line.substr(eq + 1));
  }
  return values;
}

template <typename Lookup>
std::string CategoryLocale(const Lookup& lookup, const char* category) {
  for (const char* key : {"LC_ALL", category, "LANG"}) {
    std::string value = lookup(key);
    if (!value.empty()) return value;
  }
  return {};
}

// --- C library queries --------------------------------------------------------------------------

// One category of one locale, with its own LC_CTYPE so that its texts' character set is known.
class CategoryLocaleHandle {
 public:
  CategoryLocaleHandle(int categoryMask, const std::string& name) {
    m_locale = newlocale(categoryMask | LC_CTYPE_MASK, name.c_str(), nullptr);
    // A locale that is not installed counts as C, as setlocale makes it for every other program.
    if (m_locale == nullptr) m_locale = newlocale(LC_ALL_MASK, "C", nullptr);
    std::string codeset = nl_langinfo_l(CODESET, m_locale);
    if (codeset != "UTF-8") m_codeset = codeset;
  }
  ~CategoryLocaleHandle() {
    if (m_locale != nullptr) freelocale(m_locale);
  }
  CategoryLocaleHandle(const CategoryLocaleHandle&) = delete;
  CategoryLocaleHandle& operator=(const CategoryLocaleHandle&) = delete;

  /// An nl_langinfo text as UTF-8.
  std::string Text(nl_item item) const { return ToUtf8(nl_langinfo_l(item, m_locale)); }
  /// A one-byte numeric nl_langinfo value; -1 where the locale leaves it unspecified.
  int Number(nl_item item) const {
    auto value = static_cast<unsigned char>(*nl_langinfo_l(item, m_locale));
    return value > 100 ? -1 : value;
  }

 private:
  std::string ToUtf8(const char* text) const {
    std::string in = text;
    bool ascii =
        std::all_of(in.begin(), in.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii || m_codeset.empty()) return in;
    iconv_t cd = iconv_open("UTF-8", m_codeset.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return in;
    std::string out(in.size() * 4 + 4, '\0');
    char* src = in.data();
    std::size_t srcLeft = in.size();
    char* dst = out.data();
    std::size_t dstLeft = out.size();
    std::size_t result = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
    iconv_close(cd);
    if (result == static_cast<std::size_t>(-1)) return in;
    out.resize(out.size() - dstLeft);
    return out;
  }

  locale_t m_locale = nullptr;
  std::string m_codeset;  // empty for UTF-8
};

// --- format strings ---------------------------------------------------------------------------

struct FormatToken {
  bool conversion = false;
  char code = 0;     // conversion character
  char flag = 0;     // '-', '_', '0', '^', '#' or 0
  std::string text;  // literal text, or the conversion as written
};

std::vector<FormatToken> Tokenize(std::string_view format) {
  std::vector<FormatToken> tokens;
  for (std::size_t i = 0; i < format.size();) {
    if (format[i] != '%' || i + 1 >= format.size()) {
      if (tokens.empty() || tokens.back().conversion) tokens.push_back({});
      tokens.back().text += format[i++];
      continue;
    }
    FormatToken token;
    token.conversion = true;
    std::size_t start = i++;
    if (std::string_view("-_0^#").find(format[i]) != std::string_view::npos) token.flag = format[i++];
    while (i < format.size() && format[i] >= '0' && format[i] <= '9') ++i;
    if (i < format.size() && (format[i] == 'E' || format[i] == 'O')) ++i;
    if (i >= format.size()) break;
    token.code = format[i++];
    token.text = std::string(format.substr(start, i - start));
    tokens.push_back(token);
  }
  return tokens;
}

// Replaces the composite conversions by what they stand for in this locale.
std::string Expand(std::string_view format, const CategoryLocaleHandle& time, int depth = 0) {
  std::string out;
  for (const FormatToken& token : Tokenize(format)) {
    if (!token.conversion || depth > 3) {
      out += token.text;
      continue;
    }
    std::string inner;
    switch (token.code) {
      case 'c':
        inner = time.Text(D_T_FMT);
        break;
      case 'x':
        inner = time.Text(D_FMT);
        break;
      case 'X':
        inner = time.Text(T_FMT);
        break;
      case 'r':
        inner = time.Text(T_FMT_AMPM);
        if (inner.empty()) inner = "%I:%M:%S %p";
        break;
      case 'R':
        inner = "%H:%M";
        break;
      case 'T':
        inner = "%H:%M:%S";
        break;
      case 'D':
        inner = "%m/%d/%y";
        break;
      case 'F':
        inner = "%Y-%m-%d";
        break;
      default:
        out += token.text;
        continue;
    }
    out += Expand(inner, time, depth + 1);
  }
  return out;
}

bool IsTimeConversion(const FormatToken& token) {
  return token.conversion && std::string_view("HIklMSpPZzs").find(token.code) != std::string_view::npos;
}

std::string Join(const std::vector<FormatToken>& tokens) {
  std::string out;
  for (const FormatToken& token : tokens) out += token.text;
  return out;
}

// The date part of a date-and-time format: the block of time conversions goes, with the text
// that leads into it, or the text after it when the block ends the format.
std::string DatePart(std::string_view format) {
  std::vector<FormatToken> tokens = Tokenize(format);
  auto first = std::find_if(tokens.begin(), tokens.end(), IsTimeConversion);
  if (first == tokens.end()) return std::string(format);
  auto last = std::find_if(tokens.rbegin(), tokens.rend(), IsTimeConversion).base();  // one past
  if (last != tokens.end() && !last->conversion && (first == tokens.begin() || last + 1 == tokens.end()))
    ++last;
  if (first != tokens.begin() && !(first - 1)->conversion) --first;
  tokens.erase(first, last);
  return Join(tokens);
}

// A time format without its seconds: "%S" goes with the separator before it, or with the text
// after it when it is the last conversion ("%H時%M分%S秒").
std::string WithoutSeconds(std::string_view format) {
  std::vector<FormatToken> tokens = Tokenize(format);
  auto seconds = std::find_if(tokens.begin(), tokens.end(),
                              [](const FormatToken& t) { return t.conversion && t.code == 'S'; });
  if (seconds == tokens.end()) return std::string(format);
  auto end = seconds + 1;
  bool lastConversion = std::none_of(end, tokens.end(), [](const FormatToken& t) { return t.conversion; });
  if (lastConversion && end != tokens.end()) {
    ++end;
  } else if (seconds != tokens.begin() && !(seconds - 1)->conversion) {
    --seconds;
  }
  tokens.erase(seconds, end);
  return Join(tokens);
}

// Literal text of a format: letters and quotes would read as codes, so such text is quoted.
std::string LiteralText(const std::string& text) {
  bool needsQuotes = std::any_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '"' || c == '\'';
  });
  if (!needsQuotes) return text;
  char quote = text.find('"') == std::string::npos ? '"' : '\'';
  return quote + text + quote;
}

// The first literal character of an expanded format, or fallback when it has none.
char32_t FirstSeparator(std::string_view format, char32_t fallback) {
  for (const FormatToken& token : Tokenize(format)) {
    if (!token.conversion && !token.text.empty()) return FirstCodePoint(token.text);
  }
  return fallback;
}

std::uint8_t CurrencyFormatOf(int precedes, int separated) {
  if (precedes < 0) return 0;
  bool space = separated > 0;
  if (precedes == 1) return space ? 2 : 0;
  return space ? 3 : 1;
}

// Placement of negative amounts as the sixteen-way number of the record, from the C library's
// symbol position, space and sign position.
std::uint8_t NegCurrFormatOf(int precedes, int separated, int signPosition) {
  if (precedes < 0 || signPosition < 0) return 0;
  bool space = separated > 0;
  if (precedes == 1) {
    switch (signPosition) {
      case 0:
        return space ? 14 : 0;  // ($ 1)  ($1)
      case 2:
        return space ? 11 : 3;  // $ 1-   $1-
      case 4:
        return space ? 12 : 2;  // $ -1   $-1
      default:
        return space ? 9 : 1;  // -$ 1   -$1   (1: sign before both; 3: sign before the symbol)
    }
  }
  switch (signPosition) {
    case 0:
      return space ? 15 : 4;  // (1 $)  (1$)
    case 2:                   // 1 $-   1$-
    case 4:
      return space ? 10 : 7;  // (sign right after the symbol, which ends the amount)
    case 3:
      return space ? 13 : 6;  // 1- $   1-$
    default:
      return space ? 8 : 5;  // -1 $   -1$
  }
}

}  // namespace

char32_t FirstCodePoint(std::string_view utf8) {
  if (utf8.empty()) return U'\0';
  return DecodeUtf8(utf8, 0).cp;
}

std::string CodePointText(char32_t cp) {
  std::string text;
  if (cp != 0) AppendUtf8(text, cp);
  return text;
}

std::string ConvertPosixTimeFormat(std::string_view posixFormat) {
  std::string out;
  for (const FormatToken& token : Tokenize(posixFormat)) {
    if (!token.conversion) {
      out += LiteralText(token.text);
      continue;
    }
    bool unpadded = token.flag == '-' || token.flag == '_';
    switch (token.code) {
      case 'a':
        out += "ddd";
        break;
      case 'A':
        out += "dddd";
        break;
      case 'b':
      case 'h':
        out += "mmm";
        break;
      case 'B':
        out += "mmmm";
        break;
      case 'd':
        out += unpadded ? "d" : "dd";
        break;
      case 'e':
        out += "d";
        break;
      case 'm':
        out += unpadded ? "m" : "mm";
        break;
      case 'y':
        out += "yy";
        break;
      case 'Y':
        out += "yyyy";
        break;
      case 'H':
      case 'I':
        out += unpadded ? "h" : "hh";
        break;
      case 'k':
      case 'l':
        out += "h";
        break;
      case 'M':
        out += unpadded ? "n" : "nn";
        break;
      case 'S':
        out += unpadded ? "s" : "ss";
        break;
      case 'p':
      case 'P':
        out += "ampm";
        break;
      case 'n':
      case 't':
        out += ' ';
        break;
      case '%':
        out += '%';
        break;
      default:
        break;  // no code for it (time zone, day of the year, week number)
    }
  }
  return out;
}

TSystemLocaleNames ReadSystemLocaleNames(const std::string& configPath) {
  std::map<std::string, std::string> config = ReadAssignments(configPath);
  auto fromConfig = [&](const char* key) {
    auto it = config.find(key);
    return it == config.end() ? std::string() : it->second;
  };
  auto fromEnvironment = [](const char* key) {
    const char* value = std::getenv(key);
    return value == nullptr ? std::string() : std::string(value);
  };
  auto name = [&](const char* category) {
    std::string value = CategoryLocale(fromConfig, category);
    if (value.empty()) value = CategoryLocale(fromEnvironment, category);
    return value.empty() ? std::string("C") : value;
  };
  return {name("LC_TIME"), name("LC_NUMERIC"), name("LC_MONETARY")};
}

TFormatSettings LocaleFormatSettings(const TSystemLocaleNames& names) {
  CategoryLocaleHandle time(LC_TIME_MASK, names.time);
  CategoryLocaleHandle numeric(LC_NUMERIC_MASK, names.numeric);
  CategoryLocaleHandle monetary(LC_MONETARY_MASK, names.monetary);
  TFormatSettings fs;

  fs.CurrencyString = monetary.Text(CURRENCY_SYMBOL);
  fs.CurrencyFormat = CurrencyFormatOf(monetary.Number(P_CS_PRECEDES), monetary.Number(P_SEP_BY_SPACE));
  int decimals = monetary.Number(FRAC_DIGITS);
  fs.CurrencyDecimals = static_cast<std::uint8_t>(decimals < 0 ? 2 : decimals);
  fs.NegCurrFormat = NegCurrFormatOf(monetary.Number(N_CS_PRECEDES), monetary.Number(N_SEP_BY_SPACE),
                                     monetary.Number(N_SIGN_POSN));

  std::string dateFormat = Expand(time.Text(D_FMT), time);
  std::string timeFormat = Expand(time.Text(T_FMT), time);
  fs.DateSeparator = FirstSeparator(dateFormat, U'/');
  fs.TimeSeparator = FirstSeparator(timeFormat, U':');
  fs.ShortDateFormat = ConvertPosixTimeFormat(dateFormat);
  fs.LongDateFormat = ConvertPosixTimeFormat(DatePart(Expand(time.Text(D_T_FMT), time)));
  fs.LongTimeFormat = ConvertPosixTimeFormat(timeFormat);
  fs.ShortTimeFormat = ConvertPosixTimeFormat(WithoutSeconds(timeFormat));
  fs.TimeAMString = time.Text(AM_STR);
  fs.TimePMString = time.Text(PM_STR);
  for (int i = 0; i < 12; ++i) {
    fs.ShortMonthNames[i] = time.Text(ABMON_1 + i);
    fs.LongMonthNames[i] = time.Text(MON_1 + i);
  }
  for (int i = 0; i < 7; ++i) {
    fs.ShortDayNames[i] = time.Text(ABDAY_1 + i);
    fs.LongDayNames[i] = time.Text(DAY_1 + i);
  }

  fs.DecimalSeparator = FirstCodePoint(numeric.Text(RADIXCHAR));
  fs.ThousandSeparator = FirstCodePoint(numeric.Text(THOUSEP));
  // The C library has no list separator; the common one is ';' where the comma is the decimal mark.
  fs.ListSeparator = fs.DecimalSeparator == U',' ? U';' : U',';
  fs.TwoDigitYearCenturyWindow = 50;
  return fs;
}

}  // namespace dravik
