#pragma once
// A FIFO of bytes in one growable ring: a stream's received, unread data.
// Its size is bounded by the stream's receive window, which the session
// enforces before appending.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace p2p::yamux::detail {

class ByteQueue {
 public:
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  void append(std::span<const std::uint8_t> in) {
    if (in.empty()) return;
    reserve(size_ + in.size());
    std::size_t cap = buf_.size();
    std::size_t tail = (head_ + size_) % cap;
    std::size_t first = std::min(in.size(), cap - tail);
    std::memcpy(buf_.data() + tail, in.data(), first);
    std::memcpy(buf_.data(), in.data() + first, in.size() - first);
    size_ += in.size();
  }

  // Moves up to out.size() bytes out; returns how many.
  std::size_t read(std::span<std::uint8_t> out) {
    std::size_t n = std::min(out.size(), size_);
    if (n == 0) return 0;
    std::size_t cap = buf_.size();
    std::size_t first = std::min(n, cap - head_);
    std::memcpy(out.data(), buf_.data() + head_, first);
    std::memcpy(out.data() + first, buf_.data(), n - first);
    head_ = (head_ + n) % cap;
    size_ -= n;
    if (size_ == 0) {
      head_ = 0;
      // Idle streams should not sit on large rings.
      if (cap > kKeptCapacity) std::vector<std::uint8_t>().swap(buf_);
    }
    return n;
  }

  void clear() {
    std::vector<std::uint8_t>().swap(buf_);
    head_ = size_ = 0;
  }

 private:
  static constexpr std::size_t kKeptCapacity = 64 * 1024;

  void reserve(std::size_t need) {
    if (need <= buf_.size()) return;
    std::size_t cap = std::max<std::size_t>(buf_.size() * 2, 4096);
    while (cap < need) cap *= 2;
    std::vector<std::uint8_t> next(cap);
    std::size_t old_cap = buf_.size();
    if (size_ > 0) {
      std::size_t first = std::min(size_, old_cap - head_);
      std::memcpy(next.data(), buf_.data() + head_, first);
      std::memcpy(next.data() + first, buf_.data(), size_ - first);
    }
    buf_.swap(next);
    head_ = 0;
  }

  std::vector<std::uint8_t> buf_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace p2p::yamux::detail
