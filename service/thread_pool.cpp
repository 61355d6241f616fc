#include "service/thread_pool.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/steady_timer.hpp>
#include <thread>

namespace kestravel {

namespace {

struct Context {
  explicit Context(int concurrencyHint) : io(concurrencyHint) {}
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};  // run() never runs out
};

// A context run by `threads` threads of its own until the process ends. Nothing here is ever
// destroyed or joined: the process ends without waiting for pending timers, running effects or
// the loop. So a thread that cannot be started leaves the others waiting for work, and the
// failure goes to the caller at once.
asio::io_context& RunContext(int threads) {
  // 1: asio then runs the reactor and the handlers on the one thread without handing over.
  auto& context = (new Context(threads == 1 ? 1 : 0))->io;
  // The timer machinery (the reactor and its timer queue; on Windows a timer thread) is made
  // with the context's first timer: made now, a resource that runs out later cannot fail a
  // wait that an effect starts after its first motor write.
  asio::steady_timer{context};
  for (int i = 0; i < threads; ++i) std::thread([&context] { context.run(); }).detach();
  return context;
}

}  // namespace

asio::io_context& ThreadPool() {
  static asio::io_context& pool = RunContext(3);
  return pool;
}

asio::io_context& LoopThread() {
  static asio::io_context& loop = RunContext(1);
  return loop;
}

}  // namespace kestravel
