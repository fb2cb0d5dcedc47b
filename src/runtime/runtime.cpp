#include "runtime/runtime.hpp"

#include <algorithm>

namespace runtime {

asio::thread_pool& blocking_pool() {
  // At least two threads, so one long sealing task cannot hold up file I/O.
  static asio::thread_pool pool(std::max(2u, std::thread::hardware_concurrency()));
  return pool;
}

unsigned Runtime::default_workers() { return std::max(1u, std::thread::hardware_concurrency()); }

Runtime::Runtime(unsigned workers) : workers_(static_cast<int>(workers)), workers_guard_(workers_.get_executor()) {
  worker_threads_.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) worker_threads_.emplace_back([this] { workers_.run(); });
}

Runtime::~Runtime() {
  workers_guard_.reset();
  workers_.stop();
  engine_.stop();
  worker_threads_.clear();  // joins
}

asio::thread_pool& Runtime::blocking() { return blocking_pool(); }

void Runtime::run_engine() {
  auto guard = asio::make_work_guard(engine_);
  engine_.run();
}

}  // namespace runtime
