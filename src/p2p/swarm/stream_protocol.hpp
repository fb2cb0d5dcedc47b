#pragma once
// A behaviour for simple stream protocols that need no node-wide state:
// each inbound stream is served by a coroutine of its own, and the engine
// thread can run one-off exchanges on a peer's connection (open a stream,
// run a coroutine on it, get its result back as an event).
//
// The coroutines run on the connection's strand, not on the engine
// thread: they must not touch state shared with anything else.
#include "p2p/swarm/behaviour.hpp"

#include <boost/system/result.hpp>

#include <any>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <variant>

namespace p2p::swarm {

namespace stream_protocol {
// One outbound exchange; its result comes back in StreamProtocol::Outcome.
using Exchange = std::function<asio::awaitable<boost::system::result<std::any>>(Stream& stream)>;

// ---- from the behaviour ----
struct Request {
  std::uint64_t id;
  std::string protocol;
  Exchange exchange;
};
using FromBehaviour = std::variant<Request>;
// ---- to the behaviour ----
struct Reply {
  std::uint64_t id;
  boost::system::result<std::any> result;
};
using ToBehaviour = std::variant<Reply>;
}  // namespace stream_protocol

class StreamProtocol final : public TypedBehaviour<stream_protocol::FromBehaviour, stream_protocol::ToBehaviour> {
 public:
  // Serves one inbound stream; `peer` is the remote.
  using Server = std::function<asio::awaitable<void>(Stream stream, PeerId peer)>;
  using Exchange = stream_protocol::Exchange;

  // The event reporting a request's end (a BehaviourEvent).
  struct Outcome {
    std::uint64_t request;
    PeerId peer;
    boost::system::result<std::any> result;  // the exchange's result, or why it never ran
  };

  // Registers a served protocol; only before the behaviour joins a swarm.
  void serve(std::string protocol, Server server);

  // Opens a stream for `protocol` on a connection to `peer` and runs
  // `exchange` on it. Fails at once (as an Outcome) when the peer is not
  // connected, or later when the stream cannot be opened or the connection
  // closes first. Returns the request's number.
  std::uint64_t request(const PeerId& peer, std::string protocol, Exchange exchange);

  std::vector<std::string> protocols() const override;
  std::unique_ptr<Handler> make_handler(const ConnectionInfo& info) override;
  void on_connection_established(const ConnectionInfo& info, std::size_t others) override;
  void on_connection_closed(const ConnectionInfo& info, std::size_t remaining) override;
  void on_handler_event(const PeerId& peer, ConnectionId id, stream_protocol::ToBehaviour event) override;
  std::optional<ToSwarm> poll() override;

 private:
  class ExchangeHandler;

  void finish(std::uint64_t id, const PeerId& peer, boost::system::result<std::any> result);

  std::map<std::string, Server> servers_;
  std::unordered_map<PeerId, std::set<ConnectionId>> connected_;
  // Requests handed to a connection, so its closing can fail them.
  std::unordered_map<ConnectionId, std::set<std::uint64_t>> in_flight_;
  std::unordered_map<std::uint64_t, PeerId> request_peer_;
  std::deque<ToSwarm> out_;
  std::uint64_t next_request_ = 1;
};

}  // namespace p2p::swarm
