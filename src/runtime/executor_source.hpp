#pragma once
// Where a new connection's task runs: each call may name a different worker
// context, so connections spread over the threads while each one keeps to
// a single thread.
#include <boost/asio/any_io_executor.hpp>

#include <functional>

namespace runtime {

using ExecutorSource = std::function<boost::asio::any_io_executor()>;

}  // namespace runtime
