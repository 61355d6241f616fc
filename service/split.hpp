#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace kestravel {

/// A stretch of code units, start inclusive and end exclusive.
struct Range {
  std::size_t start = 0;
  std::size_t end = 0;
};

/// Splits `text` at every `separator` into `ranges`, empty pieces kept and nothing trimmed,
/// and returns how many ranges it wrote: one more than the number of separators, capped at
/// `ranges.size()`. When there are more pieces than ranges, the last range runs to the end of
/// the text, later separators included.
std::size_t Split(std::u16string_view text, char16_t separator, std::span<Range> ranges) noexcept;

/// The text of `range` inside `text`, as a view.
inline std::u16string_view Slice(std::u16string_view text, Range range) noexcept {
  return text.substr(range.start, range.end - range.start);
}

}  // namespace kestravel
