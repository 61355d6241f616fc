#include "service/delay.hpp"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "service/failure.hpp"
#include "service/thread_pool.hpp"

namespace kestravel {

namespace {

// The request this thread is making, while its RequestCancellation runs: the waits that it
// ends are finished when it is destroyed. A plain pointer, so the thread registers nothing to
// run at its exit (which would allocate under MinGW).
thread_local Cancellation* requesting = nullptr;

// Set while a Cancellation's destructor resumes the effects it ended.
thread_local bool finishing = false;

void QueueResumption(std::coroutine_handle<> waiting) {
  asio::post(ThreadPool(), [waiting] { waiting.resume(); });
}

}  // namespace

struct Delay::State : std::enable_shared_from_this<State> {
  asio::steady_timer timer{ThreadPool().get_executor()};
  std::coroutine_handle<> waiting;
  bool timed = false;      // the timer waits; not for -1
  bool cancelled = false;  // written by whoever ends the wait, before it arrives

  /// True for the one call, of the timer's and the cancellation's, that ends the wait.
  bool End(bool byCancellation) noexcept {
    if (ended.exchange(true, std::memory_order_acq_rel)) return false;
    cancelled = byCancellation;
    return true;
  }

  /// Resuming needs two arrivals: the end of the wait and await_suspend having finished its
  /// set-up. True for the second, which resumes. acq_rel makes `cancelled` visible to it.
  bool Arrive() noexcept { return arrivals.fetch_add(1, std::memory_order_acq_rel) == 1; }

 private:
  std::atomic<bool> ended{false};
  std::atomic<int> arrivals{0};
};

Delay::Delay(std::int32_t milliseconds, CancellationToken token)
    : milliseconds_(milliseconds), token_(std::move(token)) {
  if (milliseconds < -1) {
    throw ArgumentOutOfRangeError(
        u"The value needs to be either -1 (signifying an infinite timeout), 0 or a positive integer. "
        u"(Parameter 'millisecondsDelay')");
  }
}

Delay::~Delay() = default;

bool Delay::await_ready() noexcept {
  if (token_.IsCancellationRequested()) {
    cancelledAtOnce_ = true;
    return true;
  }
  return milliseconds_ == 0;
}

bool Delay::await_suspend(std::coroutine_handle<> waiting) {
  state_ = std::make_shared<State>();
  state_->waiting = waiting;
  if (milliseconds_ != -1) {
    state_->timed = true;
    state_->timer.expires_after(std::chrono::milliseconds(milliseconds_));
    state_->timer.async_wait([state = state_](const asio::error_code&) {
      if (state->End(false) && state->Arrive()) state->waiting.resume();
    });
  }
  // Runs the canceller inline when the token was cancelled since await_ready.
  registration_.emplace(token_, Canceller{state_.get()});
  // Ended already: go on at once on this thread.
  return !state_->Arrive();
}

namespace {

// The timers of waits that a cancellation ended. Each cancel of a timer hands its handler to
// a pool thread, waking one; so they are cancelled in batches, on a pool thread, and a
// cancellation wakes no thread for its timer. Until then a timer that expires finds its wait
// ended. Never destroyed, as the pool.
class ReleasedTimers {
 public:
  static constexpr std::size_t kBatch = 64;

  ReleasedTimers() { timers_.reserve(kBatch); }

  void Add(std::shared_ptr<asio::steady_timer> timer) noexcept;

 private:
  using Batch = std::vector<std::shared_ptr<asio::steady_timer>>;

  std::mutex lock_;
  Batch timers_;
};

// Made by Delay::Prepare at start-up, so that a wait never meets the failure to make it.
ReleasedTimers& TheReleasedTimers() {
  static auto* const released = new ReleasedTimers;
  return *released;
}

}  // namespace

void ReleasedTimers::Add(std::shared_ptr<asio::steady_timer> timer) noexcept {
  std::shared_ptr<Batch> batch;
  try {
    std::lock_guard lock(lock_);
    timers_.push_back(timer);
    if (timers_.size() < kBatch) return;
    batch = std::make_shared<Batch>();
    batch->reserve(kBatch);
    batch->swap(timers_);
  } catch (...) {
    // No room to keep it (memory): cancelled at once, as it was before batches.
    timer->cancel();
    return;
  }
  try {
    // The job shares the batch, which stays here should the post fail.
    asio::post(ThreadPool(), [batch] {
      for (const auto& released : *batch) released->cancel();
    });
  } catch (...) {
    for (const auto& released : *batch) released->cancel();
  }
}

void Delay::Prepare() {
  ThreadPool();
  TheReleasedTimers();
}

void Delay::Canceller::operator()() const noexcept {
  if (!state->End(true)) return;
  // The effect stays suspended until Finish resumes it, so the state outlives the request.
  if (requesting != nullptr && requesting->count_ < requesting->ended_.size()) {
    requesting->ended_[requesting->count_++] = state;
  } else {
    Finish(state, false);
  }
}

void Delay::Finish(State* state, bool here) noexcept {
  // The timer goes with the state, which its handler shares.
  if (state->timed) TheReleasedTimers().Add({state->shared_from_this(), &state->timer});
  if (!state->Arrive()) return;
  if (here) {
    state->waiting.resume();
  } else {
    QueueResumption(state->waiting);
  }
}

Cancellation::Cancellation(CancellationSource& source) {
  requesting = this;
  source.RequestCancellation();
  requesting = nullptr;
}

Cancellation::~Cancellation() {
  finishing = true;
  for (std::size_t i = 0; i < count_; ++i) Delay::Finish(ended_[i], true);
  finishing = false;
}

bool Cancellation::Finishing() noexcept { return finishing; }

void Delay::await_resume() {
  // First the registration: this waits for a canceller still returning on another thread,
  // which uses the state.
  registration_.reset();
  const bool cancelled = cancelledAtOnce_ || (state_ && state_->cancelled);
  state_.reset();
  if (cancelled) throw Canceled();
}

}  // namespace kestravel
