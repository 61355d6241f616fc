#include "service/console.hpp"

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "service/failure.hpp"
#include "service/platform/platform.hpp"

namespace kestravel {

namespace {

struct Writer {
  std::mutex lock;
  std::condition_variable queued;    // the writer thread waits for text
  std::condition_variable progress;  // room made, or a batch written: WriteLine and Flush wait
  std::string pending;               // encoded lines that the writer thread has not taken yet
  std::string batch;                 // the lines it is writing; touched by that thread alone
  bool writing = false;              // it holds a batch that is not out yet
  std::thread::id thread;            // the writer thread; none until the first line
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

[[noreturn]] void WriteQueuedLines(Writer& w) {
  for (;;) {
    std::unique_lock lock(w.lock);
    w.queued.wait(lock, [&] { return !w.pending.empty(); });
    w.batch.swap(w.pending);
    w.writing = true;
    lock.unlock();
    w.progress.notify_all();

    // Blocks for as long as standard output takes nothing; only this thread waits for it.
    const platform::WriteResult result = platform::WriteStandardStream(platform::StandardStream::Output, w.batch);
    w.batch.clear();
    if (result.outcome == platform::WriteOutcome::Failed) {
      ExitWithUnhandledFailure(std::make_exception_ptr(IOError(platform::SystemErrorMessage(result.errorCode))));
    }

    lock.lock();
    w.writing = false;
    lock.unlock();
    w.progress.notify_all();
  }
}

void Queue(std::u16string_view text, bool mayWait) {
  Writer& w = TheWriter();
  std::unique_lock lock(w.lock);
  if (mayWait) w.progress.wait(lock, [&] { return w.pending.size() < Console::kPendingLimit; });
  platform::EncodeConsoleText(text, w.pending);
  w.pending.append("\r\n");
  if (w.thread == std::thread::id()) {
    std::thread writer(WriteQueuedLines, std::ref(w));
    w.thread = writer.get_id();
    writer.detach();
  }
  lock.unlock();
  w.queued.notify_one();
}

}  // namespace

void Console::WriteLine(std::u16string_view text) { Queue(text, true); }

void Console::PostLine(std::u16string_view text) { Queue(text, false); }

void Console::Flush() {
  Writer& w = TheWriter();
  std::unique_lock lock(w.lock);
  if (std::this_thread::get_id() == w.thread) return;  // the writer itself: nothing to wait for
  w.progress.wait(lock, [&] { return w.pending.empty() && !w.writing; });
}

void Console::WriteErrorLine(std::u16string_view text) noexcept {
  try {
    std::string encoded;
    platform::EncodeConsoleText(text, encoded);
    encoded.append("\r\n");
    platform::WriteStandardStream(platform::StandardStream::Error, encoded);
  } catch (...) {
    // Nothing is left to report to.
  }
}

void PrintFailure(const std::exception_ptr& failure) { Console::WriteLine(FailureText(failure)); }

void PostFailure(const std::exception_ptr& failure) { Console::PostLine(FailureText(failure)); }

void ExitWithUnhandledFailure(const std::exception_ptr& failure) noexcept {
  try {
    Console::Flush();
    Console::WriteErrorLine(u"Unhandled exception. " + FailureText(failure));
  } catch (...) {
  }
  std::_Exit(EXIT_FAILURE);
}

}  // namespace kestravel
