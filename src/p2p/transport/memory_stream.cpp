/*
 * Joins two stream ends through one shared state that holds a byte ring for each direction. A
 * write copies as much as the capacity allows into its own direction's ring and wakes the peer's
 * reader; a read drains the opposite ring and wakes the peer's writer. An operation that cannot
 * proceed sleeps on its side's timer and checks the whole state again after each wake-up, so
 * closing, resetting or destroying an end only has to change the state and cancel timers. Nothing
 * is locked, so both ends must run on the pipe's executor.
 */
#include "p2p/transport/memory_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace p2p {

namespace detail {

// Bytes travelling one way, in a ring that grows (to the pipe's bound, at
// most) and is then reused: a pipe moving gigabytes allocates once.
struct PipeDirection {
  // Unread bytes start at head and wrap past the end of the ring; size never exceeds ring.size().
  std::vector<std::uint8_t> ring;
  std::size_t head = 0;  // next byte to read
  std::size_t size = 0;  // unread bytes
  bool closed = false;   // the writing side ended this direction

  // Copies in up to two pieces. With a ring of 4096, head 4000 and 50 unread bytes, pushing 100
  // puts 46 at offset 4050 and the other 54 at offset 0. n must be positive while the ring is
  // unallocated, or the modulo would divide by zero; write never pushes zero bytes.
  void push(const std::uint8_t* p, std::size_t n) {
    if (size + n > ring.size()) grow(size + n);
    std::size_t cap = ring.size();
    std::size_t tail = (head + size) % cap;
    std::size_t first = std::min(n, cap - tail);
    std::memcpy(ring.data() + tail, p, first);
    std::memcpy(ring.data(), p + first, n - first);
    size += n;
  }

  std::size_t pop(std::uint8_t* p, std::size_t n) {
    n = std::min(n, size);
    std::size_t cap = ring.size();
    std::size_t first = std::min(n, cap - head);
    std::memcpy(p, ring.data() + head, first);
    std::memcpy(p + first, ring.data(), n - first);
    head = (head + n) % cap;
    size -= n;
    // Rewinding an empty ring lets the next push start at offset 0 and copy in one piece when it
    // fits.
    if (size == 0) head = 0;
    return n;
  }

  // Swapping with an empty vector frees the memory, which vector::clear() would keep.
  void clear() {
    std::vector<std::uint8_t>().swap(ring);
    head = size = 0;
  }

 private:
  // Doubles from at least 4096: a full ring of 4096 that needs 10000 becomes 16384. The pipe's
  // bound is kept by write, through size, not by the ring's length.
  void grow(std::size_t need) {
    std::size_t cap = std::max<std::size_t>(ring.size() * 2, 4096);
    while (cap < need) cap *= 2;
    std::vector<std::uint8_t> next(cap);
    std::size_t old_cap = ring.size();
    if (size > 0) {
      // Unwraps the unread bytes to the front of the new ring, which is why head returns to 0.
      std::size_t first = std::min(size, old_cap - head);
      std::memcpy(next.data(), ring.data() + head, first);
      std::memcpy(next.data() + first, ring.data(), size - first);
    }
    ring.swap(next);
    head = 0;
  }
};

// Shared by both ends and kept alive until the second one is destroyed. A capacity of 0 is raised
// to 1, since a writer would otherwise wait for room that never comes.
struct MemoryPipeState {
  MemoryPipeState(asio::any_io_executor ex, std::size_t cap)
      : executor(ex),
        capacity(std::max<std::size_t>(cap, 1)),
        read_wake{asio::steady_timer(ex), asio::steady_timer(ex)},
        write_wake{asio::steady_timer(ex), asio::steady_timer(ex)} {
    for (auto* timers : {&read_wake, &write_wake})
      for (auto& t : *timers) t.expires_at(asio::steady_timer::time_point::max());
  }

  asio::any_io_executor executor;
  std::size_t capacity;
  std::array<PipeDirection, 2> dir;  // dir[s] carries what side s writes
  std::array<bool, 2> alive{true, true};
  int reset_by = -1;  // the side that reset the pipe, or -1
  // A timer that never expires is our condition variable: cancel() wakes the
  // one coroutine waiting on it. Side s waits on read_wake[s] for data in
  // dir[1 - s], and on write_wake[s] for room in dir[s].
  std::array<asio::steady_timer, 2> read_wake;
  std::array<asio::steady_timer, 2> write_wake;
};

}  // namespace detail

namespace {

// Waits until woken. False when the operation itself was cancelled.
asio::awaitable<bool> wait_for_wake(asio::steady_timer& timer) {
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  (void)ec;  // operation_aborted is also what a wake-up looks like
  // The cancellation state tells the two cases apart: cancelling the timer leaves it untouched,
  // cancelling the operation sets it. A wake-up sent while nobody waits is lost, so callers test
  // their condition before waiting.
  auto cs = co_await asio::this_coro::cancellation_state;
  co_return cs.cancelled() == asio::cancellation_type::none;
}

}  // namespace

MemoryStream::MemoryStream(std::shared_ptr<detail::MemoryPipeState> state, int side)
    : state_(std::move(state)), side_(side) {}

// Our written bytes stay in place for the peer to drain before it sees eof. No operation of this
// end may still be pending, as its coroutine uses this object.
MemoryStream::~MemoryStream() {
  auto& st = *state_;
  st.alive[side_] = false;
  st.dir[side_].closed = true;
  st.dir[1 - side_].clear();  // nobody will read it any more
  st.read_wake[1 - side_].cancel();
  st.write_wake[1 - side_].cancel();
}

asio::any_io_executor MemoryStream::get_executor() { return state_->executor; }

asio::awaitable<std::pair<error_code, std::size_t>> MemoryStream::read_some(std::span<std::uint8_t> buf) {
  auto& st = *state_;
  if (buf.empty()) co_return std::pair{error_code{}, std::size_t{0}};
  for (;;) {
    if (st.reset_by == side_) co_return std::pair{error_code(asio::error::operation_aborted), std::size_t{0}};
    if (st.reset_by >= 0) co_return std::pair{error_code(asio::error::connection_reset), std::size_t{0}};
    auto& d = st.dir[1 - side_];
    // Buffered data is checked before closed, so the peer's last bytes arrive ahead of eof.
    if (d.size > 0) {
      std::size_t n = d.pop(buf.data(), buf.size());
      st.write_wake[1 - side_].cancel();
      co_return std::pair{error_code{}, n};
    }
    if (d.closed) co_return std::pair{error_code(asio::error::eof), std::size_t{0}};
    if (!co_await wait_for_wake(st.read_wake[side_]))
      co_return std::pair{error_code(asio::error::operation_aborted), std::size_t{0}};
  }
}

asio::awaitable<error_code> MemoryStream::write(std::span<const std::uint8_t> data) {
  auto& st = *state_;
  std::size_t done = 0;
  for (;;) {
    if (st.reset_by == side_) co_return asio::error::operation_aborted;
    if (st.reset_by >= 0) co_return asio::error::connection_reset;
    auto& d = st.dir[side_];
    if (d.closed) co_return asio::error::shut_down;
    if (!st.alive[1 - side_]) co_return asio::error::broken_pipe;
    // Tested after the failure checks, so even an empty write reports a closed or broken pipe.
    if (done == data.size()) co_return error_code{};
    // With capacity 4 and 10 bytes to write, 4 go in and the writer sleeps; a read of 3 makes room
    // for the next 3, and so on until done reaches 10.
    if (d.size < st.capacity) {
      std::size_t n = std::min(st.capacity - d.size, data.size() - done);
      d.push(data.data() + done, n);
      done += n;
      st.read_wake[1 - side_].cancel();
      continue;
    }
    if (!co_await wait_for_wake(st.write_wake[side_])) co_return asio::error::operation_aborted;
  }
}

asio::awaitable<error_code> MemoryStream::close_write() {
  auto& st = *state_;
  if (st.reset_by == side_) co_return asio::error::operation_aborted;
  if (st.reset_by >= 0) co_return asio::error::connection_reset;
  st.dir[side_].closed = true;
  st.read_wake[1 - side_].cancel();
  co_return error_code{};
}

void MemoryStream::reset() {
  auto& st = *state_;
  // The first reset decides which error each end gets; a later reset by the other end does not
  // change it.
  if (st.reset_by < 0) st.reset_by = side_;
  for (auto& d : st.dir) d.clear();
  for (auto* timers : {&st.read_wake, &st.write_wake})
    for (auto& t : *timers) t.cancel();
}

std::size_t MemoryStream::readable_bytes() const { return state_->dir[1 - side_].size; }

std::size_t MemoryStream::unread_by_peer() const { return state_->dir[side_].size; }

std::pair<std::unique_ptr<MemoryStream>, std::unique_ptr<MemoryStream>> make_memory_pipe(
    asio::any_io_executor executor, std::size_t capacity) {
  auto st = std::make_shared<detail::MemoryPipeState>(executor, capacity);
  return {std::make_unique<MemoryStream>(st, 0), std::make_unique<MemoryStream>(st, 1)};
}

}  // namespace p2p
