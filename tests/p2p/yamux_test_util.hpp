#pragma once
// Helpers for the Yamux tests: run a coroutine on a fresh io_context, a
// session pair over a memory pipe, and a raw peer that speaks frames by
// hand (to play a hostile or unusual implementation).
#include "support/run_coroutine.hpp"
#include "p2p/transport/memory_stream.hpp"
#include "p2p/transport/yamux/codec.hpp"
#include "p2p/transport/yamux/session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <vector>

namespace yamux_test {

namespace asio = boost::asio;
namespace yamux = p2p::yamux;
using p2p::error_code;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// Runs the coroutine made by f(executor) until it is done (at most `limit`).
template <class F>
void run(F f, std::chrono::seconds limit = std::chrono::seconds(60)) {
  test_support::run(std::move(f), test_support::Finish::coroutine, limit);
}

inline asio::awaitable<void> sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Polls until pred() holds, at most `limit`: positive checks must not
// depend on how fast a loaded machine runs the other side.
template <class Pred>
asio::awaitable<bool> eventually(Pred pred, std::chrono::milliseconds limit = 5000ms) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) co_return false;
    co_await sleep(1ms);
  }
  co_return true;
}

inline Bytes pattern(std::size_t n, unsigned seed = 1) {
  Bytes v(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x = x * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(x >> 16);
  }
  return v;
}

inline asio::awaitable<error_code> write_all(p2p::ByteStream& s, const Bytes& data) {
  co_return co_await s.write(data);
}

// Reads until end of stream or error; `end` gets what stopped it.
inline asio::awaitable<Bytes> read_all(p2p::ByteStream& s, error_code& end, std::size_t chunk = 4096) {
  Bytes out, buf(chunk);
  for (;;) {
    auto [ec, n] = co_await s.read_some(buf);
    if (ec) {
      end = ec;
      co_return out;
    }
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
  }
}

inline asio::awaitable<error_code> read_exact(p2p::ByteStream& s, std::span<std::uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    auto [ec, n] = co_await s.read_some(out.subspan(got));
    if (ec) co_return ec;
    got += n;
  }
  co_return error_code{};
}

// Settings for tests: no keep-alive unless a test wants it.
inline yamux::Config quiet() {
  yamux::Config c;
  c.keep_alive_interval = std::chrono::milliseconds(0);
  c.close_timeout = std::chrono::milliseconds(500);
  return c;
}

struct SessionPair {
  std::shared_ptr<yamux::Session> client;
  std::shared_ptr<yamux::Session> server;
};

inline SessionPair make_pair(asio::any_io_executor ex, yamux::Config client_cfg = quiet(),
                             yamux::Config server_cfg = quiet(),
                             std::size_t pipe_capacity = p2p::kMemoryPipeDefaultCapacity) {
  auto [a, b] = p2p::make_memory_pipe(ex, pipe_capacity);
  SessionPair p{yamux::Session::create(std::move(a), yamux::Role::client, client_cfg),
                yamux::Session::create(std::move(b), yamux::Role::server, server_cfg)};
  p.client->start();
  p.server->start();
  return p;
}

inline std::unique_ptr<p2p::ByteStream> take(boost::system::result<std::unique_ptr<p2p::ByteStream>> r) {
  if (!r) throw std::runtime_error("stream: " + r.error().message());
  return std::move(*r);
}

// The other end of a session, driven frame by frame.
class RawPeer {
 public:
  explicit RawPeer(std::unique_ptr<p2p::MemoryStream> io) : io_(std::move(io)) {}

  asio::awaitable<error_code> send(yamux::Header h, const Bytes& body = {}) {
    if (h.type == yamux::FrameType::data && h.length == 0) h.length = static_cast<std::uint32_t>(body.size());
    Bytes out(yamux::kHeaderSize);
    yamux::encode_header(h, std::span<std::uint8_t, yamux::kHeaderSize>(out.data(), yamux::kHeaderSize));
    out.insert(out.end(), body.begin(), body.end());
    co_return co_await io_->write(out);
  }

  asio::awaitable<error_code> send_raw(const Bytes& bytes) { co_return co_await io_->write(bytes); }

  struct Frame {
    yamux::Header header;
    Bytes body;
  };

  // The next frame, or nullopt at end of stream, error or after `limit`.
  asio::awaitable<std::optional<Frame>> recv(std::chrono::milliseconds limit = 5000ms) {
    auto r = co_await (recv_unbounded() || sleep(limit));
    if (r.index() == 1) co_return std::nullopt;
    co_return std::get<0>(std::move(r));
  }

  // The next frame that is not a ping request or window update of no interest.
  asio::awaitable<std::optional<Frame>> recv_skipping_pings(std::chrono::milliseconds limit = 5000ms) {
    for (;;) {
      auto f = co_await recv(limit);
      if (!f || f->header.type != yamux::FrameType::ping) co_return f;
    }
  }

  // True if the session closed the connection (end of stream after any
  // frames, which are returned in `frames`).
  asio::awaitable<bool> drain_to_eof(std::vector<Frame>& frames, std::chrono::milliseconds limit = 5000ms) {
    for (;;) {
      auto f = co_await recv(limit);
      if (!f) co_return last_eof_;
      frames.push_back(std::move(*f));
    }
  }

  p2p::MemoryStream& io() { return *io_; }

 private:
  asio::awaitable<std::optional<Frame>> recv_unbounded() {
    Frame f;
    Bytes head(yamux::kHeaderSize);
    auto ec = co_await read_exact(*io_, head);
    if (ec) {
      last_eof_ = ec == asio::error::eof;
      co_return std::nullopt;
    }
    auto d = yamux::decode_header(head);
    if (d.status != yamux::DecodeStatus::frame) throw std::runtime_error("session sent a malformed header");
    f.header = d.header;
    if (f.header.type == yamux::FrameType::data && f.header.length > 0) {
      f.body.resize(f.header.length);
      ec = co_await read_exact(*io_, f.body);
      if (ec) co_return std::nullopt;
    }
    co_return f;
  }

  std::unique_ptr<p2p::MemoryStream> io_;
  bool last_eof_ = false;
};

// A session on one end, a raw peer on the other.
struct RawPair {
  std::shared_ptr<yamux::Session> session;
  std::unique_ptr<RawPeer> peer;
};

inline RawPair make_raw(asio::any_io_executor ex, yamux::Role session_role, yamux::Config cfg = quiet(),
                        std::size_t pipe_capacity = p2p::kMemoryPipeDefaultCapacity) {
  auto [a, b] = p2p::make_memory_pipe(ex, pipe_capacity);
  RawPair p{yamux::Session::create(std::move(a), session_role, cfg), std::make_unique<RawPeer>(std::move(b))};
  p.session->start();
  return p;
}

inline yamux::Header hdr(yamux::FrameType t, std::uint16_t flags, std::uint32_t id, std::uint32_t length = 0) {
  return {yamux::kVersion, t, flags, id, length};
}

}  // namespace yamux_test
