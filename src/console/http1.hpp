#pragma once
// HTTP/1.1 over an established stream (Boost.Beast), feeding the router.
//
// One request at a time per connection, kept alive as the client asks.
// Request heads are bounded by kMaxHeaderBytes (431 beyond, 400 for one that
// does not parse; both close the connection). Routes that read a body get
// at most kBodyLimit bytes (413 beyond, 400 when it is broken off); for the
// other routes a body is read and thrown away in small pieces. There are no
// request time-outs: a slow client holds only its own connection.
//
// Runs on the connection's executor; returns when the connection is done (the
// caller closes it). Errors of the connection end only this coroutine.
#include "console/router.hpp"

#include "console/tls_stream.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/_experimental/test/stream.hpp>

#include <memory>

namespace console {

asio::awaitable<void> serve_http1(TlsStream& stream, std::shared_ptr<const Router> router);

// The same loop over Beast's in-memory stream (fuzz target and tests).
asio::awaitable<void> serve_http1(boost::beast::test::stream& stream, std::shared_ptr<const Router> router);

}  // namespace console
