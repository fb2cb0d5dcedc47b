// mDNS packets: the query's exact bytes, our answers read back, answers as
// go (compressed names) and js (TXT among the answers) send them, and
// malformed datagrams dropped whole.
#include "p2p/mdns/records.hpp"

#include <gtest/gtest.h>

namespace p2p::mdns {
namespace {

using Bytes = std::vector<std::uint8_t>;

const PeerId kSelf = PeerId::from_public_key(Keypair::generate());
const PeerId kPeer = PeerId::from_public_key(Keypair::generate());

Multiaddr addr(std::string_view text, const PeerId& id = kPeer) {
  return *Multiaddr::parse(std::string(text) + "/p2p/" + id.to_base58());
}

void put_label(Bytes& b, std::string_view l) {
  b.push_back(static_cast<std::uint8_t>(l.size()));
  b.insert(b.end(), l.begin(), l.end());
}

TEST(MdnsCodec, QueryIsTheStandardThirtyThreeBytes) {
  // Thirty-three bytes: a 12-byte header, 17 for the name (5 + 5 + 6 and the closing zero), 4 for
  // type and class.
  const Bytes expected = {0x12, 0x34, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 4, '_', 'p', '2', 'p', 4, '_', 'u', 'd',
                          'p', 5, 'l', 'o', 'c', 'a', 'l', 0, 0x00, 0x0c, 0x00, 0x01};
  EXPECT_EQ(query(0x1234), expected);
  auto parsed = parse(expected);
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(asks_for_service(*parsed));
  EXPECT_TRUE(found_peers(*parsed, kSelf).empty());
}

TEST(MdnsCodec, OurAnswersReadBackAndSplitUnderTheDatagramLimit) {
  std::vector<Multiaddr> mine;
  for (int i = 0; i < 200; ++i) mine.push_back(addr("/ip4/10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250) + "/tcp/4001"));
  const auto datagrams = answers(0, "k3v9x1example0peer0name0of0letters", mine, 360);
  ASSERT_GT(datagrams.size(), 1u);
  std::vector<Found> all;
  for (const auto& d : datagrams) {
    EXPECT_LE(d.size(), kMaxPacket);
    auto p = parse(d);
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->is_response());
    EXPECT_TRUE(p->questions.empty());  // a question would make rust take it for a query
    auto found = found_peers(*p, kSelf);
    all.insert(all.end(), found.begin(), found.end());
  }
  ASSERT_EQ(all.size(), mine.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].peer, kPeer);
    EXPECT_EQ(all[i].address, mine[i]);
    EXPECT_EQ(all[i].ttl, std::chrono::seconds(360));
  }
  // Our own answers, looped back by multicast, announce nobody.
  auto p = parse(datagrams[0]);
  EXPECT_TRUE(found_peers(*p, kPeer).empty());
}

// A response as go's zeroconf writes it: compressed names, no question,
// SRV and A beside the TXT.
Bytes go_style_response(const std::vector<std::string>& txt) {
  // The counts must match what is appended: one answer, the PTR, and three additionals, TXT, SRV
  // and A.
  Bytes b = {0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 3};
  // Compression pointers count from the start of the datagram, so offsets are noted as the bytes
  // are laid down: 12 for the service name and 12 + 5 + 5 = 22 for `local`.
  const std::size_t service = b.size();  // _p2p._udp.local at offset 12
  put_label(b, "_p2p");
  put_label(b, "_udp");
  const std::size_t local = b.size();
  put_label(b, "local");
  b.push_back(0);
  b.insert(b.end(), {0, kPtr, 0, 1, 0, 0, 0x0c, 0x80});
  Bytes rdata;
  put_label(rdata, "Peer");
  rdata.insert(rdata.end(), {static_cast<std::uint8_t>(0xc0), static_cast<std::uint8_t>(service)});
  b.insert(b.end(), {0, static_cast<std::uint8_t>(rdata.size())});
  // This is 39: the service name fills 12 to 28, then come 8 bytes of type, class and TTL and 2 of
  // length. A reader sent to 39 takes `Peer` and must then follow a second pointer to 12.
  const std::size_t owner = b.size();  // Peer._p2p._udp.local inside the PTR's rdata
  b.insert(b.end(), rdata.begin(), rdata.end());
  // TXT, owner compressed to the PTR's target.
  b.insert(b.end(), {static_cast<std::uint8_t>(0xc0), static_cast<std::uint8_t>(owner), 0, kTxt, 0x80, 1, 0, 0, 0x0c, 0x80});
  Bytes strings;
  for (const auto& s : txt) {
    strings.push_back(static_cast<std::uint8_t>(s.size()));
    strings.insert(strings.end(), s.begin(), s.end());
  }
  b.insert(b.end(), {static_cast<std::uint8_t>(strings.size() >> 8), static_cast<std::uint8_t>(strings.size())});
  b.insert(b.end(), strings.begin(), strings.end());
  // SRV to host.local, then its A record.
  b.insert(b.end(), {static_cast<std::uint8_t>(0xc0), static_cast<std::uint8_t>(owner), 0, kSrv, 0x80, 1, 0, 0, 0, 120});
  // Priority and weight are zero, the port is 0x0fa1 = 4001, and the target is `host` plus a
  // pointer to `local`.
  Bytes srv = {0, 0, 0, 0, 0x0f, 0xa1};
  put_label(srv, "host");
  srv.insert(srv.end(), {static_cast<std::uint8_t>(0xc0), static_cast<std::uint8_t>(local)});
  b.insert(b.end(), {0, static_cast<std::uint8_t>(srv.size())});
  const std::size_t host = b.size() + 6;
  b.insert(b.end(), srv.begin(), srv.end());
  b.insert(b.end(), {static_cast<std::uint8_t>(0xc0), static_cast<std::uint8_t>(host), 0, kA, 0x80, 1, 0, 0, 0, 120, 0, 4, 10, 0, 0, 7});
  return b;
}

TEST(MdnsCodec, ReadsCompressedAnswersAsGoSendsThem) {
  const auto a = addr("/ip4/10.0.0.7/tcp/4001");
  const auto b = addr("/ip4/127.0.0.1/tcp/4001");
  auto p = parse(go_style_response({"dnsaddr=" + a.to_string(), "other=1", "dnsaddr=" + b.to_string()}));
  ASSERT_TRUE(p);
  ASSERT_EQ(p->additionals.size(), 3u);
  EXPECT_EQ(p->additionals[1].port, 4001);
  EXPECT_EQ(p->additionals[1].target, "host.local");
  EXPECT_EQ(p->additionals[2].ipv4, (std::array<std::uint8_t, 4>{10, 0, 0, 7}));
  auto found = found_peers(*p, kSelf);
  // Three strings, two addresses: `other=1` is skipped. The loopback address is reported too;
  // found_peers() does not filter it out.
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].address, a);
  EXPECT_EQ(found[1].address, b);
  // The PTR and TXT carry 0x0c80 = 3200 s; the 120 s of the SRV and A records must not count.
  EXPECT_EQ(found[0].ttl, std::chrono::seconds(3200));

  // Two peers' ids under one name: nobody is believed.
  const auto c = addr("/ip4/10.0.0.8/tcp/1", PeerId::from_public_key(Keypair::generate()));
  auto mixed = parse(go_style_response({"dnsaddr=" + a.to_string(), "dnsaddr=" + c.to_string()}));
  ASSERT_TRUE(mixed);
  EXPECT_TRUE(found_peers(*mixed, kSelf).empty());
}

TEST(MdnsCodec, ReadsTxtAmongTheAnswersAsJsSendsThem) {
  Packet p;
  p.flags = kFlagResponse | kFlagAuthoritative;
  p.answers.push_back(Record{.name = "_p2p._udp.local", .type = kPtr, .ttl = 120, .target = "jsname._p2p._udp.local"});
  // The owner differs from the PTR's target in case and in a trailing dot, yet its address must
  // still be found.
  p.answers.push_back(Record{.name = "JSNAME._p2p._udp.local.", .type = kTxt, .ttl = 120,
                             .strings = {"dnsaddr=" + addr("/ip4/192.168.1.4/tcp/9").to_string()}});
  auto found = found_peers(*parse(*encode(p)), kSelf);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].peer, kPeer);
}

TEST(MdnsCodec, MalformedDatagramsAreDroppedWhole) {
  const Bytes good = query(1);
  struct Case {
    const char* name;
    Bytes bytes;
  };
  auto with = [&](std::size_t at, std::uint8_t v) {
    Bytes b = good;
    b[at] = v;
    return b;
  };
  // The 12-byte header announces one question, whose name starts at offset 12; this pointer leads
  // back to 12 and would loop for ever if followed.
  Bytes self_pointer(good.begin(), good.begin() + 12);
  self_pointer.insert(self_pointer.end(), {0xc0, 12, 0, 12, 0, 1});
  // Offset 14 holds a zero byte, which would read as an empty name. Following the pointer would
  // thus succeed, and what must be refused is its direction.
  Bytes forward_pointer(good.begin(), good.begin() + 12);
  forward_pointer.insert(forward_pointer.end(), {0xc0, 14, 0, 12, 0, 1});
  Bytes long_name(good.begin(), good.begin() + 12);
  // Each label is within the 63 bytes allowed, but 5 * 61 + 1 = 306 bytes exceed the 255 of a
  // whole name.
  for (int i = 0; i < 5; ++i) put_label(long_name, std::string(60, 'a'));
  long_name.insert(long_name.end(), {0, 0, 12, 0, 1});
  // The last two bytes announce 0x1000 = 4096 bytes of rdata, and none follow.
  Bytes rdata_overflow = {0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, kTxt, 0, 1, 0, 0, 0, 1, 0x10, 0};
  // In the overwritten queries, byte 12 is the first label's length: 60 reaches past the 20 bytes
  // left, and 0x40 is neither a length nor a pointer. Byte 5 is the low half of the question
  // count, so 0xff claims 255 questions in 33 bytes.
  const std::vector<Case> cases = {
      {"shorter than a header", Bytes(good.begin(), good.begin() + 11)},
      {"question cut short", Bytes(good.begin(), good.end() - 1)},
      {"label running past the end", with(12, 60)},
      {"reserved label kind", with(12, 0x40)},
      {"pointer to itself", self_pointer},
      {"pointer forwards", forward_pointer},
      {"name over 255 bytes", long_name},
      {"more entries than bytes could hold", with(5, 0xff)},
      {"rdata past the end", rdata_overflow},
      {"larger than a datagram we read", Bytes(kMaxPacket + 1, 0)},
  };
  for (const auto& c : cases) EXPECT_FALSE(parse(c.bytes).has_value()) << c.name;
}

}  // namespace
}  // namespace p2p::mdns
