#include "service/thread_pool.hpp"

namespace kestravel {

asio::thread_pool& ThreadPool() {
  // Never destroyed: the process ends without waiting for pending timers or running effects.
  static auto* const pool = new asio::thread_pool(2);
  return *pool;
}

}  // namespace kestravel
