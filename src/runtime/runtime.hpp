#pragma once
// The process's threads: the engine context (run by the main thread), the
// worker context (one thread per processor: console and p2p connection
// tasks) and the blocking pool (file I/O, TLS set-up, sealing).
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <thread>
#include <vector>

namespace runtime {

namespace asio = boost::asio;

class Runtime {
 public:
  // Starts the worker threads at once; the engine context runs only when
  // the main thread calls run_engine().
  explicit Runtime(unsigned workers = default_workers());
  ~Runtime();  // stops every context and joins the worker threads
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& engine() { return engine_; }
  asio::io_context& workers() { return workers_; }
  asio::thread_pool& blocking();

  // Runs the engine context on the calling thread until it runs out of work.
  void run_engine();

  static unsigned default_workers();

 private:
  // Declared first so it is destroyed last: the engine's pending coroutines
  // own sockets and timers bound to the worker context.
  asio::io_context workers_;
  asio::io_context engine_{1};
  asio::executor_work_guard<asio::io_context::executor_type> workers_guard_;
  std::vector<std::jthread> worker_threads_;
};

// The process-wide blocking pool (created on first use, shared by every
// Runtime): where run_blocking sends its work.
asio::thread_pool& blocking_pool();

}  // namespace runtime
