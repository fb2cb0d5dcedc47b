#include "p2p/transport/buffer_pool.hpp"

#include <algorithm>
#include <vector>

namespace p2p {

namespace {

// The free buffers of one thread, by size. Only a handful of sizes are
// ever asked for, so a flat list searched linearly is enough.
struct Pool {
  struct Shelf {
    std::size_t size;
    std::vector<std::unique_ptr<std::uint8_t[]>> free;
  };
  std::vector<Shelf> shelves;

  Shelf& shelf(std::size_t size) {
    for (auto& s : shelves)
      if (s.size == size) return s;
    return shelves.emplace_back(Shelf{size, {}});
  }

  ~Pool() { destroyed = true; }
  static thread_local bool destroyed;  // buffers returned during thread exit are just freed
};
thread_local bool Pool::destroyed = false;

Pool& pool() {
  thread_local Pool p;
  return p;
}

}  // namespace

PooledBuffer::PooledBuffer(std::size_t size) : size_(size) {
  if (!Pool::destroyed) {
    auto& free = pool().shelf(size).free;
    if (!free.empty()) {
      data_ = std::move(free.back());
      free.pop_back();
      return;
    }
  }
  data_.reset(new std::uint8_t[size]);  // default-initialised: not zero-filled
}

void PooledBuffer::release() {
  if (!data_) return;
  if (!Pool::destroyed) {
    auto& free = pool().shelf(size_).free;
    if (free.size() < kPooledBuffersPerSize) free.push_back(std::move(data_));
  }
  data_.reset();
  size_ = 0;
}

std::size_t pooled_buffers(std::size_t size) { return Pool::destroyed ? 0 : pool().shelf(size).free.size(); }

}  // namespace p2p
