#include "engine/loop.hpp"

#include "util/print_line.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <iostream>
#include <random>

namespace engine {

namespace {

// An item from the console is published unchanged on the chat topic. A
// refusal (no subscribed peer, too large, a duplicate) drops it silently.
void publish(Node& node, const EngineCommand& item) {
  (void)node.behaviour().gossipsub->publish(std::string(kChatTopic), item);
}

}  // namespace

void handle_event(Node& node, const p2p::swarm::SwarmEvent& event) {
  if (auto* listen = std::get_if<p2p::swarm::NewListenAddr>(&event)) {
    util::print_line(std::cout, "📍 Node is sovereign at: " + listen->address.to_string());
    return;
  }
  const auto* behaviour = std::get_if<p2p::swarm::BehaviourEvent>(&event);
  const auto* discovered = behaviour ? behaviour->get<p2p::mdns::Discovered>() : nullptr;
  if (!discovered) return;  // expiries, connections, pings ... need nothing from the loop
  for (const auto& [peer, address] : discovered->peers) {
    // The mDNS member never reports us; should our id come from elsewhere
    // (a peer copying our answer), printing it and dialling ourselves would
    // only mislead.
    if (peer == node.local_peer_id()) continue;
    util::print_line(std::cout, "🌐 Discovered peer: " + peer.to_base58() + " at " + address.to_string());
    // The address first: the explicit peer is dialled by id at once, from
    // what the members know of it.
    (void)node.behaviour().kademlia->add_address(peer, address);
    node.behaviour().gossipsub->add_explicit_peer(peer);
  }
}

asio::awaitable<void> run_engine_loop(Node& node, runtime::Receiver<EngineCommand>& engine_rx) {
  using namespace asio::experimental::awaitable_operators;
  std::mt19937 rng(std::random_device{}());
  std::bernoulli_distribution channel_first(0.5);
  for (;;) {
    const bool channel_before_node = channel_first(rng);
    // Once every sender is gone the channel stays at end-of-stream; only
    // the node is waited for then.
    const bool channel_open = !engine_rx.ended();
    if (channel_open)
      co_await (engine_rx.wait() || node.wait_event());
    else
      co_await node.wait_event();
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;

    for (int turn = 0; turn < 2; ++turn) {
      if ((turn == 0) == channel_before_node) {
        if (auto item = engine_rx.try_recv()) {
          publish(node, *item);
          break;
        }
      } else if (auto event = node.try_next_event()) {
        handle_event(node, *event);
        break;
      }
    }
  }
}

}  // namespace engine
