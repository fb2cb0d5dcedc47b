/*
 * Implements both ends of the ping exchange and its error category. send_ping() times one payload
 * and its echo, and serve_pings() echoes payloads in a loop; both collect the fixed-size payload
 * through read_exact(), since a stream may deliver it in pieces. Of the two, only serve_pings()
 * sets a deadline of its own.
 */
#include "p2p/ping/protocol.hpp"

#include "p2p/transport/stream_deadline.hpp"

#include <openssl/rand.h>

#include <array>
#include <cstring>
#include <string>

namespace p2p::ping {

namespace {

class Category final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "p2p.ping"; }
  std::string message(int ev) const override {
    switch (static_cast<Error>(ev)) {
      case Error::timeout: return "ping timed out";
      case Error::unsupported: return "the peer does not support ping";
      case Error::mismatch: return "the ping echo differs from the payload";
    }
    return "unknown ping error";
  }
};

using Payload = std::array<std::uint8_t, kPayloadSize>;

// Reads exactly buf.size() bytes. `got` tells how many arrived before an error.
asio::awaitable<error_code> read_exact(ByteStream& stream, std::span<std::uint8_t> buf, std::size_t& got) {
  got = 0;
  while (got < buf.size()) {
    // Each read continues where the last stopped: after 20 of 32 bytes, the next asks for the
    // remaining 12.
    auto [ec, n] = co_await stream.read_some(buf.subspan(got));
    if (ec) co_return ec;
    got += n;
  }
  co_return error_code{};
}

}  // namespace

const boost::system::error_category& error_category() {
  // Error categories compare by address, so every error code must refer to this one instance.
  static const Category category;
  return category;
}

asio::awaitable<boost::system::result<Rtt>> send_ping(ByteStream& stream) {
  Payload sent;
  if (RAND_bytes(sent.data(), static_cast<int>(sent.size())) != 1) co_return make_error_code(boost::system::errc::io_error);
  // Started after the random bytes are made, so their cost stays out of the round trip.
  const auto start = std::chrono::steady_clock::now();
  if (auto ec = co_await stream.write(sent)) co_return ec;
  Payload echo;
  std::size_t got = 0;
  if (auto ec = co_await read_exact(stream, echo, got)) co_return ec;
  const auto rtt = std::chrono::steady_clock::now() - start;
  if (echo != sent) co_return make_error_code(Error::mismatch);
  co_return rtt;
}

asio::awaitable<error_code> serve_pings(ByteStream& stream, std::chrono::steady_clock::duration idle_timeout) {
  Payload buf;
  for (;;) {
    std::size_t got = 0;
    error_code ec;
    bool expired = false;
    {
      // A new deadline per payload covers the silence before it and its arrival, but not the echo
      // written afterwards.
      StreamDeadline deadline(stream, idle_timeout);
      ec = co_await read_exact(stream, buf, got);
      expired = deadline.expired();
    }
    // Tested before ec, so that a read cut short by the deadline is reported as a timeout and not
    // by its own error.
    if (expired) co_return make_error_code(Error::timeout);
    if (ec == asio::error::eof) {
      // The dialer is done (a partial payload is dropped): end our side too.
      co_return co_await stream.close_write();
    }
    if (ec) co_return ec;
    if (auto wec = co_await stream.write(buf)) co_return wec;
  }
}

}  // namespace p2p::ping
