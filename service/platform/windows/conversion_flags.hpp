#pragma once

// Which flags the console conversion may pass to WideCharToMultiByte for a code page. Kept
// apart from the Windows layer, with the one flag's value, so that every build tests it.

#include <cstdint>

namespace kestravel::platform {

/// WC_NO_BEST_FIT_CHARS: a character that the code page lacks becomes its default character,
/// not a look-alike.
inline constexpr std::uint32_t kNoBestFitChars = 0x00000400;

/// kNoBestFitChars, except for the code pages that refuse every flag (the ISO-2022 pages
/// 50220 to 50229, ISCII 57002 to 57011, UTF-7 and Symbol) or every flag but
/// WC_ERR_INVALID_CHARS (GB18030 and UTF-8): 0 for those, which then choose their own
/// replacements.
constexpr std::uint32_t ConversionFlags(std::uint32_t codePage) noexcept {
  switch (codePage) {
    case 42:     // Symbol
    case 50220:  // ISO-2022 Japanese
    case 50221:
    case 50222:
    case 50225:  // ISO-2022 Korean
    case 50227:  // ISO-2022 Simplified Chinese
    case 50229:  // ISO-2022 Traditional Chinese
    case 54936:  // GB18030
    case 65000:  // UTF-7
    case 65001:  // UTF-8
      return 0;
    default:
      return codePage >= 57002 && codePage <= 57011 ? 0 : kNoBestFitChars;  // ISCII
  }
}

}  // namespace kestravel::platform
