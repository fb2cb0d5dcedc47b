// A peer flooding our Kademlia server cannot make it hold more than its
// bounds: records past the store's limit are refused (the stream reset),
// provider announcements past the key limit are dropped and each keeps a
// bounded address list, and request streams past the per-connection limit
// are reset at once while the ones being served end at the idle limit.
#include "p2p/core/varint.hpp"
#include "p2p/kad/behaviour.hpp"
#include "swarm_fixture.hpp"

#include <utility>

namespace p2p::testing {
namespace {

using kad::Message;

constexpr std::size_t kRecords = 16;
constexpr std::size_t kKeys = 16;
constexpr std::size_t kStreams = 4;

kad::Config small_config() {
  kad::Config c;
  c.max_records = kRecords;
  c.max_provided_keys = kKeys;
  c.max_inbound_streams = kStreams;
  c.inbound_idle_timeout = 2s;
  return c;
}

// Writes the requests (or, with none, the first byte of one that never
// comes whole), then reads until the stream ends; the result is the number
// of responses and how long the stream lasted.
swarm::StreamProtocol::Exchange flood(std::vector<Message> requests) {
  return [requests = std::move(requests)](swarm::Stream& s) -> asio::awaitable<boost::system::result<std::any>> {
    const auto start = std::chrono::steady_clock::now();
    for (const auto& request : requests) {
      const auto frame = kad::encode_frame(request);
      if (co_await s.write(frame)) break;
    }
    if (requests.empty()) {
      const std::vector<std::uint8_t> partial{0x20};
      co_await s.write(partial);
    }
    std::size_t replies = 0;
    std::vector<std::uint8_t> buf, chunk(4096);
    for (;;) {
      auto cut = varint::decode_frame(buf, 1 << 20);
      if (cut.status == varint::FrameStatus::ok) {
        ++replies;
        buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(cut.consumed));
        continue;
      }
      auto [ec, n] = co_await s.read_some(chunk);
      if (ec) break;
      buf.insert(buf.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
    }
    co_return std::any(std::pair{replies, std::chrono::steady_clock::now() - start});
  };
}

class KadFlood : public SwarmFixture {
 protected:
  void SetUp() override {
    Keypair key = Keypair::generate();
    kad_ = std::make_shared<kad::Behaviour>(rt_.engine().get_executor(), PeerId::from_public_key(key), small_config());
    kad_->set_mode(kad::Mode::server);
    server_ = &make_node({.with_ping = false, .extra = {kad_}, .keypair = key});
    client_ = &make_node({.with_ping = false});
    connect(*client_, *server_);
  }
  // Lets the connection tasks end while the swarms and the runtime are still there.
  void TearDown() override {
    client_->swarm->disconnect(server_->id());
    run_until([&] { return !client_->swarm->is_connected(server_->id()) && !server_->swarm->is_connected(client_->id()); });
    run_for(200ms);
  }
  // Runs the exchanges at once; each one's (responses, duration). A stream
  // reset before the exchange ran counts as (0, 0).
  std::vector<std::pair<std::size_t, std::chrono::steady_clock::duration>> run(std::vector<std::vector<Message>> streams) {
    std::vector<std::uint64_t> ids;
    for (auto& requests : streams)
      ids.push_back(client_->streams->request(server_->id(), std::string(kad::kProtocol), flood(std::move(requests))));
    std::vector<std::pair<std::size_t, std::chrono::steady_clock::duration>> out;
    EXPECT_TRUE(run_until([&] {
      out.clear();
      for (const auto& o : client_->outcomes())
        if (std::find(ids.begin(), ids.end(), o.request) != ids.end())
          out.push_back(o.result ? std::any_cast<std::pair<std::size_t, std::chrono::steady_clock::duration>>(*o.result)
                                 : std::pair{std::size_t{0}, std::chrono::steady_clock::duration{}});
      return out.size() == ids.size();
    }, 20s));
    return out;
  }

  std::shared_ptr<kad::Behaviour> kad_;
  TestNode* server_ = nullptr;
  TestNode* client_ = nullptr;
};

Message put(std::size_t i) {
  Message m;
  m.set_type(Message::PUT_VALUE);
  m.set_key("key " + std::to_string(i));
  m.mutable_record()->set_key(m.key());
  m.mutable_record()->set_value(std::string(8000, 'v'));
  return m;
}

TEST_F(KadFlood, RecordsStopAtTheStoreLimit) {
  std::size_t accepted = 0;
  for (std::size_t round = 0; round < 4; ++round) {
    // Each stream carries puts until the server refuses one and resets it.
    std::vector<Message> requests;
    for (std::size_t i = 0; i < 16; ++i) requests.push_back(put(round * 16 + i));
    for (const auto& [replies, took] : run({requests})) accepted += replies;
  }
  EXPECT_EQ(accepted, kRecords);
  EXPECT_EQ(kad_->store().records(), kRecords);
  // An existing key may still be overwritten.
  EXPECT_EQ(run({{put(0)}}).at(0).first, 1u);
  EXPECT_LE(kad_->store().payload_bytes(), kRecords * (8000 + 3 * 16 + 64));
}

TEST_F(KadFlood, ProviderAnnouncementsStayWithinTheirBounds) {
  const kad::Config defaults;
  std::vector<Message> requests;
  for (std::size_t i = 0; i < 4 * kKeys; ++i) {
    Message add;
    add.set_type(Message::ADD_PROVIDER);
    add.set_key("content " + std::to_string(i));
    kad::PeerInfo self{client_->id(), {}, false};
    for (int a = 0; a < 100; ++a)
      self.addresses.push_back(*Multiaddr::parse("/ip4/10.0." + std::to_string(a) + ".1/tcp/4001"));
    *add.add_providerpeers() = kad::to_wire(self);
    requests.push_back(std::move(add));
  }
  Message ping;
  ping.set_type(Message::PING);
  requests.push_back(ping);  // answered once every announcement before it is handled
  auto out = run({requests});
  EXPECT_EQ(out.at(0).first, 1u);
  EXPECT_EQ(kad_->store().provided_keys(), kKeys);
  for (std::size_t i = 0; i < kKeys; ++i) {
    const std::string key = "content " + std::to_string(i);
    auto providers = kad_->store().providers(kad::Bytes(key.begin(), key.end()), kad::Clock::now());
    ASSERT_EQ(providers.size(), 1u);
    EXPECT_EQ(providers[0].addresses.size(), defaults.max_provider_addresses);
  }
}

TEST_F(KadFlood, StreamsBeyondTheLimitAreResetAtOnce) {
  // Streams that send a request's first byte only: served ones wait for
  // the rest until the idle limit, the others are reset straight away.
  auto out = run(std::vector<std::vector<Message>>(5 * kStreams));
  std::size_t served = 0;
  for (const auto& [replies, took] : out)
    if (took >= 1500ms) ++served;
  EXPECT_EQ(served, kStreams);
  // The connection survives and serves again.
  Message ping;
  ping.set_type(Message::PING);
  EXPECT_EQ(run({{ping}}).at(0).first, 1u);
}

}  // namespace
}  // namespace p2p::testing
