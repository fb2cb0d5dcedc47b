#pragma once
// The console's running totals, for /metrics: requests by route and status
// class, requests the framings refused before any handler, connections
// admitted, closed, displaced and turned away, and the bytes moved.
//
// Made once by the composition root and handed down; each figure is
// counted in one place: the router's dispatch (requests), the framings'
// refusals (HTTP/1.1 and HTTP/2), the connection table (connections) and
// the TLS stream (bytes). Relaxed atomics: a reader wants totals, not an
// order between them, and counting costs an uncontended add.
//
// Thread safety: every member may be called from any thread.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace console {

class Counters {
 public:
  // Status classes 1xx to 5xx.
  static constexpr std::size_t kClasses = 5;
  // The statuses the framings refuse with before any handler runs.
  static constexpr std::array<unsigned, 5> kRefusals = {400, 403, 413, 431, 503};

  // One label per route, in the route table's order; requests that match
  // no route are counted under kNoRoute.
  explicit Counters(std::vector<std::string> routes);
  Counters(const Counters&) = delete;
  Counters& operator=(const Counters&) = delete;

  static constexpr std::string_view kNoRoute = "none";

  // The answer to a request for route `index` (routes().size() for none).
  void answered(std::size_t index, unsigned status) {
    if (index > routes_.size() || status < 100 || status >= 600) return;
    requests_[index * kClasses + (status / 100 - 1)].fetch_add(1, std::memory_order_relaxed);
  }
  // A request the framing answered itself (body too large, no room for it,
  // broken off, from another origin).
  void refused(unsigned status) {
    for (std::size_t i = 0; i < kRefusals.size(); ++i)
      if (kRefusals[i] == status) refusals_[i].fetch_add(1, std::memory_order_relaxed);
  }
  void admitted() { admitted_.fetch_add(1, std::memory_order_relaxed); }
  void closed() { closed_.fetch_add(1, std::memory_order_relaxed); }
  void displaced() { displaced_.fetch_add(1, std::memory_order_relaxed); }
  void turned_away() { turned_away_.fetch_add(1, std::memory_order_relaxed); }
  void received(std::size_t n) { received_.fetch_add(n, std::memory_order_relaxed); }
  void sent(std::size_t n) { sent_.fetch_add(n, std::memory_order_relaxed); }

  // A copy of every figure at one moment.
  struct Figures {
    std::vector<std::string> routes;              // the labels, then kNoRoute
    std::vector<std::uint64_t> requests;          // (route, class) row by row
    std::array<std::uint64_t, kRefusals.size()> refusals{};
    std::uint64_t admitted = 0, closed = 0, displaced = 0, turned_away = 0;
    std::uint64_t received = 0, sent = 0;
  };
  Figures read() const;

  const std::vector<std::string>& routes() const { return routes_; }

 private:
  const std::vector<std::string> routes_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> requests_;
  std::array<std::atomic<std::uint64_t>, kRefusals.size()> refusals_{};
  std::atomic<std::uint64_t> admitted_{0}, closed_{0}, displaced_{0}, turned_away_{0};
  std::atomic<std::uint64_t> received_{0}, sent_{0};
};

}  // namespace console
