#pragma once
// A message channel: a console route spoken as WebSocket (RFC 6455, Beast's
// implementation) after an HTTP/1.1 upgrade, on the connection's own stream.
//
// Opening: a browser must be on a page of the console's own origin (Origin
// equal to https://<Host>); an upgrade from a page of another site is
// answered 403 by the HTTP/1.1 loop, so no web page elsewhere can write
// into the vault. An upgrade without Origin comes from no browser and is
// taken.
//
// Then each binary message is read whole (at most kBodyLimit bytes, its
// memory grown as its bytes arrive and held against the connection's and
// the node's body budgets), handed to the route, and the route's text
// answer is sent before the next message is read: one socket holds at most
// one message. Closes, with nothing of the message reaching the route: a
// text message (1003, unsupported data), a message over kBodyLimit (1009,
// too big: Beast refuses it from its frame header), no room in the budgets
// (1013, try again later).
//
// Time limits (ctx.limits): keepalive_timeout for the first bytes of the
// next message (the connection is idle meanwhile and may be displaced),
// body_timeout for each pause within a message, send_timeout for the
// handshake's answer and each message's, close_timeout for the closing
// handshake. A limit that runs out breaks the connection.
//
// Runs on the connection's executor and returns when the channel is done;
// the caller closes the connection.
#include "console/connection_context.hpp"
#include "console/router.hpp"
#include "console/tls_stream.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

namespace console {

using UpgradeHead = boost::beast::http::request<boost::beast::http::empty_body>;

// True for a WebSocket upgrade request (Beast's test of the head).
bool is_channel_upgrade(const UpgradeHead& head);

// True when the request comes from a page of the console's own origin, or
// from no browser page at all (no Origin header).
bool same_origin(const Request& upgrade);

// `match` is a channel route's (is_channel()); `upgrade` has its query
// decoded (Router::open_channel); `head` is the same request as Beast
// parsed it. Everything passed by reference outlives the call.
asio::awaitable<void> serve_channel(TlsStream& stream, const Router& router, RouteMatch match, Request upgrade,
                                    const UpgradeHead& head, const ConnectionContext& ctx);
asio::awaitable<void> serve_channel(boost::beast::test::stream& stream, const Router& router, RouteMatch match,
                                    Request upgrade, const UpgradeHead& head, const ConnectionContext& ctx);

}  // namespace console
