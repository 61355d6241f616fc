// The Windows layer's writes to a non-blocking pipe, over a pipe of the test's own that takes
// nothing of a write larger than its buffer, as Windows' pipes may.
#include "service/platform/windows/write_pieces.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

namespace kestravel::platform {
namespace {

// A non-blocking pipe: a write larger than its buffer, or one to a full pipe, takes nothing and
// succeeds; any other takes what fits. Its reader empties it at each pause.
struct Pipe {
  // A writer that never gets through fails here instead of hanging the test.
  static constexpr int kMostWrites = 1000000;

  explicit Pipe(std::size_t size) : buffer(size) {}

  std::size_t buffer;
  std::size_t held = 0;
  std::string received;
  int writes = 0;
  int pauses = 0;
  bool failing = false;  // every write fails

  bool Write(std::string_view piece, std::size_t& taken) {
    if (failing || ++writes > kMostWrites) return false;
    taken = piece.size() > buffer ? 0 : std::min(piece.size(), buffer - held);
    held += taken;
    received.append(piece.substr(0, taken));
    return true;
  }
  void Pause() {
    ++pauses;
    held = 0;
  }
};

bool WriteTo(Pipe& pipe, std::string_view bytes) {
  return WritePieces(
      bytes, [&](std::string_view piece, std::size_t& taken) { return pipe.Write(piece, taken); },
      [&] { pipe.Pause(); });
}

std::string Bytes(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 26);
  return bytes;
}

TEST(WritePiecesTest, EveryByteArrivesOnceInOrderWhateverThePipesBuffer) {
  constexpr struct {
    std::size_t size;
    std::size_t buffer;
  } kCases[] = {
      {32768, 4096}, {32768, 3000}, {32768, 1}, {32768, 32767}, {5000, 4096}, {1, 1}, {32768, 32768}, {100, 1 << 20},
  };
  for (const auto& [size, buffer] : kCases) {
    SCOPED_TRACE(testing::Message() << size << " bytes, a buffer of " << buffer);
    Pipe pipe{buffer};
    const std::string bytes = Bytes(size);
    EXPECT_TRUE(WriteTo(pipe, bytes));
    // Compared whole, reported short.
    EXPECT_TRUE(pipe.received == bytes) << pipe.received.size() << " bytes arrived";
    // It waits only on a full pipe, and between two waits it tries no more than a halving
    // down to one byte and a doubling back up.
    EXPECT_EQ(pipe.pauses, static_cast<int>((size - 1) / buffer));
    EXPECT_LE(pipe.writes, (pipe.pauses + 1) * 2 * 17);
  }
}

TEST(WritePiecesTest, AStreamThatTakesItAllGetsOneWrite) {
  Pipe pipe{1 << 20};
  EXPECT_TRUE(WriteTo(pipe, Bytes(32768)));
  EXPECT_EQ(pipe.writes, 1);
  EXPECT_EQ(pipe.pauses, 0);
}

TEST(WritePiecesTest, AFailedWriteEndsIt) {
  Pipe pipe{4096};
  pipe.failing = true;
  EXPECT_FALSE(WriteTo(pipe, Bytes(100)));
  EXPECT_EQ(pipe.pauses, 0);
  EXPECT_EQ(pipe.received, "");
}

}  // namespace
}  // namespace kestravel::platform
