// The process entry: runs the main flow and blocks until it has ended.
#include <cstdlib>
#include <exception>
#include <semaphore>
#include <string>
#include <vector>

#include "service/console.hpp"
#include "service/platform/platform.hpp"
#include "service/program.hpp"
#include "service/task.hpp"

namespace {

kestravel::DetachedTask AwaitMain(kestravel::Task main, std::binary_semaphore& ended, std::exception_ptr& failure) {
  try {
    co_await std::move(main);
  } catch (...) {
    failure = std::current_exception();
  }
  ended.release();
}

}  // namespace

int main(int argc, char** argv) {
  kestravel::platform::PrepareProcess();
  std::binary_semaphore ended{0};
  std::exception_ptr failure;
  AwaitMain(kestravel::Program::Main(std::vector<std::string>(argv, argv + argc)), ended, failure);
  ended.acquire();
  if (failure) kestravel::ExitWithUnhandledFailure(failure);
  // Only the console lines are waited for; running effects and pending timers are not, and
  // nothing runs at exit.
  kestravel::Console::Flush();
  std::_Exit(EXIT_SUCCESS);
}
