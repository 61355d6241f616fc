// The process entry: runs the main flow and blocks until it has ended.
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

#include "service/console.hpp"
#include "service/platform/platform.hpp"
#include "service/program.hpp"
#include "service/task.hpp"

namespace {

// The end of the main flow, told to the main thread under a mutex, so the wait cannot miss it.
struct End {
  std::mutex lock;
  std::condition_variable told;
  bool ended = false;
  std::exception_ptr failure;
};

kestravel::DetachedTask AwaitMain(kestravel::Task main, End& end) {
  try {
    co_await std::move(main);
  } catch (...) {
    // The main thread reads it only once it has seen `ended`, under the lock.
    end.failure = std::current_exception();
  }
  std::lock_guard lock(end.lock);
  end.ended = true;
  end.told.notify_one();
}

}  // namespace

int main(int argc, char** argv) {
  kestravel::platform::PrepareProcess();
  End end;
  try {
    // A runtime may make a mutex at its first lock (winpthreads does): made here, the end of
    // the flow cannot fail to take it.
    { std::lock_guard made(end.lock); }
    AwaitMain(kestravel::Program::Main(std::vector<std::string>(argv, argv + argc)), end);
    std::unique_lock lock(end.lock);
    end.told.wait(lock, [&] { return end.ended; });
  } catch (...) {
    kestravel::ExitWithUnhandledFailure(std::current_exception());
  }
  if (end.failure) kestravel::ExitWithUnhandledFailure(end.failure);
  // Only the console lines are waited for; running effects and pending timers are not, and
  // nothing runs at exit.
  kestravel::Console::Flush();
  std::_Exit(EXIT_SUCCESS);
}
