#pragma once

#include <asio/thread_pool.hpp>

namespace kestravel {

/// The effects' thread pool: every effect step after a wait, the timers of the waits and the
/// resumptions that a cancellation queues run here. Three threads, so that the two slots'
/// effects each stuck in a slow driver call still leave one to keep every other timer on
/// time. Its threads live until the process ends.
asio::thread_pool& ThreadPool();

/// The connection loop's own thread: the main flow's accepts, reads and pauses complete here,
/// one at a time. The thread that sees a socket ready also takes the data and runs the flow,
/// so a read wakes no second thread, and nothing the effects do can delay it.
asio::thread_pool& LoopThread();

}  // namespace kestravel
