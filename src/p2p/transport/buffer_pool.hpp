#pragma once
// Large I/O buffers lent out per worker thread. A connection needs its big
// buffers (a batch of Noise frames, a Yamux read or write batch) only while
// bytes are actually moving, and a worker thread moves the bytes of one
// connection at a time; so a connection borrows them for one read or write
// and gives them back, and an idle connection holds none. Each thread keeps
// a few returned buffers of each size for the next borrower, so a busy
// connection does not go back to the allocator for every batch.
//
// A PooledBuffer may be returned on another thread than the one it came
// from (a strand may hop threads); it simply joins that thread's pool. The
// contents of a fresh buffer are unspecified (never zero-filled).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace p2p {

class PooledBuffer {
 public:
  PooledBuffer() = default;
  // Borrows a buffer of exactly `size` bytes (size > 0).
  explicit PooledBuffer(std::size_t size);
  ~PooledBuffer() { release(); }
  PooledBuffer(PooledBuffer&& o) noexcept : data_(std::move(o.data_)), size_(o.size_) { o.size_ = 0; }
  PooledBuffer& operator=(PooledBuffer&& o) noexcept {
    if (this != &o) {
      release();
      data_ = std::move(o.data_);
      size_ = o.size_;
      o.size_ = 0;
    }
    return *this;
  }
  PooledBuffer(const PooledBuffer&) = delete;
  PooledBuffer& operator=(const PooledBuffer&) = delete;

  explicit operator bool() const { return data_ != nullptr; }
  std::uint8_t* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  std::span<std::uint8_t> span() const { return {data_.get(), size_}; }

  // Gives the buffer back to this thread's pool now.
  void release();

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
};

// Returned buffers a thread keeps per buffer size; beyond it they are freed.
inline constexpr std::size_t kPooledBuffersPerSize = 2;

// Buffers of `size` bytes this thread keeps now (for tests).
std::size_t pooled_buffers(std::size_t size);

}  // namespace p2p
