// Arbitrary bytes from an HTTP/2 client into the console's nghttp2 server
// session (our callbacks, the route table and the handlers), with the
// session's output drained after every piece. The first input byte picks
// the piece size and whether the client preface is put in front (so most
// runs get past it and reach the frames).
#include "console/http2.hpp"
#include "console/router.hpp"
#include "console/status_route.hpp"
#include "engine/console_routes.hpp"
#include "engine/state/state.hpp"

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>

// The body lives in a C++ function: GCC 12 gives lambdas inside an
// extern "C" function clashing symbol names.
static int fuzz_one(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr char kPreface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

  boost::asio::io_context ioc;
  // One writer for every input (a thread each would slow the fuzzer down).
  static const auto output = std::make_shared<runtime::LineWriter>();
  auto [state, engine_rx] = engine::make_engine_state(ioc.get_executor(), output);
  auto router = std::make_shared<const console::Router>(
      state, engine::console_routes(console::make_status_cache(console::StatusSources{state}, std::chrono::hours(1),
                                                                std::chrono::milliseconds(1))));
  auto session = console::Http2Session::create(ioc.get_executor(), router, [] {});

  std::string input;
  if (!(data[0] & 1)) input.assign(kPreface, sizeof kPreface - 1);
  input.append(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t piece = 1 + (data[0] >> 1) * 5;

  std::string out;
  auto drain = [&] {
    ioc.restart();
    ioc.run();  // handlers, and the blocking-pool work they wait on
    for (;;) {
      out.clear();
      if (!session->produce(out, 1 << 16) || out.empty()) break;
    }
  };
  for (std::size_t at = 0; at < input.size() && session->want_read(); at += piece) {
    const std::size_t n = std::min(piece, input.size() - at);
    if (!session->receive(std::span(reinterpret_cast<const std::uint8_t*>(input.data()) + at, n))) break;
    drain();
  }
  drain();
  // Then every time limit at once: stalled streams reset, the goodbye.
  session->expire(console::Http2Session::Clock::now() + std::chrono::hours(1));
  drain();
  session->close();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { return fuzz_one(data, size); }
