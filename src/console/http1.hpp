#pragma once
// HTTP/1.1 over an established stream (Boost.Beast), feeding the router.
//
// One request at a time per connection, kept alive as the client asks.
// Request heads are bounded by kMaxHeaderBytes (431 beyond, 400 for one that
// does not parse; both close the connection). Routes that read a body get
// at most kBodyLimit bytes (413 beyond, 400 when it is broken off, 503 when
// the memory budgets have no room for it); for the other routes a body is
// read and thrown away in small pieces. A body's memory grows with the
// bytes that arrived.
//
// Time limits (ctx.limits): keepalive_timeout for the next request's first
// byte, header_timeout for the rest of its head, body_timeout for each pause
// in a body, send_timeout for each pause in an answer; a refused body is
// read and dropped for a bounded time (lingering_*), then the connection
// closes as the answer said. A limit that runs out closes the socket.
//
// Runs on the connection's executor; returns when the connection is done (the
// caller closes it). Errors of the connection end only this coroutine.
#include "console/connection_context.hpp"
#include "console/router.hpp"
#include "console/tls_stream.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace console {

asio::awaitable<void> serve_http1(TlsStream& stream, std::shared_ptr<const Router> router, const ConnectionContext& ctx);

}  // namespace console
