#pragma once

#include <cstddef>
#include <exception>
#include <string_view>

namespace kestravel {

/// The process-wide console writer. Safe to call from several threads.
///
/// A line is encoded and queued whole, with CR LF, on the calling thread, or not at all when
/// that fails; one thread of the writer's own hands the queued lines to the operating system
/// in the order they were queued, many in one write while lines come steadily, in writes of
/// at most 32 KiB.
/// So a standard output that takes nothing for a while (a pipe nobody reads, a paused console)
/// holds up that thread alone. A stream without a usable handle, or a pipe whose reader has
/// gone, drops the lines silently; any other write error ends the process with the
/// unhandled-failure report of an IOError.
class Console {
 public:
  Console() = delete;

  /// The most text that WriteLine lets wait for standard output: every pending line counts,
  /// PostLine's too.
  static constexpr std::size_t kPendingLimit = std::size_t{1} << 20;

  /// Starts the writer thread, before the first line; raises the failure when it cannot be
  /// started. The first line starts it too.
  static void Start();

  /// Queues `text` and CR LF for standard output. While kPendingLimit bytes or more wait, it
  /// first waits for the writer to take them: the connection loop's lines, whose flow may stall
  /// while its commands wait in the socket.
  static void WriteLine(std::u16string_view text);

  /// Queues `text` and CR LF for standard output and never waits: the closing lines of
  /// effects, which run on the threads that keep every timer. The room they take is bounded by
  /// the effects alive, since each prints at most one.
  static void PostLine(std::u16string_view text);

  /// Waits until every line queued so far has been handed to the operating system or dropped;
  /// returns at once when the writer never started.
  static void Flush();

  /// Writes `text` and CR LF to standard error at once, dropping it on any error.
  static void WriteErrorLine(std::u16string_view text) noexcept;
};

/// Prints the failure's text as one console line, as WriteLine does.
void PrintFailure(const std::exception_ptr& failure);

/// Prints the failure's text as one console line, as PostLine does.
void PostFailure(const std::exception_ptr& failure);

/// Prints a failure that escaped an effect, as PostFailure does; when that fails too, ends the
/// process with the unhandled-failure report.
void ReportEscapedFailure(const std::exception_ptr& failure) noexcept;

/// Reports a failure that nothing handles on standard error, once the lines queued before it
/// are out, and ends the process at once.
[[noreturn]] void ExitWithUnhandledFailure(const std::exception_ptr& failure) noexcept;

}  // namespace kestravel
