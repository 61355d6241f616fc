#pragma once

#include <array>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "service/cancellation_token.hpp"

namespace kestravel {

/// One wait of an effect: `milliseconds` long, ended early by a cancellation of `token`.
/// -1 waits without a timer until the cancellation; 0 ends at once; a token already cancelled
/// ends the wait at once, on the awaiting thread, as cancelled.
///
/// A pending wait holds no thread: only a one-shot timer and its registration on the token.
/// A timer that fires resumes the effect on the pool thread it fires on. A cancellation ends
/// the wait on the cancelling thread; a Cancellation resumes the effect there once the request
/// is over (see below), a plain RequestCancellation queues the resumption to the pool. A timer
/// and a cancellation that race end the wait once; the first decides. A wait that the timer
/// ended while the cancellation's callback still runs on the cancelling thread releases its
/// registration once that callback has returned, polling for it, which cannot miss its end.
/// The timer of a wait that a cancellation ended is released later, with others, on a pool
/// thread.
class Delay {
 public:
  /// Makes what every wait shares: the pool with its timer machinery, and the list that
  /// releases the timers of cancelled waits. Raises the failure when either cannot be made;
  /// called at start-up, before the first wait.
  static void Prepare();

  /// Raises ArgumentOutOfRangeError for a length below -1, before any waiting.
  Delay(std::int32_t milliseconds, CancellationToken token);
  Delay(const Delay&) = delete;
  Delay& operator=(const Delay&) = delete;
  ~Delay();

  bool await_ready() noexcept;
  bool await_suspend(std::coroutine_handle<> waiting);
  /// Raises OperationCanceledError when the wait ended by cancellation.
  void await_resume();

 private:
  friend class Cancellation;

  struct State;
  struct Canceller {
    State* state;
    void operator()() const noexcept;
  };

  /// Releases the timer of a wait that a cancellation ended and, once await_suspend is done
  /// too, resumes the waiting effect: on this thread when `here`, else queued to the pool.
  static void Finish(State* state, bool here) noexcept;

  std::int32_t milliseconds_;
  CancellationToken token_;
  bool cancelledAtOnce_ = false;
  // Shared with the timer's handler, which may run after the wait has been resumed.
  std::shared_ptr<State> state_;
  std::optional<CancellationRegistration<Canceller>> registration_;
};

/// A cancellation request that ends the waits registered on the source's token at once, but
/// resumes their effects only when it is destroyed, on its own thread, never while a callback
/// of the request still runs. A resumed effect then releases its registration without waiting
/// for this thread to leave the callback, and the requesting thread finishes what it is doing,
/// a new effect's first motor write and its task line, first. A cancelled effect only prints
/// its closing line, which never waits, so running it here wakes no other thread. A temporary,
/// `Cancellation{source};`, finishes at the end of its statement.
class Cancellation {
 public:
  /// Requests cancellation of `source` on this thread.
  explicit Cancellation(CancellationSource& source);
  Cancellation(const Cancellation&) = delete;
  Cancellation& operator=(const Cancellation&) = delete;
  ~Cancellation();

  /// Whether this thread is resuming the effects that a Cancellation ended, from its
  /// destructor: what they do then comes after all that the requesting thread did before.
  static bool Finishing() noexcept;

 private:
  friend class Delay;

  // A slot's token has at most one wait registered; any beyond the room finish at once.
  std::array<Delay::State*, 4> ended_{};
  std::size_t count_ = 0;
};

}  // namespace kestravel
