#pragma once
// The process's threads: the engine context (run by the main thread), the
// worker contexts (one per processor, each run by its own thread: console
// and p2p connection tasks) and the blocking pool (file I/O, TLS set-up,
// sealing).
//
// One context per worker thread, rather than one context shared by all of
// them: a connection's handlers then always run on the same thread, and
// handing work to a sleeping sibling thread (a futex wake-up per handler)
// disappears from the hot path. New connections take the contexts in turn.
#include "runtime/executor_source.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <memory>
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
  // The next worker context's executor, round robin; safe from any thread.
  // Each context is run by one thread, so its handlers never overlap.
  asio::any_io_executor next_worker();
  // next_worker() as a source for code that starts connections.
  ExecutorSource worker_source() {
    return [this] { return next_worker(); };
  }
  std::size_t worker_count() const { return workers_.size(); }
  asio::thread_pool& blocking();

  // Runs the engine context on the calling thread until it runs out of work.
  void run_engine();

  static unsigned default_workers();

 private:
  using Guard = asio::executor_work_guard<asio::io_context::executor_type>;

  // An io_context whose pending handlers can be destroyed ahead of the
  // context itself. Coroutines suspended on one context own sockets, timers
  // and channels bound to the others: the destructor first destroys every
  // context's pending work while all of them still exist, and only then
  // the contexts.
  struct Context : asio::io_context {
    using asio::io_context::io_context;
    void destroy_pending_work() { shutdown(); }
  };

  // Declared first so they are destroyed last: the engine's pending
  // coroutines own sockets and timers bound to the worker contexts.
  std::vector<std::unique_ptr<Context>> workers_;
  std::vector<Guard> guards_;
  std::atomic<std::size_t> next_{0};
  Context engine_{1};
  std::vector<std::jthread> worker_threads_;
};

// Every connection is a descriptor, and the default soft limit (often
// 1,024) is far below what the node serves: raised to the hard limit when
// the first Runtime is built.
void raise_open_file_limit();
// A peer that goes away while we write must end only its connection, as an
// error of that write: OpenSSL writes the console's sockets with plain
// write(), which would otherwise raise SIGPIPE and end the process. Set
// when the first Runtime is built.
void ignore_broken_pipes();

// The process-wide blocking pool (created on first use, shared by every
// Runtime): where run_blocking sends its work.
asio::thread_pool& blocking_pool();

}  // namespace runtime
