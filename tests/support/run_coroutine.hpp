#pragma once
// Runs one test coroutine, made by f(executor), on a fresh single-threaded
// context, within `limit`. A failed ASSERT inside ends the coroutine early;
// an exception it throws is rethrown here. Finish::all_work waits until
// everything started on the context has ended (helpers spawned beside the
// coroutine included); Finish::coroutine stops as soon as the coroutine
// itself is done.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <exception>

namespace test_support {

enum class Finish { all_work, coroutine };

template <class F>
void run(F f, Finish finish = Finish::all_work, std::chrono::seconds limit = std::chrono::seconds(60)) {
  boost::asio::io_context io;
  std::exception_ptr failure;
  bool done = false;
  boost::asio::co_spawn(io, f(io.get_executor()), [&](std::exception_ptr e) {
    failure = e;
    done = true;
    if (finish == Finish::coroutine) io.stop();
  });
  io.run_for(limit);
  ASSERT_TRUE(done) << "the test coroutine did not finish in time (deadlock?)";
  if (failure) std::rethrow_exception(failure);
}

}  // namespace test_support
