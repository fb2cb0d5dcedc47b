#pragma once
// An in-process duplex byte pipe: two connected ByteStreams, each end
// reading what the other writes. It stands in for a TCP connection in
// tests, fuzzers and benchmarks, so a protocol layer runs over it exactly
// as it would over a socket.
//
// Threading: both ends belong to the one executor given to make_memory_pipe
// (a single-threaded io_context or a strand); every call on either end must
// be made from it. There are no locks.
//
// Semantics, modelled on a TCP connection:
//   - Each direction buffers at most `capacity` bytes; a writer waits for
//     room (back-pressure), a reader waits for data.
//   - close_write() on one end: the other end reads the buffered bytes and
//     then asio::error::eof. Writing after close_write() fails with
//     asio::error::shut_down.
//   - reset() on one end discards everything buffered in both directions.
//     The resetting end's operations then fail with operation_aborted, the
//     other end's with asio::error::connection_reset.
//   - Destroying an end behaves as a close of both directions: the peer
//     reads what was buffered, then eof; the peer's writes fail with
//     asio::error::broken_pipe.
//   - read_some and write may be cancelled (per-operation cancellation, e.g.
//     an awaitable `||` with a timer); they then fail with operation_aborted.
//     A cancelled write may have delivered part of its data.
#include "p2p/transport/byte_stream.hpp"

#include <cstddef>
#include <memory>
#include <utility>

namespace p2p {

// Default bound of each direction's buffer, about what a socket's kernel
// buffers hold.
inline constexpr std::size_t kMemoryPipeDefaultCapacity = 256 * 1024;

namespace detail {
struct MemoryPipeState;
}

class MemoryStream final : public ByteStream {
 public:
  MemoryStream(std::shared_ptr<detail::MemoryPipeState> state, int side);
  ~MemoryStream() override;
  MemoryStream(const MemoryStream&) = delete;
  MemoryStream& operator=(const MemoryStream&) = delete;

  asio::any_io_executor get_executor() override;
  asio::awaitable<std::pair<error_code, std::size_t>> read_some(std::span<std::uint8_t> buf) override;
  asio::awaitable<error_code> write(std::span<const std::uint8_t> data) override;
  asio::awaitable<error_code> close_write() override;
  void reset() override;

  // Bytes the peer wrote that this end has not read yet.
  std::size_t readable_bytes() const;
  // Bytes this end wrote that the peer has not read yet.
  std::size_t unread_by_peer() const;

 private:
  std::shared_ptr<detail::MemoryPipeState> state_;
  int side_;  // 0 or 1
};

// A connected pair of ends. Whatever the first writes the second reads and
// the other way round.
std::pair<std::unique_ptr<MemoryStream>, std::unique_ptr<MemoryStream>> make_memory_pipe(
    asio::any_io_executor executor, std::size_t capacity = kMemoryPipeDefaultCapacity);

}  // namespace p2p
