#pragma once
// An ordered, reliable byte stream: a TCP socket, a Noise channel or a
// Yamux stream. Each layer of a connection is a ByteStream built on the
// one below it, so multistream-select and the protocols above it run
// unchanged on any of them.
//
// Operations of one stream are not thread-safe: one reader and one writer
// at a time, on the stream's executor. read_some and write may be cancelled
// midway only together with reset().
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

namespace p2p {

namespace asio = boost::asio;
using boost::system::error_code;

class ByteStream {
 public:
  virtual ~ByteStream() = default;

  virtual asio::any_io_executor get_executor() = 0;
  // Reads at least one byte into buf (buf non-empty). End of stream is
  // asio::error::eof.
  virtual asio::awaitable<std::pair<error_code, std::size_t>> read_some(std::span<std::uint8_t> buf) = 0;
  // Writes all of data, or fails.
  virtual asio::awaitable<error_code> write(std::span<const std::uint8_t> data) = 0;
  // Ends our direction (the peer reads end of stream); reading goes on.
  virtual asio::awaitable<error_code> close_write() = 0;
  // Abandons both directions at once; pending operations fail.
  virtual void reset() = 0;
  // Completes when read_some is likely to find something at once: bytes
  // already buffered, or the transport became readable (or ended, or
  // failed). A reader waits here without holding a buffer, so an idle
  // connection holds none. A stream that cannot tell completes at once.
  virtual asio::awaitable<void> wait_readable() { co_return; }
};

}  // namespace p2p
