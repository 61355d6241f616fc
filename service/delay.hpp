#pragma once

#include <coroutine>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>

namespace kestravel {

/// One wait of an effect: `milliseconds` long, ended early by a cancellation of `token`.
/// -1 waits without a timer until the cancellation; 0 ends at once; a token already cancelled
/// ends the wait at once, on the awaiting thread, as cancelled.
///
/// A pending wait holds no thread: only a one-shot timer and its registration on the token.
/// A timer that fires resumes the effect on the pool thread it fires on. A cancellation ends
/// the wait on the cancelling thread but only queues the effect's resumption to the pool, so
/// the cancelling call never runs effect code and never waits for it. A timer and a
/// cancellation that race end the wait once; the first decides.
class Delay {
 public:
  /// Raises ArgumentOutOfRangeError for a length below -1, before any waiting.
  Delay(std::int32_t milliseconds, std::stop_token token);
  Delay(const Delay&) = delete;
  Delay& operator=(const Delay&) = delete;
  ~Delay();

  bool await_ready() noexcept;
  bool await_suspend(std::coroutine_handle<> waiting);
  /// Raises OperationCanceledError when the wait ended by cancellation.
  void await_resume();

 private:
  struct State;
  struct Canceller {
    State* state;
    void operator()() const noexcept;
  };

  std::int32_t milliseconds_;
  std::stop_token token_;
  bool cancelledAtOnce_ = false;
  // Shared with the timer's handler, which may run after the wait has been resumed.
  std::shared_ptr<State> state_;
  std::optional<std::stop_callback<Canceller>> registration_;
};

/// Requests cancellation of `source` and queues the resumptions of the waits that the request
/// ended to the thread pool once every callback of the request has returned. A resumed effect
/// then releases its registration without waiting for this thread to leave the callback (a wait
/// that MinGW's runtime can miss for good). Returns without running effect code.
void RequestCancellation(std::stop_source& source);

}  // namespace kestravel
