#pragma once

#include <asio/thread_pool.hpp>

namespace kestravel {

/// The process's thread pool: it runs the continuations of every wait, the socket waits of
/// the connection loop and the timers of the effects. Its threads are fixed in number and
/// live until the process ends.
asio::thread_pool& ThreadPool();

}  // namespace kestravel
