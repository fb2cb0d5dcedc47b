#include "console/http1.hpp"
#include "console/http1_memory.hpp"

#include "console/channel.hpp"
#include "console/stream_ops.hpp"

#include "util/deadline.hpp"
#include "util/phase_clock.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <optional>
#include <tuple>
#include <vector>

namespace console {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

// Unwanted bodies are read and dropped in pieces of this size.
constexpr std::size_t kDrainPiece = 16 * 1024;
// A BodyStream is sent in pieces of this size.
constexpr std::size_t kStreamPiece = 64 * 1024;
// A body of known length is read in pieces that start at this size and
// double up to kMaxBodyPiece: memory runs at most one piece ahead of the
// bytes that arrived, and a large body still takes few reads.
constexpr std::size_t kFirstBodyPiece = 64 * 1024;
constexpr std::size_t kMaxBodyPiece = 512 * 1024;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

Request to_request(const http::request_header<>& h) {
  Request req;
  req.method = std::string(h.method_string());
  Target t = split_target(h.target());
  req.path = std::move(t.path);
  req.query = std::move(t.query);
  for (const auto& f : h) req.headers.push_back(Header{lower(f.name_string()), std::string(f.value())});
  return req;
}

// Malformed input that deserves an answer before the close (as opposed to
// the client going away).
bool is_malformed(const error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// Bulk reads and writes: straight through OpenSSL on our TLS stream, the
// generic composed operations on any other (the tests' in-memory stream).
asio::awaitable<error_code> read_fully(TlsStream& stream, asio::mutable_buffer buf) {
  co_return co_await stream.read_fully(buf);
}
asio::awaitable<error_code> write_fully(TlsStream& stream, asio::const_buffer buf) {
  co_return co_await stream.write_fully(buf);
}
template <class Stream>
asio::awaitable<error_code> read_fully(Stream& stream, asio::mutable_buffer buf) {
  auto [ec, n] = co_await asio::async_read(stream, buf, kUse);
  co_return ec;
}
template <class Stream>
asio::awaitable<error_code> write_fully(Stream& stream, asio::const_buffer buf) {
  auto [ec, n] = co_await asio::async_write(stream, buf, kUse);
  co_return ec;
}

// While a handler runs, the client may go away: then its work (a
// retrieval) is cancelled. Readable bytes are a pipelined request or a TLS
// alert: the watch ends there and leaves them be. `handled` is set once the
// handler is done, and the wait cancelled.
asio::awaitable<void> watch_for_close(TlsStream& stream, RequestScope& scope, const bool& handled) {
  if (handled) co_return;  // the handler finished before the watch began
  if (SSL* ssl = stream.native_handle(); ssl && (SSL_pending(ssl) > 0 || SSL_has_pending(ssl))) co_return;
  auto [ec] = co_await stream.socket().async_wait(asio::ip::tcp::socket::wait_read, kUse);
  if (handled) co_return;
  if (ec) {
    scope.cancelled = true;
    co_return;
  }
  char byte = 0;
  const ssize_t n = ::recv(stream.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) scope.cancelled = true;
}
asio::awaitable<void> watch_for_close(beast::test::stream&, RequestScope&, const bool&) { co_return; }

void stop_watch(TlsStream& stream) {
  error_code ignored;
  stream.socket().cancel(ignored);  // only the watch waits on the socket now
}
void stop_watch(beast::test::stream&) {}

template <class Stream>
asio::awaitable<void> handle(Stream& stream, const Router& router, RouteMatch m, Request req,
                             std::optional<Response>& out, bool& handled) {
  out = co_await router.dispatch(m, std::move(req));
  handled = true;
  stop_watch(stream);
}

template <class Stream>
asio::awaitable<bool> write_continue(Stream& stream, unsigned version, const Limits& limits) {
  util::Deadline send(stream.get_executor(), limits.send_timeout, breaker(stream, true));
  http::response<http::empty_body> msg{http::status::continue_, version};
  auto [ec, n] = co_await http::async_write(stream, msg, kUse);
  co_return !ec;
}

// Sends res; the head only for HEAD requests. False when the connection
// can no longer be used.
// Each write that moves bytes must come within send_timeout of the last.
template <class Stream>
asio::awaitable<bool> write_response(Stream& stream, Response& res, unsigned version, bool keep_alive, bool head_only,
                                     const Limits& limits, util::PhaseClock& clock) {
  clock.start(limits.send_timeout, true);
  const std::uint64_t length = res.stream ? res.stream->size() : res.body.size();

  if (!res.stream && !head_only) {
    http::response<http::string_body> msg;
    msg.version(version);
    msg.result(res.status);
    for (auto& h : res.headers) msg.insert(h.name, h.value);
    msg.keep_alive(keep_alive);
    msg.body() = std::move(res.body);
    msg.content_length(length);
    auto [ec, n] = co_await http::async_write(stream, msg, kUse);
    co_return !ec;
  }

  http::response<http::empty_body> msg;
  msg.version(version);
  msg.result(res.status);
  for (auto& h : res.headers) msg.insert(h.name, h.value);
  msg.keep_alive(keep_alive);
  msg.content_length(length);
  http::response_serializer<http::empty_body> sr{msg};
  auto [ec, n] = co_await http::async_write_header(stream, sr, kUse);
  if (ec) co_return false;
  if (head_only || !res.stream) co_return true;

  // The body, piece by piece, exactly `length` bytes; a stream that ends
  // early or fails leaves the message unfinished, so the connection closes.
  std::vector<std::uint8_t> piece(kStreamPiece);
  std::uint64_t left = length;
  while (left > 0) {
    auto got = res.stream->read(std::span(piece.data(), static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size()))));
    if (!got || *got == 0) co_return false;
    if (co_await write_fully(stream, asio::buffer(piece.data(), *got))) co_return false;
    clock.kick();
    left -= *got;
  }
  co_return true;
}

// A bare answer to a request head we could not take (431, 400); the
// connection closes after it.
template <class Stream>
asio::awaitable<void> write_refusal(Stream& stream, http::status status, const Limits& limits) {
  util::Deadline send(stream.get_executor(), limits.send_timeout, breaker(stream, true));
  http::response<http::empty_body> msg{status, 11};
  msg.keep_alive(false);
  msg.content_length(0);
  co_await http::async_write(stream, msg, kUse);
}

// Reads and drops raw bytes until the client stops sending, or pauses for
// lingering_timeout, or lingering_time or lingering_bytes have gone by
// (closing with unread bytes would reset the connection, and the client
// could lose the answer with it). The connection closes after it.
template <class Stream>
asio::awaitable<void> linger(Stream& stream, beast::flat_buffer& buffer, const Limits& limits, util::PhaseClock& clock) {
  util::Deadline total(stream.get_executor(), limits.lingering_time, breaker(stream));
  clock.start(limits.lingering_timeout);  // each pause
  std::uint64_t seen = buffer.size();
  buffer.consume(buffer.size());
  char scratch[kDrainPiece];
  while (seen < limits.lingering_bytes) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(scratch), kUse);
    if (ec) co_return;
    clock.kick();
    seen += n;
  }
}

// How reading a body ended.
enum class BodyEnd {
  whole,    // all of it is in the string
  broken,   // the client went away, stalled or sent less than it announced (400, close)
  too_big,  // a chunked body over kBodyLimit (413)
  busy,     // no room for it in the connection's or the node's budget (503)
};

// A body of known length (every slice upload) is read straight into its
// string: the TLS layer deciphers into it record by record. Its memory
// follows what arrived: the string grows a piece at a time (each piece
// counted against the budgets before it is read into), so a client that
// announces 2 MiB and sends 2 bytes costs a piece, not 2 MiB. Each piece
// must come within body_timeout.
template <class Stream>
asio::awaitable<BodyEnd> read_sized_body(Stream& stream, beast::flat_buffer& buffer, std::uint64_t length,
                                         std::string& body, Hold& hold, const Limits& limits, util::PhaseClock& clock) {
  const auto total = static_cast<std::size_t>(length);  // at most kBodyLimit, checked before
  const std::size_t have = std::min<std::size_t>(buffer.size(), total);
  if (!grow_within(body, have, kBodyLimit, hold)) co_return BodyEnd::busy;
  body.resize(have);
  asio::buffer_copy(asio::buffer(body), buffer.data(), have);
  buffer.consume(have);
  clock.start(limits.body_timeout);
  std::size_t piece = kFirstBodyPiece;
  while (body.size() < total) {
    // Room is made only once bytes are there to fill it: a client that
    // announces a body and stalls holds no piece.
    if (!co_await wait_for_request(stream)) co_return BodyEnd::broken;
    const std::size_t at = body.size();
    const std::size_t want = std::min(piece, total - at);
    if (!grow_within(body, want, kBodyLimit, hold)) co_return BodyEnd::busy;
    body.resize(at + want);
    if (co_await read_fully(stream, asio::buffer(body.data() + at, want))) co_return BodyEnd::broken;
    clock.kick();
    piece = std::min(2 * piece, kMaxBodyPiece);
  }
  co_return BodyEnd::whole;
}

// Reads a body through the parser in pieces of kDrainPiece, each pause in
// it bounded by body_timeout, handing every piece to on_piece, which may
// end the reading early with a BodyEnd of its own.
template <class Stream, class OnPiece>
asio::awaitable<BodyEnd> read_body_pieces(Stream& stream, beast::flat_buffer& buffer,
                                          http::request_parser<http::empty_body>&& head, const Limits& limits,
                                          util::PhaseClock& clock, OnPiece on_piece) {
  clock.start(limits.body_timeout);
  http::request_parser<http::buffer_body> p(std::move(head));
  p.body_limit(boost::none);
  char scratch[kDrainPiece];
  while (!p.is_done()) {
    p.get().body().data = scratch;
    p.get().body().size = sizeof scratch;
    auto [ec, n] = co_await http::async_read(stream, buffer, p, kUse);
    clock.kick();
    if (ec && ec != http::error::need_buffer) co_return BodyEnd::broken;
    if (auto end = on_piece(std::string_view(scratch, sizeof scratch - p.get().body().size))) co_return *end;
  }
  co_return BodyEnd::whole;
}

// A chunked body, appended as it comes under the budgets.
template <class Stream>
asio::awaitable<BodyEnd> read_chunked_body(Stream& stream, beast::flat_buffer& buffer,
                                           http::request_parser<http::empty_body>&& head, std::string& body,
                                           Hold& hold, const Limits& limits, util::PhaseClock& clock) {
  co_return co_await read_body_pieces(stream, buffer, std::move(head), limits, clock,
                                      [&body, &hold](std::string_view piece) -> std::optional<BodyEnd> {
                                        if (body.size() + piece.size() > kBodyLimit) return BodyEnd::too_big;
                                        if (!grow_within(body, piece.size(), kBodyLimit, hold)) return BodyEnd::busy;
                                        body.append(piece);
                                        return std::nullopt;
                                      });
}

// The rest of a body nobody wants, read and dropped. False when it broke off.
template <class Stream>
asio::awaitable<bool> drain_body(Stream& stream, beast::flat_buffer& buffer, http::request_parser<http::empty_body>&& head,
                                 const Limits& limits, util::PhaseClock& clock) {
  const BodyEnd end = co_await read_body_pieces(stream, buffer, std::move(head), limits, clock,
                                                [](std::string_view) -> std::optional<BodyEnd> { return std::nullopt; });
  co_return end == BodyEnd::whole;
}

template <class Stream>
asio::awaitable<void> run(Stream& stream, std::shared_ptr<const Router> router, const ConnectionContext& ctx) {
  const Limits& limits = ctx.limits;
  beast::flat_buffer buffer;
  // Every phase below that waits on the client is bounded through this one
  // timer; a limit that runs out breaks the connection under the wait.
  util::PhaseClock clock(stream.get_executor(),
                         std::min({limits.keepalive_timeout, limits.header_timeout, limits.body_timeout, limits.send_timeout}),
                         [&stream](bool abort) { break_stream(stream, abort); });
  for (;;) {
    // Between requests the connection is idle: displaceable, and closed
    // after keepalive_timeout without the next request's first byte.
    ctx.set_phase(Phase::idle);
    if (buffer.size() == 0) {
      clock.start(limits.keepalive_timeout);
      if (!co_await wait_for_request(stream)) co_return;
    }
    ctx.set_phase(Phase::receiving);

    http::request_parser<http::empty_body> head;
    head.header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
    head.body_limit(boost::none);  // the route decides, below
    error_code ec;
    clock.start(limits.header_timeout);
    std::tie(ec, std::ignore) = co_await http::async_read_header(stream, buffer, head, kUse);
    clock.stop();
    if (ec == http::error::header_limit) {
      ctx.refused(431);
      co_await write_refusal(stream, http::status::request_header_fields_too_large, limits);
      co_return;
    }
    if (ec) {
      if (is_malformed(ec)) co_await write_refusal(stream, http::status::bad_request, limits);
      co_return;
    }
    ctx.set_phase(Phase::busy);

    Request req = to_request(head.get());
    req.scope = ctx.new_scope();
    const unsigned version = head.get().version();
    const bool head_only = is_head(req.method);
    const bool expects_continue = beast::iequals(head.get()[http::field::expect], "100-continue");
    bool keep_alive = head.keep_alive();
    bool refused_body = false;  // a body was refused and is left unread: linger, then close
    std::optional<Response> res;
    Hold body_hold = ctx.body_hold();  // the body's memory, given back once it is answered

    const RouteMatch m = router->match(req.method, req.path);
    if (m.is_channel() && is_channel_upgrade(head.get())) {
      // The connection becomes the route's message channel, or is refused.
      if (!same_origin(req))
        res = Response::text(403, std::string(kForeignOriginText));
      else
        res = router->open_channel(m, req);
      if (!res) {
        co_await serve_channel(stream, *router, m, std::move(req), head.get(), ctx);
        co_return;
      }
      keep_alive = false;
    } else if (m.reads_body()) {
      if (auto len = head.content_length(); len && *len > kBodyLimit) {
        res = Response::text(413, std::string(kBodyRefusal));
        refused_body = true;
      } else {
        if (expects_continue && !head.is_done() && !co_await write_continue(stream, version, limits)) co_return;
        BodyEnd end = BodyEnd::whole;
        if (head.is_done())
          ;  // no body at all
        else if (!head.chunked() && len)
          end = co_await read_sized_body(stream, buffer, *len, req.body, body_hold, limits, clock);
        else
          end = co_await read_chunked_body(stream, buffer, std::move(head), req.body, body_hold, limits, clock);
        clock.stop();
        switch (end) {
          case BodyEnd::whole:
            break;
          case BodyEnd::broken:
            res = Response::text(400, std::string(kBodyRefusal));
            keep_alive = false;
            break;
          case BodyEnd::too_big:
            res = Response::text(413, std::string(kBodyRefusal));
            refused_body = true;
            break;
          case BodyEnd::busy:
            res = Response::text(503, std::string(kBusyText));
            refused_body = true;
            break;
        }
        if (end != BodyEnd::whole) {
          std::string().swap(req.body);
          body_hold.release();
        }
      }
    } else if (!head.is_done()) {
      if (expects_continue && !co_await write_continue(stream, version, limits)) co_return;
      if (!co_await drain_body(stream, buffer, std::move(head), limits, clock)) co_return;
      clock.stop();
    }
    if (refused_body) keep_alive = false;
    if (res) ctx.refused(res->status);

    if (!res) {
      using namespace asio::experimental::awaitable_operators;
      std::shared_ptr<RequestScope> scope = req.scope;
      bool handled = false;
      co_await (handle(stream, *router, m, std::move(req), res, handled) && watch_for_close(stream, *scope, handled));
    }
    body_hold.release();  // the handler has the body no more
    if (!co_await write_response(stream, *res, version, keep_alive, head_only, limits, clock)) co_return;
    clock.stop();
    res.reset();  // a retrieval's memory goes with its answer
    if (refused_body) co_await linger(stream, buffer, limits, clock);
    if (!keep_alive) co_return;
  }
}

}  // namespace

asio::awaitable<void> serve_http1(TlsStream& stream, std::shared_ptr<const Router> router, const ConnectionContext& ctx) {
  co_await run(stream, std::move(router), ctx);
}

asio::awaitable<void> serve_http1(boost::beast::test::stream& stream, std::shared_ptr<const Router> router,
                                  const ConnectionContext& ctx) {
  co_await run(stream, std::move(router), ctx);
}

}  // namespace console
