/*
 * Tests Delay, an awaitable that ends when its timer fires or, by throwing OperationCanceledError,
 * when its CancellationToken is cancelled. WaitOnce awaits one Delay inside a Task and sends an
 * Outcome through a promise. The Outcome records how the wait ended, how long it took, which
 * thread resumed it and whether a Cancellation's destructor did so. Tests read it through Get and,
 * when resumption ran on a pool thread, call WaitUntilEnded before the Task goes out of scope.
 */
#include "service/delay.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "service/failure.hpp"
#include "service/task.hpp"

namespace kestravel {
namespace {

using namespace std::chrono_literals;

struct Outcome {
  bool cancelled = false;
  bool finishing = false;  // resumed by a Cancellation's destructor
  std::thread::id thread;
  std::chrono::steady_clock::duration waited{};
};

// Waits once and reports how the wait ended and where the waiter went on.
Task WaitOnce(std::int32_t milliseconds, CancellationToken token, std::promise<Outcome>& result) {
  Outcome outcome;
  const auto start = std::chrono::steady_clock::now();
  try {
    co_await Delay(milliseconds, token);
  } catch (const OperationCanceledError&) {
    outcome.cancelled = true;
  }
  // Measured after the catch so both endings report their length.
  outcome.waited = std::chrono::steady_clock::now() - start;
  outcome.finishing = Cancellation::Finishing();
  outcome.thread = std::this_thread::get_id();
  // Fulfilled last, so the reader sees every field already set.
  result.set_value(outcome);
}

// A task may be destroyed only once it has ended, after its last step on the pool thread.
void WaitUntilEnded(const Task& task) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!task.IsReady() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(task.IsReady());
}

Outcome Get(std::promise<Outcome>& result) {
  auto future = result.get_future();
  // A wait that never ends would leave future.get() blocked forever, so 10 s is the limit.
  if (future.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "the wait never ended";
    std::abort();  // the coroutine still refers to `result`
  }
  return future.get();
}

// A 20 ms timer ends the wait uncancelled, no sooner than 20 ms, on a thread other than the
// test's.
TEST(DelayTest, TimerEndsTheWaitNormallyOnAPoolThread) {
  CancellationSource source = CancellationSource::Create();
  std::promise<Outcome> result;
  Task task = WaitOnce(20, source.Token(), result);
  const Outcome outcome = Get(result);
  WaitUntilEnded(task);
  EXPECT_FALSE(outcome.cancelled);
  EXPECT_FALSE(outcome.finishing);
  EXPECT_NE(outcome.thread, std::this_thread::get_id());
  EXPECT_GE(outcome.waited, 20ms);
}

// Zero needs no timer: the task is already finished when WaitOnce returns.
TEST(DelayTest, ZeroEndsAtOnceOnTheSameThread) {
  CancellationSource source = CancellationSource::Create();
  std::promise<Outcome> result;
  Task task = WaitOnce(0, source.Token(), result);
  EXPECT_TRUE(task.IsReady());
  const Outcome outcome = Get(result);
  EXPECT_FALSE(outcome.cancelled);
  EXPECT_EQ(outcome.thread, std::this_thread::get_id());
}

TEST(DelayTest, AlreadyCancelledTokenEndsAtOnceAsCancelled) {
  // With the request made beforehand, every length here, from -1 to the largest, ends at once on
  // the calling thread as cancelled.
  for (const std::int32_t milliseconds : {-1, 0, 16, 2147483647}) {
    CancellationSource source = CancellationSource::Create();
    source.RequestCancellation();
    CancellationToken token = source.Token();
    source = CancellationSource();  // a released source's token still reports the request
    std::promise<Outcome> result;
    Task task = WaitOnce(milliseconds, token, result);
    EXPECT_TRUE(task.IsReady()) << milliseconds;
    const Outcome outcome = Get(result);
    EXPECT_TRUE(outcome.cancelled) << milliseconds;
    EXPECT_FALSE(outcome.finishing) << milliseconds;
    EXPECT_EQ(outcome.thread, std::this_thread::get_id()) << milliseconds;
  }
}

TEST(DelayTest, CancellationResumesTheWaiterOnItsThreadOnceTheRequestIsOver) {
  // -1 and 2147483647 ms (about 24.8 days) would not end on their own within the test, so only
  // cancellation ends the wait.
  for (const std::int32_t milliseconds : {-1, 2147483647}) {
    CancellationSource source = CancellationSource::Create();
    std::promise<Outcome> result;
    Task task = WaitOnce(milliseconds, source.Token(), result);
    EXPECT_FALSE(task.IsReady());
    std::this_thread::sleep_for(1ms);
    {
      Cancellation cancellation{source};
      // The request is over, but the waiter goes on only when the cancellation ends.
      EXPECT_FALSE(task.IsReady()) << milliseconds;
    }
    EXPECT_TRUE(task.IsReady()) << milliseconds;
    // Finishing is true only during the destructor's resumption, which outcome.finishing captured.
    EXPECT_FALSE(Cancellation::Finishing());
    const Outcome outcome = Get(result);
    EXPECT_TRUE(outcome.cancelled) << milliseconds;
    EXPECT_TRUE(outcome.finishing) << milliseconds;
    EXPECT_EQ(outcome.thread, std::this_thread::get_id()) << milliseconds;
  }
}

// RequestCancellation without a Cancellation does not resume the waiter itself: it goes on on a
// pool thread with finishing false.
TEST(DelayTest, PlainRequestQueuesTheResumptionToThePool) {
  for (const std::int32_t milliseconds : {-1, 2147483647}) {
    CancellationSource source = CancellationSource::Create();
    std::promise<Outcome> result;
    Task task = WaitOnce(milliseconds, source.Token(), result);
    std::this_thread::sleep_for(1ms);
    source.RequestCancellation();
    const Outcome outcome = Get(result);
    WaitUntilEnded(task);
    EXPECT_TRUE(outcome.cancelled) << milliseconds;
    EXPECT_FALSE(outcome.finishing) << milliseconds;
    EXPECT_NE(outcome.thread, std::this_thread::get_id()) << milliseconds;
    // Far below the 24.8-day timer, so the request ended the wait.
    EXPECT_LT(outcome.waited, 5s) << milliseconds;
  }
}

// Lengths below -1 make Delay's constructor throw ArgumentOutOfRangeError without a cause;
// -2147483647 - 1 is the smallest int32.
TEST(DelayTest, LengthBelowMinusOneIsRefusedBeforeWaiting) {
  for (const std::int32_t milliseconds : {-2, -5, -2147483647 - 1}) {
    try {
      Delay delay(milliseconds, CancellationToken{});
      ADD_FAILURE() << milliseconds << " was accepted";
    } catch (const ArgumentOutOfRangeError& failure) {
      EXPECT_EQ(failure.Message(),
                u"The value needs to be either -1 (signifying an infinite timeout), 0 or a positive integer. "
                u"(Parameter 'millisecondsDelay')");
      EXPECT_FALSE(failure.Cause());
    }
  }
}

// Fires timers and cancellations at about the same moment, many times: every wait must end
// exactly once, either way, and the process must not crash or race (ThreadSanitizer runs this).
TEST(DelayTest, TimerAndCancellationThatRaceEndTheWaitOnce) {
  constexpr int kRounds = 500;
  std::atomic<int> ended{0};
  std::atomic<int> cancelled{0};
  struct Counter {
    static Task Wait(CancellationToken token, std::atomic<int>& ended, std::atomic<int>& cancelled) {
      try {
        // A 1 ms timer, short enough to fire close to the cancellation that follows.
        co_await Delay(1, token);
      } catch (const OperationCanceledError&) {
        cancelled.fetch_add(1);
      }
      ended.fetch_add(1);
    }
  };
  std::vector<CancellationSource> sources(kRounds);
  for (CancellationSource& source : sources) source = CancellationSource::Create();
  std::vector<Task> tasks;
  tasks.reserve(kRounds);
  for (int i = 0; i < kRounds; ++i) {
    tasks.push_back(Counter::Wait(sources[i].Token(), ended, cancelled));
    // Even rounds sleep 500 to 1199 µs first, spreading cancellations on both sides of the 1 ms
    // timer.
    if (i % 2 == 0) std::this_thread::sleep_for(std::chrono::microseconds(500 + i % 700));
    // Both ways in: the service's, and a plain request that queues the resumption at once.
    if (i % 3 == 0) {
      sources[i].RequestCancellation();
    } else {
      // A temporary, made and destroyed in this statement, so its destructor resumes the waiter
      // here.
      Cancellation{sources[i]};
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (ended.load() < kRounds && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(20ms);  // a second resumption would show here
  // Each end adds one, so a wait resumed twice would push ended above kRounds.
  EXPECT_EQ(ended.load(), kRounds);
  EXPECT_GT(cancelled.load(), 0);
  for (const Task& task : tasks) EXPECT_TRUE(task.IsReady());
}

}  // namespace
}  // namespace kestravel
