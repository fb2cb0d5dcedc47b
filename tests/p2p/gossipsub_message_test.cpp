// Signed gossip messages and the RPC framing: what we sign matches an
// independent Ed25519 implementation byte for byte, and the validator
// refuses every way a message can be forged, stripped or altered.
#include "p2p/core/varint.hpp"
#include "p2p/gossipsub/codec.hpp"
#include "p2p/gossipsub/message.hpp"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

namespace p2p::gossipsub {
namespace {

// Takes two digits at a time; a lone digit at the end is ignored.
std::vector<std::uint8_t> from_hex(std::string_view h) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// Returns a view, not a copy, so the string must outlive the span.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A framed RPC carrying one message signed with the seed 00 01 .. 1f by
// Python's cryptography package (data "hello gossip", topic "tavrin-chat",
// seqno 1718000000000000001).
constexpr std::string_view kIndependentFrame =
    "9201128f010a2600240801122003a107bff3ce10be1d70dd18e74bc09967e4d6309ba50d5f1ddc8664125531b8120c68656c6c6f20676f"
    "737369701a0817d78fe5cc1f0001220b74617672696e2d636861742a405228dfc49647f222f0726cbcb3a4e5f9f4ddbff6b63c9ba7afa2"
    "1030d5a84c864a35d24ec11fd3b45b31ac379b4294b59b3ff2ba1e5ebb7719fd7a3e609be900";

// Rebuilds the key of the independent signer. Ed25519 signatures are deterministic, so a fixed
// seed makes an exact comparison of signed bytes possible.
Keypair seeded_key() {
  std::array<std::uint8_t, 32> seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i);
  return *Keypair::from_seed(seed);
}

// Passes the recorded frame through the real reader and decoder: prepare gives room, commit says
// how much of it was filled, and next yields the payload. The message is returned by value, so a
// test can alter its copy without touching the next one.
pb::Message independent_message() {
  FrameReader reader(65536);
  const auto bytes = from_hex(kIndependentFrame);
  auto room = reader.prepare(bytes.size());
  std::copy(bytes.begin(), bytes.end(), room.begin());
  reader.commit(bytes.size());
  auto next = reader.next();
  EXPECT_EQ(next.status, FrameReader::Status::frame);
  auto rpc = decode_rpc(next.payload);
  EXPECT_TRUE(rpc && rpc->publish_size() == 1);
  return rpc->publish(0);
}

// Stands for the local peer in most checks. It must differ from the author, or validate would
// answer own_message.
const PeerId kSomeoneElse = PeerId::from_public_key(Keypair::generate());

TEST(GossipsubMessage, OursMatchesAnIndependentSignerByteForByte) {
  const Keypair key = seeded_key();
  const PeerId author = PeerId::from_public_key(key);
  const std::string data = "hello gossip";
  pb::RPC rpc;
  *rpc.add_publish() = sign_message(key, author, "tavrin-chat", bytes_of(data), 1718000000000000001ull);
  const Frame frame = encode_frame(rpc);
  // The comparison covers the whole frame, length prefix included, so field order and encoding
  // must match as well as the signature.
  EXPECT_EQ(*frame, from_hex(kIndependentFrame));

  const pb::Message theirs = independent_message();
  // An empty optional means the message was accepted; otherwise it holds the reason for refusal.
  EXPECT_FALSE(validate(theirs, kSomeoneElse).has_value());
  // The id is the author in base58 followed directly by the sequence number in decimal, with no
  // separator.
  EXPECT_EQ(message_id(theirs), author.to_base58() + "1718000000000000001");
}

// Every case changes a fresh copy of a valid message, and the verdict must name the precise
// reason. Removing the author, topic or sequence number also spoils the signature, yet the missing
// field is what gets reported, so those checks have to come before the signature check.
TEST(GossipsubMessage, ValidatorRefusesEveryAlteration) {
  const Keypair key = seeded_key();
  const Keypair other = Keypair::generate();
  const PeerId author = PeerId::from_public_key(key);
  const PeerId other_id = PeerId::from_public_key(other);
  const auto pub = key.public_key_proto();
  const auto other_pub = other.public_key_proto();

  struct Case {
    const char* name;
    std::function<void(pb::Message&)> change;
    std::optional<Invalid> expected;
    // Only the relayed-message case overrides this, passing the author as the local peer; the
    // message itself is unchanged there.
    PeerId local = kSomeoneElse;
  };
  const std::vector<Case> cases = {
      {"untouched", [](pb::Message&) {}, std::nullopt},
      {"key given beside the id, as js does", [&](pb::Message& m) { m.set_key(pub.data(), pub.size()); }, std::nullopt},
      {"data changed after signing", [](pb::Message& m) { m.set_data("hello gossiq"); }, Invalid::bad_signature},
      {"topic changed after signing", [](pb::Message& m) { m.set_topic("other"); }, Invalid::bad_signature},
      {"seqno changed after signing", [](pb::Message& m) { (*m.mutable_seqno())[7] ^= 1; }, Invalid::bad_signature},
      {"empty data present instead of absent", [](pb::Message& m) { m.set_data(""); }, Invalid::bad_signature},
      {"unsigned", [](pb::Message& m) { m.clear_signature(); }, Invalid::no_signature},
      {"signature of another key in our author's name",
       [&](pb::Message& m) {
         // The old signature goes first, so signing_input sees the message without one. The new
         // signature is well formed and covers the right bytes, but comes from a key that does not
         // belong to the stated author.
         m.clear_signature();
         auto sig = other.sign(signing_input(m));
         m.set_signature(sig.data(), sig.size());
       },
       Invalid::bad_signature},
      {"another author's key beside the id",
       [&](pb::Message& m) { m.set_key(other_pub.data(), other_pub.size()); }, Invalid::bad_key},
      {"undecodable key", [](pb::Message& m) { m.set_key("\x08\x01"); }, Invalid::bad_key},
      {"no author", [](pb::Message& m) { m.clear_from(); }, Invalid::no_source},
      {"author not a peer id", [](pb::Message& m) { m.set_from("\x01\x02\x03"); }, Invalid::bad_source},
      {"no seqno", [](pb::Message& m) { m.clear_seqno(); }, Invalid::no_seqno},
      {"seqno of 7 bytes", [](pb::Message& m) { m.mutable_seqno()->pop_back(); }, Invalid::bad_seqno},
      {"no topic", [](pb::Message& m) { m.clear_topic(); }, Invalid::no_topic},
      {"our own message relayed back to us", [](pb::Message&) {}, Invalid::own_message, author},
      {"signed by its author under another author's id",
       [&](pb::Message& m) {
         // The reverse of the case above: the real author signs, after the sender field was
         // changed to another id. The signature covers the altered message, so only the mismatch
         // between id and key can refuse it.
         m.set_from(other_id.bytes().data(), other_id.bytes().size());
         m.clear_signature();
         auto sig = key.sign(signing_input(m));
         m.set_signature(sig.data(), sig.size());
       },
       Invalid::bad_signature},
  };
  for (const auto& c : cases) {
    pb::Message m = independent_message();
    c.change(m);
    EXPECT_EQ(validate(m, c.local), c.expected) << c.name;
    // The same verdict and id from the message's fields found in place.
    pb::RPC rpc;
    *rpc.add_publish() = m;
    const Frame frame = encode_frame(rpc);
    // Drops the length prefix by keeping the last body_size bytes. The split fields refer to bytes
    // inside the frame, so the frame must live as long as they are used.
    auto split = split_rpc(std::span(*frame).subspan(frame->size() - body_size(frame)));
    ASSERT_TRUE(split && split->messages.size() == 1) << c.name;
    std::vector<std::uint8_t> scratch;
    EXPECT_EQ(validate(split->messages[0].fields, c.local, scratch), c.expected) << c.name;
    // The ids must agree even for refused messages, including those whose author or sequence
    // number is missing or malformed.
    EXPECT_EQ(message_id(split->messages[0].fields), message_id(m)) << c.name;
  }
}

// Runs both parsers over the same bodies, since they must agree on what is valid and on which
// value a field ends up with.
TEST(GossipsubCodec, SplitRpcReadsWhatDecodeReads) {
  // Each body: bytes, whether it decodes, and (if so) the `from` the one
  // message ends with.
  struct Case {
    const char* name;
    std::vector<std::uint8_t> body;
    bool ok;
    std::string from;
  };
  // In a body, 0x12 opens a message and the next byte is its length; inside it, 0x0a opens `from`.
  // The first row is thus a 5-byte message with `from` "a" and an empty topic. 0x48 and 0x51 are
  // fields 9 and 10, a varint and a fixed eight-byte value, which must be stepped over by their
  // wire type. Among the bad rows, one claims 9 bytes where 3 follow, and one ends on a varint
  // byte whose continuation bit is still set.
  const std::vector<Case> cases = {
      {"one message", {0x12, 0x05, 0x0a, 0x01, 'a', 0x22, 0x00}, true, "a"},
      {"a repeated field: the last one wins", {0x12, 0x06, 0x0a, 0x01, 'a', 0x0a, 0x01, 'b'}, true, "b"},
      {"`from` as a varint is an unknown field", {0x12, 0x05, 0x0a, 0x01, 'a', 0x08, 0x07}, true, "a"},
      {"unknown fields around it", {0x48, 0x01, 0x12, 0x03, 0x0a, 0x01, 'a', 0x51, 1, 2, 3, 4, 5, 6, 7, 8}, true, "a"},
      {"a length past the end", {0x12, 0x09, 0x0a, 0x01, 'a'}, false, ""},
      {"a truncated varint", {0x12, 0x03, 0x08, 0x80, 0x80}, false, ""},
      {"field number zero", {0x02, 0x00}, false, ""},
  };
  for (const auto& c : cases) {
    auto decoded = decode_rpc(c.body);
    auto split = split_rpc(c.body);
    EXPECT_EQ(decoded.has_value(), c.ok) << c.name;
    // Stops the test on a mismatch, because the lines below dereference both results.
    ASSERT_EQ(split.has_value(), c.ok) << c.name;
    if (!c.ok) continue;
    ASSERT_EQ(split->messages.size(), 1u) << c.name;
    const auto& from = *split->messages[0].fields.from;
    EXPECT_EQ(std::string(from.begin(), from.end()), c.from) << c.name;
    EXPECT_EQ(decoded->publish(0).from(), c.from) << c.name;
  }
  // Control given twice merges; subscriptions are decoded.
  pb::RPC a, b;
  a.add_subscriptions()->set_topic_id("t");
  a.mutable_control()->add_graft()->set_topic_id("x");
  b.mutable_control()->add_graft()->set_topic_id("y");
  // Protobuf reads two serialised messages laid end to end as one, so this is a single RPC whose
  // control field occurs twice. Both grafts must survive; keeping only the last control would lose
  // "x".
  std::string bytes = a.SerializeAsString() + b.SerializeAsString();
  auto split = split_rpc({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  ASSERT_TRUE(split && split->control);
  EXPECT_EQ(split->control->graft_size(), 2);
  ASSERT_EQ(split->subscriptions.size(), 1u);
  EXPECT_EQ(split->subscriptions[0].topic_id(), "t");
}

TEST(GossipsubCodec, AnOversizedFrameIsSkippedAndTheNextOneRead) {
  // Frames of 70,000 and 3 bytes, fed in pieces of every kind of size; the
  // reader's bound is 65,536.
  std::vector<std::uint8_t> stream;
  // The prefix for 70,000 takes three bytes, which makes the whole stream 3 + 70,000 + 1 + 3 =
  // 70,007 bytes long.
  varint::append(stream, 70000);
  stream.resize(stream.size() + 70000, 0x0a);
  varint::append(stream, 3);
  stream.insert(stream.end(), {7, 8, 9});
  // A piece of 1 splits the prefix itself, and 5 ends just inside the large body. A piece of
  // 70,004 stops right after the second frame's prefix, leaving its three bytes for the next read,
  // and 80,000 delivers everything at once.
  for (std::size_t piece : {1u, 5u, 4096u, 70004u, 80000u}) {
    FrameReader reader(65536);
    std::size_t refused = 0;
    std::vector<std::vector<std::uint8_t>> frames;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
      const std::size_t n = std::min(piece, stream.size() - at);
      auto room = reader.prepare(n);
      std::copy_n(stream.begin() + static_cast<std::ptrdiff_t>(at), n, room.begin());
      reader.commit(n);
      // Drains the reader after each commit, because one piece may complete more than one step.
      for (;;) {
        auto next = reader.next();
        if (next.status == FrameReader::Status::too_large) {
          ++refused;
          // Called as soon as the prefix is known, often long before the body has arrived, so the
          // skipping has to carry on over later commits. The count of one below shows that the
          // frame is reported only once.
          reader.discard();
          continue;
        }
        if (next.status != FrameReader::Status::frame) break;
        // The payload is copied out before the reader is filled again.
        frames.emplace_back(next.payload.begin(), next.payload.end());
      }
    }
    EXPECT_EQ(refused, 1u) << "pieces of " << piece;
    EXPECT_EQ(frames, (std::vector<std::vector<std::uint8_t>>{{7, 8, 9}})) << "pieces of " << piece;
    // Neither skipped bytes nor a remainder of the last frame may stay behind.
    EXPECT_EQ(reader.buffered(), 0u);
  }
}

TEST(GossipsubCodec, FramesArriveWholeWhateverTheReadSizes) {
  pb::RPC a, b;
  a.add_subscriptions()->set_topic_id("tavrin-chat");
  a.mutable_subscriptions(0)->set_subscribe(true);
  b.mutable_control()->add_graft()->set_topic_id("x");
  std::vector<std::uint8_t> stream(*encode_frame(a));
  const Frame fb = encode_frame(b);
  stream.insert(stream.end(), fb->begin(), fb->end());
  // The two frames take 18 and 8 bytes, so a piece of 1000 brings both in one commit and the loop
  // below must fetch two frames from it. The small pieces cut through prefixes and bodies instead.
  for (std::size_t piece : {1u, 2u, 7u, 1000u}) {
    FrameReader reader(65536);
    std::vector<std::string> topics;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
      const std::size_t n = std::min(piece, stream.size() - at);
      auto room = reader.prepare(n);
      std::copy_n(stream.begin() + static_cast<std::ptrdiff_t>(at), n, room.begin());
      reader.commit(n);
      for (auto next = reader.next(); next.status == FrameReader::Status::frame; next = reader.next()) {
        auto rpc = decode_rpc(next.payload);
        ASSERT_TRUE(rpc);
        // The first RPC has only a subscription and the second only a graft, so one topic from
        // each is enough to prove content and order.
        topics.push_back(rpc->subscriptions_size() ? rpc->subscriptions(0).topic_id() : rpc->control().graft(0).topic_id());
      }
    }
    EXPECT_EQ(topics, (std::vector<std::string>{"tavrin-chat", "x"})) << "pieces of " << piece;
    EXPECT_EQ(reader.buffered(), 0u);
  }
}

TEST(GossipsubCodec, RefusesOversizedAndMalformedInput) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    FrameReader::Status status;
  };
  std::vector<std::uint8_t> over;
  varint::append(over, 65537);
  std::vector<std::uint8_t> limit;
  varint::append(limit, 65536);
  limit.resize(limit.size() + 65536, 0);
  // The bound is inclusive: a body of exactly 65,536 bytes is a frame and 65,537 is too large. The
  // third row promises five bytes and brings two, which is no error but a wait for more.
  const std::vector<Case> cases = {
      {over, FrameReader::Status::too_large},  // refused from the prefix alone
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, FrameReader::Status::malformed},
      {{0x05, 1, 2}, FrameReader::Status::need_more},
      {limit, FrameReader::Status::frame},
  };
  for (const auto& c : cases) {
    FrameReader reader(65536);
    auto room = reader.prepare(c.bytes.size());
    std::copy(c.bytes.begin(), c.bytes.end(), room.begin());
    reader.commit(c.bytes.size());
    EXPECT_EQ(reader.next().status, c.status);
  }
  // The field's length reads as 255 with nothing after it.
  const std::vector<std::uint8_t> not_protobuf = {0x0a, 0xff, 0x01};
  EXPECT_FALSE(decode_rpc(not_protobuf));
  // A message without its topic spoils only itself.
  const std::vector<std::uint8_t> topicless = {0x12, 0x02, 0x12, 0x00};
  auto rpc = decode_rpc(topicless);
  ASSERT_TRUE(rpc);
  // This message also lacks an author, a sequence number and a signature, so the verdict shows
  // that the topic is checked ahead of them.
  EXPECT_EQ(validate(rpc->publish(0), kSomeoneElse), Invalid::no_topic);
}

}  // namespace
}  // namespace p2p::gossipsub
