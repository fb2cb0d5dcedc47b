#include "runtime/memory_trim.hpp"

#include "runtime/runtime.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <memory>

namespace runtime {

namespace {

// The trim waits this long after the close that asked for it, so a burst
// of closes costs one trim, and its last frees are in by then.
constexpr std::chrono::milliseconds kQuietPeriod{500};

std::atomic<std::size_t> live{0};
std::atomic<std::size_t> peak{0};  // largest count since the last trim
std::atomic<bool> pending{false};
std::atomic<std::size_t> trims{0};

// Set before main runs (setting either turns glibc's adjustment of both off).
[[maybe_unused]] const bool allocator_bounded = [] {
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMapFrom));
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(kKeepFree));
  return true;
}();

void trim_later() {
  if (pending.exchange(true)) return;
  auto timer = std::make_shared<boost::asio::steady_timer>(blocking_pool().get_executor(), kQuietPeriod);
  timer->async_wait([timer](boost::system::error_code) {
    peak.store(live.load());
    malloc_trim(0);
    trims.fetch_add(1);
    pending.store(false);
  });
}

}  // namespace

ConnectionTally::ConnectionTally() {
  const std::size_t now = live.fetch_add(1) + 1;
  std::size_t seen = peak.load();
  while (now > seen && !peak.compare_exchange_weak(seen, now)) {
  }
}

ConnectionTally::~ConnectionTally() {
  const std::size_t now = live.fetch_sub(1) - 1;
  if (peak.load() >= now + kTrimAfterClosed) trim_later();
}

std::size_t tallied_connections() { return live.load(); }
std::size_t memory_trims() { return trims.load(); }

}  // namespace runtime
