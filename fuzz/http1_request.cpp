// Arbitrary bytes from an HTTP/1.1 client, through the console's own
// connection loop (Beast's parser as the console configures it: head
// bound, body limit, 100-continue, bodies dropped or refused), the route
// table and the handlers, to the answers. The client's bytes arrive over an
// in-memory stream in pieces of a size taken from the first input byte, and
// the stream ends after them, so every run finishes by itself.
#include "console/http1_memory.hpp"
#include "console/router.hpp"
#include "console/status_route.hpp"
#include "engine/console_routes.hpp"
#include "engine/state/state.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>

// The body lives in a C++ function: GCC 12 gives lambdas inside an
// extern "C" function clashing symbol names.
static int fuzz_one(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  boost::asio::io_context ioc;
  // One writer for every input (a thread each would slow the fuzzer down).
  static const auto output = std::make_shared<runtime::LineWriter>();
  auto [state, engine_rx] = engine::make_engine_state(ioc.get_executor(), output);
  auto router = std::make_shared<const console::Router>(
      state, engine::console_routes(console::make_status_cache(console::StatusSources{state}, std::chrono::hours(1),
                                                                std::chrono::milliseconds(1))));
  const auto ctx = console::ConnectionContext::standalone();

  boost::beast::test::stream server(ioc);
  boost::beast::test::stream client(ioc);
  server.connect(client);
  server.read_size(1 + data[0] % 97);  // requests straddle reads
  client.write_some(boost::asio::buffer(data + 1, size - 1));
  client.close();  // end of stream after the input

  bool failed = false;
  boost::asio::co_spawn(ioc, console::serve_http1(server, router, ctx), [&](std::exception_ptr ep) { failed = !!ep; });
  ioc.run();
  if (failed) __builtin_trap();  // the loop answers errors; it never throws
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { return fuzz_one(data, size); }
