#include "environment/NoxHTML.h"

#include <algorithm>
#include <string>

namespace dravik {

std::array<THtmlCharText, 256> HtmlCharTable{};

// The five characters that matter in markup, then the HTML 4.01 Latin-1 names for 161 to 255.
// 160 (no-break space) has no row and gets the numeric reference.
const std::array<std::uint16_t, 100> HtmlEntityCodes = {
    34,  39,  38,  60,  62,                                                     //
    161, 162, 163, 164, 165, 166, 167, 168, 169, 170, 171, 172, 173, 174, 175,  //
    176, 177, 178, 179, 180, 181, 182, 183, 184, 185, 186, 187, 188, 189, 190,  //
    191, 192, 193, 194, 195, 196, 197, 198, 199, 200, 201, 202, 203, 204, 205,  //
    206, 207, 208, 209, 210, 211, 212, 213, 214, 215, 216, 217, 218, 219, 220,  //
    221, 222, 223, 224, 225, 226, 227, 228, 229, 230, 231, 232, 233, 234, 235,  //
    236, 237, 238, 239, 240, 241, 242, 243, 244, 245, 246, 247, 248, 249, 250,  //
    251, 252, 253, 254, 255,
};

const std::array<std::string_view, 100> HtmlEntityNames = {
    "&quot;",
    "&#39;",
    "&amp;",
    "&lt;",
    "&gt;",
    // 161 to 175
    "&iexcl;",
    "&cent;",
    "&pound;",
    "&curren;",
    "&yen;",
    "&brvbar;",
    "&sect;",
    "&uml;",
    "&copy;",
    "&ordf;",
    "&laquo;",
    "&not;",
    "&shy;",
    "&reg;",
    "&macr;",
    // 176 to 190
    "&deg;",
    "&plusmn;",
    "&sup2;",
    "&sup3;",
    "&acute;",
    "&micro;",
    "&para;",
    "&middot;",
    "&cedil;",
    "&sup1;",
    "&ordm;",
    "&raquo;",
    "&frac14;",
    "&frac12;",
    "&frac34;",
    // 191 to 205
    "&iquest;",
    "&Agrave;",
    "&Aacute;",
    "&Acirc;",
    "&Atilde;",
    "&Auml;",
    "&Aring;",
    "&AElig;",
    "&Ccedil;",
    "&Egrave;",
    "&Eacute;",
    "&Ecirc;",
    "&Euml;",
    "&Igrave;",
    "&Iacute;",
    // 206 to 220
    "&Icirc;",
    "&Iuml;",
    "&ETH;",
    "&Ntilde;",
    "&Ograve;",
    "&Oacute;",
    "&Ocirc;",
    "&Otilde;",
    "&Ouml;",
    "&times;",
    "&Oslash;",
    "&Ugrave;",
    "&Uacute;",
    "&Ucirc;",
    "&Uuml;",
    // 221 to 235
    "&Yacute;",
    "&THORN;",
    "&szlig;",
    "&agrave;",
    "&aacute;",
    "&acirc;",
    "&atilde;",
    "&auml;",
    "&aring;",
    "&aelig;",
    "&ccedil;",
    "&egrave;",
    "&eacute;",
    "&ecirc;",
    "&euml;",
    // 236 to 250
    "&igrave;",
    "&iacute;",
    "&icirc;",
    "&iuml;",
    "&eth;",
    "&ntilde;",
    "&ograve;",
    "&oacute;",
    "&ocirc;",
    "&otilde;",
    "&ouml;",
    "&divide;",
    "&oslash;",
    "&ugrave;",
    "&uacute;",
    // 251 to 255
    "&ucirc;",
    "&uuml;",
    "&yacute;",
    "&thorn;",
    "&yuml;",
};

namespace {

void SetEntry(THtmlCharText& entry, std::string_view text) {
  const std::size_t length = std::min(text.size(), sizeof entry.chars);
  entry.length = static_cast<std::uint8_t>(length);
  std::copy_n(text.begin(), length, entry.chars);
}

}  // namespace

void BuildHtmlCharTable() {
  for (int code = 0; code < 256; ++code) {
    THtmlCharText& entry = HtmlCharTable[static_cast<std::size_t>(code)];
    SetEntry(entry, {});
    const auto row = std::find(HtmlEntityCodes.begin(), HtmlEntityCodes.end(), code);
    if (row != HtmlEntityCodes.end()) {
      SetEntry(entry, HtmlEntityNames[static_cast<std::size_t>(row - HtmlEntityCodes.begin())]);
    } else if (code < 32 || code > 126) {
      SetEntry(entry, "&#" + std::to_string(code) + ";");
    }
  }
}

}  // namespace dravik
