// The Noise layer from an untrusted peer. The first input byte picks the
// mode; the rest is what the peer controls:
//   0  the listener's message 2, as the dialer receives it
//   1  the dialer's message 3, as the listener receives it
//   2  a handshake payload, checked directly against a static key
//   3  the payload of a correctly encrypted message 2 (reaches the
//      protobuf and signature checks, which raw bytes never get past)
//   4  the payload of a correctly encrypted message 3
//   5  raw transport frames into a NoiseStream
//   6  plaintext cut into frames by the peer's own lengths and sealed
//      properly: the stream must hand back exactly that plaintext
// Anything unexpected aborts; ASan catches reads outside buffers.
#include "p2p/transport/memory_stream.hpp"
#include "p2p/transport/noise/channel.hpp"
#include "p2p/transport/noise/handshake.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

using namespace p2p;
using namespace p2p::noise;
using Bytes = std::vector<std::uint8_t>;

namespace {

const Keypair& identity_a() {
  static const Keypair k = Keypair::generate();
  return k;
}
const Keypair& identity_b() {
  static const Keypair k = Keypair::generate();
  return k;
}

DhKeypair fixed_static(std::uint8_t seed) {
  std::uint8_t priv[32];
  for (int i = 0; i < 32; ++i) priv[i] = static_cast<std::uint8_t>(seed + i);
  return *DhKeypair::from_private(std::span<const std::uint8_t, 32>(priv, 32));
}

Handshake dialer() { return Handshake(Role::initiator, identity_a(), std::nullopt, fixed_static(1)); }
Handshake listener() { return Handshake(Role::responder, identity_b(), std::nullopt, fixed_static(2)); }

void check(bool ok) {
  if (!ok) std::abort();
}

// Transport keys: random for this process, so no input can carry a frame
// that authenticates, and no handshake is needed per input.
const Key& transport_key() {
  static const Key k = [] {
    auto kp = DhKeypair::generate();
    auto other = DhKeypair::generate();
    Key out;
    check(kp && other && kp->dh(other->public_key(), out));
    return out;
  }();
  return k;
}

void transport(std::span<const std::uint8_t> input, bool sealed) {
  CipherState seal, open, unused;
  check(seal.initialize_key(transport_key()) && open.initialize_key(transport_key()));
  Bytes wire, expected;
  if (sealed) {
    // Input: repeated [u16 length][that many plaintext bytes].
    while (input.size() >= 2) {
      std::size_t n = (std::size_t{input[0]} << 8 | input[1]) % (kMaxPlaintext + 1);
      input = input.subspan(2);
      n = std::min(n, input.size());
      Bytes frame(kLengthSize + n + kTagSize);
      put_length(frame.data(), n + kTagSize);
      check(seal.encrypt({}, input.first(n), frame.data() + kLengthSize));
      wire.insert(wire.end(), frame.begin(), frame.end());
      expected.insert(expected.end(), input.begin(), input.begin() + n);
      input = input.subspan(n);
    }
  } else {
    wire.assign(input.begin(), input.end());
  }

  boost::asio::io_context io;
  auto [peer, ours] = make_memory_pipe(io.get_executor(), wire.size() + 1);
  NoiseStream stream(std::move(ours), std::move(unused), std::move(open), FrameReader());
  Bytes got;
  error_code end;
  bool finished = false;
  boost::asio::co_spawn(
      io,
      [&, peer = peer.get()]() -> boost::asio::awaitable<void> {
        (void)co_await peer->write(wire);
        (void)co_await peer->close_write();
        std::uint8_t buf[4096];
        for (;;) {
          auto [ec, n] = co_await stream.read_some(buf);
          if (ec) {
            end = ec;
            break;
          }
          check(n > 0 && n <= sizeof buf);
          got.insert(got.end(), buf, buf + n);
        }
        finished = true;
      },
      boost::asio::detached);
  io.run();
  check(finished);
  if (sealed) {
    check(got == expected);
    check(end == boost::asio::error::eof);
  } else {
    // Without the key nothing authenticates, so nothing is delivered.
    check(got.empty());
  }
}

}  // namespace

// The body lives in a C++ function: GCC 12 gives lambdas inside an
// extern "C" function clashing symbol names.
static int fuzz_one(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0] % 7;
  std::span<const std::uint8_t> in(data + 1, size - 1);
  if (in.size() > kMaxFrame) return 0;  // no frame can be longer

  switch (mode) {
    case 0: {
      auto d = dialer();
      check(d.write().has_value());
      if (!d.read(in)) check(d.next() == Handshake::Next::write);
      break;
    }
    case 1: {
      auto d = dialer();
      auto l = listener();
      check(!l.read(*d.write()));
      check(!d.read(*l.write()));
      if (!l.read(in)) check(l.next() == Handshake::Next::done);
      break;
    }
    case 2: {
      auto who = verify_payload(in, fixed_static(3).public_key());
      (void)who;
      break;
    }
    case 3: {
      auto d = dialer();
      HandshakeState raw(Role::responder, fixed_static(2));
      Bytes ignored, m2;
      check(!raw.read_message(*d.write(), ignored));
      check(!raw.write_message(in, m2));
      if (!d.read(m2)) check(d.remote().peer == PeerId::from_public_key(d.remote().key.encode()));
      break;
    }
    case 4: {
      HandshakeState raw(Role::initiator, fixed_static(1));
      auto l = listener();
      Bytes m1, m3, payload;
      check(!raw.write_message({}, m1));
      check(!l.read(m1));
      check(!raw.read_message(*l.write(), payload));
      check(!raw.write_message(in, m3));
      (void)l.read(m3);
      break;
    }
    case 5:
      transport(in, false);
      break;
    case 6:
      transport(in, true);
      break;
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { return fuzz_one(data, size); }
