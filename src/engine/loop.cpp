#include "engine/loop.hpp"

#include "engine/state/status.hpp"
#include "engine/status_book.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <array>
#include <random>

namespace engine {

namespace {

// An item from the console is published unchanged on the chat topic. A
// refusal (no subscribed peer, too large, a duplicate) drops it silently;
// only the status book notes it.
void publish(Node& node, StatusBook& book, const EngineCommand& item) {
  auto& gossip = *node.behaviour().gossipsub;
  const bool taken = gossip.publish(std::string(kChatTopic), item).has_value();
  book.published(item.size(), taken ? gossip.last_publish_peers() : 0);
}

// A request the console still waits for gets the snapshot; one it gave up
// on (its reply closed) costs nothing.
void answer(Node& node, const StatusBook& book, const StatusRequest& request) {
  if (!request.reply->is_open()) return;
  (void)request.reply->try_send(boost::system::error_code{}, book.snapshot(node));
}

}  // namespace

void handle_event(Node& node, const p2p::swarm::SwarmEvent& event, runtime::LineWriter& output) {
  if (auto* listen = std::get_if<p2p::swarm::NewListenAddr>(&event)) {
    output.out("📍 Node is sovereign at: " + listen->address.to_string());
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
    output.out("🌐 Discovered peer: " + peer.to_base58() + " at " + address.to_string());
    // The address first: the explicit peer is dialled by id at once, from
    // what the members know of it.
    (void)node.behaviour().kademlia->add_address(peer, address);
    node.behaviour().gossipsub->add_explicit_peer(peer);
  }
}

asio::awaitable<void> run_engine_loop(Node& node, runtime::Receiver<EngineCommand>& engine_rx, StatusDesk& desk,
                                      runtime::LineWriter& output) {
  using namespace asio::experimental::awaitable_operators;
  StatusBook book;
  std::mt19937 rng(std::random_device{}());
  enum Source { channel, network, status };
  std::array<Source, 3> order{channel, network, status};
  for (;;) {
    // Each source is as likely as the others to be tried first.
    std::shuffle(order.begin(), order.end(), rng);
    // Once every sender is gone the engine channel stays at end-of-stream;
    // only the node and the status desk are waited for then.
    const bool channel_open = !engine_rx.ended();
    if (channel_open)
      co_await (engine_rx.wait() || node.wait_event() || desk.wait());
    else
      co_await (node.wait_event() || desk.wait());
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;

    for (Source source : order) {
      if (source == channel) {
        if (auto item = engine_rx.try_recv()) {
          publish(node, book, *item);
          break;
        }
      } else if (source == network) {
        if (auto event = node.try_next_event()) {
          book.observe(node, *event);
          handle_event(node, *event, output);
          break;
        }
      } else if (auto request = desk.try_take()) {
        answer(node, book, *request);
        break;
      }
    }
  }
}

}  // namespace engine
