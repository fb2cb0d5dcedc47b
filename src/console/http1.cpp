#include "console/http1.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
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

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>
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
// Room the parser gets while it reads a chunked body.
constexpr std::size_t kChunkedReadRoom = 64 * 1024;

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

template <class Stream>
asio::awaitable<bool> write_continue(Stream& stream, unsigned version) {
  http::response<http::empty_body> msg{http::status::continue_, version};
  auto [ec, n] = co_await http::async_write(stream, msg, kUse);
  co_return !ec;
}

// Sends res; the head only for HEAD requests. False when the connection
// can no longer be used.
template <class Stream>
asio::awaitable<bool> write_response(Stream& stream, Response& res, unsigned version, bool keep_alive, bool head_only) {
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
    left -= *got;
  }
  co_return true;
}

// A bare answer to a request head we could not take (431, 400); the
// connection closes after it.
template <class Stream>
asio::awaitable<void> write_refusal(Stream& stream, http::status status) {
  http::response<http::empty_body> msg{status, 11};
  msg.keep_alive(false);
  msg.content_length(0);
  co_await http::async_write(stream, msg, kUse);
}

// Reads the rest of a body nobody wants and drops it. False when the body
// broke off.
template <class Stream>
asio::awaitable<bool> drain_body(Stream& stream, beast::flat_buffer& buffer, http::request_parser<http::empty_body>&& head) {
  http::request_parser<http::buffer_body> p(std::move(head));
  p.body_limit(boost::none);
  char scratch[kDrainPiece];
  while (!p.is_done()) {
    p.get().body().data = scratch;
    p.get().body().size = sizeof scratch;
    auto [ec, n] = co_await http::async_read(stream, buffer, p, kUse);
    if (ec == http::error::need_buffer) continue;
    if (ec) co_return false;
  }
  co_return true;
}

// Reads and drops raw bytes until the client stops sending or
// kRefusedBodyLinger bytes have gone by (closing with unread bytes would
// reset the connection, and the client could lose the answer with it).
template <class Stream>
asio::awaitable<void> linger(Stream& stream, beast::flat_buffer& buffer) {
  std::uint64_t seen = buffer.size();
  buffer.consume(buffer.size());
  char scratch[kDrainPiece];
  while (seen < kRefusedBodyLinger) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(scratch), kUse);
    if (ec) co_return;
    seen += n;
  }
}

// A body of known length (every slice upload) is read straight into its
// string: the TLS layer deciphers into it record by record. Through the
// parser it would pass a buffer sized by the header just read, a few
// hundred bytes, so a 2 MiB body took thousands of reads.
// nullopt: chunked or empty, the parser's job. An empty string optional:
// the client went away or sent less than it announced.
template <class Stream>
asio::awaitable<std::optional<std::optional<std::string>>> read_sized_body(
    Stream& stream, beast::flat_buffer& buffer, const http::request_parser<http::empty_body>& head) {
  const auto length = head.content_length();
  if (!length || head.chunked() || head.is_done()) co_return std::nullopt;
  std::string body(static_cast<std::size_t>(*length), '\0');  // at most kBodyLimit, checked before
  const std::size_t have = std::min<std::size_t>(buffer.size(), body.size());
  asio::buffer_copy(asio::buffer(body), buffer.data(), have);
  buffer.consume(have);
  if (have < body.size()) {
    if (co_await read_fully(stream, asio::buffer(body.data() + have, body.size() - have)))
      co_return std::optional<std::string>{};
  }
  co_return std::optional<std::string>{std::move(body)};
}

template <class Stream>
asio::awaitable<void> run(Stream& stream, std::shared_ptr<const Router> router) {
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::empty_body> head;
    head.header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
    head.body_limit(boost::none);  // the route decides, below
    auto [ec, n] = co_await http::async_read_header(stream, buffer, head, kUse);
    if (ec == http::error::header_limit) {
      co_await write_refusal(stream, http::status::request_header_fields_too_large);
      co_return;
    }
    if (ec) {
      if (is_malformed(ec)) co_await write_refusal(stream, http::status::bad_request);
      co_return;
    }

    Request req = to_request(head.get());
    const unsigned version = head.get().version();
    const bool head_only = is_head(req.method);
    const bool expects_continue = beast::iequals(head.get()[http::field::expect], "100-continue");
    bool keep_alive = head.keep_alive();
    bool refused_body = false;  // a body too large was left unread
    std::optional<Response> res;

    const RouteMatch m = router->match(req.method, req.path);
    if (m.reads_body()) {
      if (auto len = head.content_length(); len && *len > kBodyLimit) {
        res = Response::text(413, std::string(kBodyRefusal));
        refused_body = true;
      } else {
        if (expects_continue && !head.is_done() && !co_await write_continue(stream, version)) co_return;
        if (auto direct = co_await read_sized_body(stream, buffer, head)) {
          if (*direct) {
            req.body = std::move(**direct);
          } else {
            res = Response::text(400, std::string(kBodyRefusal));
            keep_alive = false;
          }
        } else {
          http::request_parser<http::string_body> full(std::move(head));
          full.body_limit(kBodyLimit);
          // The parser reads only as much as the buffer has room for: give it
          // room for several TLS records, not the few hundred bytes the header
          // left, and hand the room back afterwards.
          buffer.reserve(kChunkedReadRoom);
          auto [bec, bn] = co_await http::async_read(stream, buffer, full, kUse);
          if (bec == http::error::body_limit) {
            res = Response::text(413, std::string(kBodyRefusal));
            refused_body = true;
          } else if (bec) {
            res = Response::text(400, std::string(kBodyRefusal));
            keep_alive = false;
          } else {
            req.body = std::move(full.get().body());
          }
          buffer.shrink_to_fit();
        }
      }
    } else if (!head.is_done()) {
      if (expects_continue && !co_await write_continue(stream, version)) co_return;
      if (!co_await drain_body(stream, buffer, std::move(head))) co_return;
    }
    if (refused_body) keep_alive = false;

    if (!res) res = co_await router->dispatch(m, std::move(req));
    if (!co_await write_response(stream, *res, version, keep_alive, head_only)) co_return;
    if (refused_body) co_await linger(stream, buffer);
    if (!keep_alive) co_return;
  }
}

}  // namespace

asio::awaitable<void> serve_http1(TlsStream& stream, std::shared_ptr<const Router> router) {
  co_await run(stream, std::move(router));
}

asio::awaitable<void> serve_http1(boost::beast::test::stream& stream, std::shared_ptr<const Router> router) {
  co_await run(stream, std::move(router));
}

}  // namespace console
