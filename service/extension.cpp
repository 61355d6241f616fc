/*
 * Wraps each fired task in a detached coroutine that awaits it and reports any failure it raised.
 */
#include "service/extension.hpp"

#include "service/console.hpp"

namespace kestravel {

namespace {

DetachedTask Watch(Task task) {
  try {
    co_await std::move(task);
  } catch (...) {
    ReportEscapedFailure(std::current_exception());
  }
}

}  // namespace

void Extension::FireAndForget(Task task) noexcept { Watch(std::move(task)); }

}  // namespace kestravel
