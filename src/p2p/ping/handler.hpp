#pragma once
// Ping on one connection. Lives on the connection's strand.
//
// Pings the peer right away and then every Config::interval on one reused
// outbound stream, and answers the peer's pings on inbound streams. Ping
// streams do not keep a connection open. A peer that refuses the protocol
// is reported once (Error::unsupported) and not pinged again on that
// connection.
#include "p2p/ping/config.hpp"
#include "p2p/ping/protocol.hpp"
#include "p2p/swarm/handler.hpp"

#include <deque>
#include <memory>
#include <optional>
#include <variant>

namespace p2p::ping::handler {

// ---- from the behaviour: nothing ----
using FromBehaviour = swarm::NoMessages;
// ---- to the behaviour ----
// One outbound ping's round trip, or why it failed.
using Result = boost::system::result<Rtt>;
using ToBehaviour = std::variant<Result>;

class Handler final : public swarm::TypedHandler<FromBehaviour, ToBehaviour> {
 public:
  explicit Handler(Config config) : config_(config) {}

  void start(Context ctx) override;
  void on_inbound_stream(swarm::Stream stream) override;
  void on_behaviour_message(FromBehaviour) override {}

 private:
  asio::awaitable<void> outbound();
  asio::awaitable<void> answer(std::shared_ptr<swarm::Stream> stream);

  Config config_;
  std::optional<Context> ctx_;
  std::deque<std::weak_ptr<swarm::Stream>> inbound_;
};

}  // namespace p2p::ping::handler
