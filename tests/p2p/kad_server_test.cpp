// A server-mode Kademlia node answering a peer on loopback: closest peers,
// records, providers (only the sender may announce itself), ping, several
// requests on one stream, and the streams it refuses.
#include "p2p/core/varint.hpp"
#include "p2p/kad/behaviour.hpp"
#include "swarm_fixture.hpp"

#include <utility>

namespace p2p::testing {
namespace {

using kad::Message;

// Writes each request and reads its response (none for ADD_PROVIDER) on one stream.
swarm::StreamProtocol::Exchange ask(std::vector<Message> requests) {
  // The result travels as a std::any holding std::vector<Message>, the type exchange() casts back
  // to. The coroutine reads `requests` through the closure, so the function object must outlive
  // the exchange.
  return [requests = std::move(requests)](swarm::Stream& s) -> asio::awaitable<boost::system::result<std::any>> {
    std::vector<Message> replies;
    // `buf` lives across requests: one read can end inside a frame or bring bytes beyond it, and
    // both must be kept for the next decode.
    std::vector<std::uint8_t> buf, chunk(4096);
    for (const auto& request : requests) {
      const auto frame = kad::encode_frame(request);
      if (auto ec = co_await s.write(frame)) co_return boost::system::result<std::any>(boost::system::in_place_error, ec);
      // No response follows an ADD_PROVIDER; waiting here would stall the exchange, as the next
      // request is written only after this loop step ends.
      if (request.type() == Message::ADD_PROVIDER) continue;
      for (;;) {
        auto cut = varint::decode_frame(buf, 1 << 20);
        if (cut.status == varint::FrameStatus::ok) {
          replies.push_back(*kad::decode(cut.payload));
          buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(cut.consumed));
          break;
        }
        auto [ec, n] = co_await s.read_some(chunk);
        if (ec) co_return boost::system::result<std::any>(boost::system::in_place_error, ec);
        buf.insert(buf.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
      }
    }
    co_return std::any(std::move(replies));
  };
}

Message request(Message::MessageType type, const std::string& key) {
  Message m;
  m.set_type(type);
  m.set_key(key);
  return m;
}

std::string bytes_of(const PeerId& p) { return std::string(p.bytes().begin(), p.bytes().end()); }

// The server node and the test share `kad_`, so a test can fill the routing table, read the store
// or switch the mode directly. The client is given no Kademlia behaviour; ask() speaks the
// protocol for it.
class KadServer : public SwarmFixture {
 protected:
  void SetUp() override {
    Keypair key = Keypair::generate();
    // The behaviour needs its peer id before the node exists, so the key is made first and given
    // to both. With two keys the behaviour would take itself for a peer the server is not.
    kad_ = std::make_shared<kad::Behaviour>(rt_.engine().get_executor(), PeerId::from_public_key(key));
    kad_->set_mode(kad::Mode::server);
    server_ = &make_node({.with_ping = false, .extra = {kad_}, .keypair = key});
    client_ = &make_node({.with_ping = false});
    connect(*client_, *server_);
  }
  // The replies to `requests`, or the error that ended the exchange.
  boost::system::result<std::vector<Message>> exchange(std::vector<Message> requests) {
    const auto id = client_->streams->request(server_->id(), std::string(kad::kProtocol), ask(std::move(requests)));
    std::optional<boost::system::result<std::any>> outcome;
    EXPECT_TRUE(run_until([&] {
      for (const auto& o : client_->outcomes())
        if (o.request == id) outcome.emplace(std::as_const(o.result));
      return outcome.has_value();
    }));
    // Reached on timeout, when the EXPECT_TRUE above has already failed the test. So a hung stream
    // cannot pass for a refusal where a test expects an error.
    if (!outcome) return boost::system::result<std::vector<Message>>(boost::system::in_place_error, make_error_code(boost::system::errc::timed_out));
    if (!*outcome) return boost::system::result<std::vector<Message>>(boost::system::in_place_error, outcome->error());
    return std::any_cast<std::vector<Message>>(**outcome);
  }

  std::shared_ptr<kad::Behaviour> kad_;
  TestNode* server_ = nullptr;
  TestNode* client_ = nullptr;
};

TEST_F(KadServer, FindNodeAnswersTheClosestKnownPeers) {
  std::vector<PeerId> known;
  for (int i = 0; i < 30; ++i) {
    known.push_back(PeerId::from_public_key(Keypair::generate()));
    kad_->add_address(known.back(), *Multiaddr::parse("/ip4/10.0.0." + std::to_string(i + 1) + "/tcp/4001"));
  }
  // The asker must be in the table for its absence from the answer to mean anything.
  kad_->add_address(client_->id(), *Multiaddr::parse("/ip4/127.0.0.1/tcp/1"));
  const PeerId target = PeerId::from_public_key(Keypair::generate());
  auto replies = exchange({request(Message::FIND_NODE, bytes_of(target))});
  ASSERT_TRUE(replies) << replies.error().message();
  const Message& r = replies->at(0);
  EXPECT_EQ(r.type(), Message::FIND_NODE);
  ASSERT_EQ(r.closerpeers_size(), 20);
  // The table itself gives the expected list, with the client excluded; comparing index by index
  // below checks the order as well as the choice.
  const auto expected = kad_->routing_table().closest(kad::Key::of(target), 20, client_->id());
  for (int i = 0; i < 20; ++i) {
    auto info = kad::from_wire(r.closerpeers(i));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->peer, expected[static_cast<std::size_t>(i)].peer);
    EXPECT_NE(info->peer, client_->id());  // never the asker itself
    ASSERT_EQ(info->addresses.size(), 1u);
    // Added without a /p2p part, the address comes back naming its peer.
    EXPECT_EQ(info->addresses[0].peer_id(), info->peer);
    EXPECT_FALSE(info->connected);
  }
}

TEST_F(KadServer, RecordsProvidersAndPingOnOneStream) {
  Message put = request(Message::PUT_VALUE, "key");
  put.mutable_record()->set_key("key");
  put.mutable_record()->set_value("value");
  Message add = request(Message::ADD_PROVIDER, "content");
  const auto self = kad::to_wire({client_->id(), {*Multiaddr::parse("/ip4/10.9.9.9/tcp/9")}, false});
  const auto forged = kad::to_wire({PeerId::from_public_key(Keypair::generate()), {}, false});
  *add.add_providerpeers() = self;
  *add.add_providerpeers() = forged;  // someone else's name: ignored
  auto replies = exchange({put, request(Message::GET_VALUE, "key"), request(Message::GET_VALUE, "missing"), add,
                           request(Message::PING, "")});
  ASSERT_TRUE(replies) << replies.error().message();
  // Five requests, four replies: ADD_PROVIDER has none, so index 3 is the PING.
  ASSERT_EQ(replies->size(), 4u);
  EXPECT_EQ((*replies)[0].record().value(), "value");
  EXPECT_EQ((*replies)[1].record().value(), "value");
  EXPECT_FALSE((*replies)[2].has_record());
  EXPECT_EQ((*replies)[3].type(), Message::PING);
  // This counts keys, not providers: it would be 1 even if the forged entry were kept. The check
  // below that GET_PROVIDERS returns one provider rules that out.
  ASSERT_TRUE(run_until([&] { return kad_->store().provided_keys() == 1; }));

  // Another peer asking gets the announcer, with its announced address.
  auto& third = make_node({.with_ping = false});
  connect(third, *server_);
  const auto id = third.streams->request(server_->id(), std::string(kad::kProtocol), ask({request(Message::GET_PROVIDERS, "content")}));
  ASSERT_TRUE(run_until([&] {
    for (auto& o : third.outcomes())
      if (o.request == id) return true;
    return false;
  }));
  const auto providers = std::any_cast<std::vector<Message>>(*third.outcomes().back().result).at(0);
  ASSERT_EQ(providers.providerpeers_size(), 1);
  auto info = kad::from_wire(providers.providerpeers(0));
  EXPECT_EQ(info->peer, client_->id());
  EXPECT_EQ(info->addresses.at(0).to_string(), "/ip4/10.9.9.9/tcp/9");
  // The announcement said false, so the flag reflects the server's live connection to the client,
  // not what was sent.
  EXPECT_TRUE(info->connected);
}

TEST_F(KadServer, ACopyKeepsTheTimeItsOriginalHasLeft) {
  // A record passed on by re-replication says how long it has left; it
  // must not live here longer (else peers passing it back and forth would
  // keep it for ever). Without that field it gets the full lifetime.
  Message copy = request(Message::PUT_VALUE, "copy");
  copy.mutable_record()->set_key("copy");
  copy.mutable_record()->set_value("value");
  copy.mutable_record()->set_ttl(5);
  Message fresh = request(Message::PUT_VALUE, "fresh");
  fresh.mutable_record()->set_key("fresh");
  fresh.mutable_record()->set_value("value");
  // Taken before sending, so the server stores both records at or after this instant. With 5 s
  // left, `copy` is gone at before + 10 s as long as the exchange itself takes under 5 s. The
  // store takes the time as an argument, so nothing has to sleep.
  const auto before = kad::Clock::now();
  ASSERT_TRUE(exchange({copy, fresh}));
  const kad::Bytes copy_key{'c', 'o', 'p', 'y'}, fresh_key{'f', 'r', 'e', 's', 'h'};
  ASSERT_TRUE(kad_->store().get(copy_key, before));
  EXPECT_FALSE(kad_->store().get(copy_key, before + 10s));
  EXPECT_TRUE(kad_->store().get(fresh_key, before + 47h));
}

TEST_F(KadServer, RefusedStreams) {
  Message oversized = request(Message::PUT_VALUE, "big");
  oversized.mutable_record()->set_key("big");
  oversized.mutable_record()->set_value(std::string(20000, 'x'));  // over the 16 KiB message limit
  EXPECT_FALSE(exchange({oversized}));
  Message unknown;
  // No message type has the number 9; proto3 enums are open, so the value still goes out on the
  // wire.
  unknown.set_type(static_cast<Message::MessageType>(9));
  EXPECT_FALSE(exchange({unknown}));
  // The same PING is refused in client mode and answered after switching back, without the test
  // reconnecting: the mode decides, and the earlier refusals left the server answering.
  kad_->set_mode(kad::Mode::client);
  EXPECT_FALSE(exchange({request(Message::PING, "")}));
  kad_->set_mode(kad::Mode::server);
  EXPECT_TRUE(exchange({request(Message::PING, "")}));
}

}  // namespace
}  // namespace p2p::testing
