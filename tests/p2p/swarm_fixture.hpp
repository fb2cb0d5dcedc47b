#pragma once
// Two or more of our swarms on loopback, driven by the test thread as the
// engine context and two worker threads, as in the node.
#include "p2p/ping/behaviour.hpp"
#include "p2p/swarm/stream_protocol.hpp"
#include "p2p/swarm/swarm.hpp"
#include "runtime/runtime.hpp"
#include "support/run_until.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace p2p::testing {

namespace swarm = p2p::swarm;
using namespace std::chrono_literals;

struct TestNode {
  std::unique_ptr<swarm::Swarm> swarm;
  std::shared_ptr<ping::Behaviour> ping;
  std::shared_ptr<swarm::StreamProtocol> streams;
  std::shared_ptr<std::vector<swarm::SwarmEvent>> events = std::make_shared<std::vector<swarm::SwarmEvent>>();

  const PeerId& id() const { return swarm->local_peer_id(); }

  template <class T>
  std::vector<T> all() const {
    std::vector<T> out;
    for (auto& e : *events)
      if (auto* t = std::get_if<T>(&e)) out.push_back(*t);
    return out;
  }
  template <class T>
  std::size_t count() const {
    return all<T>().size();
  }
  std::vector<ping::Event> pings() const {
    std::vector<ping::Event> out;
    for (auto& b : all<swarm::BehaviourEvent>())
      if (auto* p = b.get<ping::Event>()) out.push_back(*p);
    return out;
  }
  std::vector<swarm::StreamProtocol::Outcome> outcomes() const {
    std::vector<swarm::StreamProtocol::Outcome> out;
    for (auto& b : all<swarm::BehaviourEvent>())
      if (auto* o = b.get<swarm::StreamProtocol::Outcome>()) out.push_back(*o);
    return out;
  }
  // The first listen address, with /p2p/<id>.
  Multiaddr address() const { return *swarm->listen_addresses().at(0).with_p2p(id()); }
};

struct NodeOptions {
  swarm::Config config{};
  ping::Config ping{};
  bool listen = true;       // on 127.0.0.1, any port
  bool with_ping = true;
  bool collect = true;      // take every event into TestNode::events
  std::function<void(swarm::StreamProtocol&)> serve{};  // protocols to serve
  std::vector<std::shared_ptr<swarm::Behaviour>> extra{};
  std::optional<Keypair> keypair{};  // a fresh one if empty
};

class SwarmFixture : public ::testing::Test {
 protected:
  ~SwarmFixture() override {
    // Stop the collectors before their swarms go.
    for (auto& s : stops_) s->emit(boost::asio::cancellation_type::terminal);
    run_for(20ms);
    for (auto& n : nodes_) n->swarm.reset();
    // Let the listeners' aborted accepts finish while the runtime still runs:
    // each holds a socket of a worker context.
    run_for(20ms);
  }

  // A swarm with ping, a StreamProtocol and any extra behaviours.
  TestNode& make_node() { return make_node(NodeOptions{}); }
  TestNode& make_node(NodeOptions o) {
    auto node = std::make_unique<TestNode>();
    node->swarm = std::make_unique<swarm::Swarm>(rt_.engine().get_executor(), rt_.worker_source(),
                                                 o.keypair ? *o.keypair : Keypair::generate(), o.config);
    node->streams = std::make_shared<swarm::StreamProtocol>();
    if (o.serve) o.serve(*node->streams);
    if (o.with_ping) {
      node->ping = std::make_shared<ping::Behaviour>(o.ping);
      EXPECT_TRUE(node->swarm->add_behaviour(node->ping));
    }
    EXPECT_TRUE(node->swarm->add_behaviour(node->streams));
    for (auto& b : o.extra) EXPECT_TRUE(node->swarm->add_behaviour(b));
    if (o.listen) {
      EXPECT_TRUE(node->swarm->listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0")));
    }
    if (o.collect) start_collecting(*node);
    nodes_.push_back(std::move(node));
    return *nodes_.back();
  }

  void start_collecting(TestNode& node) {
    stops_.push_back(std::make_unique<boost::asio::cancellation_signal>());
    boost::asio::co_spawn(rt_.engine(), collect(node.swarm.get(), node.events),
                          boost::asio::bind_cancellation_slot(stops_.back()->slot(), boost::asio::detached));
  }

  // Dials b from a and waits until both sides count the connection.
  void connect(TestNode& from, TestNode& to) {
    ASSERT_TRUE(from.swarm->dial(to.address()));
    ASSERT_TRUE(run_until([&] { return from.swarm->is_connected(to.id()) && to.swarm->is_connected(from.id()); }));
  }

  // Runs the engine context until `done` holds or `timeout` passes.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
    return test_support::run_until(rt_.engine(), done, timeout, 5ms);
  }
  void run_for(std::chrono::milliseconds d) {
    run_until([] { return false; }, d);
  }

  runtime::Runtime rt_{2};

 private:
  static boost::asio::awaitable<void> collect(swarm::Swarm* s, std::shared_ptr<std::vector<swarm::SwarmEvent>> out) {
    for (;;) out->push_back(co_await s->next_event());
  }
  std::vector<std::unique_ptr<TestNode>> nodes_;
  std::vector<std::unique_ptr<boost::asio::cancellation_signal>> stops_;
};

}  // namespace p2p::testing
