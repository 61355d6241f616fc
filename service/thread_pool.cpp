#include "service/thread_pool.hpp"

namespace kestravel {

// Neither is ever destroyed: the process ends without waiting for pending timers, running
// effects or the loop.

asio::thread_pool& ThreadPool() {
  static auto* const pool = new asio::thread_pool(3);
  return *pool;
}

asio::thread_pool& LoopThread() {
  // One thread: asio then runs the reactor and the handlers on it without handing over.
  static auto* const loop = new asio::thread_pool(1);
  return *loop;
}

}  // namespace kestravel
