/*
 * Tests a Noise secure channel layer by layer, from the bare state machine up to an encrypted byte
 * stream. The lowest tests drive HandshakeState and CipherState with chosen keys, the next pass
 * messages by hand between two Handshake objects, and the last run secure_inbound and
 * secure_outbound over an in-memory pipe. A finished handshake yields a send and a receive cipher
 * on each side, and one side's send cipher matches the other's receive cipher. In connect and
 * raw_connect the listener runs as a detached coroutine that stores its result in a local of the
 * caller, which keeps posting to the executor until the result is there.
 */
#include "support/run_coroutine.hpp"
#include "p2p/core/proto/noise.pb.h"
#include "p2p/transport/memory_stream.hpp"
#include "p2p/transport/noise/channel.hpp"
#include "p2p/transport/noise/codec.hpp"
#include "p2p/transport/noise/handshake.hpp"
#include "p2p/transport/noise/noise.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <string>
#include <vector>

namespace p2p::noise {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// The ASSERT macros of gtest use a plain return, which a coroutine may not contain, so this
// records the failure and leaves with co_return. It fits only coroutines that return no value.
#define CO_REQUIRE(cond)                             \
  do {                                               \
    if (!(cond)) {                                   \
      ADD_FAILURE() << "requirement failed: " #cond; \
      co_return;                                     \
    }                                                \
  } while (0)
// Also prints the error held by the result. The argument is evaluated again on failure, so pass a
// named variable and not an expression with side effects.
#define CO_REQUIRE_OK(r)                                        \
  do {                                                          \
    if (!(r)) {                                                 \
      ADD_FAILURE() << #r " failed: " << (r).error().message(); \
      co_return;                                                \
    }                                                           \
  } while (0)

// Takes two digits at a time, so "000f" gives the bytes 0 and 15. An odd last digit is dropped and
// an empty string gives no bytes.
Bytes hex(const std::string& h) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The products are cut to a byte: with seed 1, v[1] is 132 and v[2] is 263 - 256 = 7. Without the
// i / 257 term the sequence would repeat after 256 bytes; with it v[257] is 133, so lost or
// swapped blocks show up in a comparison.
Bytes pattern(std::size_t n, unsigned seed = 1) {
  Bytes v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 131 + seed + i / 257);
  return v;
}

// The span covers 32 bytes whatever the string's length, so the input must have at least 64
// digits. The result is dereferenced unchecked.
DhKeypair dh_from_hex(const std::string& h) {
  auto b = hex(h);
  return *DhKeypair::from_private(std::span<const std::uint8_t, 32>(b.data(), 32));
}

using test_support::run;

// Collects up to n bytes, asking for no more than chunk at a time: n = 10 with chunk = 4 first
// asks for 4. On an error it returns what it has, so a short result means the stream ended or
// failed. The error goes to end if given; without an error, end is left untouched.
asio::awaitable<Bytes> read_n(ByteStream& s, std::size_t n, std::size_t chunk = 1 << 20, error_code* end = nullptr) {
  Bytes out(n);
  std::size_t got = 0;
  while (got < n) {
    auto [ec, k] = co_await s.read_some(std::span(out).subspan(got, std::min(chunk, n - got)));
    if (ec) {
      if (end) *end = ec;
      break;
    }
    got += k;
  }
  out.resize(got);
  co_return out;
}

// ---- Noise framework test vectors ----
//
// The Noise_XX_25519_ChaChaPoly_SHA256 vectors published with the Go Noise
// library (flynn/noise vectors.txt), which go-libp2p's Noise builds on: fixed
// static and ephemeral keys, payloads "test_msg_0..2", then one transport
// message each way.
struct Vector {
  const char* name;
  const char* prologue;
  // Hex text of the payloads in handshake messages 0, 1 and 2; an empty string is an empty
  // payload.
  const char* payload[3];
  // Entries 0 to 2 are the handshake messages, entry 3 is the initiator's transport message and
  // entry 4 the responder's.
  const char* message[5];
};

const char* kInitStatic = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
const char* kRespStatic = "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20";
// Ephemeral keys are normally random. Fixing them as well as the static keys makes the handshake
// output repeatable, so it can be compared with stored bytes.
const char* kInitEphemeral = "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f";
const char* kRespEphemeral = "4142434445464748494a4b4c4d4e4f505152535455565758595a5b5c5d5e5f60";

// Both vectors share their keys but differ in prologue and payloads. Those feed the handshake hash
// and so change the authentication tags, but not the chaining key from which the transport keys
// come, which is why entries 3 and 4 are equal in both.
const Vector kVectors[] = {
    {"payloads",
     "",
     {"746573745f6d73675f30", "746573745f6d73675f31", "746573745f6d73675f32"},
     {"358072d6365880d1aeea329adf9121383851ed21a28e3b75e965d0d2cd166254746573745f6d73675f30",
      "64b101b1d0be5a8704bd078f9895001fc03e8e9f9522f188dd128d9846d484663414af878d3e46a2f58911a816d6e8346d4ea17a6f2a0bb4ef"
      "4ed56c133cff4572e7a2ba5123ac30618b3d205f5c2d17f50cbca216483ac56bcc78e33bf520303278db641e5e731b2e3a",
      "87f864c11ba449f46a0a4f4e2eacbb7b0457784f4fca1937f572c93603e9c4d9f27e318e43ba630594c4d08eeb3b36d97c7377a2f4f9144b2f"
      "0c8095ad92140505b2ab53eff244b14138",
      "a52ef02ba60e12696d1d6b9ef4245c88fca757b6134ad6e76b56e310a6adf6",
      "2445aa438ebd649281c636cc7269ca82f1d9023d72520943aeabf909cdf521"}},
    {"prologue",
     "6e6f74736563726574",
     {"", "", ""},
     {"358072d6365880d1aeea329adf9121383851ed21a28e3b75e965d0d2cd166254",
      "64b101b1d0be5a8704bd078f9895001fc03e8e9f9522f188dd128d9846d484663414af878d3e46a2f58911a816d6e8346d4ea17a6f2a0bb4ef"
      "4ed56c133cff4588f043d1e49a3289b1beeab8f96b0551a48cddf9f38b1a12e46c6908644198f3",
      "87f864c11ba449f46a0a4f4e2eacbb7b0457784f4fca1937f572c93603e9c4d95a04fa1f1c41fb3f00d496f242c1e44ce5b749b3d54bf74cea"
      "2dad086d601fb6",
      "a52ef02ba60e12696d1d6b9ef4245c88fca757b6134ad6e76b56e310a6adf6",
      "2445aa438ebd649281c636cc7269ca82f1d9023d72520943aeabf909cdf521"}},
};

TEST(NoiseVectors, HandshakeAndTransportMatchByteForByte) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.name);
    const Bytes prologue = hex(v.prologue);
    HandshakeState init(Role::initiator, dh_from_hex(kInitStatic), prologue, dh_from_hex(kInitEphemeral));
    HandshakeState resp(Role::responder, dh_from_hex(kRespStatic), prologue, dh_from_hex(kRespEphemeral));
    for (int i = 0; i < 3; ++i) {
      // The initiator writes messages 0 and 2, the responder message 1.
      auto& writer = i % 2 == 0 ? init : resp;
      auto& reader = i % 2 == 0 ? resp : init;
      ASSERT_TRUE(writer.writes_next());
      Bytes msg, payload;
      // write_message and read_message return an error code, so false means success here, while
      // encrypt and decrypt below return true on success.
      ASSERT_FALSE(writer.write_message(hex(v.payload[i]), msg));
      EXPECT_EQ(msg, hex(v.message[i])) << "message " << i;
      ASSERT_FALSE(reader.read_message(msg, payload));
      EXPECT_EQ(payload, hex(v.payload[i]));
    }
    ASSERT_TRUE(init.finished() && resp.finished());
    // Equal hashes show that both sides processed the same prologue and messages.
    EXPECT_EQ(init.handshake_hash(), resp.handshake_hash());
    // Neither constructor was given the peer's static key: each side learned it from the
    // handshake.
    EXPECT_EQ(*init.remote_static(), dh_from_hex(kRespStatic).public_key());
    EXPECT_EQ(*resp.remote_static(), dh_from_hex(kInitStatic).public_key());

    // Each side gets its pair as send, then receive, so i_send must be matched with r_recv and
    // r_send with i_recv.
    auto [i_send, i_recv] = *init.split();
    auto [r_send, r_recv] = *resp.split();
    const auto first = text("yellowsubmarine"), second = text("submarineyellow");
    // Both texts are 15 characters long, so p can serve for either, and each ciphertext is 15 + 16
    // = 31 bytes.
    Bytes c1(first.size() + kTagSize), c2(second.size() + kTagSize), p(first.size());
    ASSERT_TRUE(i_send.encrypt({}, first, c1.data()));
    EXPECT_EQ(c1, hex(v.message[3]));
    ASSERT_TRUE(r_recv.decrypt({}, c1, p.data()));
    EXPECT_EQ(p, first);
    ASSERT_TRUE(r_send.encrypt({}, second, c2.data()));
    EXPECT_EQ(c2, hex(v.message[4]));
    ASSERT_TRUE(i_recv.decrypt({}, c2, p.data()));
    EXPECT_EQ(p, second);
  }
}

TEST(NoiseCipher, CounterAndInPlaceOperation) {
  Key k;
  for (std::size_t i = 0; i < k.size(); ++i) k.data()[i] = static_cast<std::uint8_t>(i);
  CipherState a, b;
  // Both states start with the same key and a counter of zero. As a only encrypts and b only
  // decrypts, they stay in step as long as b opens each message once and in order.
  ASSERT_TRUE(a.initialize_key(k));
  ASSERT_TRUE(b.initialize_key(k));
  auto plain = pattern(1000);
  Bytes buf = plain;
  // Encrypting in place needs room for the tag behind the plaintext, so the buffer grows before
  // the call.
  buf.resize(plain.size() + kTagSize);
  ASSERT_TRUE(a.encrypt({}, std::span(buf).first(plain.size()), buf.data()));  // in place
  EXPECT_EQ(a.nonce(), 1u);
  auto tampered = buf;
  tampered[10] ^= 1;
  Bytes out(plain.size());
  EXPECT_FALSE(b.decrypt({}, tampered, out.data()));
  // Had the failed attempt moved the counter to 1, the genuine message, sealed under 0, could not
  // be opened on the next line.
  EXPECT_EQ(b.nonce(), 0u);  // a failure does not consume the nonce
  ASSERT_TRUE(b.decrypt({}, buf, buf.data()));  // in place
  // Only the first 1000 bytes are plaintext again; the buffer is still longer by the tag.
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + plain.size()), plain);
  // The same bytes again are out of step with the counter.
  ASSERT_TRUE(a.encrypt({}, plain, buf.data()));
  Bytes again = buf;
  ASSERT_TRUE(b.decrypt({}, buf, out.data()));
  // This message was sealed under counter 1, and opening it moved b on to 2, so the same bytes no
  // longer authenticate.
  EXPECT_FALSE(b.decrypt({}, again, out.data()));  // replay
}

// With the points 0 and 1, X25519 gives an all-zero shared secret for any private key. Accepting
// them would let a peer force a known secret, so dh has to report failure.
TEST(NoiseCipher, LowOrderPeerKeyIsRefused) {
  auto kp = DhKeypair::generate();
  ASSERT_TRUE(kp);
  Key shared;
  DhPublic zero{};
  EXPECT_FALSE(kp->dh(zero, shared));
  DhPublic one{};
  one[0] = 1;
  EXPECT_FALSE(kp->dh(one, shared));
}

// ---- the libp2p handshake, no I/O ----

struct Pair {
  // The identities must stay declared before the handshakes: members are initialized in
  // declaration order, and the handshakes are built from them.
  Keypair dialer_id = Keypair::generate();
  Keypair listener_id = Keypair::generate();
  Handshake dialer;
  Handshake listener;
  // Without an expected peer the dialer accepts whichever identity the listener proves.
  explicit Pair(std::optional<PeerId> expected = std::nullopt)
      : dialer(*Handshake::initiator(dialer_id, std::move(expected))), listener(*Handshake::responder(listener_id)) {}
};

TEST(NoiseHandshake, IdentifiesBothSidesWithTheExpectedMessageSizes) {
  Pair p;
  auto m1 = p.dialer.write();
  ASSERT_TRUE(m1);
  EXPECT_EQ(m1->size(), 32u);  // e, empty payload
  // The order is strict: each side must read the previous message before it can write its own.
  ASSERT_FALSE(p.listener.read(*m1));
  auto m2 = p.listener.write();
  ASSERT_TRUE(m2);
  // e (32) + encrypted s (48) + payload of 104 (36-byte key, 64-byte signature) + tag.
  EXPECT_EQ(m2->size(), 200u);
  ASSERT_FALSE(p.dialer.read(*m2));
  auto m3 = p.dialer.write();
  ASSERT_TRUE(m3);
  // This one carries no ephemeral key: encrypted static key 48, payload 104 and tag 16 make 168.
  EXPECT_EQ(m3->size(), 168u);
  ASSERT_FALSE(p.listener.read(*m3));
  ASSERT_EQ(p.dialer.next(), Handshake::Next::done);
  ASSERT_EQ(p.listener.next(), Handshake::Next::done);
  EXPECT_EQ(p.dialer.remote().peer, PeerId::from_public_key(p.listener_id));
  EXPECT_EQ(p.listener.remote().peer, PeerId::from_public_key(p.dialer_id));

  // The payload on the wire is exactly key and signature: no extensions.
  pb::NoiseHandshakePayload parsed;
  // A throwaway static key is enough, as only the shape and size of the payload are checked here.
  auto payload = make_payload(p.listener_id, DhKeypair::generate()->public_key());
  ASSERT_TRUE(parsed.ParseFromArray(payload.data(), static_cast<int>(payload.size())));
  EXPECT_FALSE(parsed.has_extensions());
  // Each of the two fields has a tag byte and a length byte: 2 + 36 + 2 + 64 = 104.
  EXPECT_EQ(payload.size(), 104u);

  auto [d_send, d_recv] = *p.dialer.into_ciphers();
  auto [l_send, l_recv] = *p.listener.into_ciphers();
  const auto hello = text("hello");
  Bytes c(hello.size() + kTagSize), out(hello.size());
  ASSERT_TRUE(d_send.encrypt({}, hello, c.data()));
  ASSERT_TRUE(l_recv.decrypt({}, c, out.data()));
  EXPECT_EQ(out, hello);
  EXPECT_FALSE(p.dialer.into_ciphers());  // once only
}

// The dialer learns who the listener is from message 2 and would prove its own identity only in
// message 3, so the check has to happen between the two.
TEST(NoiseHandshake, DialerRefusesAnotherPeerBeforeRevealingItself) {
  Pair p(PeerId::from_public_key(Keypair::generate()));
  ASSERT_FALSE(p.listener.read(*p.dialer.write()));
  EXPECT_EQ(p.dialer.read(*p.listener.write()), make_error_code(Error::peer_mismatch));
  EXPECT_EQ(p.dialer.next(), Handshake::Next::failed);
  EXPECT_FALSE(p.dialer.write());  // message 3, with our identity, is never produced
}

TEST(NoiseHandshake, TamperedOrTruncatedMessagesAreRefused) {
  struct Case {
    const char* what;
    int message;  // 1 = the listener's, 2 = the dialer's last
    // Edits the message in place between write and read.
    std::function<void(Bytes&)> change;
    Error expect;
  };
  // In message 2, bytes 0 to 31 are the ephemeral key, 32 to 79 the encrypted static key and the
  // rest the payload with its tag. A flipped ephemeral bit still leaves a usable key, but a
  // different shared secret, so the first decryption fails. Cutting to 60 leaves 28 of the 48
  // static key bytes, and cutting to 90 leaves 10 bytes where a tag alone needs 16. The dialer's
  // last message starts with its encrypted static key, so 47 bytes are one too few.
  const Case cases[] = {
      {"flipped bit in ephemeral key", 1, [](Bytes& m) { m[5] ^= 1; }, Error::decrypt_failed},
      {"flipped bit in encrypted static key", 1, [](Bytes& m) { m[40] ^= 1; }, Error::decrypt_failed},
      {"flipped bit in payload", 1, [](Bytes& m) { m[150] ^= 1; }, Error::decrypt_failed},
      {"flipped bit in tag", 1, [](Bytes& m) { m.back() ^= 1; }, Error::decrypt_failed},
      {"cut inside the static key", 1, [](Bytes& m) { m.resize(60); }, Error::short_message},
      {"cut before the payload tag", 1, [](Bytes& m) { m.resize(32 + 48 + 10); }, Error::short_message},
      {"extra byte", 1, [](Bytes& m) { m.push_back(0); }, Error::decrypt_failed},
      {"low-order ephemeral key", 1, [](Bytes& m) { std::fill(m.begin(), m.begin() + 32, 0); }, Error::bad_key},
      {"flipped bit in dialer's static key", 2, [](Bytes& m) { m[3] ^= 1; }, Error::decrypt_failed},
      {"dialer's message cut short", 2, [](Bytes& m) { m.resize(47); }, Error::short_message},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A failed handshake cannot go on, so each case starts with a new pair.
    Pair p;
    ASSERT_FALSE(p.listener.read(*p.dialer.write()));
    auto m2 = *p.listener.write();
    if (c.message == 1) {
      c.change(m2);
      EXPECT_EQ(p.dialer.read(m2), make_error_code(c.expect));
      EXPECT_EQ(p.dialer.next(), Handshake::Next::failed);
      continue;
    }
    // To reach the dialer's last message, message 2 must first be accepted unchanged.
    ASSERT_FALSE(p.dialer.read(m2));
    auto m3 = *p.dialer.write();
    c.change(m3);
    EXPECT_EQ(p.listener.read(m3), make_error_code(c.expect));
  }
}

TEST(NoisePayload, VerificationFailures) {
  const auto id = Keypair::generate();
  const auto s = DhKeypair::generate()->public_key();
  const auto other_s = DhKeypair::generate()->public_key();
  // The signature ties the identity to the static key s, so the payload is valid only together
  // with s.
  auto good = make_payload(id, s);
  auto who = verify_payload(good, s);
  ASSERT_TRUE(who);
  EXPECT_EQ(who->peer, PeerId::from_public_key(id));

  // Parses the valid payload, lets edit change the message and serializes it again, so each case
  // differs from a good payload in just that edit.
  auto with = [&](auto edit) {
    pb::NoiseHandshakePayload p;
    p.ParseFromArray(good.data(), static_cast<int>(good.size()));
    edit(p);
    Bytes out(p.ByteSizeLong());
    p.SerializeToArray(out.data(), static_cast<int>(out.size()));
    return out;
  };
  const std::pair<const char*, std::pair<Bytes, Error>> cases[] = {
      {"signature over another static key", {good, Error::bad_signature}},
      {"bit flipped in signature",
       {with([](auto& p) { p.mutable_identity_sig()->at(7) ^= 1; }), Error::bad_signature}},
      {"no signature", {with([](auto& p) { p.clear_identity_sig(); }), Error::bad_payload}},
      {"no key", {with([](auto& p) { p.clear_identity_key(); }), Error::bad_payload}},
      {"key is not a PublicKey", {with([](auto& p) { p.set_identity_key("\x08\x01"); }), Error::bad_payload}},
      {"not protobuf", {hex("ffffffff"), Error::bad_payload}},
      {"empty", {Bytes{}, Error::bad_payload}},
  };
  for (const auto& [what, c] : cases) {
    // The case is picked by its label, so the text here must stay equal to the one in the table.
    // It checks the untouched payload against a key it was not signed for.
    const auto& key = std::string_view(what) == "signature over another static key" ? other_s : s;
    auto r = verify_payload(c.first, key);
    ASSERT_FALSE(r) << what;
    EXPECT_EQ(r.error(), make_error_code(c.second)) << what;
  }

  // Extensions from the peer (go and js list their muxers) are accepted and ignored.
  auto extended = with([](auto& p) {
    p.mutable_extensions()->add_stream_muxers("/yamux/1.0.0");
    p.mutable_extensions()->add_stream_muxers("\xff\xfe not UTF-8");
    p.mutable_extensions()->add_webtransport_certhashes("\x12\x20");
  });
  // The old signature still verifies after the edit, as it does not cover the extensions. A muxer
  // name that is not UTF-8 must not make the payload fail either.
  EXPECT_TRUE(verify_payload(extended, s));
}

// ---- over a stream ----

struct SecuredPair {
  std::unique_ptr<ByteStream> dialer, listener;
  // The identity each side authenticated, as reported by its own end.
  PeerId dialer_saw, listener_saw;
};

// Runs both handshakes at once over a new pipe and returns when both have ended. If both fail, the
// dialer's error is returned and the listener's is available only through listener_error.
asio::awaitable<boost::system::result<SecuredPair>> connect(asio::any_io_executor ex, const Keypair& d_id,
                                                            const Keypair& l_id, std::optional<PeerId> expected,
                                                            error_code* listener_error = nullptr) {
  auto [a, b] = make_memory_pipe(ex);
  std::optional<boost::system::result<Secured>> inbound;
  // inbound is captured by reference, so connect must not return before the listener has stored
  // its result there.
  asio::co_spawn(ex, [&inbound, b = std::move(b), l_id]() mutable -> asio::awaitable<void> {
    inbound = co_await secure_inbound(std::move(b), l_id);
  }, asio::detached);
  auto outbound = co_await secure_outbound(std::move(a), d_id, expected);
  while (!inbound) co_await asio::post(ex, asio::use_awaitable);
  // Must come before the returns below, or a failing dialer would hide the listener's error.
  if (listener_error && !*inbound) *listener_error = inbound->error();
  if (!outbound) co_return outbound.error();
  if (!*inbound) co_return inbound->error();
  co_return SecuredPair{std::move(outbound->stream), std::move((*inbound)->stream), outbound->remote,
                        (*inbound)->remote};
}

TEST(NoiseStream, LoopbackCarriesDataBothWaysInAnyPieces) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    const auto d_id = Keypair::generate(), l_id = Keypair::generate();
    auto c = co_await connect(ex, d_id, l_id, PeerId::from_public_key(l_id));
    CO_REQUIRE_OK(c);
    EXPECT_EQ(c->dialer_saw, PeerId::from_public_key(l_id));
    EXPECT_EQ(c->listener_saw, PeerId::from_public_key(d_id));

    // Larger than several frames and not a multiple of the frame size; read
    // back in small odd pieces while it is being written.
    const auto big = pattern(3 * kMaxPlaintext + 12345, 7);
    Bytes got;
    asio::co_spawn(ex, [&got, &c, n = big.size()]() -> asio::awaitable<void> {
      // Assigned once, when the read ends, so the size seen by the waiting loop jumps from 0 to
      // the full length.
      got = co_await read_n(*c->listener, n, 997);
    }, asio::detached);
    EXPECT_FALSE(co_await c->dialer->write(big));
    while (got.size() != big.size()) co_await asio::post(ex, asio::use_awaitable);
    EXPECT_TRUE(got == big);

    const auto reply = pattern(100, 3);
    EXPECT_FALSE(co_await c->listener->write(reply));
    EXPECT_FALSE(co_await c->listener->write({}));  // nothing to send: no frame
    // The empty write must not disturb the stream: the dialer reads exactly the reply.
    EXPECT_EQ(co_await read_n(*c->dialer, reply.size()), reply);

    // Half-close passes through: the other side reads the end of the stream.
    EXPECT_FALSE(co_await c->dialer->close_write());
    error_code end;
    // Asks for one byte that never comes, so that the end of the stream is reported through end.
    auto rest = co_await read_n(*c->listener, 1, 1, &end);
    EXPECT_TRUE(rest.empty());
    EXPECT_EQ(end, asio::error::eof);
  });
}

TEST(NoiseStream, WrongExpectedPeerIsRefused) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    const auto d_id = Keypair::generate(), l_id = Keypair::generate();
    const auto impostor = PeerId::from_public_key(Keypair::generate());
    error_code listener_error;
    // The dialer gives up after message 2, so the listener waits for a message 3 that is never
    // sent. The call itself returns the dialer's error, hence the extra pointer.
    auto c = co_await connect(ex, d_id, l_id, impostor, &listener_error);
    CO_REQUIRE(!c);
    EXPECT_EQ(c.error(), make_error_code(Error::peer_mismatch));
    EXPECT_TRUE(listener_error);  // the listener never completes either
  });
}

TEST(NoiseStream, SilentPeerTimesOut) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [a, b] = make_memory_pipe(ex);
    const auto start = std::chrono::steady_clock::now();
    // The other end stays in scope but writes nothing, so only the 50 ms limit can end the wait
    // for message 1.
    auto r = co_await secure_inbound(std::move(a), Keypair::generate(), Config{50ms});
    CO_REQUIRE(!r);
    EXPECT_EQ(r.error(), make_error_code(Error::timed_out));
    // Only a lower bound is checked, since a busy machine may resume the coroutine late.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  });
}

// A peer we script by hand: the handshake codec plus our own ciphers, talking
// raw frames over the pipe to a real secure_inbound.
struct RawDialer {
  std::unique_ptr<MemoryStream> io;
  // Usable only once raw_connect has moved the handshake's ciphers in.
  CipherState send, receive;

  // Puts the length in front of the body without encrypting, so it serves handshake messages and
  // sealed data alike.
  Bytes frame(std::span<const std::uint8_t> body) {
    Bytes f(kLengthSize + body.size());
    put_length(f.data(), body.size());
    std::ranges::copy(body, f.begin() + kLengthSize);
    return f;
  }
  // Each call uses up one nonce, so frames must be sent in the order they were sealed. Five bytes
  // of text become a body of 21, and an empty text becomes a bare tag of 16.
  Bytes seal(std::span<const std::uint8_t> plain) {
    Bytes c(plain.size() + kTagSize);
    EXPECT_TRUE(send.encrypt({}, plain, c.data()));
    return frame(c);
  }
};

// Runs a handshake against secure_inbound; `after_m3` is written in the same
// write as the last handshake message.
asio::awaitable<std::pair<RawDialer, std::unique_ptr<ByteStream>>> raw_connect(
    asio::any_io_executor ex, std::function<Bytes(RawDialer&)> after_m3 = {}) {
  auto [a, b] = make_memory_pipe(ex);
  std::optional<boost::system::result<Secured>> inbound;
  asio::co_spawn(ex, [&inbound, b = std::move(b)]() mutable -> asio::awaitable<void> {
    inbound = co_await secure_inbound(std::move(b), Keypair::generate());
  }, asio::detached);
  RawDialer d{std::move(a)};
  auto hs = *Handshake::initiator(Keypair::generate(), std::nullopt);
  EXPECT_FALSE(co_await d.io->write(d.frame(*hs.write())));
  auto len = co_await read_n(*d.io, 2);
  // The length is big-endian: the bytes 0x00 0xC8 give 0 << 8 | 200 = 200, the size of message 2.
  auto m2 = co_await read_n(*d.io, std::size_t{len[0]} << 8 | len[1]);
  EXPECT_FALSE(hs.read(m2));
  auto m3 = d.frame(*hs.write());
  auto ciphers = *hs.into_ciphers();
  // The ciphers must be in place before after_m3 runs, because it seals frames with them.
  d.send = std::move(ciphers.first);
  d.receive = std::move(ciphers.second);
  if (after_m3) {
    auto extra = after_m3(d);
    m3.insert(m3.end(), extra.begin(), extra.end());
  }
  // One write carries the last handshake message and the extra frames, so the listener may receive
  // both in a single read and must keep the surplus.
  EXPECT_FALSE(co_await d.io->write(m3));
  while (!inbound) co_await asio::post(ex, asio::use_awaitable);
  EXPECT_TRUE(*inbound);
  co_return std::pair{std::move(d), std::move((*inbound)->stream)};
}

TEST(NoiseStream, KeepsTransportDataThatArrivedWithTheLastHandshakeMessage) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    const auto early = text("/multistream/1.0.0 sent before the handshake was seen to end");
    auto [d, s] = co_await raw_connect(ex, [&](RawDialer& d) {
      auto f = d.seal(early);
      auto empty = d.seal({});  // an empty frame is legal and yields nothing
      f.insert(f.end(), empty.begin(), empty.end());
      auto more = d.seal(text("!"));
      f.insert(f.end(), more.begin(), more.end());
      return f;
    });
    CO_REQUIRE(s);
    // Reading 5 bytes at a time splits the first frame over several reads, and the empty frame
    // before the "!" must not look like the end of the stream.
    auto got = co_await read_n(*s, early.size() + 1, 5);
    Bytes want = early;
    want.push_back('!');
    EXPECT_EQ(got, want);
  });
}

TEST(NoiseStream, FramesSplitAtMostAtTheLimitAndArriveByteByByte) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [d, s] = co_await raw_connect(ex);
    CO_REQUIRE(s);
    // Our writes: frames of at most 65535 bytes of ciphertext, in order.
    const auto big = pattern(2 * kMaxPlaintext + 1, 9);
    asio::co_spawn(ex, [&s, &big]() -> asio::awaitable<void> { EXPECT_FALSE(co_await s->write(big)); },
                   asio::detached);
    Bytes plain;
    std::vector<std::size_t> sizes;
    while (plain.size() < big.size()) {
      auto len = co_await read_n(*d.io, 2);
      CO_REQUIRE(len.size() == 2);
      const std::size_t n = std::size_t{len[0]} << 8 | len[1];
      sizes.push_back(n);
      auto body = co_await read_n(*d.io, n);
      // A body always includes the tag; a length below kTagSize would make this subtraction wrap
      // around.
      Bytes p(n - kTagSize);
      CO_REQUIRE(d.receive.decrypt({}, body, p.data()));
      plain.insert(plain.end(), p.begin(), p.end());
    }
    // 2 * kMaxPlaintext + 1 bytes fill two whole frames and leave one byte, whose frame body is 1
    // + 16 = 17.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{kMaxFrame, kMaxFrame, 1 + kTagSize}));
    EXPECT_TRUE(plain == big);

    // Their frames, delivered one byte per write, still decode.
    const auto msg = text("dribbled");
    const auto f = d.seal(msg);
    asio::co_spawn(ex, [&d, f]() -> asio::awaitable<void> {
      for (auto b : f) EXPECT_FALSE(co_await d.io->write(std::span(&b, 1)));
    }, asio::detached);
    EXPECT_EQ(co_await read_n(*s, msg.size()), msg);
  });
}

TEST(NoiseStream, CorruptFramesKillTheChannel) {
  struct Case {
    const char* what;
    std::function<Bytes(RawDialer&)> bytes;
    // What the first failing read must report, and each later one as well.
    error_code expect;
  };
  const Case cases[] = {
      {"flipped ciphertext bit",
       [](RawDialer& d) {
         // Two length bytes come first, so index 5 hits the ciphertext and leaves the length
         // intact.
         auto f = d.seal(text("attack at dawn"));
         f[5] ^= 0x20;
         return f;
       },
       Error::decrypt_failed},
      {"replayed frame",
       [](RawDialer& d) {
         // The first copy opens under nonce 0; the second meets a receiver that already expects
         // nonce 1.
         auto f = d.seal(text("once"));
         auto again = f;
         f.insert(f.end(), again.begin(), again.end());
         return f;
       },
       Error::decrypt_failed},
      {"frame shorter than a tag", [](RawDialer&) { return hex("000f" "00112233445566778899aabbccddee"); },
       Error::bad_frame},
      {"stream ends inside a frame", [](RawDialer&) { return hex("ffff" "0102"); }, Error::truncated},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    run([&c](asio::any_io_executor ex) -> asio::awaitable<void> {
      auto [d, s] = co_await raw_connect(ex);
      CO_REQUIRE(s);
      EXPECT_FALSE(co_await d.io->write(c.bytes(d)));
      // Without this the case that announces 65535 bytes and sends two would wait for the rest
      // instead of seeing the end.
      EXPECT_FALSE(co_await d.io->close_write());
      Bytes buf(100);
      std::size_t delivered = 0;
      error_code ec;
      for (;;) {
        auto [e, n] = co_await s->read_some(buf);
        if (e) {
          ec = e;
          break;
        }
        delivered += n;
      }
      // Only authenticated bytes are ever handed out.
      EXPECT_LE(delivered, 4u);
      EXPECT_EQ(ec, c.expect);
      // The channel stays dead, and the connection under it was reset.
      auto [again, n] = co_await s->read_some(buf);
      EXPECT_EQ(again, c.expect);
      EXPECT_TRUE(co_await s->write(text("x")));
      auto [peer_ec, pn] = co_await d.io->read_some(buf);
      // A reset, not a clean end of stream, tells the peer that the channel failed.
      EXPECT_EQ(peer_ec, asio::error::connection_reset);
    });
  }
}

}  // namespace
}  // namespace p2p::noise
