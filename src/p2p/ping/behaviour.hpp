#pragma once
// Ping as a swarm behaviour (see protocol.hpp for the wire).
//
// Every connection gets a handler (handler.hpp) that pings the peer and
// answers its pings. Ping streams do not keep a connection open: a
// connection with nothing but pings on it still idles out. Each outbound
// ping's outcome reaches the engine loop as a BehaviourEvent holding a
// ping::Event.
#include "p2p/ping/config.hpp"
#include "p2p/ping/handler.hpp"
#include "p2p/ping/protocol.hpp"
#include "p2p/swarm/behaviour.hpp"

#include <deque>
#include <memory>

namespace p2p::ping {

struct Event {
  PeerId peer;
  swarm::ConnectionId connection = 0;
  boost::system::result<Rtt> result;  // the round trip, or why the ping failed
};

// Lives on the engine thread.
class Behaviour final : public swarm::TypedBehaviour<handler::FromBehaviour, handler::ToBehaviour> {
 public:
  explicit Behaviour(Config config = {}) : config_(config) {}

  std::vector<std::string> protocols() const override { return {std::string(kProtocol)}; }
  std::unique_ptr<Handler> make_handler(const swarm::ConnectionInfo& info) override;
  void on_handler_event(const PeerId& peer, swarm::ConnectionId id, handler::ToBehaviour event) override;
  // Queued results go out one per poll; the swarm polls after every
  // handler event, so the queue holds at most a few.
  std::optional<swarm::ToSwarm> poll() override;

 private:
  Config config_;
  std::deque<Event> events_;
};

}  // namespace p2p::ping
