// Internal to the framework: the one I/O context behind the pool, sockets and timers.
#pragma once

#include <boost/asio/io_context.hpp>

namespace Plinth::System::Internal {

// Started on first use with the configured number of worker threads.
boost::asio::io_context& IoContext();

}  // namespace Plinth::System::Internal
