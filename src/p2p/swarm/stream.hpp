#pragma once
// A negotiated stream of one connection as a protocol handler receives it.
//
// While a Stream exists it keeps its connection from idling, unless the
// handler calls ignore_for_keep_alive() (ping does: a connection is not
// kept open for pings alone). Dropping the Stream releases its vote.
//
// A Stream belongs to its connection's strand: use and destroy it there.
#include "p2p/transport/notify.hpp"
#include "p2p/transport/byte_stream.hpp"

#include <cstddef>
#include <memory>
#include <string>

namespace p2p::swarm {

// Counts a connection's streams that keep it alive; lives on the strand.
class StreamTracker {
 public:
  explicit StreamTracker(asio::any_io_executor strand) : changed_(strand) {}

  void add() { ++active_; }
  void remove() {
    --active_;
    changed_.notify();
  }
  std::size_t active() const { return active_; }
  Notify& changed() { return changed_; }

 private:
  std::size_t active_ = 0;
  Notify changed_;
};

// Holds one count on a tracker for as long as it lives.
class ActivityGuard {
 public:
  ActivityGuard() = default;
  explicit ActivityGuard(std::shared_ptr<StreamTracker> t) : tracker_(std::move(t)) {
    if (tracker_) tracker_->add();
  }
  ActivityGuard(ActivityGuard&& o) noexcept : tracker_(std::move(o.tracker_)) {}
  ActivityGuard& operator=(ActivityGuard&& o) noexcept {
    if (this != &o) {
      release();
      tracker_ = std::move(o.tracker_);
    }
    return *this;
  }
  ~ActivityGuard() { release(); }
  void release() {
    if (auto t = std::move(tracker_)) t->remove();
  }

 private:
  std::shared_ptr<StreamTracker> tracker_;
};

class Stream final : public ByteStream {
 public:
  Stream() = default;
  Stream(std::unique_ptr<ByteStream> inner, std::string protocol, ActivityGuard guard)
      : inner_(std::move(inner)), protocol_(std::move(protocol)), guard_(std::move(guard)) {}
  Stream(Stream&&) noexcept = default;
  Stream& operator=(Stream&&) noexcept = default;

  explicit operator bool() const { return inner_ != nullptr; }
  // The protocol negotiated on this stream.
  const std::string& protocol() const { return protocol_; }
  // This stream no longer keeps its connection alive.
  void ignore_for_keep_alive() { guard_.release(); }

  asio::any_io_executor get_executor() override { return inner_->get_executor(); }
  asio::awaitable<std::pair<error_code, std::size_t>> read_some(std::span<std::uint8_t> buf) override {
    return inner_->read_some(buf);
  }
  asio::awaitable<error_code> write(std::span<const std::uint8_t> data) override { return inner_->write(data); }
  asio::awaitable<error_code> close_write() override { return inner_->close_write(); }
  void reset() override { inner_->reset(); }

 private:
  std::unique_ptr<ByteStream> inner_;
  std::string protocol_;
  ActivityGuard guard_;
};

}  // namespace p2p::swarm
