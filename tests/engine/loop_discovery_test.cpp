// The engine loop's handling of mDNS discoveries, fed by hand to a real
// node: one line per entry in order, the address in Kademlia before the
// explicit gossip peer is dialled by id (so the dial finds it and the
// connection comes up), one explicit peer for several addresses, nothing
// for our own id or for expiries. Runs in a namespace of its own (the
// nodes' mDNS members multicast).
#include "engine/loop.hpp"
#include "engine/node.hpp"
#include "runtime/runtime.hpp"
#include "support/printed_lines.hpp"
#include "support/run_until.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

namespace engine {
namespace {

using namespace std::chrono_literals;
using p2p::Multiaddr;
using p2p::PeerId;

class LoopDiscovery : public ::testing::Test {
 protected:
  LoopDiscovery() {
    a_ = std::move(*build_node(derive_identity(InstanceRole::First, "discovery-test-a"), rt_.engine().get_executor(),
                               rt_.worker_source()));
    b_ = std::move(*build_node(derive_identity(InstanceRole::First, "discovery-test-b"), rt_.engine().get_executor(),
                               rt_.worker_source()));
  }
  ~LoopDiscovery() override {
    a_.reset();
    b_.reset();
    run_until([] { return false; }, 20ms);
  }

  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
    // After each slice, drain both nodes' events as the loop would, without
    // printing them.
    return test_support::run_until(rt_.engine(), done, timeout, 2ms, [this] {
      for (auto* n : {a_.get(), b_.get()})
        while (auto e = n ? n->try_next_event() : std::nullopt)
          if (std::holds_alternative<p2p::swarm::ConnectionEstablished>(*e)) established_.push_back(n);
    });
  }

  // B listens on loopback only: it announces nothing by mDNS, so A learns
  // of it only from the events the tests hand in.
  Multiaddr listen_b() {
    EXPECT_TRUE(b_->listen("/ip4/127.0.0.1/tcp/0"));
    return *b_->swarm().listen_addresses().at(0).with_p2p(b_->local_peer_id());
  }

  static p2p::swarm::SwarmEvent discovered(std::vector<p2p::mdns::Entry> entries) {
    return p2p::swarm::BehaviourEvent{p2p::mdns::Discovered{std::move(entries)}};
  }

  test_support::PrintedLines printed_;
  runtime::Runtime rt_{2};
  std::unique_ptr<Node> a_, b_;
  std::vector<Node*> established_;
};

TEST_F(LoopDiscovery, EachEntryIsPrintedAddedToKademliaAndDialledAsAnExplicitPeer) {
  const Multiaddr at = listen_b();
  const PeerId b = b_->local_peer_id();
  const Multiaddr second = *Multiaddr::parse("/ip4/10.99.0.1/tcp/9/p2p/" + b.to_base58());

  (void)printed_.out();
  handle_event(*a_, discovered({{b, at}, {b, second}}), *printed_.writer);
  const std::string out = printed_.out();
  EXPECT_EQ(out, "🌐 Discovered peer: " + b.to_base58() + " at " + at.to_string() + "\n" +
                     "🌐 Discovered peer: " + b.to_base58() + " at " + second.to_string() + "\n");

  const auto* entry = a_->behaviour().kademlia->routing_table().find(b);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->addresses.size(), 2u);
  EXPECT_TRUE(a_->behaviour().gossipsub->is_explicit(b));
  // Dialled by id from what Kademlia knows: one connection, on loopback.
  ASSERT_TRUE(run_until([&] { return a_->swarm().is_connected(b); }));
  run_until([] { return false; }, 200ms);
  EXPECT_EQ(std::count(established_.begin(), established_.end(), a_.get()), 1);
}

TEST_F(LoopDiscovery, OurOwnIdAndExpiriesChangeNothing) {
  const PeerId self = a_->local_peer_id();
  const Multiaddr ours = *Multiaddr::parse("/ip4/10.99.0.1/tcp/9/p2p/" + self.to_base58());
  const Multiaddr at = listen_b();
  const PeerId b = b_->local_peer_id();

  (void)printed_.out();
  handle_event(*a_, discovered({{self, ours}}), *printed_.writer);
  handle_event(*a_, p2p::swarm::BehaviourEvent{p2p::mdns::Expired{{{b, at}}}}, *printed_.writer);
  EXPECT_EQ(printed_.out(), "");
  EXPECT_EQ(a_->behaviour().kademlia->routing_table().find(self), nullptr);
  EXPECT_EQ(a_->behaviour().kademlia->routing_table().find(b), nullptr);
  EXPECT_FALSE(a_->behaviour().gossipsub->is_explicit(b));

  // An expiry after the discovery leaves the peer where it was.
  (void)printed_.out();
  handle_event(*a_, discovered({{b, at}}), *printed_.writer);
  handle_event(*a_, p2p::swarm::BehaviourEvent{p2p::mdns::Expired{{{b, at}}}}, *printed_.writer);
  (void)printed_.out();
  EXPECT_NE(a_->behaviour().kademlia->routing_table().find(b), nullptr);
  EXPECT_TRUE(a_->behaviour().gossipsub->is_explicit(b));
}

}  // namespace
}  // namespace engine
