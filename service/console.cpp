#include "service/console.hpp"

#include <cstdlib>
#include <mutex>
#include <string>

#include "service/failure.hpp"
#include "service/platform/platform.hpp"

namespace kestravel {

namespace {

std::mutex consoleLock;
std::string encoded;  // reused under the lock, so a line costs no allocation once warm

platform::WriteResult WriteLocked(platform::StandardStream stream, std::u16string_view text) {
  encoded.clear();
  platform::EncodeConsoleText(text, encoded);
  encoded.append("\r\n");
  return platform::WriteStandardStream(stream, encoded);
}

}  // namespace

void Console::WriteLine(std::u16string_view text) {
  std::unique_lock lock(consoleLock);
  const platform::WriteResult result = WriteLocked(platform::StandardStream::Output, text);
  lock.unlock();
  if (result.outcome == platform::WriteOutcome::Failed) throw IOError(platform::SystemErrorMessage(result.errorCode));
}

void Console::WriteErrorLine(std::u16string_view text) noexcept {
  try {
    std::lock_guard lock(consoleLock);
    WriteLocked(platform::StandardStream::Error, text);
  } catch (...) {
    // Nothing is left to report to.
  }
}

void PrintFailure(const std::exception_ptr& failure) { Console::WriteLine(FailureText(failure)); }

void ExitWithUnhandledFailure(const std::exception_ptr& failure) noexcept {
  try {
    Console::WriteErrorLine(u"Unhandled exception. " + FailureText(failure));
  } catch (...) {
  }
  std::_Exit(EXIT_FAILURE);
}

}  // namespace kestravel
