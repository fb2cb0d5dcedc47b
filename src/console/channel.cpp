#include "console/channel.hpp"

#include "console/stream_ops.hpp"
#include "util/phase_clock.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <string>

namespace console {

// How Beast ends a WebSocket on our TLS stream once the closing handshake
// is done: nothing to do here, the connection's owner sends close_notify
// and closes the socket after serve_channel returns. Found by Beast
// through argument-dependent lookup.
void teardown(boost::beast::role_type, TlsStream&, error_code& ec) { ec = {}; }

// How Beast breaks the connection when it gives up on it (a failed close).
void beast_close_socket(TlsStream& stream) {
  error_code ignored;
  stream.socket().close(ignored);
}

template <class Handler>
void async_teardown(boost::beast::role_type, TlsStream& stream, Handler&& handler) {
  asio::post(stream.get_executor(), boost::beast::bind_front_handler(std::forward<Handler>(handler), error_code{}));
}

namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;

constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

// A message is read in pieces that start small (what an idle channel holds
// while it waits) and double up to kMaxPiece.
constexpr std::size_t kFirstPiece = 4 * 1024;
constexpr std::size_t kMaxPiece = 512 * 1024;

enum class MessageEnd {
  whole,   // in the string
  gone,    // the connection closed, failed, or Beast refused the message (and closed it)
  text,    // a text message: close 1003
  busy,    // no room in the budgets: close 1013
};

// Reads one binary message into `message`, each piece counted against the
// hold before it is read into.
template <class Stream>
asio::awaitable<MessageEnd> read_message(websocket::stream<Stream&>& ws, std::string& message, Hold& hold,
                                         const Limits& limits, util::PhaseClock& clock) {
  // Until the first bytes the channel is idle, bounded by keepalive_timeout;
  // after them each pause is bounded by body_timeout.
  clock.start(limits.keepalive_timeout);
  bool first = true;
  std::size_t piece = kFirstPiece;
  do {
    const std::size_t at = message.size();
    // Beast refuses a message beyond kBodyLimit before its bytes arrive;
    // the one byte of room beyond keeps every read asking for something.
    const std::size_t want = std::min(piece, kBodyLimit + 1 - at);
    if (!grow_within(message, want, kBodyLimit + 1, hold)) co_return MessageEnd::busy;
    message.resize(at + want);
    auto [ec, n] = co_await ws.async_read_some(asio::buffer(message.data() + at, want), kUse);
    message.resize(at + n);
    if (ec) co_return MessageEnd::gone;
    if (first) {
      first = false;
      clock.start(limits.body_timeout);
      if (ws.got_text()) co_return MessageEnd::text;
    } else {
      clock.kick();
    }
    piece = std::min(2 * piece, kMaxPiece);
  } while (!ws.is_message_done());
  co_return MessageEnd::whole;
}

template <class Stream>
asio::awaitable<void> close_with(websocket::stream<Stream&>& ws, websocket::close_code code, const Limits& limits,
                                 util::PhaseClock& clock) {
  clock.start(limits.close_timeout, true);
  co_await ws.async_close(code, kUse);
}

template <class Stream>
asio::awaitable<void> run(Stream& stream, const Router& router, RouteMatch match, Request upgrade,
                          const UpgradeHead& head, const ConnectionContext& ctx) {
  const Limits& limits = ctx.limits;
  websocket::stream<Stream&> ws(stream);
  ws.read_message_max(kBodyLimit);
  ws.auto_fragment(false);
  // Every phase that waits on the client is bounded through this one timer.
  util::PhaseClock clock(stream.get_executor(),
                         std::min({limits.keepalive_timeout, limits.body_timeout, limits.send_timeout, limits.close_timeout}),
                         [&stream](bool abort) { break_stream(stream, abort); });
  clock.start(limits.send_timeout, true);
  if (auto [ec] = co_await ws.async_accept(head, kUse); ec) co_return;
  for (;;) {
    ctx.set_phase(Phase::idle);
    std::string message;
    Hold hold = ctx.body_hold();
    const MessageEnd end = co_await read_message(ws, message, hold, limits, clock);
    clock.stop();
    if (end == MessageEnd::gone) co_return;
    if (end != MessageEnd::whole) {
      std::string().swap(message);
      hold.release();
      co_await close_with(ws, end == MessageEnd::text ? websocket::close_code::unknown_data
                                                      : websocket::close_code::try_again_later,
                          limits, clock);
      co_return;
    }
    ctx.set_phase(Phase::busy);
    std::string answer = co_await router.dispatch_message(match, upgrade, std::move(message));
    hold.release();
    ws.text(true);
    clock.start(limits.send_timeout, true);
    auto [ec, n] = co_await ws.async_write(asio::buffer(answer), kUse);
    if (ec) co_return;
    clock.stop();
  }
}

}  // namespace

bool is_channel_upgrade(const UpgradeHead& head) { return boost::beast::websocket::is_upgrade(head); }

bool same_origin(const Request& upgrade) {
  const auto origin = upgrade.header("origin");
  if (!origin) return true;
  const auto host = upgrade.header("host");
  return host && !host->empty() && boost::beast::iequals(*origin, "https://" + std::string(*host));
}

asio::awaitable<void> serve_channel(TlsStream& stream, const Router& router, RouteMatch match, Request upgrade,
                                    const UpgradeHead& head, const ConnectionContext& ctx) {
  co_await run(stream, router, match, std::move(upgrade), head, ctx);
}

asio::awaitable<void> serve_channel(boost::beast::test::stream& stream, const Router& router, RouteMatch match,
                                    Request upgrade, const UpgradeHead& head, const ConnectionContext& ctx) {
  co_await run(stream, router, match, std::move(upgrade), head, ctx);
}

}  // namespace console
