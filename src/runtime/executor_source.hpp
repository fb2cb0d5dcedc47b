#pragma once
// Where a new connection's task runs: each call may name a different worker
// context, so connections spread over the threads while each one keeps to
// a single thread. Every executor given runs its handlers one at a time (a
// context run by one thread, or a strand), so a connection's coroutines
// need no strand of their own.
#include <boost/asio/any_io_executor.hpp>

#include <functional>

namespace runtime {

using ExecutorSource = std::function<boost::asio::any_io_executor()>;

}  // namespace runtime
