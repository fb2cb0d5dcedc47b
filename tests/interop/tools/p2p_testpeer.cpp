// A peer built on our libp2p stack for interop tests and benchmarks (not
// part of the node, which takes no options).
//
//   p2p_testpeer [--seed <64 hex>] --listen <multiaddr>
//     prints "LISTEN <multiaddr>/p2p/<id>" per listen address, then serves
//     ping and the two test protocols until killed, printing
//     "INBOUND <id>" for every peer that connects.
//   p2p_testpeer [--seed <64 hex>] --dial <multiaddr>/p2p/<id>
//                [--ping N] [--push BYTES] [--pull BYTES]
//     prints "CONNECTED <id>", then "PING <ms>" per ping,
//     "PUSH OK <bytes> <MB/s>", "PULL OK <bytes> <MB/s>", and exits 0;
//     on any failure prints "ERROR <text>" and exits 1 (2 for a bad
//     command line).
//   p2p_testpeer --gossip <topic> [--listen <multiaddr>] [--seed <64 hex>] [--quiet]
//     a gossipsub peer driven by commands on stdin (gossip_mode.hpp).
//
// Test protocols:
//   /tavrin-test/sink/1.0.0    the opener writes bytes and closes its write
//                              side; the listener reads to the end, answers
//                              SHA-256 (32 bytes) || count (u64 BE), closes.
//   /tavrin-test/source/1.0.0  the opener writes N (u64 BE) and closes its
//                              write side; the listener sends N bytes, byte
//                              i = i % 251, and closes.
#include "p2p/core/keys.hpp"
#include "p2p/core/multiaddr.hpp"
#include "p2p/ping/behaviour.hpp"
#include "p2p/swarm/stream_protocol.hpp"
#include "p2p/swarm/swarm.hpp"
#include "p2p/transport/stream_deadline.hpp"
#include "runtime/runtime.hpp"
#include "gossip_mode.hpp"

#include <boost/asio/co_spawn.hpp>
#include <openssl/evp.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace swarm = p2p::swarm;
using boost::system::error_code;
using boost::system::result;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Runs one libp2p peer in one of three roles chosen on the command line: a listener that serves
// streams, a dialer that runs measured exchanges one after another, or a gossip peer handed to
// gossip_mode::Peer. main registers the behaviours before it listens or dials, then runs the
// engine. An exchange coroutine returns its result inside a std::any, which comes back to the
// dialer as a swarm event matched by request id. In each role a single coroutine chain reads swarm
// events. Errors that end the run go through fail, which prints one line and exits the process.
constexpr std::string_view kSink = "/tavrin-test/sink/1.0.0";
constexpr std::string_view kSource = "/tavrin-test/source/1.0.0";
// Every value i % 251 fits a byte, and 251 does not divide power-of-two buffer sizes. A lost 64
// KiB block therefore shifts the pattern, by 65536 % 251 = 25, and shows up in a comparison.
constexpr std::size_t kPeriod = 251;
// Writes are whole periods, so every chunk starts at pattern offset 0.
constexpr std::size_t kChunk = kPeriod * 256;
// As the node: connections stay while the tests reuse them.
constexpr auto kIdleTimeout = 60s;
// Bounds of one test exchange and of one ping.
constexpr auto kExchangeTimeout = 120s;
constexpr auto kPingTimeout = 10s;

// After parse, exactly one of listen and dial is set; with gossip it is listen. Seed and addresses
// stay text here and are checked where they are used. An absent count differs from zero: push or
// pull of 0 runs an empty transfer.
struct Options {
  std::optional<std::string> seed;
  std::optional<std::string> listen;
  std::optional<std::string> dial;
  std::optional<std::uint64_t> ping, push, pull;
  std::optional<std::string> gossip;  // the topic
  bool quiet = false;
};

// Can be called from inside a coroutine, since _Exit ends the process without unwinding or
// destructors. std::endl has to flush first because _Exit need not. Line breaks become spaces so
// that a reader of stdout gets exactly one ERROR line.
[[noreturn]] void fail(const std::string& text, int code = 1) {
  std::string flat = text;
  for (auto& c : flat)
    if (c == '\n' || c == '\r') c = ' ';
  std::cout << "ERROR " << flat << std::endl;
  std::_Exit(code);
}

// std::endl flushes each line, so a test reading through a pipe sees it at once.
void line(const std::string& text) { std::cout << text << std::endl; }

std::optional<std::uint64_t> parse_count(const std::string& s) {
  // Nineteen digits reach at most 9999999999999999999, below 2^64 - 1 = 18446744073709551615, so
  // the sum below cannot wrap. Twenty digits are refused even where the value would fit, and
  // leading zeros count as digits.
  if (s.empty() || s.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--quiet") {
      o.quiet = true;
      // The flag has no value, so this cancels half of the loop's step of 2: from i = 3 the next
      // round starts at 4.
      --i;
      continue;
    }
    if (i + 1 >= argc) fail("missing value after " + flag, 2);
    std::string value = argv[i + 1];
    // fail does not return, so the optional handed back holds a value.
    auto count = [&] {
      auto v = parse_count(value);
      if (!v) fail("bad " + flag, 2);
      return v;
    };
    if (flag == "--seed") o.seed = value;
    else if (flag == "--listen") o.listen = value;
    else if (flag == "--dial") o.dial = value;
    else if (flag == "--ping") o.ping = count();
    else if (flag == "--push") o.push = count();
    else if (flag == "--pull") o.pull = count();
    else if (flag == "--gossip") o.gossip = value;
    else fail("unknown option " + flag, 2);
  }
  if (o.gossip) {
    if (o.dial) fail("--gossip takes dial commands on stdin, not --dial", 2);
    // Port 0 lets the system choose a free port; the LISTEN line then tells the test which one.
    if (!o.listen) o.listen = "/ip4/127.0.0.1/tcp/0";
    return o;
  }
  // Equal means both or neither was given. Gossip mode has returned already, so its dial-less
  // default does not depend on this check.
  if (o.listen.has_value() == o.dial.has_value()) fail("give either --listen or --dial", 2);
  return o;
}

p2p::Keypair keypair(const std::optional<std::string>& seed_hex) {
  if (!seed_hex) return p2p::Keypair::generate();
  if (seed_hex->size() != 64) fail("seed must be 64 hex characters", 2);
  std::array<std::uint8_t, 32> seed{};
  for (std::size_t i = 0; i < 32; ++i) {
    auto digit = [&](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      fail("seed must be 64 hex characters", 2);
    };
    // Two characters make one byte, high digit first: "a7" gives 10 * 16 + 7 = 167. The size check
    // above keeps 2 * i + 1 within the string, at most 63.
    seed[i] = static_cast<std::uint8_t>(digit((*seed_hex)[2 * i]) * 16 + digit((*seed_hex)[2 * i + 1]));
  }
  auto kp = p2p::Keypair::from_seed(std::span<const std::uint8_t, 32>(seed));
  if (!kp) fail("key generation failed");
  return std::move(*kp);
}

const std::vector<std::uint8_t>& pattern() {
  // Built on the first call, with initialisation that is thread-safe by the language, and constant
  // afterwards, so concurrent streams can share it without a lock.
  static const std::vector<std::uint8_t> p = [] {
    std::vector<std::uint8_t> v(kChunk);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::uint8_t>(i % kPeriod);
    return v;
  }();
  return p;
}

// Hashes a transfer chunk by chunk, so its bytes need not be kept in memory. digest() finalises
// the context: call it once, with no update() after it.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
  void update(std::span<const std::uint8_t> data) { EVP_DigestUpdate(ctx_.get(), data.data(), data.size()); }
  std::array<std::uint8_t, 32> digest() {
    std::array<std::uint8_t, 32> out{};
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx_.get(), out.data(), &len);
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx_;
};

// Big-endian whatever the host's byte order: 258 is stored as six zero bytes, then 1, 2. The
// caller provides room for 8 bytes; get_u64 is the inverse.
void put_u64(std::uint8_t* out, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<std::uint8_t>(v & 0xff);
    v >>= 8;
  }
}
std::uint64_t get_u64(const std::uint8_t* in) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | in[i];
  return v;
}

// Reads to the end of the stream, handing each chunk to `take`; fails when
// more than `limit` bytes arrive.
template <class Take>
asio::awaitable<result<std::uint64_t>> read_to_end(p2p::ByteStream& s, std::uint64_t limit, Take take) {
  // Reused for every read, so `take` must consume or copy its chunk before it returns.
  std::vector<std::uint8_t> buf(64 * 1024);
  std::uint64_t total = 0;
  for (;;) {
    auto [ec, n] = co_await s.read_some(buf);
    // The end of the stream is the success case; any other error is passed on.
    if (ec == asio::error::eof) co_return total;
    if (ec) co_return ec;
    total += n;
    // Checked before `take`, so the callback never sees bytes past the limit. A stream shorter
    // than the limit succeeds, which is why callers check the length themselves.
    if (total > limit) co_return make_error_code(boost::system::errc::message_size);
    take(std::span<const std::uint8_t>(buf.data(), n));
  }
}

// Needs no running offset, since every chunk but the last is a whole number of periods: 100000
// bytes go out as 64256 and then 35744. With a hash given, it covers the same bytes in the same
// order; zero bytes write nothing.
asio::awaitable<error_code> write_pattern(p2p::ByteStream& s, std::uint64_t bytes, Sha256* hash) {
  const auto& p = pattern();
  while (bytes > 0) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(bytes, p.size()));
    std::span<const std::uint8_t> chunk(p.data(), n);
    if (hash) hash->update(chunk);
    if (auto ec = co_await s.write(chunk)) co_return ec;
    bytes -= n;
  }
  co_return error_code{};
}

// ---- listener side of the test protocols (on the connection's strand) ----

asio::awaitable<void> serve_sink(swarm::Stream stream, p2p::PeerId) {
  p2p::StreamDeadline deadline(stream, kExchangeTimeout);
  Sha256 hash;
  auto count = co_await read_to_end(stream, UINT64_MAX, [&](auto chunk) { hash.update(chunk); });
  // A reset rather than an orderly close, so the opener does not take a broken exchange for a
  // finished one.
  if (!count) co_return stream.reset();
  std::array<std::uint8_t, 40> reply{};
  auto digest = hash.digest();
  std::copy(digest.begin(), digest.end(), reply.begin());
  // The count follows the 32 digest bytes and fills the 40-byte reply.
  put_u64(reply.data() + 32, *count);
  if (co_await stream.write(reply)) co_return stream.reset();
  co_await stream.close_write();
}

asio::awaitable<void> serve_source(swarm::Stream stream, p2p::PeerId) {
  p2p::StreamDeadline deadline(stream, kExchangeTimeout);
  std::vector<std::uint8_t> request;
  auto got = co_await read_to_end(stream, 8, [&](auto chunk) { request.insert(request.end(), chunk.begin(), chunk.end()); });
  // The limit of 8 refuses longer requests and the size check shorter ones. As the request is read
  // to its end, nothing is sent until the opener closes its write side.
  if (!got || request.size() != 8) co_return stream.reset();
  if (co_await write_pattern(stream, get_u64(request.data()), nullptr)) co_return stream.reset();
  co_await stream.close_write();
}

// ---- dialer side ----

// (A std::any could hold the code itself, so say which side it is.)
result<std::any> failed(error_code ec) { return {boost::system::in_place_error, ec}; }

// What a push or pull yields inside the std::any; run_dialer must cast to this exact type.
struct Transfer {
  std::uint64_t bytes;
  Clock::duration elapsed;
};

asio::awaitable<result<std::any>> push_exchange(swarm::Stream& stream, std::uint64_t bytes) {
  p2p::StreamDeadline deadline(stream, kExchangeTimeout);
  const auto start = Clock::now();
  Sha256 hash;
  if (auto ec = co_await write_pattern(stream, bytes, &hash)) co_return failed(ec);
  // The sink answers only after it sees the end of the data, so leaving this out would make both
  // sides wait until a deadline.
  if (auto ec = co_await stream.close_write()) co_return failed(ec);
  std::vector<std::uint8_t> reply;
  auto got = co_await read_to_end(stream, 40, [&](auto chunk) { reply.insert(reply.end(), chunk.begin(), chunk.end()); });
  if (!got) co_return failed(got.error());
  // Taken after the whole reply, so the time covers the peer's reading and hashing, not just
  // handing bytes to the local stream.
  const auto elapsed = Clock::now() - start;
  // Must precede the comparison, which reads at fixed offsets up to byte 39.
  if (reply.size() != 40) co_return failed(make_error_code(boost::system::errc::bad_message));
  auto digest = hash.digest();
  if (!std::equal(digest.begin(), digest.end(), reply.begin()) || get_u64(reply.data() + 32) != bytes)
    co_return failed(make_error_code(boost::system::errc::illegal_byte_sequence));
  co_return std::any(Transfer{bytes, elapsed});
}

asio::awaitable<result<std::any>> pull_exchange(swarm::Stream& stream, std::uint64_t bytes) {
  p2p::StreamDeadline deadline(stream, kExchangeTimeout);
  const auto start = Clock::now();
  std::array<std::uint8_t, 8> request{};
  put_u64(request.data(), bytes);
  if (auto ec = co_await stream.write(request)) co_return failed(ec);
  if (auto ec = co_await stream.close_write()) co_return failed(ec);
  std::uint64_t offset = 0;
  bool intact = true;
  auto got = co_await read_to_end(stream, bytes, [&](std::span<const std::uint8_t> chunk) {
    // Compared a run at a time against the pattern buffer, which holds the
    // pattern from any phase for kChunk - kPeriod bytes: a per-byte check
    // would cost more than the transfer being measured.
    const auto& p = pattern();
    for (std::size_t pos = 0; pos < chunk.size();) {
      const std::size_t n = std::min(chunk.size() - pos, kChunk - kPeriod);
      // The phase is at most 250, and 250 + 64005 = 64255 stays inside the 64256-byte pattern. At
      // offset 1000 the comparison starts at 1000 % 251 = 247. A full 65536-byte read takes two
      // runs, 64005 and 1531.
      if (std::memcmp(chunk.data() + pos, p.data() + (offset + pos) % kPeriod, n) != 0) intact = false;
      pos += n;
    }
    // Moves only after the loop, because offset + pos is the absolute position within it.
    offset += chunk.size();
  });
  if (!got) co_return failed(got.error());
  const auto elapsed = Clock::now() - start;
  // Excess bytes already failed in read_to_end, so a count mismatch here means the stream ended
  // early.
  if (*got != bytes || !intact) co_return failed(make_error_code(boost::system::errc::illegal_byte_sequence));
  co_return std::any(Transfer{bytes, elapsed});
}

asio::awaitable<result<std::any>> ping_exchange(swarm::Stream& stream, std::uint64_t count) {
  std::vector<p2p::ping::Rtt> rtts;
  for (std::uint64_t i = 0; i < count; ++i) {
    // A new deadline each round, so the limit applies to one ping and not to the series.
    p2p::StreamDeadline deadline(stream, kPingTimeout);
    auto rtt = co_await p2p::ping::send_ping(stream);
    // Checked before the result, so a ping that ran out of time is reported as a timeout whatever
    // send_ping returned.
    if (deadline.expired()) co_return failed(make_error_code(p2p::ping::Error::timeout));
    if (!rtt) co_return failed(rtt.error());
    rtts.push_back(*rtt);
  }
  co_await stream.close_write();
  co_return std::any(std::move(rtts));
}

std::string fixed(double v, int digits) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", digits, v);
  return buf;
}

std::string megabytes_per_second(const Transfer& t) {
  const double seconds = std::chrono::duration<double>(t.elapsed).count();
  // Decimal megabytes: 50000000 bytes in 0.4 s give 125.0. A zero duration gives 0.0 instead of a
  // division by zero.
  return fixed(seconds > 0 ? static_cast<double>(t.bytes) / 1e6 / seconds : 0.0, 1);
}

// Waits for the outcome of one request, failing on anything else fatal.
asio::awaitable<std::any> outcome_of(swarm::Swarm& s, std::uint64_t request, const char* what) {
  for (;;) {
    // Events that do not match are dropped, including outcomes of other requests, so only one
    // request may be pending at a time.
    auto ev = co_await s.next_event();
    if (auto* b = std::get_if<swarm::BehaviourEvent>(&ev)) {
      if (auto* o = b->get<swarm::StreamProtocol::Outcome>(); o && o->request == request) {
        if (!o->result) fail(std::string(what) + " failed: " + o->result.error().message());
        co_return *o->result;
      }
    }
  }
}

// Connects first, then runs ping, push and pull in this order whatever the order of the flags.
// Each is awaited before the next starts, so the measurements do not compete.
asio::awaitable<int> run_dialer(swarm::Swarm& s, swarm::StreamProtocol& streams, const Options& o) {
  auto target = p2p::Multiaddr::parse(*o.dial);
  if (!target) fail("cannot parse " + *o.dial, 2);
  auto peer = target->peer_id();
  if (!peer) fail("the address names no peer (/p2p/<id>)", 2);
  auto dialled = s.dial(*target);
  if (!dialled) fail("dial failed: " + dialled.error().message());
  for (bool connected = false; !connected;) {
    auto ev = co_await s.next_event();
    // Matched by connection id, so events of another connection do not end the wait.
    if (auto* e = std::get_if<swarm::OutgoingConnectionError>(&ev); e && e->connection == *dialled)
      fail("dial failed: " + e->error.message());
    if (auto* e = std::get_if<swarm::ConnectionEstablished>(&ev); e && e->connection == *dialled) {
      line("CONNECTED " + e->peer.to_base58());
      connected = true;
    }
  }
  if (o.ping && *o.ping > 0) {
    const std::uint64_t n = *o.ping;
    auto id = streams.request(*peer, std::string(p2p::ping::kProtocol),
                              [n](swarm::Stream& st) { return ping_exchange(st, n); });
    auto outcome = co_await outcome_of(s, id, "ping");
    // The type must be the one ping_exchange stores; a mismatch throws, and done turns that into
    // an ERROR line.
    auto rtts = std::any_cast<std::vector<p2p::ping::Rtt>>(std::move(outcome));
    for (auto rtt : rtts) line("PING " + fixed(std::chrono::duration<double, std::milli>(rtt).count(), 3));
  }
  if (o.push) {
    const std::uint64_t n = *o.push;
    auto id = streams.request(*peer, std::string(kSink), [n](swarm::Stream& st) { return push_exchange(st, n); });
    auto outcome = co_await outcome_of(s, id, "push");
    auto t = std::any_cast<Transfer>(std::move(outcome));
    line("PUSH OK " + std::to_string(t.bytes) + " " + megabytes_per_second(t));
  }
  if (o.pull) {
    const std::uint64_t n = *o.pull;
    auto id = streams.request(*peer, std::string(kSource), [n](swarm::Stream& st) { return pull_exchange(st, n); });
    auto outcome = co_await outcome_of(s, id, "pull");
    auto t = std::any_cast<Transfer>(std::move(outcome));
    line("PULL OK " + std::to_string(t.bytes) + " " + megabytes_per_second(t));
  }
  co_return 0;
}

// Loops without returning, so done hears from it only through an exception.
asio::awaitable<int> run_listener(swarm::Swarm& s, const Options& o) {
  auto address = p2p::Multiaddr::parse(*o.listen);
  if (!address) fail("cannot parse " + *o.listen, 2);
  auto listening = s.listen(*address);
  if (!listening) fail("listen failed: " + listening.error().message());
  for (;;) {
    auto ev = co_await s.next_event();
    if (auto* e = std::get_if<swarm::NewListenAddr>(&ev)) {
      line("LISTEN " + e->address.to_string() + "/p2p/" + s.local_peer_id().to_base58());
    } else if (auto* c = std::get_if<swarm::ConnectionEstablished>(&ev); c && c->endpoint.role == swarm::Role::listener) {
      line("INBOUND " + c->peer.to_base58());
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  runtime::Runtime rt;
  swarm::Config config;
  config.idle_connection_timeout = kIdleTimeout;
  const p2p::Keypair identity = keypair(options.seed);
  swarm::Swarm s(rt.engine().get_executor(), rt.worker_source(), identity, config);
  std::shared_ptr<p2p::gossipsub::Behaviour> gossip;
  if (options.gossip) {
    gossip = std::make_shared<p2p::gossipsub::Behaviour>(rt.engine().get_executor(), identity);
    if (!s.add_behaviour(gossip) || !gossip->subscribe(*options.gossip)) fail("gossipsub set-up failed");
  }
  auto streams = std::make_shared<swarm::StreamProtocol>();
  streams->serve(std::string(kSink), serve_sink);
  streams->serve(std::string(kSource), serve_source);
  if (!s.add_behaviour(std::make_shared<p2p::ping::Behaviour>()) || !s.add_behaviour(streams))
    fail("protocol registration failed");

  // Stays a failure unless a coroutine reports its own code through done.
  int status = 1;
  auto done = [&](std::exception_ptr ep, int code) {
    if (ep) {
      try {
        std::rethrow_exception(ep);
      } catch (const std::exception& e) {
        fail(e.what());
      }
    }
    status = code;
    rt.engine().stop();
  };
  // Declared outside the branch because the event coroutine and the stdin thread use the object
  // through `this` while the engine runs.
  std::unique_ptr<gossip_mode::Peer> gossip_peer;
  if (options.gossip) {
    auto address = p2p::Multiaddr::parse(*options.listen);
    if (!address) fail("cannot parse " + *options.listen, 2);
    if (auto listening = s.listen(*address); !listening) fail("listen failed: " + listening.error().message());
    gossip_peer = std::make_unique<gossip_mode::Peer>(rt.engine(), s, gossip, *options.gossip, options.quiet);
    asio::co_spawn(rt.engine(), gossip_peer->events(), [](std::exception_ptr ep) {
      if (ep) fail("event loop failed");
    });
    // Started after listening has succeeded and the event coroutine is queued, so commands find a
    // working peer.
    gossip_peer->start_reading();
  } else if (options.listen)
    asio::co_spawn(rt.engine(), run_listener(s, options), done);
  else
    asio::co_spawn(rt.engine(), run_dialer(s, *streams, options), done);
  rt.run_engine();
  // _Exit need not flush the stream, so it is done here.
  std::cout.flush();
  std::_Exit(status);  // connections need no orderly end in a test tool
}
