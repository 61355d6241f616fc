#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kestravel {

/// Decodes `bytes` as one complete UTF-8 input into UTF-16 code units at the start of `out`
/// and returns how many units it wrote. Each maximal subpart of an ill-formed sequence becomes
/// one U+FFFD, an incomplete sequence at the end included. The result never has more units than
/// `bytes` has bytes, so `out` must hold at least `bytes.size()` units.
std::size_t DecodeUtf8(std::span<const std::uint8_t> bytes, std::span<char16_t> out) noexcept;

/// Appends the UTF-8 form of `text` to `out`; a lone surrogate becomes U+FFFD.
void AppendUtf8(std::u16string_view text, std::string& out);

/// Widens ASCII or UTF-8 text (an OS message, a kind name) to UTF-16.
std::u16string WidenUtf8(std::string_view text);

}  // namespace kestravel
