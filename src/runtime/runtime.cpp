#include "runtime/runtime.hpp"

#include <sys/resource.h>

#include <csignal>

#include <algorithm>

namespace runtime {

asio::thread_pool& blocking_pool() {
  // At least two threads, so one long sealing task cannot hold up file I/O.
  static asio::thread_pool pool(std::max(2u, std::thread::hardware_concurrency()));
  return pool;
}

void raise_open_file_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)setrlimit(RLIMIT_NOFILE, &limit);  // best effort: the old limit still works
}

void ignore_broken_pipes() { std::signal(SIGPIPE, SIG_IGN); }

unsigned Runtime::default_workers() { return std::max(1u, std::thread::hardware_concurrency()); }

Runtime::Runtime(unsigned workers) {
  raise_open_file_limit();
  ignore_broken_pipes();
  workers = std::max(1u, workers);
  workers_.reserve(workers);
  guards_.reserve(workers);
  worker_threads_.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) {
    // Concurrency hint 1: each context is only ever run by its own thread.
    workers_.push_back(std::make_unique<Context>(1));
    guards_.emplace_back(workers_.back()->get_executor());
  }
  for (auto& context : workers_) worker_threads_.emplace_back([c = context.get()] { c->run(); });
}

Runtime::~Runtime() {
  for (auto& g : guards_) g.reset();
  for (auto& c : workers_) c->stop();
  engine_.stop();
  worker_threads_.clear();  // joins
  // Everything still suspended goes now, while every context it may touch
  // on its way out (deregistering a socket, finishing tracked work, a
  // channel's waiting operations) is still there.
  engine_.destroy_pending_work();
  for (auto& c : workers_) c->destroy_pending_work();
}

asio::any_io_executor Runtime::next_worker() {
  const std::size_t i = next_.fetch_add(1, std::memory_order_relaxed) % workers_.size();
  return workers_[i]->get_executor();
}

asio::thread_pool& Runtime::blocking() { return blocking_pool(); }

void Runtime::run_engine() {
  auto guard = asio::make_work_guard(engine_);
  engine_.run();
}

}  // namespace runtime
