#pragma once
// Ping as a swarm behaviour (see protocol.hpp for the wire).
//
// On every connection the handler pings the peer right away and then every
// Config::interval on one reused outbound stream, and answers the peer's
// pings on inbound streams. Ping streams do not keep a connection open:
// a connection with nothing but pings on it still idles out. Each outbound
// ping's outcome reaches the engine loop as a BehaviourEvent holding a
// ping::Event. A peer that refuses the protocol is reported once
// (Error::unsupported) and not pinged again on that connection.
#include "p2p/ping/config.hpp"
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

// Lives on the connection's strand.
class Handler final : public swarm::ConnectionHandler {
 public:
  explicit Handler(Config config) : config_(config) {}

  void start(swarm::HandlerContext ctx) override;
  void on_inbound_stream(swarm::Stream stream) override;

 private:
  asio::awaitable<void> outbound();
  asio::awaitable<void> answer(std::shared_ptr<swarm::Stream> stream);

  Config config_;
  std::optional<swarm::HandlerContext> ctx_;
  std::deque<std::weak_ptr<swarm::Stream>> inbound_;
};

// Lives on the engine thread.
class Behaviour final : public swarm::Behaviour {
 public:
  explicit Behaviour(Config config = {}) : config_(config) {}

  std::vector<std::string> protocols() const override { return {std::string(kProtocol)}; }
  std::unique_ptr<swarm::ConnectionHandler> new_handler(const swarm::ConnectionInfo& info) override;
  void on_handler_event(const PeerId& peer, swarm::ConnectionId id, std::any event) override;
  // Queued results go out one per poll; the swarm polls after every
  // handler event, so the queue holds at most a few.
  std::optional<swarm::ToSwarm> poll() override;

 private:
  Config config_;
  std::deque<Event> events_;
};

}  // namespace p2p::ping
