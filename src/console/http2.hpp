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
#include "console/http1.hpp"
#include "console/router.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>

struct nghttp2_session;

namespace console {

// Streams a client may have open at once on one connection.
inline constexpr std::uint32_t kMaxConcurrentStreams = 100;

class Http2Session : public std::enable_shared_from_this<Http2Session> {
 public:
  // executor: the connection's (one handler at a time), where every member is called and
  // where handlers run. on_output: called (on that executor) whenever the
  // session may have something new to send.
  static std::shared_ptr<Http2Session> create(asio::any_io_executor executor, std::shared_ptr<const Router> router,
                                              std::function<void()> on_output);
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

  // The connection is gone: answers still being made are dropped, and
  // on_output is never called again.
  void close();

  struct Stream;

 private:
  Http2Session(asio::any_io_executor executor, std::shared_ptr<const Router> router, std::function<void()> on_output);
  friend struct Callbacks;

  static asio::awaitable<void> run_handler(std::shared_ptr<Http2Session> self, std::int32_t id, RouteMatch m,
                                           Request req);
  void dispatch(std::int32_t id, Stream& s);
  void answer_now(std::int32_t id, Stream& s, Response res);
  void submit(std::int32_t id, Response res, bool head_only);
  void notify();

  asio::any_io_executor executor_;
  std::shared_ptr<const Router> router_;
  std::function<void()> on_output_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::unique_ptr<Stream>> streams_;
  std::size_t in_flight_ = 0;  // handlers running
  bool failed_ = false;  // the peer broke the protocol beyond repair
  bool closed_ = false;
};

// Serves the connection until either side ends it. Runs on the
// connection's executor; the caller closes the stream afterwards.
asio::awaitable<void> serve_http2(TlsStream& stream, std::shared_ptr<const Router> router);

}  // namespace console
