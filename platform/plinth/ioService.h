// Internal to the framework: the workers' event loops behind the pool, sockets and timers.
#pragma once

#include <boost/asio/io_context.hpp>

namespace Plinth::System::Internal {

// The calling worker's own loop; from any other thread, the loops in turn. The workers start
// on first use with the configured number of threads.
boost::asio::io_context& IoContext();

// The calling worker's index among the loops, or -1 on any other thread.
int CurrentLoopIndex();
// The index of the next loop in turn.
int NextLoopIndex();
boost::asio::io_context& LoopContext(int index);

}  // namespace Plinth::System::Internal
