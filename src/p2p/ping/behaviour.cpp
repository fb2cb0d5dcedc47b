/*
 * Queues the results that connection handlers emit and hands them to the swarm one per poll,
 * oldest first.
 */
#include "p2p/ping/behaviour.hpp"

namespace p2p::ping {

std::unique_ptr<Behaviour::Handler> Behaviour::make_handler(const swarm::ConnectionInfo&) {
  return std::make_unique<handler::Handler>(config_);
}

void Behaviour::on_handler_event(const PeerId& peer, swarm::ConnectionId id, handler::ToBehaviour event) {
  // Result is the variant's sole alternative; with a second one, this std::get could throw.
  events_.push_back(Event{peer, id, std::get<handler::Result>(std::move(event))});
}

std::optional<swarm::ToSwarm> Behaviour::poll() {
  if (events_.empty()) return std::nullopt;
  Event e = std::move(events_.front());
  events_.pop_front();
  return swarm::ToSwarm(swarm::GenerateEvent{std::move(e)});
}

}  // namespace p2p::ping
