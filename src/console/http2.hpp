#pragma once
// HTTP/2 (RFC 9113) over an established TLS stream, with libnghttp2,
// feeding the router.
//
// Two halves. Http2Session is the protocol state of one connection: an
// nghttp2 server session that is fed the bytes received and drained of the
// bytes to send, with no I/O of its own (the fuzz target drives it
// directly). serve_http2 is the coroutine that owns the stream and moves
// bytes between it and the session.
//
// The streams of one connection are served concurrently: each completed
// request's handler is co_spawned on the connection's executor and its answer
// goes back into the session there, sent through a data provider within
// the client's flow-control windows. Bodies follow the same rules as
// HTTP/1.1 (kBodyLimit, 413 with kBodyRefusal, unwanted bodies dropped);
// heads are bounded by kMaxHeaderBytes (431).
//
// Bounds (console::Limits): a body's memory grows with the DATA that
// arrived and is held against the connection's and the node's body
// budgets (503 with kBusyText when they are full). A request whose head or
// body stalls past header_timeout / body_timeout, and an answer that moves
// no bytes for send_timeout (socket or client window shut), lose their
// stream (RST_STREAM CANCEL): one stuck download does not cost the
// client's other streams. A socket that takes nothing for send_timeout
// ends the connection; so does GOAWAY after keepalive_timeout with no
// stream open. A reset stream cancels its handler (RequestScope) and frees
// its body and answer at once. One timer per connection drives all this.
#include "console/connection_context.hpp"
#include "console/router.hpp"
#include "console/tls_stream.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>

struct nghttp2_session;

namespace console {

class Http2Session : public std::enable_shared_from_this<Http2Session> {
 public:
  // executor: the connection's (one handler at a time), where every member is called and
  // where handlers run. on_output: called (on that executor) whenever the
  // session may have something new to send.
  // ctx: the connection's limits, budgets and table entry. on_deadline:
  // called (on the executor) when next_check() moves earlier.
  static std::shared_ptr<Http2Session> create(asio::any_io_executor executor, std::shared_ptr<const Router> router,
                                              std::function<void()> on_output,
                                              ConnectionContext ctx = ConnectionContext::standalone(),
                                              std::function<void()> on_deadline = nullptr);
  ~Http2Session();
  Http2Session(const Http2Session&) = delete;
  Http2Session& operator=(const Http2Session&) = delete;

  // Feeds received bytes. False when the session cannot go on (the output
  // that is still produced is its goodbye).
  bool receive(std::span<const std::uint8_t> bytes);

  // Appends the bytes to send next to out, until about max bytes or nothing
  // is left. False when the session failed.
  bool produce(std::string& out, std::size_t max);

  bool want_read() const;
  bool want_write() const;

  // The time limits. expire() applies them as of `now`: stalled streams are
  // reset, an idle connection is told GOAWAY (its output says so; nothing
  // is closed here). next_check() is when expire() may next have work.
  using Clock = std::chrono::steady_clock;
  void expire(Clock::time_point now);
  Clock::time_point next_check() const { return next_check_; }

  // The writer says when the socket stopped taking bytes and when it took
  // some again; write_stalled() turns true (in expire) once it has taken
  // none for send_timeout, and the connection must then be closed.
  void write_blocked(Clock::time_point now);
  void write_moved() { write_blocked_since_.reset(); }
  bool write_stalled() const { return write_stalled_; }

  // The connection is gone: running handlers are told to stop, bodies and
  // answers are freed, and the callbacks are never called again.
  void close();

  struct Stream;

 private:
  Http2Session(asio::any_io_executor executor, std::shared_ptr<const Router> router, std::function<void()> on_output,
               ConnectionContext ctx, std::function<void()> on_deadline);
  friend struct Callbacks;

  static asio::awaitable<void> run_handler(std::shared_ptr<Http2Session> self, std::int32_t id, RouteMatch m,
                                           Request req, Hold body);
  void dispatch(std::int32_t id, Stream& s);
  void answer_now(std::int32_t id, Stream& s, Response res);
  // Answers before the body is in; the rest of the body is read and dropped.
  void refuse(std::int32_t id, Stream& s, Response res, bool body_follows);
  // Resets the stream and frees what it holds now, not when the reset is out.
  void abandon(std::int32_t id, Stream& s, std::uint32_t code);
  void submit(std::int32_t id, Response res, bool head_only);
  void notify();
  void check_by(Clock::time_point t);
  void stream_gone();
  void update_phase();

  asio::any_io_executor executor_;
  std::shared_ptr<const Router> router_;
  std::function<void()> on_output_;
  ConnectionContext ctx_;
  std::function<void()> on_deadline_;
  Clock::time_point next_check_;
  Clock::time_point idle_since_;  // nothing open and nothing running since then
  std::optional<Clock::time_point> write_blocked_since_;
  bool write_stalled_ = false;
  bool said_goodbye_ = false;
  Phase phase_ = Phase::receiving;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::unique_ptr<Stream>> streams_;
  std::size_t in_flight_ = 0;  // handlers running
  bool failed_ = false;  // the peer broke the protocol beyond repair
  bool closed_ = false;
};

// Serves the connection until either side ends it. Runs on the
// connection's executor; the caller closes the stream afterwards.
asio::awaitable<void> serve_http2(TlsStream& stream, std::shared_ptr<const Router> router, const ConnectionContext& ctx);

}  // namespace console
