/*
 * Implements the stream handle as coroutines that meet the session through the shared StreamState.
 * A read takes buffered bytes or parks with its own buffer on offer; a write publishes the
 * caller's span, schedules the stream and sleeps until the bytes are taken. The state has room for
 * one read target and one write span, so at most one read and one write may be pending at a time.
 */
#include "p2p/transport/yamux/stream.hpp"

#include "p2p/transport/yamux/error.hpp"
#include "p2p/transport/yamux/session.hpp"

#include <boost/asio/error.hpp>

namespace p2p::yamux {

namespace {

using ReadResult = std::pair<error_code, std::size_t>;

}  // namespace

Stream::Stream(std::shared_ptr<Session> session, std::shared_ptr<detail::StreamState> state)
    : session_(std::move(session)), state_(std::move(state)) {}

Stream::~Stream() { session_->handle_dropped(state_); }

asio::any_io_executor Stream::get_executor() { return session_->get_executor(); }

asio::awaitable<ReadResult> Stream::read_some(std::span<std::uint8_t> buf) {
  auto& s = *state_;
  if (buf.empty()) co_return ReadResult{};
  for (;;) {
    if (s.reset) co_return ReadResult{s.reset_error, 0};
    // Tested before FIN and session end so neither hides data already received; a reset comes
    // first and does.
    if (!s.buffer.empty()) {
      std::size_t n = s.buffer.read(buf);
      session_->after_read(s);
      co_return ReadResult{error_code{}, n};
    }
    if (s.remote_fin) co_return ReadResult{asio::error::eof, 0};
    if (s.session_dead) co_return ReadResult{Error::session_closed, 0};
    // Wait with our buffer on offer: the session copies arriving data
    // straight into it.
    s.read_target = buf;
    s.read_filled = 0;
    bool woke = co_await s.read_wake.wait();
    std::size_t n = s.read_filled;
    s.read_target = {};
    s.read_filled = 0;
    // Tested before woke: bytes already placed in buf would be lost if a cancelled wait reported
    // an error instead.
    if (n > 0) {
      // Whatever else arrived meanwhile went to the buffer, after these bytes.
      if (n < buf.size()) n += s.buffer.read(buf.subspan(n));
      session_->after_read(s);
      co_return ReadResult{error_code{}, n};
    }
    if (!woke) co_return ReadResult{asio::error::operation_aborted, 0};
  }
}

asio::awaitable<error_code> Stream::write(std::span<const std::uint8_t> data) {
  auto& s = *state_;
  if (s.reset) co_return s.reset_error;
  if (s.session_dead) co_return Error::session_closed;
  if (s.fin_requested) co_return asio::error::shut_down;
  if (data.empty()) co_return error_code{};
  s.write_data = data;
  s.write_offset = 0;
  s.writing = true;
  session_->schedule(state_);
  for (;;) {
    bool woke = co_await s.write_wake.wait();
    // Comes first, so a write whose bytes were all taken succeeds even if a reset followed.
    if (!s.writing && s.write_offset == data.size()) co_return error_code{};
    error_code ec;
    if (s.reset) ec = s.reset_error;
    else if (s.session_dead) ec = Error::session_closed;
    else if (!woke) ec = asio::error::operation_aborted;
    else continue;
    // The writer must not touch the caller's buffer once we return.
    s.writing = false;
    s.write_data = {};
    co_return ec;
  }
}

asio::awaitable<error_code> Stream::close_write() {
  auto& s = *state_;
  if (s.reset) co_return s.reset_error;
  if (s.session_dead) co_return Error::session_closed;
  if (!s.fin_requested) {
    // Only a request: wants_to_send() holds the FIN back while a write is in progress.
    s.fin_requested = true;
    session_->schedule(state_);
  }
  co_return error_code{};
}

void Stream::reset() { session_->stream_reset(state_); }

}  // namespace p2p::yamux
