// AutoNAT's server rules: which addresses count as global, which dial-back
// requests are refused and why, how the addresses to dial are formed, the
// rate limits, and the response bytes.
#include "p2p/autonat/server.hpp"

#include <gtest/gtest.h>

namespace p2p::autonat {
namespace {

using namespace std::chrono_literals;

TEST(AutonatServer, GlobalAddresses) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {"8.8.8.8", true},           {"172.32.0.1", true},       {"2606:4700::1", true},   {"::ffff:8.8.8.8", true},
      {"10.1.2.3", false},         {"100.64.0.1", false},      {"127.0.0.1", false},     {"169.254.1.1", false},
      {"172.16.0.1", false},       {"172.31.255.255", false},  {"192.168.1.1", false},   {"192.0.2.1", false},
      {"198.18.0.1", false},       {"198.51.100.1", false},    {"203.0.113.1", false},   {"224.0.0.251", false},
      {"255.255.255.255", false},  {"0.0.0.0", false},         {"::1", false},           {"fe80::1", false},
      {"fc00::1", false},          {"2001:db8::1", false},     {"::ffff:10.0.0.1", false}, {"ff02::fb", false},
  };
  for (const auto& [text, global] : cases) EXPECT_EQ(is_global(boost::asio::ip::make_address(text)), global) << text;
}

// Builds the unframed message that judge takes. The parse result is used unchecked, so each text
// must be a valid multiaddr; deliberately bad requests are made by altering the message
// afterwards.
Message dial_request(const PeerId& id, const std::vector<std::string>& addresses) {
  Message m;
  m.set_type(Message::DIAL);
  auto* peer = m.mutable_dial()->mutable_peer();
  peer->set_id(id.bytes().data(), id.bytes().size());
  for (const auto& text : addresses) {
    auto a = Multiaddr::parse(text);
    peer->add_addrs(a->bytes().data(), a->bytes().size());
  }
  return m;
}

class AutonatJudge : public ::testing::Test {
 protected:
  // Fills in the fixture's client, limiter and config, so a test states only what varies. The
  // limiter is shared by the calls of one test, and calls that leave out the time are all judged
  // at the clock's epoch.
  Verdict judge(const Message& m, const char* observed, bool dialling = false, Clock::time_point at = {}) {
    return autonat::judge(m, client_, *Multiaddr::parse(observed), dialling, limiter_, config_, at);
  }
  Config config_;
  // Built from config_, which must therefore stay declared above it.
  RateLimiter limiter_{config_};
  PeerId client_ = PeerId::from_public_key(Keypair::generate());
  PeerId other_ = PeerId::from_public_key(Keypair::generate());
};

TEST_F(AutonatJudge, DialsTheObservedAddressOnTheClaimedPorts) {
  const std::string other = "/p2p/" + other_.to_base58();
  const std::string self = "/p2p/" + client_.to_base58();
  // Only the ports are taken from the claims; the IP comes from the observed address, whose own
  // port 55555 is not used. The first two claims share port 4001 and collapse into one, and the
  // third may carry the client's own id. The fourth names another peer and the fifth is a relay
  // address, so both are dropped.
  auto v = judge(dial_request(client_, {"/ip4/192.168.1.5/tcp/4001", "/ip4/10.0.0.2/tcp/4001", "/ip6/::1/tcp/5000" + self,
                                        "/ip4/1.2.3.4/tcp/6000" + other, "/ip4/1.2.3.4/tcp/7000/p2p-circuit"}),
                 "/ip4/203.0.114.9/tcp/55555");
  ASSERT_EQ(v.status, Message::OK) << v.text;
  std::vector<std::string> got;
  for (const auto& a : v.addresses) got.push_back(a.to_string());
  EXPECT_EQ(got, (std::vector<std::string>{"/ip4/203.0.114.9/tcp/4001" + self, "/ip4/203.0.114.9/tcp/5000" + self}));

  std::vector<std::string> many;
  for (int i = 0; i < 40; ++i) many.push_back("/ip4/5.5.5.5/tcp/" + std::to_string(1000 + i));
  // Forty distinct ports would give forty addresses, but the verdict stops at 16.
  EXPECT_EQ(judge(dial_request(client_, many), "/ip4/203.0.114.9/tcp/1", false, Clock::time_point{} + 1h).addresses.size(),
            16u);
}

TEST_F(AutonatJudge, Refusals) {
  struct Case {
    const char* name;
    Message request;
    const char* observed;
    bool dialling;
    Message::ResponseStatus status;
  };
  Message no_dial;
  no_dial.set_type(Message::DIAL);
  // This request would be acceptable but for the cleared type, so the type alone decides the
  // verdict.
  Message untyped = dial_request(client_, {"/ip4/1.1.1.1/tcp/1"});
  untyped.clear_type();
  const std::vector<Case> cases = {
      {"another peer's id", dial_request(other_, {"/ip4/1.1.1.1/tcp/1"}), "/ip4/8.8.8.8/tcp/1", false, Message::E_BAD_REQUEST},
      {"no dial", no_dial, "/ip4/8.8.8.8/tcp/1", false, Message::E_BAD_REQUEST},
      {"no type", untyped, "/ip4/8.8.8.8/tcp/1", false, Message::E_BAD_REQUEST},
      {"a LAN client", dial_request(client_, {"/ip4/8.8.8.8/tcp/1"}), "/ip4/192.168.1.20/tcp/1", false, Message::E_DIAL_REFUSED},
      {"a loopback client", dial_request(client_, {"/ip4/8.8.8.8/tcp/1"}), "/ip4/127.0.0.1/tcp/1", false, Message::E_DIAL_REFUSED},
      {"a dial-back running", dial_request(client_, {"/ip4/8.8.8.8/tcp/1"}), "/ip4/8.8.8.8/tcp/1", true, Message::E_DIAL_REFUSED},
      {"nothing to dial", dial_request(client_, {"/ip4/8.8.8.8/tcp/1/p2p-circuit"}), "/ip4/8.8.8.8/tcp/1", false, Message::E_DIAL_REFUSED},
  };
  // A refusal must also leave the address list empty, so that nothing is left to dial.
  for (const auto& c : cases) {
    auto v = judge(c.request, c.observed, c.dialling);
    EXPECT_EQ(v.status, c.status) << c.name;
    EXPECT_TRUE(v.addresses.empty()) << c.name;
  }
  // Index 3 is the LAN client's row; a row inserted above it would shift this check to another
  // case.
  EXPECT_EQ(judge(cases[3].request, cases[3].observed).text, "refusing to dial peer with blocked observed address");
}

TEST_F(AutonatJudge, RateLimits) {
  const auto t0 = Clock::time_point{} + 1h;
  const auto request = dial_request(client_, {"/ip4/8.8.8.8/tcp/1"});
  // Three requests from one peer fit in the window. The fourth at 999 ms is refused, while at
  // exactly 1 s the first three no longer count.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(judge(request, "/ip4/8.8.8.8/tcp/1", false, t0).status, Message::OK);
  EXPECT_EQ(judge(request, "/ip4/8.8.8.8/tcp/1", false, t0 + 999ms).status, Message::E_DIAL_REFUSED);
  EXPECT_EQ(judge(request, "/ip4/8.8.8.8/tcp/1", false, t0 + 1s).status, Message::OK);

  // A fresh limiter with a new peer for each call keeps the per-peer limit out of play, so the
  // refusal of the 31st comes from the total of 30.
  RateLimiter total(config_);
  for (int i = 0; i < 30; ++i) EXPECT_TRUE(total.admit(PeerId::from_public_key(Keypair::generate()), t0));
  EXPECT_FALSE(total.admit(PeerId::from_public_key(Keypair::generate()), t0));
}

TEST(AutonatWire, OkResponseWritesItsZeroStatus) {
  const auto addr = *Multiaddr::parse("/ip4/1.2.3.4/tcp/1");
  const auto frame = encode_frame(response(Message::OK, "", addr));
  // The prefix 0x10 counts 16 bytes: 2 for the type, 2 for the response's tag and length, and 12
  // of response. Those 12 are the status pair 08 00, the address's tag and length, and its 8
  // bytes. The pair must be present although its value is zero, and the empty text adds nothing.
  std::vector<std::uint8_t> expected = {0x10, 0x08, 0x01, 0x1a, 0x0c, 0x08, 0x00, 0x1a, 0x08};
  expected.insert(expected.end(), addr.bytes().begin(), addr.bytes().end());
  EXPECT_EQ(frame, expected);
  // A length of 16 fits in a one-byte varint, so skipping one byte leaves the body.
  auto back = decode(std::span(frame).subspan(1));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->dialresponse().status(), Message::OK);
  // The field claims five bytes but only one follows.
  const std::vector<std::uint8_t> garbage = {0x12, 0x05, 0x0a};
  EXPECT_FALSE(decode(garbage));
}

}  // namespace
}  // namespace p2p::autonat
