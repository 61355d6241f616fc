#include "service/cancellation_token.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

namespace kestravel {
namespace {

using namespace std::chrono_literals;

// Counts its runs and notes the thread of the last.
struct Recorder {
  std::atomic<int> runs{0};
  std::thread::id thread;
};

struct Record {
  Recorder* recorder;
  void operator()() const noexcept {
    recorder->thread = std::this_thread::get_id();
    recorder->runs.fetch_add(1);
  }
};

using Registration = CancellationRegistration<Record>;

TEST(CancellationTokenTest, ReportsTheRequestOfItsSourceEvenAfterTheSourceIsReleased) {
  EXPECT_FALSE(CancellationToken().IsCancellationRequested());
  CancellationSource empty;
  EXPECT_FALSE(empty.CanBeCancelled());
  EXPECT_FALSE(empty.RequestCancellation());
  EXPECT_FALSE(empty.Token().IsCancellationRequested());

  CancellationSource source = CancellationSource::Create();
  const CancellationSource copy = source;
  const CancellationToken token = source.Token();
  EXPECT_TRUE(source.CanBeCancelled());
  EXPECT_FALSE(token.IsCancellationRequested());
  EXPECT_TRUE(source.RequestCancellation());
  EXPECT_FALSE(source.RequestCancellation());
  EXPECT_TRUE(copy.IsCancellationRequested());
  source = CancellationSource::Create();
  EXPECT_NE(source, copy);
  EXPECT_FALSE(source.IsCancellationRequested());
  EXPECT_TRUE(token.IsCancellationRequested());
}

TEST(CancellationRegistrationTest, CallbacksRunOnceOnTheRequestingThreadBeforeTheRequestReturns) {
  CancellationSource source = CancellationSource::Create();
  Recorder first, second, removed;
  const Registration a(source.Token(), Record{&first});
  std::optional<Registration> b;
  b.emplace(source.Token(), Record{&removed});
  const Registration c(source.Token(), Record{&second});
  b.reset();  // from the middle of the list
  std::thread::id requester;
  int runsWhenTheRequestReturned = 0;
  bool requestedAgain = true;
  std::thread([&] {
    requester = std::this_thread::get_id();
    source.RequestCancellation();
    runsWhenTheRequestReturned = first.runs.load() + second.runs.load();
    requestedAgain = source.RequestCancellation();
  }).join();
  EXPECT_EQ(runsWhenTheRequestReturned, 2);
  EXPECT_FALSE(requestedAgain);
  EXPECT_EQ(first.runs.load(), 1);
  EXPECT_EQ(second.runs.load(), 1);
  EXPECT_EQ(first.thread, requester);
  EXPECT_EQ(second.thread, requester);
  EXPECT_EQ(removed.runs.load(), 0);
}

TEST(CancellationRegistrationTest, RegisteredAfterTheRequestRunsAtOnceOnItsOwnThread) {
  CancellationSource source = CancellationSource::Create();
  const CancellationToken token = source.Token();
  source.RequestCancellation();
  source = CancellationSource();
  Recorder late;
  Registration registration(token, Record{&late});
  EXPECT_EQ(late.runs.load(), 1);
  EXPECT_EQ(late.thread, std::this_thread::get_id());

  Recorder never;
  Registration onNothing(CancellationToken(), Record{&never});
  EXPECT_EQ(never.runs.load(), 0);
}

TEST(CancellationRegistrationTest, DestroyedByItsOwnCallbackDoesNotWaitForIt) {
  struct SelfRemoving {
    std::optional<CancellationRegistration<SelfRemoving>>* registration;
    void operator()() const noexcept { registration->reset(); }
  };
  CancellationSource source = CancellationSource::Create();
  std::optional<CancellationRegistration<SelfRemoving>> registration;
  registration.emplace(source.Token(), SelfRemoving{&registration});
  EXPECT_TRUE(source.RequestCancellation());  // returns: the destructor did not wait for itself
  EXPECT_FALSE(registration.has_value());
}

// The cancellations the race below runs on: the service's own, and the standard library's.
struct OwnCancellation {
  using Source = CancellationSource;
  template <typename Callback>
  using Registration = CancellationRegistration<Callback>;
  static Source Make() { return CancellationSource::Create(); }
  static CancellationToken TokenOf(const Source& source) { return source.Token(); }
  static void Request(Source& source) { source.RequestCancellation(); }
};

struct StandardCancellation {
  using Source = std::stop_source;
  template <typename Callback>
  using Registration = std::stop_callback<Callback>;
  static Source Make() { return {}; }
  static std::stop_token TokenOf(const Source& source) { return source.get_token(); }
  static void Request(Source& source) { source.request_stop(); }
};

// What the two threads of the race share. Held by both, so a thread left hanging never
// outlives it. Each counter holds the last round that reached its point.
template <typename Kind>
struct Race {
  static constexpr int kRounds = 2000;
  // Long enough that the destructor, called as soon as the callback has seen it coming, is
  // entered while the callback still runs.
  static constexpr auto kCallbackLength = 50us;

  std::vector<typename Kind::Source> sources;
  std::atomic<int> armed{-1};       // its registration is made
  std::atomic<int> started{-1};     // its callback runs
  std::atomic<int> destroying{-1};  // its registration's destructor is about to be called
  std::atomic<int> finished{-1};    // its callback has returned
  std::atomic<int> destroyed{-1};   // its registration's destructor has returned
  std::atomic<int> overlapped{0};   // rounds whose destructor was called while the callback ran
  std::atomic<int> early{0};        // destructors that returned before their callback did
  std::atomic<bool> abandoned{false};

  Race() {
    sources.reserve(kRounds);
    for (int i = 0; i < kRounds; ++i) sources.push_back(Kind::Make());
  }

  // Until `point` has reached `round`, or the test has given up.
  void Await(const std::atomic<int>& point, int round) const {
    while (point.load(std::memory_order_acquire) < round && !abandoned.load()) std::this_thread::yield();
  }

  struct Callback {
    Race* race;
    int round;
    void operator()() const noexcept {
      race->started.store(round, std::memory_order_release);
      race->Await(race->destroying, round);
      const auto end = std::chrono::steady_clock::now() + kCallbackLength;
      while (std::chrono::steady_clock::now() < end) {
      }
      race->finished.store(round, std::memory_order_release);
    }
  };

  // Destroys each round's registration while a request runs its callback on the other thread.
  void Destroy() {
    for (int round = 0; round < kRounds && !abandoned.load(); ++round) {
      std::optional<typename Kind::template Registration<Callback>> registration;
      registration.emplace(Kind::TokenOf(sources[round]), Callback{this, round});
      armed.store(round, std::memory_order_release);
      Await(started, round);
      destroying.store(round, std::memory_order_release);
      if (finished.load(std::memory_order_acquire) < round) overlapped.fetch_add(1);
      registration.reset();
      if (finished.load(std::memory_order_acquire) < round) early.fetch_add(1);
      destroyed.store(round, std::memory_order_release);
    }
  }

  void Request() {
    for (int round = 0; round < kRounds && !abandoned.load(); ++round) {
      Await(armed, round);
      if (!abandoned.load()) Kind::Request(sources[round]);
    }
  }
};

// A registration destroyed on one thread while its callback still runs on another waits for
// the callback, and its destructor returns. A destructor that never returns fails the test
// by a deadline; its thread is then left behind.
template <typename Kind>
void DestroyWhileTheCallbackRuns() {
  using Shared = Race<Kind>;
  const auto race = std::make_shared<Shared>();
  std::thread destroyer([race] { race->Destroy(); });
  std::thread requester([race] { race->Request(); });
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (race->destroyed.load() < Shared::kRounds - 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  if (race->destroyed.load() < Shared::kRounds - 1) {
    race->abandoned.store(true);
    destroyer.detach();
    requester.join();
    FAIL() << "the destructor of round " << race->destroyed.load() + 1 << " of " << Shared::kRounds
           << " has not returned after 60 s; its callback returned: "
           << (race->finished.load() > race->destroyed.load() ? "yes" : "no");
  }
  destroyer.join();
  requester.join();
  EXPECT_EQ(race->early.load(), 0) << "destructors returned while their callbacks ran";
  EXPECT_GE(race->overlapped.load(), Shared::kRounds / 2) << "too few rounds met the race";
}

TEST(CancellationRegistrationTest, DestroyedWhileItsCallbackRunsOnAnotherThreadWaitsForIt) {
  DestroyWhileTheCallbackRuns<OwnCancellation>();
}

// The same race on std::stop_callback. With MinGW's libstdc++, whose destructor waits for the
// callback on a semaphore that can miss the callback's end, it hangs under Wine; natively it
// passes. Run it with --gtest_also_run_disabled_tests.
TEST(StandardStopCallbackTest, DISABLED_DestroyedWhileItsCallbackRunsOnAnotherThreadWaitsForIt) {
  DestroyWhileTheCallbackRuns<StandardCancellation>();
}

}  // namespace
}  // namespace kestravel
