// Yamux stream throughput over the in-memory pipe, against the bare pipe
// measured in the same run (the cost of multiplexing itself: framing,
// flow control, one extra copy per side). Prints, at the end, each case's
// throughput as a ratio of the bare pipe's median.
//
// The pipe stands in for the Noise channel; it does no encryption, so the
// ratios show Yamux's own overhead, which a real connection dilutes.
// Everything runs on one thread, so rates are per CPU second: on a busy
// machine wall-clock time mostly measures the wait for a core.
#include "p2p/transport/memory_stream.hpp"
#include "p2p/transport/yamux/session.hpp"
#include "repetition_medians.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace yamux = p2p::yamux;

constexpr std::size_t kTransfer = 32 * 1024 * 1024;
constexpr std::size_t kChunk = 64 * 1024;  // what an application writes and reads at once
constexpr std::size_t kPipeCapacity = 256 * 1024;

const std::vector<std::uint8_t>& payload() {
  static const std::vector<std::uint8_t> data = [] {
    std::vector<std::uint8_t> v(kChunk);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::uint8_t>(i * 31);
    return v;
  }();
  return data;
}

asio::awaitable<void> send(p2p::ByteStream& s, std::size_t total) {
  for (std::size_t sent = 0; sent < total; sent += kChunk)
    if (co_await s.write(payload())) std::abort();
  (void)co_await s.close_write();
}

asio::awaitable<void> drain(p2p::ByteStream& s, std::size_t total, std::size_t& received) {
  // One sink shared by every reader (one thread, contents unused): the
  // cost measured is the transport's, not fresh buffers'.
  static std::vector<std::uint8_t> buf(kChunk);
  for (;;) {
    auto [ec, n] = co_await s.read_some(buf);
    if (ec) break;
    received += n;
  }
  if (received != total) std::abort();
}

void BM_BarePipe(benchmark::State& state) {
  for (auto _ : state) {
    asio::io_context io;
    auto [a, b] = p2p::make_memory_pipe(io.get_executor(), kPipeCapacity);
    std::size_t received = 0;
    asio::co_spawn(io, send(*a, kTransfer), asio::detached);
    asio::co_spawn(io, drain(*b, kTransfer, received), asio::detached);
    io.run();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTransfer));
}

// state.range(0): streams in parallel; range(1): largest frame body;
// range(2): window growth allowed (1) or held at 256 KiB (0).
void BM_Yamux(benchmark::State& state) {
  const auto streams = static_cast<std::size_t>(state.range(0));
  yamux::Config cfg;
  cfg.max_frame_payload = static_cast<std::size_t>(state.range(1));
  if (state.range(2) == 0) cfg.max_stream_window = yamux::kInitialWindow;
  const std::size_t per_stream = kTransfer / streams;
  for (auto _ : state) {
    asio::io_context io;
    auto [a, b] = p2p::make_memory_pipe(io.get_executor(), kPipeCapacity);
    auto client = yamux::Session::create(std::move(a), yamux::Role::client, cfg);
    auto server = yamux::Session::create(std::move(b), yamux::Role::server, cfg);
    client->start();
    server->start();
    std::size_t done = 0;
    for (std::size_t i = 0; i < streams; ++i) {
      asio::co_spawn(io, [&, client]() -> asio::awaitable<void> {
        auto s = co_await client->open_stream();
        if (!s) std::abort();
        co_await send(**s, per_stream);
        std::vector<std::uint8_t> buf(16);
        (void)co_await (*s)->read_some(buf);  // the server's end
      }, asio::detached);
      asio::co_spawn(io, [&, server]() -> asio::awaitable<void> {
        auto s = co_await server->accept_stream();
        if (!s) std::abort();
        std::size_t received = 0;
        co_await drain(**s, per_stream, received);
        (void)co_await (*s)->close_write();
        if (++done == streams) {
          client->close();
          server->close();
        }
      }, asio::detached);
    }
    io.run();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTransfer));
}

BENCHMARK(BM_BarePipe)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Yamux)
    ->ArgNames({"streams", "frame", "grow"})
    ->Args({1, yamux::kMaxFramePayload, 1})
    ->Args({1, 16 * 1024, 1})
    ->Args({1, yamux::kMaxFramePayload, 0})
    ->Args({8, yamux::kMaxFramePayload, 1})
    ->Args({64, yamux::kMaxFramePayload, 1})
    ->Unit(benchmark::kMillisecond);

// Prints each case's median throughput as a ratio of the bare pipe's.
class RatioReporter : public RepetitionMedians {
 public:
  void Finalize() override {
    RepetitionMedians::Finalize();
    auto base = median("BM_BarePipe");
    if (!base) return;
    std::printf("\nmedian throughput relative to the bare pipe (%.0f MiB/s):\n", *base / (1 << 20));
    for (const auto& [name, m] : medians())
      std::printf("  %-55s %7.0f MiB/s  %.2f\n", name.c_str(), m / (1 << 20), m / *base);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
}
