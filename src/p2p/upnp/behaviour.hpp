#pragma once
// UPnP IGD port mapping as a swarm behaviour (no libp2p protocol; the
// gateway speaks SSDP and SOAP, see gateway.hpp).
//
// At the first private IPv4 TCP listen address it tries once, on the
// blocking pool, to map that port on the LAN's gateway. Found and mapped:
// a Mapped event, and the mapping is renewed every Config::renew_every.
// No gateway (the usual case on a LAN without one): a NoGateway event and
// nothing more; the node runs on without it.
//
// Lives on the engine thread; only the gateway calls leave it.
#include "p2p/upnp/config.hpp"
#include "p2p/upnp/gateway.hpp"
#include "p2p/swarm/behaviour.hpp"

#include <boost/asio/steady_timer.hpp>

#include <deque>
#include <functional>
#include <memory>

namespace p2p::upnp {

namespace asio = boost::asio;

// BehaviourEvents.
struct Mapped {
  Mapping mapping;
};
struct NoGateway {};

class Behaviour final : public swarm::Behaviour {
 public:
  // `map` is the blocking gateway call (map_port outside tests).
  using MapPort = std::function<std::optional<Mapping>(const Config&, std::uint16_t)>;
  Behaviour(asio::any_io_executor engine, Config config = {}, MapPort map = map_port);
  ~Behaviour() override;

  // swarm::Behaviour
  std::unique_ptr<swarm::ConnectionHandler> new_handler(const swarm::ConnectionInfo& info) override;
  void on_new_listen_addr(const Multiaddr& address) override;
  std::optional<swarm::ToSwarm> poll() override;

 private:
  void attempt();
  void done(std::optional<Mapping> mapping);

  asio::any_io_executor engine_;
  Config config_;
  MapPort map_;
  std::optional<std::uint16_t> port_;  // set at the first attempt
  bool mapped_ = false;
  std::deque<swarm::ToSwarm> out_;
  asio::steady_timer renew_timer_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);  // the blocking call's return checks it
};

}  // namespace p2p::upnp
