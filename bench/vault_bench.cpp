// The vault's crypto against the bare primitives, measured in the same run.
//
//   seal_chunk over 4 MiB              vs  a bare EVP ChaCha20-Poly1305 loop
//   open_sealed_file over 64 MiB       vs  the bare loop over the same chunks,
//                                          into a fresh buffer (plain, and with
//                                          the same huge-page hint) and into a
//                                          reused one (the cipher alone)
//   derive_master_key                  vs  argon2id_hash_raw with the same
//                                          parameters (and libsodium's
//                                          crypto_pwhash when built with it)
//   the unlock route, whole              vs  argon2id_hash_raw as above: the
//   (JSON body, derivation, the key          handler's own costs on top of the
//   stored under the write lock, the         derivation
//   success line)
//
// After the runs it prints ours / reference for each pair from the median
// CPU times (run with --benchmark_repetitions=5
// --benchmark_report_aggregates_only=true; add
// --benchmark_enable_random_interleaving=true on a noisy machine).
#include "console/unlock.hpp"
#include "engine/state/state.hpp"
#include "vault/master_key.hpp"
#include "vault/sealed.hpp"

#include <argon2.h>
#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <openssl/evp.h>
#include <sys/mman.h>
#ifdef TAVRIN_BENCH_SODIUM
#include <sodium.h>
#endif

#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

namespace {

using vault::Bytes;
using vault::CLEAR_CHUNK_LEN;
using vault::NONCE_LEN;
using vault::SEALED_CHUNK_LEN;
using vault::TAG_LEN;

constexpr std::size_t kFileClear = 64u << 20;

const vault::Key& key() {
  static const vault::Key k = [] {
    std::uint8_t raw[32];
    for (int i = 0; i < 32; ++i) raw[i] = static_cast<std::uint8_t>(0x30 + i);
    return vault::Key(std::span<const std::uint8_t, 32>(raw));
  }();
  return k;
}

const Bytes& clear_4mib() {
  static const Bytes b = [] {
    Bytes c(CLEAR_CHUNK_LEN);
    for (std::size_t i = 0; i < c.size(); ++i) c[i] = static_cast<std::uint8_t>(i * 131 + 7);
    return c;
  }();
  return b;
}

// 16 full chunks.
const Bytes& sealed_64mib() {
  static const Bytes f = [] {
    Bytes file;
    file.reserve(kFileClear / CLEAR_CHUNK_LEN * SEALED_CHUNK_LEN);
    for (std::size_t i = 0; i < kFileClear / CLEAR_CHUNK_LEN; ++i) {
      const Bytes c = vault::seal_chunk(key(), vault::fresh_nonce(), clear_4mib()).value();
      file.insert(file.end(), c.begin(), c.end());
    }
    return file;
  }();
  return f;
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// The bare cipher: one context, no checks beyond what EVP needs.
void bare_seal(EVP_CIPHER_CTX* ctx, const std::uint8_t* nonce, const std::uint8_t* in, std::size_t n,
               std::uint8_t* out) {
  int len = 0;
  EVP_EncryptInit_ex2(ctx, EVP_chacha20_poly1305(), key().data(), nonce, nullptr);
  EVP_EncryptUpdate(ctx, out, &len, in, static_cast<int>(n));
  EVP_EncryptFinal_ex(ctx, out + n, &len);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, TAG_LEN, out + n);
}

bool bare_open(EVP_CIPHER_CTX* ctx, const std::uint8_t* chunk, std::size_t chunk_len, std::uint8_t* out) {
  const std::size_t n = chunk_len - NONCE_LEN - TAG_LEN;
  int len = 0;
  EVP_DecryptInit_ex2(ctx, EVP_chacha20_poly1305(), key().data(), chunk, nullptr);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, TAG_LEN, const_cast<std::uint8_t*>(chunk + NONCE_LEN + n));
  EVP_DecryptUpdate(ctx, out, &len, chunk + NONCE_LEN, static_cast<int>(n));
  return EVP_DecryptFinal_ex(ctx, out + n, &len) == 1;
}

// Opens a file of full chunks into out.
void bare_open_file(EVP_CIPHER_CTX* ctx, const Bytes& file, std::uint8_t* out) {
  for (std::size_t at = 0, o = 0; at < file.size(); at += SEALED_CHUNK_LEN, o += CLEAR_CHUNK_LEN)
    if (!bare_open(ctx, file.data() + at, SEALED_CHUNK_LEN, out + o)) std::abort();
}

void BM_SealChunk(benchmark::State& state) {
  const auto nonce = vault::fresh_nonce();
  for (auto _ : state) {
    auto sealed = vault::seal_chunk(key(), nonce, clear_4mib());
    benchmark::DoNotOptimize(sealed->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * CLEAR_CHUNK_LEN));
}

void BM_BareSeal(benchmark::State& state) {
  const auto nonce = vault::fresh_nonce();
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  Bytes out(SEALED_CHUNK_LEN);
  for (auto _ : state) {
    bare_seal(ctx.get(), nonce.data(), clear_4mib().data(), CLEAR_CHUNK_LEN, out.data() + NONCE_LEN);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * CLEAR_CHUNK_LEN));
}

void BM_OpenSealedFile(benchmark::State& state) {
  const Bytes& file = sealed_64mib();
  for (auto _ : state) {
    auto clear = vault::open_sealed_file(key(), file);
    if (!clear || clear->size() != kFileClear) std::abort();
    benchmark::DoNotOptimize(clear->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileClear));
}

// What any function that returns a new clear-text buffer pays at least:
// the allocation (and its page faults) plus the cipher.
void BM_BareOpenFreshBuffer(benchmark::State& state) {
  const Bytes& file = sealed_64mib();
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  for (auto _ : state) {
    auto out = std::make_unique_for_overwrite<std::uint8_t[]>(kFileClear);
    bare_open_file(ctx.get(), file, out.get());
    benchmark::DoNotOptimize(out.get());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileClear));
}

// The same with the huge-page hint open_sealed_file gives its output, so
// the difference is our own work (zero-fill, window checks).
void BM_BareOpenFreshHugeBuffer(benchmark::State& state) {
  const Bytes& file = sealed_64mib();
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  for (auto _ : state) {
    auto out = std::make_unique_for_overwrite<std::uint8_t[]>(kFileClear);
    constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
    const auto first = (reinterpret_cast<std::uintptr_t>(out.get()) + kHuge - 1) & ~(kHuge - 1);
    const auto last = (reinterpret_cast<std::uintptr_t>(out.get()) + kFileClear) & ~(kHuge - 1);
    madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
    bare_open_file(ctx.get(), file, out.get());
    benchmark::DoNotOptimize(out.get());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileClear));
}

// The cipher alone, into memory that is already mapped.
void BM_BareOpenReusedBuffer(benchmark::State& state) {
  const Bytes& file = sealed_64mib();
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  Bytes out(kFileClear);
  for (auto _ : state) {
    bare_open_file(ctx.get(), file, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileClear));
}

// A 16-byte identifier, so libsodium (16-byte salts only) can take part.
constexpr std::string_view kPassword = "correct horse battery staple";
constexpr std::string_view kHardwareId = "0123456789abcdef";

std::string argon_input() { return std::string(kPassword) + std::string(kHardwareId); }

void BM_DeriveMasterKey(benchmark::State& state) {
  for (auto _ : state) {
    auto k = vault::derive_master_key(kPassword, kHardwareId);
    benchmark::DoNotOptimize(k->data());
  }
}

// One POST /api/unlock as the route runs it: the body is parsed, the key
// derived on the unlock's own derivation thread while the handler waits,
// stored under the slot's write lock, and the success line printed (into a
// string here, not the terminal).
void BM_UnlockRoute(benchmark::State& state) {
  boost::asio::io_context engine_ctx;
  auto made = engine::make_engine_state(engine_ctx.get_executor(), std::make_shared<runtime::LineWriter>());
  const std::shared_ptr<engine::EngineState> engine_state = made.first;
  const std::string body = "{\"password\":\"" + std::string(kPassword) + "\",\"hardware_id\":\"" +
                           std::string(kHardwareId) + "\"}";
  boost::asio::io_context io;
  std::ostringstream sink;
  std::streambuf* const real_out = std::cout.rdbuf(sink.rdbuf());
  for (auto _ : state) {
    console::Request req;
    req.method = "POST";
    req.path = "/api/unlock";
    req.headers.push_back({"content-type", "application/json"});
    req.body = body;
    unsigned status = 0;
    auto run = [&, req = std::move(req)]() mutable -> boost::asio::awaitable<void> {
      console::Response r = co_await console::unlock(std::move(req), engine_state);
      status = r.status;
    };
    boost::asio::co_spawn(io, run(), boost::asio::detached);
    io.restart();
    io.run();
    if (status != 200) std::abort();
    sink.str({});
  }
  std::cout.rdbuf(real_out);
}

bool bare_argon2(std::uint8_t* out) {
  const std::string in = argon_input();
  return argon2id_hash_raw(vault::kArgonPasses, vault::kArgonMemoryKiB, vault::kArgonLanes, in.data(), in.size(),
                           kHardwareId.data(), kHardwareId.size(), out, 32) == ARGON2_OK;
}

void BM_BareArgon2id(benchmark::State& state) {
  std::uint8_t out[32];
  for (auto _ : state) {
    if (!bare_argon2(out)) std::abort();
    benchmark::DoNotOptimize(out);
  }
}

#ifdef TAVRIN_BENCH_SODIUM
bool sodium_argon2(std::uint8_t* out) {
  const std::string in = argon_input();
  return crypto_pwhash(out, 32, in.data(), in.size(), reinterpret_cast<const unsigned char*>(kHardwareId.data()),
                       vault::kArgonPasses, std::size_t{vault::kArgonMemoryKiB} * 1024,
                       crypto_pwhash_ALG_ARGON2ID13) == 0;
}

void BM_SodiumPwhash(benchmark::State& state) {
  std::uint8_t out[32];
  for (auto _ : state) {
    if (!sodium_argon2(out)) std::abort();
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_SodiumPwhash)->Unit(benchmark::kMillisecond);
#endif

BENCHMARK(BM_SealChunk)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareSeal)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenSealedFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareOpenFreshBuffer)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareOpenFreshHugeBuffer)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareOpenReusedBuffer)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeriveMasterKey)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareArgon2id)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnlockRoute)->Unit(benchmark::kMillisecond);

// Keeps each benchmark's median CPU time (or its single run's time).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs)
      if (r.aggregate_name.empty() || r.aggregate_name == "median")
        median_[r.run_name.function_name] = r.GetAdjustedCPUTime();
  }
  void ratio(const char* what, const char* ours, const char* reference, const char* target) const {
    const auto a = median_.find(ours), b = median_.find(reference);
    if (a == median_.end() || b == median_.end()) return;
    std::printf("%-56s %6.3f  (%s)\n", what, b->second / a->second, target);
  }
  void slowdown(const char* what, const char* ours, const char* reference, const char* target) const {
    const auto a = median_.find(ours), b = median_.find(reference);
    if (a == median_.end() || b == median_.end()) return;
    std::printf("%-56s %6.3f  (%s)\n", what, a->second / b->second, target);
  }

 private:
  std::map<std::string, double> median_;
};

void check_same_keys() {
  auto ours = vault::derive_master_key(kPassword, kHardwareId);
  std::uint8_t bare[32];
  const bool bare_ok = bare_argon2(bare);
  std::printf("derive_master_key == argon2id_hash_raw: %s\n",
              bare_ok && std::memcmp(ours->data(), bare, 32) == 0 ? "yes" : "NO");
#ifdef TAVRIN_BENCH_SODIUM
  if (sodium_init() < 0) std::abort();
  std::uint8_t sodium[32];
  const bool sodium_ok = sodium_argon2(sodium);
  std::printf("derive_master_key == crypto_pwhash (16-byte salt): %s\n",
              sodium_ok && std::memcmp(ours->data(), sodium, 32) == 0 ? "yes" : "NO");
#endif
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  check_same_keys();
  sealed_64mib();  // build the input outside the timed runs
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nthroughput, ours / reference (median CPU time):\n");
  reporter.ratio("seal_chunk 4 MiB / bare EVP seal", "BM_SealChunk", "BM_BareSeal", "target >= 0.95");
  reporter.ratio("open_sealed_file 64 MiB / bare open, fresh buffer", "BM_OpenSealedFile", "BM_BareOpenFreshBuffer",
                 "4 KiB pages");
  reporter.ratio("open_sealed_file 64 MiB / bare open, fresh huge pages", "BM_OpenSealedFile",
                 "BM_BareOpenFreshHugeBuffer", "target >= 0.95");
  reporter.ratio("open_sealed_file 64 MiB / bare open, reused buffer", "BM_OpenSealedFile",
                 "BM_BareOpenReusedBuffer", "cipher only, no allocation");
  std::printf("time, ours / reference (median CPU time):\n");
  reporter.slowdown("derive_master_key / argon2id_hash_raw", "BM_DeriveMasterKey", "BM_BareArgon2id",
                    "target <= 1.10");
  reporter.slowdown("unlock route / argon2id_hash_raw", "BM_UnlockRoute", "BM_BareArgon2id", "target <= 1.10");
  reporter.slowdown("derive_master_key / libsodium crypto_pwhash", "BM_DeriveMasterKey", "BM_SodiumPwhash",
                    "above 1: libsodium faster");
  benchmark::Shutdown();
  return 0;
}
