#pragma once

#include <exception>
#include <string_view>

namespace kestravel {

/// The process-wide console writer. Safe to call from several threads: each line is written
/// whole under one lock and handed to the operating system before the call returns.
class Console {
 public:
  Console() = delete;

  /// Writes `text` and CR LF to standard output. A stream without a usable handle, or a pipe
  /// whose reader has gone, drops the line silently; any other write error raises IOError.
  static void WriteLine(std::u16string_view text);

  /// Writes `text` and CR LF to standard error, dropping it on any error.
  static void WriteErrorLine(std::u16string_view text) noexcept;
};

/// Prints the failure's text as one console line.
void PrintFailure(const std::exception_ptr& failure);

/// Reports a failure that nothing handles on standard error and ends the process at once.
[[noreturn]] void ExitWithUnhandledFailure(const std::exception_ptr& failure) noexcept;

}  // namespace kestravel
