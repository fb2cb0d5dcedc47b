#pragma once
// Drives an io_context from the test thread in short slices, so that the
// test can look at what its handlers did between them.
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>

namespace test_support {

// Runs `io` a `slice` at a time until `done` holds (true) or `timeout` has
// passed (false). `after_slice`, when given, runs after every slice, before
// `done` is asked again.
inline bool run_until(boost::asio::io_context& io, const std::function<bool()>& done,
                      std::chrono::milliseconds timeout, std::chrono::milliseconds slice,
                      const std::function<void()>& after_slice = {}) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    io.restart();  // a context that ran out of work stays stopped until restarted
    io.run_for(slice);
    if (after_slice) after_slice();
  }
  return true;
}

}  // namespace test_support
