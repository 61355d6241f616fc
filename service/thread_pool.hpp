#pragma once

#include <asio/io_context.hpp>

namespace kestravel {

/// The effects' thread pool: every effect step after a wait and the timers of the waits run
/// here. Three threads, so that the two slots' effects each stuck in a slow driver call still
/// leave one to keep every other timer on time. Made with its threads and its timer machinery
/// at the first call, which raises the failure when either cannot be made; its threads live
/// until the process ends.
asio::io_context& ThreadPool();

/// The connection loop's own thread: the main flow's accepts, reads and pauses complete here,
/// one at a time. The thread that sees a socket ready also takes the data and runs the flow,
/// so a read wakes no second thread, and nothing the effects do can delay it. Made as
/// ThreadPool is.
asio::io_context& LoopThread();

}  // namespace kestravel
