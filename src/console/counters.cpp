/*
 * Sizes the request counters to the route table and copies the live totals out for a reader.
 */
#include "console/counters.hpp"

namespace console {

// One row more than there are routes, for unmatched requests: 3 routes give 4 * 5 = 20 counters.
Counters::Counters(std::vector<std::string> routes)
    : routes_(std::move(routes)),
      requests_(std::make_unique<std::atomic<std::uint64_t>[]>((routes_.size() + 1) * kClasses)) {}

Counters::Figures Counters::read() const {
  Figures f;
  f.routes = routes_;
  f.routes.emplace_back(kNoRoute);
  // Same layout as requests_, so a 404 on route 2 is at 2 * 5 + 3 = 13 in both.
  f.requests.resize((routes_.size() + 1) * kClasses);
  for (std::size_t i = 0; i < f.requests.size(); ++i) f.requests[i] = requests_[i].load(std::memory_order_relaxed);
  for (std::size_t i = 0; i < refusals_.size(); ++i) f.refusals[i] = refusals_[i].load(std::memory_order_relaxed);
  f.closed = closed_.load(std::memory_order_relaxed);
  f.admitted = admitted_.load(std::memory_order_relaxed);
  f.displaced = displaced_.load(std::memory_order_relaxed);
  f.turned_away = turned_away_.load(std::memory_order_relaxed);
  f.received = received_.load(std::memory_order_relaxed);
  f.sent = sent_.load(std::memory_order_relaxed);
  return f;
}

}  // namespace console
