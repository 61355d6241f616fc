#pragma once

#include "service/task.hpp"

namespace kestravel {

/// The detached waiter of the effects.
class Extension {
 public:
  Extension() = delete;

  /// Watches `task` without waiting for it and never raises. When the task has already
  /// ended this acts at once, on the caller's thread; otherwise it acts on the thread that
  /// ends the task. A failure that ended the task is printed; a failure of that printing
  /// ends the process with the unhandled-failure report.
  static void FireAndForget(Task task) noexcept;
};

}  // namespace kestravel
