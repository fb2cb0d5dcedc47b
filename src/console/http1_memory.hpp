#pragma once
// The HTTP/1.1 connection loop over Beast's in-memory stream, for the fuzz
// target and tests: the same loop serve_http1 runs on a TLS stream, with
// the time limits working on the stream's executor.
#include "console/connection_context.hpp"
#include "console/router.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/_experimental/test/stream.hpp>

#include <memory>

namespace console {

asio::awaitable<void> serve_http1(boost::beast::test::stream& stream, std::shared_ptr<const Router> router,
                                  const ConnectionContext& ctx);

}  // namespace console
