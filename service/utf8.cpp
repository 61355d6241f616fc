/*
 * Converts between UTF-8 bytes and UTF-16 code units. DecodeUtf8 writes into a buffer the caller
 * provides and replaces each broken stretch with U+FFFD. WidenUtf8 sizes a string to the byte
 * count, decodes into it, then shrinks it to the units written. AppendUtf8 goes the other way: it
 * joins surrogate pairs back into one code point before encoding.
 */
#include "service/utf8.hpp"

namespace kestravel {

namespace {

constexpr char16_t kReplacement = 0xFFFD;

// Continuation bytes have the form 10xxxxxx; for example, 0xA9 & 0xC0 gives 0x80.
bool IsContinuation(std::uint8_t byte) noexcept { return (byte & 0xC0) == 0x80; }

// The range that the second byte of a sequence may take after `lead` (Unicode Table 3-7).
bool SecondByteFits(std::uint8_t lead, std::uint8_t second) noexcept {
  // These leads narrow the second byte so that overlong forms (E0, F0), surrogates (ED) and code
  // points above U+10FFFF (F4) never decode.
  switch (lead) {
    case 0xE0: return second >= 0xA0 && second <= 0xBF;
    case 0xED: return second >= 0x80 && second <= 0x9F;
    case 0xF0: return second >= 0x90 && second <= 0xBF;
    case 0xF4: return second >= 0x80 && second <= 0x8F;
    default: return IsContinuation(second);
  }
}

}  // namespace

std::size_t DecodeUtf8(std::span<const std::uint8_t> bytes, std::span<char16_t> out) noexcept {
  std::size_t written = 0;
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    const std::uint8_t lead = bytes[i];
    if (lead < 0x80) {
      out[written++] = lead;
      ++i;
      continue;
    }
    std::size_t length = 0;
    char32_t code = 0;
    // C0 and C1 are left out because they could only start overlong two-byte forms.
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      code = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      code = lead & 0x07;
    } else {
      // A continuation byte without a lead, C0, C1 or F5 to FF.
      out[written++] = kReplacement;
      ++i;
      continue;
    }
    // Take the longest run that can still begin a well-formed sequence; the byte that breaks
    // it is not part of the run and is decoded afresh.
    std::size_t taken = 1;
    // For E2 82 41, E2 expects 3 bytes and 82 fits, but 41 does not. So taken is 2, one U+FFFD is
    // written, and 41 is then decoded as 'A'.
    while (taken < length && i + taken < n) {
      const std::uint8_t next = bytes[i + taken];
      const bool fits = taken == 1 ? SecondByteFits(lead, next) : IsContinuation(next);
      if (!fits) break;
      code = (code << 6) | (next & 0x3F);
      ++taken;
    }
    i += taken;
    // Each U+FFFD consumes at least one byte, and 4 bytes give at most 2 units, so the output
    // never outgrows the input.
    if (taken < length) {
      out[written++] = kReplacement;
    } else if (code >= 0x10000) {
      code -= 0x10000;
      // U+1F600 becomes 0xF600 after the subtraction, which gives the high unit D800+0x3D = D83D
      // and the low unit DC00+0x200 = DE00.
      out[written++] = static_cast<char16_t>(0xD800 + (code >> 10));
      out[written++] = static_cast<char16_t>(0xDC00 + (code & 0x3FF));
    } else {
      out[written++] = static_cast<char16_t>(code);
    }
  }
  return written;
}

void AppendUtf8(std::u16string_view text, std::string& out) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t code = text[i];
    // A high surrogate is paired only when a low one follows directly; either kind found alone
    // becomes U+FFFD.
    if (code >= 0xD800 && code <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      code = 0x10000 + ((code - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (code >= 0xD800 && code <= 0xDFFF) {
      code = kReplacement;
    }
    // The number of bytes follows the code point's range: 1 below 0x80, 2 below 0x800, 3 below
    // 0x10000, otherwise 4.
    if (code < 0x80) {
      out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (code >> 6)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (code >> 12)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (code >> 18)));
      out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
  }
}

std::u16string WidenUtf8(std::string_view text) {
  // The byte count is enough room because decoding never yields more units than bytes.
  std::u16string wide(text.size(), u'\0');
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  wide.resize(DecodeUtf8({bytes, text.size()}, wide));
  return wide;
}

}  // namespace kestravel
