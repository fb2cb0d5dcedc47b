#pragma once
// A FIFO of bytes: a stream's received, unread data. Its size is bounded
// by the stream's receive window, which the session enforces before
// appending. Kept in fixed 16 KiB blocks, so memory goes back as it is
// read (an idle stream holds none) and growing never copies or zero-fills.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <span>

namespace p2p::yamux::detail {

class ByteQueue {
 public:
  static constexpr std::size_t kBlockSize = 16 * 1024;

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  void append(std::span<const std::uint8_t> in) {
    while (!in.empty()) {
      if (blocks_.empty() || tail_fill_ == kBlockSize) {
        blocks_.emplace_back(new std::uint8_t[kBlockSize]);
        tail_fill_ = 0;
      }
      std::size_t n = std::min(in.size(), kBlockSize - tail_fill_);
      std::memcpy(blocks_.back().get() + tail_fill_, in.data(), n);
      tail_fill_ += n;
      size_ += n;
      in = in.subspan(n);
    }
  }

  // Moves up to out.size() bytes out; returns how many.
  std::size_t read(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size() && size_ > 0) {
      std::size_t end = blocks_.size() == 1 ? tail_fill_ : kBlockSize;
      std::size_t n = std::min(out.size() - done, end - head_);
      std::memcpy(out.data() + done, blocks_.front().get() + head_, n);
      head_ += n;
      done += n;
      size_ -= n;
      if (head_ == end) {
        blocks_.pop_front();
        head_ = 0;
        if (blocks_.empty()) tail_fill_ = 0;
      }
    }
    return done;
  }

  void clear() {
    blocks_.clear();
    head_ = tail_fill_ = size_ = 0;
  }

 private:
  std::deque<std::unique_ptr<std::uint8_t[]>> blocks_;
  std::size_t head_ = 0;       // read position in the front block
  std::size_t tail_fill_ = 0;  // bytes used in the back block
  std::size_t size_ = 0;
};

}  // namespace p2p::yamux::detail
