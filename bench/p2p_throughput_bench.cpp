// Stream throughput of our whole stack (TCP, Noise, Yamux, the swarm and
// its connection tasks) between two of our swarms over loopback, against
// bare ChaCha20-Poly1305 on one core measured in the same run; prints the
// median ratio at the end (the goal is at least 0.5).
//
// Every byte is encrypted by one side and decrypted by the other, on two
// worker threads, so 1.0 would mean the stack costs nothing beyond one
// core's worth of cipher. A third case, the least any TCP + ChaCha20-Poly1305
// transport can do (one blocking thread sealing 64 KiB frames into a
// loopback socket, one opening them), shows what the kernel leaves for the
// layers above. All are timed by the wall clock.
#include "p2p/core/keys.hpp"
#include "p2p/swarm/stream_protocol.hpp"
#include "p2p/swarm/swarm.hpp"
#include "repetition_medians.hpp"
#include "runtime/runtime.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <openssl/evp.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace swarm = p2p::swarm;
using boost::system::result;

constexpr std::size_t kTransfer = 64 * 1024 * 1024;
constexpr std::size_t kChunk = 64 * 1024;          // what the application writes at once
constexpr std::size_t kNoisePlaintext = 65535 - 16;  // one full Noise frame
constexpr std::string_view kSink = "/bench/sink/1.0.0";

const std::vector<std::uint8_t>& payload() {
  static const std::vector<std::uint8_t> data(kChunk, 0xa5);
  return data;
}

// CPU seconds of the whole process so far (every thread).
double process_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

// Reports bytes per CPU second of the process beside the wall-clock rate:
// on a busy machine the wall clock mostly measures the wait for a core.
class CpuRate {
 public:
  CpuRate() : start_(process_cpu_seconds()) {}
  void report(benchmark::State& state, double bytes) {
    state.counters["MB_per_cpu_s"] = bytes / 1e6 / (process_cpu_seconds() - start_);
  }

 private:
  double start_;
};

result<std::any> failed(boost::system::error_code ec) { return {boost::system::in_place_error, ec}; }

// Reads to the end, then answers with the count (8 bytes, host order: both
// ends are this process).
asio::awaitable<void> sink(swarm::Stream s, p2p::PeerId) {
  std::vector<std::uint8_t> buf(kChunk);
  std::uint64_t total = 0;
  for (;;) {
    auto [ec, n] = co_await s.read_some(buf);
    if (ec) break;
    total += n;
  }
  co_await s.write(std::span(reinterpret_cast<const std::uint8_t*>(&total), sizeof total));
  co_await s.close_write();
}

asio::awaitable<result<std::any>> push(swarm::Stream& s) {
  for (std::size_t sent = 0; sent < kTransfer; sent += kChunk)
    if (auto ec = co_await s.write(payload())) co_return failed(ec);
  co_await s.close_write();
  std::uint64_t count = 0;
  std::size_t got = 0;
  while (got < sizeof count) {
    auto [ec, n] = co_await s.read_some(std::span(reinterpret_cast<std::uint8_t*>(&count) + got, sizeof count - got));
    if (ec) co_return failed(ec);
    got += n;
  }
  if (count != kTransfer) std::abort();
  co_return std::any(count);
}

// Two swarms, connected; the engine context runs on its own thread.
class Pair {
 public:
  Pair() {
    a_ = make_swarm(true);
    b_ = make_swarm(false);
    b_streams_ = std::make_shared<swarm::StreamProtocol>();
    (void)b_->add_behaviour(b_streams_);
    std::promise<void> connected;
    auto ready = connected.get_future();
    asio::post(rt_.engine(), [&] {
      (void)a_->listen(*p2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
      (void)b_->dial(*a_->listen_addresses().at(0).with_p2p(a_->local_peer_id()));
      asio::co_spawn(rt_.engine(), drain(a_.get()), asio::detached);
      asio::co_spawn(rt_.engine(), route(b_.get(), &connected), asio::detached);
    });
    engine_ = std::jthread([this] { rt_.run_engine(); });
    ready.wait();
  }
  ~Pair() {
    std::promise<void> done;
    asio::post(rt_.engine(), [&] {
      a_.reset();
      b_.reset();
      done.set_value();
    });
    done.get_future().wait();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    rt_.engine().stop();
  }

  // One transfer of kTransfer bytes on a new stream.
  void transfer() {
    std::promise<bool> outcome;
    auto ok = outcome.get_future();
    asio::post(rt_.engine(), [&] {
      pending_ = &outcome;
      b_streams_->request(a_->local_peer_id(), std::string(kSink), push);
    });
    if (!ok.get()) std::abort();
  }

 private:
  std::unique_ptr<swarm::Swarm> make_swarm(bool serve) {
    swarm::Config config;
    config.idle_connection_timeout = std::chrono::hours(1);
    auto s = std::make_unique<swarm::Swarm>(rt_.engine().get_executor(), rt_.worker_source(),
                                            p2p::Keypair::generate(), config);
    if (serve) {
      auto p = std::make_shared<swarm::StreamProtocol>();
      p->serve(std::string(kSink), sink);
      (void)s->add_behaviour(p);
    }
    return s;
  }
  asio::awaitable<void> drain(swarm::Swarm* s) {
    for (;;) (void)co_await s->next_event();
  }
  asio::awaitable<void> route(swarm::Swarm* s, std::promise<void>* connected) {
    for (;;) {
      auto ev = co_await s->next_event();
      if (std::holds_alternative<swarm::ConnectionEstablished>(ev) && connected) {
        connected->set_value();
        connected = nullptr;
      }
      if (auto* b = std::get_if<swarm::BehaviourEvent>(&ev))
        if (auto* o = b->get<swarm::StreamProtocol::Outcome>(); o && pending_) {
          pending_->set_value(static_cast<bool>(o->result));
          pending_ = nullptr;
        }
    }
  }

  runtime::Runtime rt_{2};
  std::unique_ptr<swarm::Swarm> a_, b_;
  std::shared_ptr<swarm::StreamProtocol> b_streams_;
  std::promise<bool>* pending_ = nullptr;  // engine thread only
  std::jthread engine_;
};

void BM_StackStream(benchmark::State& state) {
  static Pair pair;  // connect once; every iteration opens a fresh stream
  CpuRate cpu;
  for (auto _ : state) pair.transfer();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTransfer));
  cpu.report(state, static_cast<double>(state.iterations() * kTransfer));
}

void BM_ChaCha20Poly1305(benchmark::State& state) {
  std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::vector<std::uint8_t> key(32, 7), plain(kNoisePlaintext, 0xa5), out(kNoisePlaintext + 16);
  std::uint8_t iv[12] = {};
  EVP_EncryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nullptr);
  std::uint64_t nonce = 0;
  std::size_t frames = (kTransfer + kNoisePlaintext - 1) / kNoisePlaintext;
  CpuRate cpu;
  for (auto _ : state) {
    for (std::size_t f = 0; f < frames; ++f) {
      ++nonce;
      std::memcpy(iv + 4, &nonce, 8);  // 4 zero bytes + 64-bit counter, as Noise does
      int len = 0;
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, nullptr, iv);
      EVP_EncryptUpdate(ctx.get(), out.data(), &len, plain.data(), static_cast<int>(plain.size()));
      EVP_EncryptFinal_ex(ctx.get(), out.data() + len, &len);
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, 16, out.data() + kNoisePlaintext);
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frames * kNoisePlaintext));
  cpu.report(state, static_cast<double>(state.iterations() * frames * kNoisePlaintext));
}

// Seals (or opens) Noise-sized frames with one context, the nonce counting
// up as Noise does.
class FrameCipher {
 public:
  explicit FrameCipher(bool encrypt) : encrypt_(encrypt) {
    std::vector<std::uint8_t> key(32, 7);
    (encrypt ? EVP_EncryptInit_ex : EVP_DecryptInit_ex)(ctx_.get(), EVP_chacha20_poly1305(), nullptr, key.data(),
                                                       nullptr);
  }
  // in: kNoisePlaintext bytes (encrypting) or that plus the tag (opening).
  void run(const std::uint8_t* in, std::uint8_t* out) {
    ++nonce_;
    std::memcpy(iv_ + 4, &nonce_, 8);
    int len = 0;
    if (encrypt_) {
      EVP_EncryptInit_ex(ctx_.get(), nullptr, nullptr, nullptr, iv_);
      EVP_EncryptUpdate(ctx_.get(), out, &len, in, static_cast<int>(kNoisePlaintext));
      EVP_EncryptFinal_ex(ctx_.get(), out + len, &len);
      EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_GET_TAG, 16, out + kNoisePlaintext);
    } else {
      EVP_DecryptInit_ex(ctx_.get(), nullptr, nullptr, nullptr, iv_);
      EVP_DecryptUpdate(ctx_.get(), out, &len, in, static_cast<int>(kNoisePlaintext));
      EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_SET_TAG, 16, const_cast<std::uint8_t*>(in) + kNoisePlaintext);
      if (EVP_DecryptFinal_ex(ctx_.get(), out + len, &len) != 1) std::abort();
    }
  }

 private:
  bool encrypt_;
  std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> ctx_{EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free};
  std::uint8_t iv_[12] = {};
  std::uint64_t nonce_ = 0;
};

// A connected loopback TCP pair of blocking sockets.
std::pair<int, int> loopback_pair() {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    std::abort();
  int client = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  int server = accept(listener, nullptr, nullptr);
  close(listener);
  int one = 1;
  setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return {client, server};
}

void BM_BareLoopbackPipeline(benchmark::State& state) {
  constexpr std::size_t kFrame = kNoisePlaintext + 16;
  const std::size_t frames = (kTransfer + kNoisePlaintext - 1) / kNoisePlaintext;
  CpuRate cpu;
  for (auto _ : state) {
    auto [tx, rx] = loopback_pair();
    std::thread opener([rx = rx, frames] {
      FrameCipher open(false);
      std::vector<std::uint8_t> in(kFrame), out(kFrame);
      for (std::size_t f = 0; f < frames; ++f) {
        for (std::size_t got = 0; got < kFrame;) {
          ssize_t n = recv(rx, in.data() + got, kFrame - got, 0);
          if (n <= 0) std::abort();
          got += static_cast<std::size_t>(n);
        }
        open.run(in.data(), out.data());
      }
    });
    FrameCipher seal(true);
    std::vector<std::uint8_t> plain(kNoisePlaintext, 0xa5), out(kFrame);
    for (std::size_t f = 0; f < frames; ++f) {
      seal.run(plain.data(), out.data());
      for (std::size_t sent = 0; sent < kFrame;) {
        ssize_t n = send(tx, out.data() + sent, kFrame - sent, MSG_NOSIGNAL);
        if (n <= 0) std::abort();
        sent += static_cast<std::size_t>(n);
      }
    }
    opener.join();
    close(tx);
    close(rx);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frames * kNoisePlaintext));
  cpu.report(state, static_cast<double>(state.iterations() * frames * kNoisePlaintext));
}

BENCHMARK(BM_ChaCha20Poly1305)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);
BENCHMARK(BM_BareLoopbackPipeline)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);
BENCHMARK(BM_StackStream)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);

class RatioReporter : public RepetitionMedians {
 public:
  void Finalize() override {
    RepetitionMedians::Finalize();
    const auto cipher = median("BM_ChaCha20Poly1305"), stack = median("BM_StackStream");
    if (!cipher || !stack) return;
    std::printf("\nmedians: ChaCha20-Poly1305 one core %.1f MB/s, Noise+Yamux stream %.1f MB/s, ratio %.2f (goal >= 0.5)\n",
                *cipher / 1e6, *stack / 1e6, *stack / *cipher);
    if (auto bare = median("BM_BareLoopbackPipeline"))
      std::printf("bare sealed loopback pipeline %.1f MB/s (%.2f of the cipher); the stack reaches %.2f of it\n",
                  *bare / 1e6, *bare / *cipher, *stack / *bare);
    const auto cipher_cpu = median("BM_ChaCha20Poly1305", "MB_per_cpu_s"), stack_cpu = median("BM_StackStream", "MB_per_cpu_s");
    if (cipher_cpu && stack_cpu)
      std::printf("per CPU second of the process: cipher %.1f MB, stack %.1f MB (each stack byte is encrypted and decrypted)\n",
                  *cipher_cpu, *stack_cpu);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
}
