// The console writer over a platform layer of this file's own, which records every write to
// standard output and can fail a line's encoding part-way or hold up the writer thread.
#include "service/console.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "service/platform/platform.hpp"
#include "service/utf8.hpp"

namespace {

std::mutex recordLock;
std::condition_variable gateOpened;
bool gateOpen = true;             // while false, the writer waits in its next write
std::vector<std::string> writes;  // every piece handed to standard output, in order

}  // namespace

namespace kestravel::platform {

std::u16string SystemErrorMessage(int code) { return u"error " + WidenUtf8(std::to_string(code)); }

// A line that begins with "FAIL" fails after half of it has been encoded.
void EncodeConsoleText(std::u16string_view text, std::string& out) {
  if (text.starts_with(u"FAIL")) {
    AppendUtf8(text.substr(0, text.size() / 2), out);
    throw std::runtime_error("encoding failed");
  }
  AppendUtf8(text, out);
}

WriteResult WriteStandardStream(StandardStream stream, std::string_view bytes) noexcept {
  if (stream == StandardStream::Output) {
    std::unique_lock lock(recordLock);
    gateOpened.wait(lock, [] { return gateOpen; });
    writes.emplace_back(bytes);
  }
  return {WriteOutcome::Written, 0};
}

}  // namespace kestravel::platform

namespace kestravel {
namespace {

using namespace std::chrono_literals;

std::string Written() {
  Console::Flush();
  std::lock_guard lock(recordLock);
  std::string all;
  for (const std::string& piece : writes) all += piece;
  return all;
}

TEST(ConsoleTest, LineThatFailsWhileBeingQueuedLeavesNothingBehind) {
  Console::Start();
  EXPECT_THROW(Console::WriteLine(u"FAIL while queued by the loop"), std::runtime_error);
  EXPECT_THROW(Console::PostLine(u"FAIL while queued by an effect"), std::runtime_error);
  Console::WriteLine(u"取消原任务");
  Console::PostLine(u"next");
  EXPECT_EQ(Written(), "取消原任务\r\nnext\r\n");
}

TEST(ConsoleTest, LargeBatchGoesOutInPiecesThatEndAtLineEnds) {
  Console::Flush();
  {
    std::lock_guard lock(recordLock);
    writes.clear();
    gateOpen = false;
  }
  Console::PostLine(u"first");  // the writer takes it and waits in its write
  std::this_thread::sleep_for(20ms);
  std::string expected = "first\r\n";
  for (int i = 0; i < 3000; ++i) {
    const std::u16string line = u"执行任务：" + WidenUtf8(std::to_string(i)) + u", 30000, 30000, -1, Cut";
    Console::PostLine(line);
    AppendUtf8(line, expected);
    expected += "\r\n";
  }
  {
    std::lock_guard lock(recordLock);
    gateOpen = true;
  }
  gateOpened.notify_all();
  EXPECT_EQ(Written(), expected);
  std::lock_guard lock(recordLock);
  EXPECT_GT(writes.size(), 3u);  // the lines queued meanwhile, 100 KiB, went in several pieces
  for (const std::string& piece : writes) {
    EXPECT_LE(piece.size(), 32u * 1024);
    EXPECT_TRUE(piece.ends_with("\r\n")) << piece.size();
  }
}

}  // namespace
}  // namespace kestravel
