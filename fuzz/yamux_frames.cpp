// Arbitrary bytes from the remote end of a Yamux session. The session runs
// over an in-memory pipe with an application that accepts streams, reads
// them and answers, and opens one stream of its own, so stream opening,
// flow control, half-close and reset paths all see hostile input. The run
// must end by itself: the peer closes its side after the input, so a
// session that never finishes shows up as a fuzzer time-out.
#include "p2p/transport/memory_stream.hpp"
#include "p2p/transport/yamux/session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace yamux = p2p::yamux;

asio::awaitable<void> serve_stream(std::unique_ptr<p2p::ByteStream> s, bool finish) {
  std::vector<std::uint8_t> buf(700);
  for (int i = 0; i < 4; ++i) {
    auto [ec, n] = co_await s->read_some(buf);
    if (ec) break;
    if (co_await s->write(std::span(buf).first(n))) co_return;
  }
  if (finish) (void)co_await s->close_write();
  else s->reset();
}

asio::awaitable<void> accept_all(std::shared_ptr<yamux::Session> session, bool finish) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto r = co_await session->accept_stream();
    if (!r) co_return;
    asio::co_spawn(ex, serve_stream(std::move(*r), finish), asio::detached);
  }
}

asio::awaitable<void> open_one(std::shared_ptr<yamux::Session> session) {
  auto r = co_await session->open_stream();
  if (!r) co_return;
  static const std::vector<std::uint8_t> hello(300000, 0x5a);  // more than one window
  (void)co_await (*r)->write(hello);
  (void)co_await (*r)->close_write();
  co_await serve_stream(std::move(*r), true);
}

asio::awaitable<void> remote(std::unique_ptr<p2p::MemoryStream> io, std::span<const std::uint8_t> input) {
  // Feed the input in a few pieces so frames straddle reads.
  std::size_t at = 0, piece = 1;
  while (at < input.size()) {
    std::size_t n = std::min(piece, input.size() - at);
    if (co_await io->write(input.subspan(at, n))) break;
    at += n;
    piece = piece * 3 + 1;
  }
  (void)co_await io->close_write();
  // Take whatever the session says until it closes, so its writer never stalls.
  std::vector<std::uint8_t> sink(4096);
  for (;;) {
    auto [ec, n] = co_await io->read_some(sink);
    if (ec) break;
  }
}

}  // namespace

// The body lives in a C++ function: GCC 12 gives lambdas inside an
// extern "C" function clashing symbol names.
static int fuzz_one(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t mode = data[0];
  std::span<const std::uint8_t> input(data + 1, size - 1);

  asio::io_context io;
  auto [ours, theirs] = p2p::make_memory_pipe(io.get_executor(), 1 << 20);
  yamux::Config cfg;
  cfg.keep_alive_interval = std::chrono::milliseconds(0);
  cfg.close_timeout = std::chrono::milliseconds(200);
  cfg.max_streams = 8;
  cfg.max_accept_backlog = 4;
  cfg.max_pending_control_frames = 8;
  cfg.max_frame_payload = (mode & 4) ? 100 : yamux::kMaxFramePayload;
  // Small buffers: cheaper runs, and frames straddle reads more often.
  cfg.read_buffer_bytes = (mode & 16) ? 7 : 2048;
  cfg.write_batch_bytes = 4096;
  auto role = (mode & 1) ? yamux::Role::client : yamux::Role::server;
  auto session = yamux::Session::create(std::move(ours), role, cfg);
  session->start();
  asio::co_spawn(io, accept_all(session, (mode & 2) != 0), asio::detached);
  if (mode & 8) asio::co_spawn(io, open_one(session), asio::detached);
  asio::co_spawn(io, remote(std::move(theirs), input), asio::detached);
  session.reset();
  io.run();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { return fuzz_one(data, size); }
