/*
 * Scans the text once for separators, recording each piece's bounds and finishing with whatever
 * follows the last one taken.
 */
#include "service/split.hpp"

namespace kestravel {

std::size_t Split(std::u16string_view text, char16_t separator, std::span<Range> ranges) noexcept {
  std::size_t count = 0;
  std::size_t start = 0;
  // Stops one range short so the final range can take the remaining text.
  while (count + 1 < ranges.size()) {
    const std::size_t at = text.find(separator, start);
    if (at == std::u16string_view::npos) break;
    ranges[count++] = {start, at};
    start = at + 1;
  }
  ranges[count++] = {start, text.size()};
  return count;
}

}  // namespace kestravel
