#pragma once
// One status snapshot for every request within a short interval.
//
// A snapshot costs the engine a pass over its peers and the console a
// kernel dump of the peers' sockets, a look at the vault and the rendering
// of two answers (the page's JSON and the monitoring text), all of which
// grow with the peers. Every /api/status and /metrics request made within
// `fresh_for` of the last snapshot gets that snapshot's answers, rendered
// once; a request after it starts the next one, and requests that come
// while it is being taken wait for it (woken when it is ready, each within
// its own time limit) rather than start another. So the cost is at most one
// snapshot per interval, however many pages or scrapers ask.
//
// The snapshot is taken by a task of its own, not by the request that
// started it: a client that goes away does not take the answer from the
// others waiting.
//
// Thread safety: get() may be called from any thread, on any executor.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace console {

// What one snapshot answers with.
struct StatusSnapshot {
  std::chrono::steady_clock::time_point taken;  // when it was asked for
  std::string json;                             // GET /api/status
  std::string metrics;                          // GET /metrics
};

class StatusCache : public std::enable_shared_from_this<StatusCache> {
 public:
  using Snapshot = std::shared_ptr<const StatusSnapshot>;
  // Takes a new snapshot; null when it could not be had (the engine did
  // not answer in time). Runs on the executor of the request that started it.
  using Take = std::function<boost::asio::awaitable<Snapshot>()>;

  static std::shared_ptr<StatusCache> create(std::chrono::milliseconds fresh_for, Take take) {
    return std::shared_ptr<StatusCache>(new StatusCache(fresh_for, std::move(take)));
  }

  // The last snapshot if it was taken within fresh_for, or the next one,
  // waited for at most `limit`: null when none came in time.
  boost::asio::awaitable<Snapshot> get(std::chrono::milliseconds limit);

  // Snapshots taken so far (tests).
  std::uint64_t taken() const;

 private:
  using Waiter = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, Snapshot)>;

  StatusCache(std::chrono::milliseconds fresh_for, Take take) : fresh_for_(fresh_for), take_(std::move(take)) {}
  static boost::asio::awaitable<void> refresh(std::shared_ptr<StatusCache> self);

  const std::chrono::milliseconds fresh_for_;
  const Take take_;
  mutable std::mutex mutex_;
  Snapshot current_;
  bool refreshing_ = false;
  std::vector<std::shared_ptr<Waiter>> waiters_;  // for the snapshot being taken
  std::uint64_t taken_ = 0;
};

}  // namespace console
