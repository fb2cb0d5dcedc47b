// Gossipsub between our own swarms on loopback: delivery and its refusals,
// forwarding along a chain, explicit peers, and a raw peer that floods or
// breaks the protocol.
#include "p2p/core/varint.hpp"
#include "p2p/gossipsub/behaviour.hpp"
#include "swarm_fixture.hpp"

#include <mutex>

namespace p2p::testing {
namespace {

namespace gs = gossipsub;
const std::string kTopic = "tavrin-chat";

// Fast timings so tests see several heartbeats.
gs::Config fast() {
  gs::Config c;
  c.heartbeat_initial_delay = 50ms;
  c.heartbeat_interval = 100ms;
  return c;
}

struct GossipNode {
  TestNode* node;
  std::shared_ptr<gs::Behaviour> gossip;

  std::vector<gs::MessageEvent> messages() const {
    std::vector<gs::MessageEvent> out;
    for (auto& b : node->all<swarm::BehaviourEvent>())
      if (auto* m = b.get<gs::MessageEvent>()) out.push_back(*m);
    return out;
  }
  std::size_t closed() const { return node->count<swarm::ConnectionClosed>(); }
};

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

class GossipsubRouter : public SwarmFixture {
 protected:
  GossipNode make_gossip(gs::Config config = fast(), bool subscribe = true) {
    Keypair key = Keypair::generate();
    auto gossip = std::make_shared<gs::Behaviour>(rt_.engine().get_executor(), key, config);
    if (subscribe) {
      EXPECT_TRUE(gossip->subscribe(kTopic).value());
    }
    auto& node = make_node({.with_ping = false, .extra = {gossip}, .keypair = key});
    return {&node, gossip};
  }
  // Connects and waits until each side knows the other as a topic peer.
  void join(GossipNode& a, GossipNode& b) {
    connect(*a.node, *b.node);
    ASSERT_TRUE(run_until([&] { return knows(a, b) && knows(b, a); }));
  }
  static bool knows(const GossipNode& a, const GossipNode& b) {
    auto peers = a.gossip->topic_peers(kTopic);
    return std::find(peers.begin(), peers.end(), b.node->id()) != peers.end();
  }
};

TEST_F(GossipsubRouter, PublishReachesSubscribersAndIsRefusedWhenItCannot) {
  auto a = make_gossip();
  auto b = make_gossip();
  EXPECT_EQ(a.gossip->publish(kTopic, bytes("alone")).error(), gs::Error::insufficient_peers);
  join(a, b);

  ASSERT_TRUE(a.gossip->publish(kTopic, bytes("hello")));
  ASSERT_TRUE(run_until([&] { return b.messages().size() == 1; }));
  const auto m = b.messages()[0];
  EXPECT_EQ(m.author, a.node->id());
  EXPECT_EQ(m.propagation_source, a.node->id());
  EXPECT_EQ(m.topic, kTopic);
  EXPECT_EQ(m.data, bytes("hello"));

  // 65,399 bytes of data is the most an 11-byte topic leaves in a 65,536-byte RPC.
  EXPECT_EQ(a.gossip->publish(kTopic, std::vector<std::uint8_t>(65400, 1)).error(), gs::Error::message_too_large);
  EXPECT_TRUE(a.gossip->publish(kTopic, std::vector<std::uint8_t>(65399, 2)));
  ASSERT_TRUE(run_until([&] { return b.messages().size() == 2; }));
  EXPECT_EQ(b.messages()[1].data.size(), 65399u);
  EXPECT_TRUE(a.messages().empty());  // our own messages are not delivered back to us
}

TEST_F(GossipsubRouter, ChainForwardsEachMessageOnceAndMeshesForm) {
  auto a = make_gossip();
  auto b = make_gossip();
  auto c = make_gossip();
  join(a, b);
  join(b, c);
  ASSERT_TRUE(run_until([&] { return b.gossip->mesh_peers(kTopic).size() == 2 && a.gossip->mesh_peers(kTopic).size() == 1; }));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(a.gossip->publish(kTopic, bytes("m" + std::to_string(i))));
  ASSERT_TRUE(c.gossip->publish(kTopic, bytes("from c")));
  ASSERT_TRUE(run_until([&] { return c.messages().size() == 5 && a.messages().size() == 1; }));
  run_for(500ms);  // heartbeats and gossip: still nothing twice
  EXPECT_EQ(c.messages().size(), 5u);
  EXPECT_EQ(b.messages().size(), 6u);
  EXPECT_EQ(a.messages().size(), 1u);
  for (const auto& m : c.messages()) {
    EXPECT_EQ(m.author, a.node->id());
    EXPECT_EQ(m.propagation_source, b.node->id());
  }
  // The counters: a's five (two bytes each) went to b alone; b relayed each
  // message once, to the side it did not come from.
  const auto& ca = a.gossip->counters();
  EXPECT_EQ(ca.published_messages, 5u);
  EXPECT_EQ(ca.published_bytes, 10u);
  EXPECT_EQ(a.gossip->last_publish_peers(), 1u);
  EXPECT_EQ(ca.received_messages, 1u);
  EXPECT_EQ(ca.received_bytes, 6u);
  const auto& cb = b.gossip->counters();
  EXPECT_EQ(cb.received_messages, 6u);
  EXPECT_EQ(cb.received_bytes, 16u);
  EXPECT_EQ(cb.relayed_messages, 6u);
  EXPECT_EQ(cb.relayed_bytes, 16u);
  EXPECT_EQ(cb.published_messages, 0u);
  for (const auto* n : {&a, &b, &c}) {
    EXPECT_EQ(n->gossip->counters().refused, 0u);
    EXPECT_EQ(n->gossip->counters().duplicates_dropped, 0u);
  }
  EXPECT_EQ(b.gossip->last_publish_peers(), 0u);
}

TEST_F(GossipsubRouter, ExplicitPeersAreDialledAndServedOutsideTheMesh) {
  auto a = make_gossip();
  auto b = make_gossip();
  b.node->swarm->add_address(a.node->id(), a.node->swarm->listen_addresses().at(0));
  b.gossip->add_explicit_peer(a.node->id());
  ASSERT_TRUE(run_until([&] { return knows(a, b) && knows(b, a); }));
  run_for(400ms);  // a few heartbeats: a grafts b, b answers with PRUNE
  EXPECT_TRUE(b.gossip->mesh_peers(kTopic).empty());
  EXPECT_TRUE(a.gossip->mesh_peers(kTopic).empty());
  ASSERT_TRUE(a.gossip->publish(kTopic, bytes("to an explicit peer")));
  ASSERT_TRUE(b.gossip->publish(kTopic, bytes("from an explicit peer")));
  ASSERT_TRUE(run_until([&] { return a.messages().size() == 1 && b.messages().size() == 1; }));
}

// A hand-driven peer: it reads what our node sends on the meshsub stream
// and writes crafted frames on a stream of its own.
class RawPeer {
 public:
  // Serves the reading side on `streams` (before its node is built).
  // With `reading` off it takes our stream and never reads from it.
  void install(swarm::StreamProtocol& streams, bool reading = true) {
    streams.serve(std::string(gs::kProtocolV11), [state = state_, reading](swarm::Stream s, PeerId) {
      return reading ? read(std::move(s), state) : hold(std::move(s));
    });
  }
  void bind(std::shared_ptr<swarm::StreamProtocol> streams) { streams_ = std::move(streams); }

  std::vector<pb::RPC> received() const {
    std::lock_guard lock(state_->mutex);
    return state_->received;
  }
  // Opens a stream and writes the frames, keeping the stream open.
  void send(const PeerId& to, std::vector<std::vector<std::uint8_t>> frames) {
    streams_->request(to, std::string(gs::kProtocolV11),
                      [frames = std::move(frames)](swarm::Stream& s) -> asio::awaitable<boost::system::result<std::any>> {
                        for (const auto& f : frames) {
                          if (auto ec = co_await s.write(f))
                            co_return boost::system::result<std::any>(boost::system::in_place_error, ec);
                        }
                        std::array<std::uint8_t, 1> b{};
                        co_await s.read_some(b);  // until the stream is reset or the connection ends
                        co_return std::any{};
                      });
  }

 private:
  struct State {
    mutable std::mutex mutex;  // the reader runs on a worker thread
    std::vector<pb::RPC> received;
  };
  static asio::awaitable<void> hold(swarm::Stream s) {
    asio::steady_timer forever(s.get_executor(), std::chrono::hours(1));
    co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  static asio::awaitable<void> read(swarm::Stream s, std::shared_ptr<State> state) {
    FrameReader reader(1 << 20);
    for (;;) {
      auto [ec, n] = co_await s.read_some(reader.prepare(4096));
      if (ec) co_return;
      reader.commit(n);
      for (auto next = reader.next(); next.status == FrameReader::Status::frame; next = reader.next()) {
        if (auto rpc = gs::decode_rpc(next.payload)) {
          std::lock_guard lock(state->mutex);
          state->received.push_back(std::move(*rpc));
        }
      }
    }
  }
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::shared_ptr<swarm::StreamProtocol> streams_;
};

std::vector<std::uint8_t> frame(const pb::RPC& rpc) { return *gs::encode_frame(rpc); }

pb::RPC subscription() {
  pb::RPC rpc;
  auto* s = rpc.add_subscriptions();
  s->set_subscribe(true);
  s->set_topic_id(kTopic);
  return rpc;
}

class GossipsubHostilePeer : public GossipsubRouter {
 protected:
  // Our node with `config`, and the raw peer connected to it and subscribed.
  void start(gs::Config config, bool raw_reads = true) {
    ours_ = make_gossip(config);
    raw_key_ = Keypair::generate();
    raw_node_ = &make_node({.with_ping = false,
                            .serve = [this, raw_reads](swarm::StreamProtocol& sp) { raw_.install(sp, raw_reads); },
                            .keypair = *raw_key_});
    raw_.bind(raw_node_->streams);
    connect(*raw_node_, *ours_.node);
    raw_.send(ours_.node->id(), {frame(subscription())});
    ASSERT_TRUE(run_until([&] {
      auto peers = ours_.gossip->topic_peers(kTopic);
      return peers.size() == 1 && (!raw_reads || !raw_.received().empty());
    }));
  }
  template <class F>
  std::size_t count(F&& f) const {
    std::size_t n = 0;
    for (const auto& rpc : raw_.received()) n += f(rpc);
    return n;
  }

  GossipNode ours_;
  std::optional<Keypair> raw_key_;
  TestNode* raw_node_ = nullptr;
  RawPeer raw_;
};

// No heartbeat during the test, so the per-heartbeat budgets never reset.
gs::Config no_heartbeat() {
  gs::Config c;
  c.heartbeat_initial_delay = 1h;
  return c;
}

TEST_F(GossipsubHostilePeer, IhaveFloodIsHeldToThePerHeartbeatBudgets) {
  gs::Config c = no_heartbeat();
  c.max_ihave_messages = 3;
  c.max_ihave_length = 50;
  start(c);
  std::vector<std::vector<std::uint8_t>> flood;
  for (int r = 0; r < 20; ++r) {
    pb::RPC rpc;
    auto* ihave = rpc.mutable_control()->add_ihave();
    ihave->set_topic_id(kTopic);
    for (int i = 0; i < 40; ++i) ihave->add_message_ids("unknown-" + std::to_string(r) + "-" + std::to_string(i));
    flood.push_back(frame(rpc));
  }
  raw_.send(ours_.node->id(), flood);
  auto asked = [&] {
    return count([](const pb::RPC& rpc) {
      std::size_t n = 0;
      for (const auto& w : rpc.control().iwant()) n += static_cast<std::size_t>(w.message_ids_size());
      return n;
    });
  };
  ASSERT_TRUE(run_until([&] { return asked() > 0; }));
  run_for(300ms);
  EXPECT_EQ(asked(), 50u);  // 40 + the 10 left of the budget; the other IHAVEs ignored
  EXPECT_EQ(ours_.closed(), 0u);
}

TEST_F(GossipsubHostilePeer, IwantIsAnsweredAtMostThreeTimesPerMessage) {
  start(no_heartbeat());
  auto id = ours_.gossip->publish(kTopic, bytes("asked for again and again"));
  ASSERT_TRUE(id);
  pb::RPC iwant;
  iwant.mutable_control()->add_iwant()->add_message_ids(*id);
  raw_.send(ours_.node->id(), std::vector<std::vector<std::uint8_t>>(8, frame(iwant)));
  auto copies = [&] {
    return count([](const pb::RPC& rpc) { return static_cast<std::size_t>(rpc.publish_size()); });
  };
  ASSERT_TRUE(run_until([&] { return copies() == 4; }));  // the publication and three answers
  run_for(300ms);
  EXPECT_EQ(copies(), 4u);
}

TEST_F(GossipsubHostilePeer, GraftDuringBackoffIsPruned) {
  start(no_heartbeat());
  pb::RPC graft;
  graft.mutable_control()->add_graft()->set_topic_id(kTopic);
  raw_.send(ours_.node->id(), {frame(graft)});
  ASSERT_TRUE(run_until([&] { return ours_.gossip->mesh_peers(kTopic).size() == 1; }));
  pb::RPC prune;
  auto* p = prune.mutable_control()->add_prune();
  p->set_topic_id(kTopic);
  p->set_backoff(60);
  raw_.send(ours_.node->id(), {frame(prune), frame(graft)});
  auto prunes = [&] {
    return count([](const pb::RPC& rpc) { return static_cast<std::size_t>(rpc.control().prune_size()); });
  };
  ASSERT_TRUE(run_until([&] { return prunes() == 1; }));
  const auto answer = [&] {
    for (const auto& rpc : raw_.received())
      for (const auto& pr : rpc.control().prune()) return pr;
    return pb::ControlPrune{};
  }();
  EXPECT_EQ(answer.topic_id(), kTopic);
  EXPECT_EQ(answer.backoff(), 60u);
  EXPECT_TRUE(ours_.gossip->mesh_peers(kTopic).empty());
}

// The queue is bounded in frames and in bytes; either bound refuses.
class GossipsubSlowReader : public GossipsubHostilePeer, public ::testing::WithParamInterface<std::pair<std::size_t, std::size_t>> {};

TEST_P(GossipsubSlowReader, APeerThatStopsReadingFillsItsQueueAndPublishingSaysSo) {
  gs::Config c = no_heartbeat();
  std::tie(c.connection_send_queue, c.connection_send_queue_bytes) = GetParam();
  start(c, false);
  run_for(200ms);  // our stream is open and its protocol known
  std::size_t accepted = 0;
  boost::system::error_code refusal;
  for (int i = 0; i < 40 && !refusal; ++i) {
    auto r = ours_.gossip->publish(kTopic, std::vector<std::uint8_t>(60000, static_cast<std::uint8_t>(i)));
    if (r)
      ++accepted;
    else
      refusal = r.error();
    run_for(50ms);
  }
  EXPECT_EQ(refusal, gs::Error::all_queues_full);
  // The stream's window (256 KiB) and a queue of three messages hold about seven.
  EXPECT_GE(accepted, 3u);
  EXPECT_LE(accepted, 12u);
}

INSTANTIATE_TEST_SUITE_P(Bounds, GossipsubSlowReader,
                         ::testing::Values(std::pair<std::size_t, std::size_t>{3, gs::Config{}.connection_send_queue_bytes},
                                           std::pair<std::size_t, std::size_t>{5000, 200'000}));

TEST_F(GossipsubHostilePeer, OversizedRpcsAndMessagesCostThemselvesOnly) {
  start(no_heartbeat());
  const Keypair& key = *raw_key_;
  const PeerId author = raw_node_->id();
  // An RPC over the receive bound (skipped unread), then one holding
  // messages over the transmit limit, one at it (65,399 bytes of data make
  // an RPC of exactly 65,536 bytes alone) and a small one, then another
  // message: all on one stream, which stays open.
  std::vector<std::uint8_t> over_bound;
  varint::append(over_bound, ours_.gossip->config().max_receive_size + 1);
  over_bound.resize(over_bound.size() + ours_.gossip->config().max_receive_size + 1, 0x0a);
  pb::RPC mixed, after;
  *mixed.add_publish() = gs::sign_message(key, author, kTopic, std::vector<std::uint8_t>(70000, 1), 1);
  *mixed.add_publish() = gs::sign_message(key, author, kTopic, std::vector<std::uint8_t>(65400, 2), 2);
  *mixed.add_publish() = gs::sign_message(key, author, kTopic, std::vector<std::uint8_t>(65399, 3), 3);
  *mixed.add_publish() = gs::sign_message(key, author, kTopic, bytes("small"), 4);
  *after.add_publish() = gs::sign_message(key, author, kTopic, bytes("after"), 5);
  raw_.send(ours_.node->id(), {over_bound, frame(mixed), frame(after)});
  ASSERT_TRUE(run_until([&] { return ours_.messages().size() == 3; })) << ours_.gossip->counters().refused;
  EXPECT_EQ(ours_.messages()[0].data, std::vector<std::uint8_t>(65399, 3));
  EXPECT_EQ(ours_.messages()[1].data, bytes("small"));
  EXPECT_EQ(ours_.messages()[2].data, bytes("after"));
  EXPECT_EQ(ours_.gossip->counters().refused, 3u);
  EXPECT_EQ(ours_.closed(), 0u);
}

TEST_F(GossipsubHostilePeer, CopiesOfAcceptedMessagesAreDroppedBeforeAnyCheck) {
  start(no_heartbeat());
  const PeerId author = raw_node_->id();
  const pb::Message valid = gs::sign_message(*raw_key_, author, kTopic, bytes("original"), 7);
  pb::Message forged_copy = valid;  // same id, other data, a signature that fits neither
  forged_copy.set_data("forged");
  pb::Message forged_new = forged_copy;  // a new id, never accepted
  forged_new.set_seqno(std::string("\0\0\0\0\0\0\0\x08", 8));
  auto rpc_of = [](const pb::Message& m) {
    pb::RPC rpc;
    *rpc.add_publish() = m;
    return frame(rpc);
  };
  raw_.send(ours_.node->id(), {rpc_of(valid)});
  ASSERT_TRUE(run_until([&] { return ours_.messages().size() == 1; }));

  struct Case {
    const char* name;
    pb::Message message;
    std::uint64_t duplicates, refused;
  };
  const Case cases[] = {
      {"an exact copy", valid, 1, 0},
      {"a forged copy of the accepted id: dropped unchecked", forged_copy, 2, 0},
      {"a forgery under a new id: checked and refused", forged_new, 2, 1},
  };
  for (const auto& c : cases) {
    raw_.send(ours_.node->id(), {rpc_of(c.message)});
    ASSERT_TRUE(run_until([&] {
      const auto& n = ours_.gossip->counters();
      return n.duplicates_dropped == c.duplicates && n.refused == c.refused;
    })) << c.name;
  }
  run_for(100ms);
  const auto& n = ours_.gossip->counters();
  EXPECT_EQ(n.duplicates_dropped, 2u);
  EXPECT_EQ(n.refused, 1u);
  ASSERT_EQ(ours_.messages().size(), 1u);
  EXPECT_EQ(ours_.messages()[0].data, bytes("original"));
}

TEST_F(GossipsubHostilePeer, BytesThatAreNoRpcCostTheConnection) {
  start(no_heartbeat());
  raw_.send(ours_.node->id(), {{0x03, 0x0a, 0xff, 0x01}});
  EXPECT_TRUE(run_until([&] { return ours_.closed() > 0; }));
}

}  // namespace
}  // namespace p2p::testing
