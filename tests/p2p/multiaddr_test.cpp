/*
 * Checks that a Multiaddr converts between text, binary, TCP endpoints and component lists without
 * losing or changing its meaning. A table of text and binary pairs is run in both directions, and
 * further lists hold spellings that are normalised and inputs that must be refused. The remaining
 * tests cover the trailing peer id, and equality and hashing, which must follow the binary form
 * rather than the text that was parsed. Both parse and from_bytes return something testable that
 * is empty on bad input, so the tests check it before use unless the literal is known to be valid.
 */
#include "p2p/core/multiaddr.hpp"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <vector>

namespace p2p {
namespace {

namespace ip = boost::asio::ip;

// Turns each pair of digits into one byte, "04c0" into 0x04 0xc0. An odd last digit is dropped
// silently, and a pair that does not start with a number makes stoi throw.
std::vector<std::uint8_t> hex(const std::string& h) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

// The Ed25519 peer id of the libp2p peer-id test vector key.
constexpr const char* kPeer = "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq";
// The same id as kPeer in binary: 38 bytes, which is the length 0x26 written before it in the
// table below.
constexpr const char* kPeerBytes = "0024080112201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e";

// The text must already be in canonical form, because it is compared with what to_string writes.
struct Known {
  std::string text;
  std::string binary;
};

// Text and binary forms that must map onto each other both ways. The first
// entries are the multiaddr repository's and the multiformats table's own.
const std::vector<Known> kKnown = {
    {"/ip4/192.0.2.42/tcp/443", "04c000022a0601bb"},
    {"/ip4/192.168.1.5/tcp/4001", "04c0a80105060fa1"},
    {"/ip4/224.0.0.251/udp/5353", "04e00000fb910214e9"},
    {"/ip6/::1/tcp/1", "2900000000000000000000000000000001060001"},
    {"/ip6/2001:db8::ff00:42:8329/udp/0", "2920010db8000000000000ff00004283299102" "0000"},
    {std::string("/p2p/") + kPeer, std::string("a50326") + kPeerBytes},
    {std::string("/ip4/10.0.0.1/tcp/4001/p2p/") + kPeer, std::string("040a00000106" "0fa1" "a50326") + kPeerBytes},
    {"/dns4/example.com/tcp/443", "360b6578616d706c652e636f6d0601bb"},
    {"/ip4/1.2.3.4/udp/4001/quic-v1", "0401020304" "91020fa1" "cd03"},
    {"/ip4/1.2.3.4/tcp/80/ws", "0401020304" "060050" "dd03"},
    {"/", ""},
};

// Each pair is checked in both directions, then the two parsed objects against each other. Ports
// are two bytes, high byte first: 443 is 0x01bb, so /tcp/443 ends in 01bb.
TEST(Multiaddr, KnownFormsMapBothWays) {
  for (const auto& k : kKnown) {
    SCOPED_TRACE(k.text);
    auto from_text = Multiaddr::parse(k.text);
    ASSERT_TRUE(from_text);
    EXPECT_EQ(from_text->bytes(), hex(k.binary));
    auto from_bin = Multiaddr::from_bytes(hex(k.binary));
    ASSERT_TRUE(from_bin);
    EXPECT_EQ(from_bin->to_string(), k.text);
    EXPECT_EQ(*from_bin, *from_text);
  }
}

TEST(Multiaddr, TextIsWrittenInCanonicalForm) {
  const std::pair<std::string, std::string> cases[] = {
      {std::string("/ipfs/") + kPeer, std::string("/p2p/") + kPeer},
      {"/ip6/0:0:0:0:0:0:0:1/tcp/1", "/ip6/::1/tcp/1"},
      {"/ip6/2001:DB8::1/tcp/1", "/ip6/2001:db8::1/tcp/1"},
      {"/ip4/1.2.3.4/tcp/0080", "/ip4/1.2.3.4/tcp/80"},
      {"/ip4/1.2.3.4/tcp/80/", "/ip4/1.2.3.4/tcp/80"},
  };
  // These inputs are accepted but written differently: the /ipfs name becomes /p2p, leading zeros
  // in a port go, IPv6 is shortened and lowercased, and a single trailing slash is dropped.
  for (const auto& [in, out] : cases) {
    auto a = Multiaddr::parse(in);
    ASSERT_TRUE(a) << in;
    EXPECT_EQ(a->to_string(), out);
  }
}

// Several entries sit right beside accepted forms: 65535 is the largest 16-bit port, so 65536
// fails, and one trailing slash is tolerated while two are not. A sign before a port is refused
// even where the number itself would fit.
TEST(Multiaddr, RejectsMalformedText) {
  const char* bad[] = {
      "",
      "ip4/1.2.3.4",
      "//ip4/1.2.3.4",
      "/ip4",
      "/ip4/",
      "/ip4/256.0.0.1",
      "/ip4/1.2.3",
      "/ip4/1.2.3.4/tcp",
      "/ip4/1.2.3.4/tcp/65536",
      "/ip4/1.2.3.4/tcp/-1",
      "/ip4/1.2.3.4/tcp/+1",
      "/ip4/1.2.3.4//tcp/1",
      "/ip4/1.2.3.4/tcp/1//",
      "/ip6/1.2.3.4",
      "/ip6/fe80::1%eth0",
      "/onion3/abc:1234",
      "/unknown/1",
      "/p2p/0OIl",                // not base58
      "/p2p/QmShort",             // base58, but not a multihash
      "/p2p/bafzbeie5745rpv2m6tjyuugywy4d5ewrqgqqhfnf445he3omzpjbx5xqxe",  // CID form, not supported
  };
  for (const char* b : bad) EXPECT_FALSE(Multiaddr::parse(b)) << b;
}

// The whole input must be consumed, and each number must use its shortest encoding: 84 00 decodes
// to 4, the ip4 code, but 04 is the one accepted spelling.
TEST(Multiaddr, RejectsMalformedBinary) {
  const char* bad[] = {
      "07",                 // unknown code
      "04c0a801",           // ip4 cut short
      "060f",               // port cut short
      "a5",                 // code, no length
      "a50326",             // length, no id
      "a5030400010203",     // not a multihash we accept
      "8400",               // non-minimal varint code
      "3603612f62",         // dns name with a slash
      "3600",               // empty dns name
      "04c0a80105ff",       // trailing garbage
  };
  for (const char* b : bad) EXPECT_FALSE(Multiaddr::from_bytes(hex(b))) << b;
}

TEST(Multiaddr, TcpEndpoint) {
  auto ep = Multiaddr::parse("/ip4/127.0.0.1/tcp/4001")->tcp_endpoint();
  ASSERT_TRUE(ep);
  EXPECT_EQ(*ep, ip::tcp::endpoint(ip::make_address("127.0.0.1"), 4001));

  // A trailing /p2p part does not stop an address from being a TCP endpoint.
  auto ep6 = Multiaddr::parse(std::string("/ip6/::1/tcp/9/p2p/") + kPeer)->tcp_endpoint();
  ASSERT_TRUE(ep6);
  EXPECT_EQ(*ep6, ip::tcp::endpoint(ip::make_address("::1"), 9));

  // Each of these parses, since the result is dereferenced, yet none is a plain IP address and TCP
  // port: a name would need resolving, and /ws puts another protocol on top.
  for (const char* not_tcp : {"/ip4/1.2.3.4/udp/1", "/dns4/example.com/tcp/1", "/ip4/1.2.3.4/tcp/1/ws", "/ip4/1.2.3.4",
                              "/tcp/1", "/ip4/1.2.3.4/udp/1/quic-v1"})
    EXPECT_FALSE(Multiaddr::parse(not_tcp)->tcp_endpoint()) << not_tcp;

  // Round trip through an endpoint; a v4-mapped IPv6 peer is named as IPv4.
  EXPECT_EQ(Multiaddr::from_tcp(*ep).to_string(), "/ip4/127.0.0.1/tcp/4001");
  EXPECT_EQ(Multiaddr::from_tcp(ip::tcp::endpoint(ip::make_address("::ffff:10.1.2.3"), 5)).to_string(),
            "/ip4/10.1.2.3/tcp/5");
  EXPECT_EQ(Multiaddr::from_tcp(*ep6).to_string(), "/ip6/::1/tcp/9");
}

TEST(Multiaddr, PeerIdSuffix) {
  const auto id = *PeerId::from_base58(kPeer);
  // A freshly generated key, so this id differs from kPeer.
  const auto other = PeerId::from_public_key(Keypair::generate());
  const auto base = *Multiaddr::parse("/ip4/10.0.0.1/tcp/4001");

  EXPECT_FALSE(base.peer_id());
  auto full = base.with_p2p(id);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->to_string(), std::string("/ip4/10.0.0.1/tcp/4001/p2p/") + kPeer);
  EXPECT_EQ(full->peer_id(), id);
  EXPECT_EQ(full->with_p2p(id), full);       // already there: unchanged
  EXPECT_FALSE(full->with_p2p(other));       // names another peer
  // Removing the suffix gives back the original address, and is harmless when there is none.
  EXPECT_EQ(full->without_p2p(), base);
  EXPECT_EQ(base.without_p2p(), base);

  // A /p2p in the middle (a relay) is not the address's peer.
  auto relayed = Multiaddr::parse(std::string("/ip4/1.2.3.4/tcp/1/p2p/") + kPeer + "/p2p-circuit");
  ASSERT_TRUE(relayed);
  EXPECT_FALSE(relayed->peer_id());
}

TEST(Multiaddr, EqualityAndHashFollowTheBinaryForm) {
  std::unordered_set<Multiaddr> set;
  set.insert(*Multiaddr::parse("/ip6/0::1/tcp/1"));
  set.insert(*Multiaddr::parse("/ip6/::1/tcp/1"));
  set.insert(*Multiaddr::parse("/ip6/::1/tcp/2"));
  // Three inserts leave two entries, because 0::1 and ::1 have the same bytes and differ in
  // spelling alone.
  EXPECT_EQ(set.size(), 2u);
  // An address built from binary must also hash like one parsed from text, or this lookup would
  // miss.
  EXPECT_TRUE(set.contains(*Multiaddr::from_bytes(hex("2900000000000000000000000000000001060001"))));

  // Component values are raw bytes in wire order: 0x0f 0xa1 is port 4001.
  auto built = Multiaddr::from_components({{Protocol::ip4, {127, 0, 0, 1}}, {Protocol::tcp, {0x0f, 0xa1}}});
  ASSERT_TRUE(built);
  EXPECT_EQ(built->to_string(), "/ip4/127.0.0.1/tcp/4001");
  EXPECT_EQ(built->components()[1].port(), 4001);
  // An ip4 value needs four bytes; three are refused here rather than when the address is later
  // used.
  EXPECT_FALSE(Multiaddr::from_components({{Protocol::ip4, {127, 0, 1}}}));
  // A part without an IP address, such as /tcp/5, is valid alone, which is what makes joining
  // useful.
  EXPECT_EQ(Multiaddr::parse("/ip4/1.2.3.4")->concat(*Multiaddr::parse("/tcp/5")).to_string(), "/ip4/1.2.3.4/tcp/5");
}

}  // namespace
}  // namespace p2p
