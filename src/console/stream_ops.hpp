#pragma once
// What the HTTP/1.1 loop and the message channel do to the stream under
// them besides reading and writing: break it when a time limit runs out,
// and wait for the client's next bytes without holding a buffer. Each has
// an overload for our TLS stream and one for Beast's in-memory test stream.
#include "console/tls_stream.hpp"

#include <boost/asio/socket_base.hpp>
#include <boost/beast/_experimental/test/stream.hpp>

#include <functional>

namespace console {

// Breaks the connection under whatever waits on it. `abort`: reset it
// rather than close it, for a client that stopped taking bytes (a plain
// close would queue the FIN behind the unsent answer, and the kernel would
// hold both for that client).
inline void break_stream(TlsStream& stream, bool abort) {
  error_code ignored;
  if (abort) stream.socket().set_option(asio::socket_base::linger(true, 0), ignored);
  stream.socket().close(ignored);
}
inline void break_stream(boost::beast::test::stream& stream, bool) { stream.close(); }

template <class Stream>
std::function<void()> breaker(Stream& stream, bool abort = false) {
  return [&stream, abort] { break_stream(stream, abort); };
}

// Completes once the next bytes can be read, holding no buffer; false when
// the connection failed meanwhile.
inline asio::awaitable<bool> wait_for_request(TlsStream& stream) { co_return !co_await stream.wait_readable(); }
inline asio::awaitable<bool> wait_for_request(boost::beast::test::stream&) { co_return true; }

}  // namespace console
