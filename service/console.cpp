#include "service/console.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "service/failure.hpp"
#include "service/platform/platform.hpp"
#include "service/utf8.hpp"

namespace kestravel {

namespace {

// The most that one write hands over: consoles before Windows 8 fail a write of about 64 KB and
// more. A piece ends at a line end where one fits, so no character is split across writes.
constexpr std::size_t kLargestWrite = 32 * 1024;

// A batch that follows the last one this closely may mean that lines come steadily: the writer
// then lets them gather a moment longer, so that one write takes many and the lines queued
// meanwhile wake nobody. A gather that brings in less than kWorthGathering shows lines that
// only seem to come steadily (a client that waits for each line, say): the writer then tries
// no gather for kRetry. A line that comes alone goes out at once.
constexpr std::chrono::microseconds kSteady{2000};
constexpr std::chrono::microseconds kGather{500};
constexpr std::size_t kWorthGathering = 512;
constexpr std::chrono::milliseconds kRetry{100};

struct Writer {
  std::mutex lock;
  std::condition_variable queued;    // the writer thread waits for text
  std::condition_variable progress;  // room made, or a batch written: WriteLine and Flush wait
  std::string pending;               // encoded lines that the writer thread has not taken yet
  std::string batch;                 // the lines it is writing; touched by that thread alone
  bool writing = false;              // it holds a batch that is not out yet
  std::thread::id thread;            // the writer thread; none until it has started
};

// Never destroyed: the writer thread may still wait on it while the process ends.
Writer& TheWriter() {
  static Writer* const writer = [] {
    auto* w = new Writer;
    // Room for many lines, so that a line costs no allocation once the writer runs.
    w->pending.reserve(16 * 1024);
    w->batch.reserve(16 * 1024);
    return w;
  }();
  return *writer;
}

// Hands `bytes` over in pieces of at most kLargestWrite, until the stream drops them.
void WriteInPieces(std::string_view bytes) {
  while (!bytes.empty()) {
    std::size_t size = bytes.size();
    if (size > kLargestWrite) {
      const std::size_t lineEnd = bytes.rfind('\n', kLargestWrite - 1);
      size = lineEnd == std::string_view::npos ? kLargestWrite : lineEnd + 1;
    }
    // Blocks for as long as standard output takes nothing; only this thread waits for it.
    const platform::WriteResult result = platform::WriteStandardStream(platform::StandardStream::Output,
                                                                       bytes.substr(0, size));
    if (result.outcome == platform::WriteOutcome::Failed) {
      ExitWithUnhandledFailure(std::make_exception_ptr(IOError(platform::SystemErrorMessage(result.errorCode))));
    }
    if (result.outcome == platform::WriteOutcome::Dropped) return;
    bytes.remove_prefix(size);
  }
}

[[noreturn]] void WriteQueuedLines(Writer& w) {
  using Clock = std::chrono::steady_clock;
  auto lastWrite = Clock::now() - kSteady;
  auto nextGather = Clock::now();
  for (;;) {
    std::unique_lock lock(w.lock);
    w.queued.wait(lock, [&] { return !w.pending.empty(); });
    const auto woken = Clock::now();
    if (woken - lastWrite < kSteady && woken >= nextGather) {
      const std::size_t before = w.pending.size();
      lock.unlock();
      std::this_thread::sleep_for(kGather);
      lock.lock();
      if (w.pending.size() - before < kWorthGathering) nextGather = Clock::now() + kRetry;
    }
    w.batch.swap(w.pending);
    w.writing = true;
    lock.unlock();
    w.progress.notify_all();

    WriteInPieces(w.batch);
    w.batch.clear();
    lastWrite = Clock::now();

    lock.lock();
    w.writing = false;
    lock.unlock();
    w.progress.notify_all();
  }
}

// Starts the writer thread unless it runs; raises the failure when it cannot be started.
void StartLocked(Writer& w) {
  if (w.thread != std::thread::id()) return;
  std::thread writer(WriteQueuedLines, std::ref(w));
  w.thread = writer.get_id();
  writer.detach();
}

void Queue(std::u16string_view text, bool mayWait) {
  Writer& w = TheWriter();
  std::unique_lock lock(w.lock);
  StartLocked(w);  // a line is queued only where a thread will take it
  if (mayWait) w.progress.wait(lock, [&] { return w.pending.size() < Console::kPendingLimit; });
  // A line enters the queue whole or not at all.
  const std::size_t whole = w.pending.size();
  try {
    platform::EncodeConsoleText(text, w.pending);
    w.pending.append("\r\n");
  } catch (...) {
    w.pending.resize(whole);
    throw;
  }
  lock.unlock();
  w.queued.notify_one();
}

}  // namespace

void Console::Start() {
  Writer& w = TheWriter();
  std::lock_guard lock(w.lock);
  StartLocked(w);
}

void Console::WriteLine(std::u16string_view text) { Queue(text, true); }

void Console::PostLine(std::u16string_view text) { Queue(text, false); }

void Console::Flush() {
  Writer& w = TheWriter();
  std::unique_lock lock(w.lock);
  // No writer: nothing was queued. The writer itself: nothing to wait for.
  if (w.thread == std::thread::id() || std::this_thread::get_id() == w.thread) return;
  w.progress.wait(lock, [&] { return w.pending.empty() && !w.writing; });
}

void Console::WriteErrorLine(std::u16string_view text) noexcept {
  try {
    std::string encoded;
    try {
      platform::EncodeConsoleText(text, encoded);
    } catch (...) {
      // The report still comes out, in UTF-8, where the console's code page cannot take it.
      encoded.clear();
      AppendUtf8(text, encoded);
    }
    encoded.append("\r\n");
    platform::WriteStandardStream(platform::StandardStream::Error, encoded);
  } catch (...) {
    // Nothing is left to report to.
  }
}

void PrintFailure(const std::exception_ptr& failure) { Console::WriteLine(FailureText(failure)); }

void PostFailure(const std::exception_ptr& failure) { Console::PostLine(FailureText(failure)); }

void ReportEscapedFailure(const std::exception_ptr& failure) noexcept {
  try {
    PostFailure(failure);
  } catch (...) {
    ExitWithUnhandledFailure(std::current_exception());
  }
}

void ExitWithUnhandledFailure(const std::exception_ptr& failure) noexcept {
  try {
    Console::Flush();
    Console::WriteErrorLine(u"Unhandled exception. " + FailureText(failure));
  } catch (...) {
  }
  std::_Exit(EXIT_FAILURE);
}

}  // namespace kestravel
