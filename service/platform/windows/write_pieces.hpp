#pragma once

// How the Windows layer hands bytes to a standard stream that may be a non-blocking pipe. Kept
// apart from the layer so that every build tests it.

#include <algorithm>
#include <cstddef>
#include <string_view>

namespace kestravel::platform {

/// Hands all of `bytes` to `write` in pieces; false as soon as `write` fails.
///
/// `write(piece, taken)` makes one write of `piece`: it returns false when the write failed, and
/// otherwise sets `taken` to the bytes of `piece` that the stream took. A non-blocking pipe that
/// is full takes nothing and still succeeds, and one may take nothing of a piece larger than its
/// buffer however empty it is. So a piece that is taken not at all is halved and tried again at
/// once; only a single byte that is not taken waits, through `pause()`, before it is tried
/// again. A piece taken whole lets the next be twice as large, up to all of `bytes`.
template <typename Write, typename Pause>
bool WritePieces(std::string_view bytes, Write write, Pause pause) {
  const std::size_t largest = bytes.size();
  std::size_t piece = largest;
  while (!bytes.empty()) {
    piece = std::min(piece, bytes.size());
    std::size_t taken = 0;
    if (!write(bytes.substr(0, piece), taken)) return false;
    if (taken == 0) {
      if (piece > 1) {
        piece /= 2;
      } else {
        pause();
      }
      continue;
    }
    if (taken == piece) piece = std::min(piece * 2, largest);
    bytes.remove_prefix(taken);
  }
  return true;
}

}  // namespace kestravel::platform
