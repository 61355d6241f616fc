#include "service/task.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "service/console.hpp"
#include "service/delay.hpp"
#include "service/extension.hpp"
#include "service/failure.hpp"

namespace kestravel {
namespace {

using namespace std::chrono_literals;

Task Steps(CancellationToken token, std::thread::id& before, std::thread::id& after) {
  before = std::this_thread::get_id();
  co_await Delay(10, token);
  after = std::this_thread::get_id();
}

TEST(TaskTest, RunsOnTheCallersThreadUpToItsFirstWait) {
  std::thread::id before;
  std::thread::id after;
  Task task = Steps({}, before, after);
  EXPECT_EQ(before, std::this_thread::get_id());
  EXPECT_FALSE(task.IsReady());
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!task.IsReady() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(task.IsReady());
  EXPECT_NE(after, std::this_thread::get_id());
}

Task Fails() {
  throw OverflowError(u"inner");
  co_return;
}

Task Outer(CancellationToken token, std::promise<std::thread::id>& resumedOn, std::thread::id& innerEnd) {
  co_await [](CancellationToken t, std::thread::id& end) -> Task {
    co_await Delay(10, t);
    end = std::this_thread::get_id();
  }(token, innerEnd);
  resumedOn.set_value(std::this_thread::get_id());
}

TEST(TaskTest, AwaiterResumesOnTheThreadThatEndsTheTask) {
  std::promise<std::thread::id> resumedOn;
  std::thread::id innerEnd;
  Task task = Outer({}, resumedOn, innerEnd);
  auto future = resumedOn.get_future();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!task.IsReady() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(task.IsReady());
  EXPECT_EQ(future.get(), innerEnd);
  EXPECT_NE(innerEnd, std::this_thread::get_id());
}

Task Rethrows(bool& caught) {
  try {
    co_await Fails();
  } catch (const OverflowError& failure) {
    caught = failure.Message() == u"inner";
  }
}

TEST(TaskTest, FailureEndsTheTaskAndReachesTheAwaiter) {
  bool caught = false;
  Task task = Rethrows(caught);
  EXPECT_TRUE(task.IsReady());
  EXPECT_TRUE(caught);
}

TEST(ExtensionTest, FireAndForgetPrintsTheFailureOfAnEndedTask) {
  testing::internal::CaptureStdout();
  Extension::FireAndForget(Fails());
  Console::Flush();
  std::string printed = testing::internal::GetCapturedStdout();
  std::erase(printed, '\r');  // the capture reads back in text mode on Windows
  EXPECT_EQ(printed, "kestravel::OverflowError: inner\n");
}

TEST(ExtensionTest, FireAndForgetPrintsNothingForANormalEnd) {
  testing::internal::CaptureStdout();
  Extension::FireAndForget([]() -> Task { co_return; }());
  Console::Flush();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(ExtensionTest, FireAndForgetReturnsBeforeAPendingTaskEnds) {
  CancellationSource source = CancellationSource::Create();
  std::promise<void> ended;
  auto waits = [](CancellationToken token, std::promise<void>& done) -> Task {
    try {
      co_await Delay(-1, token);
    } catch (const OperationCanceledError&) {
    }
    done.set_value();
  };
  Extension::FireAndForget(waits(source.Token(), ended));
  auto future = ended.get_future();
  EXPECT_EQ(future.wait_for(0ms), std::future_status::timeout);
  source.RequestCancellation();
  EXPECT_EQ(future.wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace kestravel
