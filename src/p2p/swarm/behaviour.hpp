#pragma once
// The node-wide half of a protocol.
//
// A Behaviour lives on the engine thread with the swarm and is called only
// from there. It learns about connections through the hooks below, gives
// each connection a ConnectionHandler (which runs on the connection's
// strand, see handler.hpp), and asks the swarm for things by returning
// them from poll(): events for the engine loop, dials, messages to its
// handlers, connection closes. The swarm polls a behaviour after each of
// its hooks and whenever the behaviour calls wake(); it stops polling while
// its own event queue is full, so whatever a behaviour buffers between
// polls is bounded by the behaviour itself.
//
// A behaviour with a handler derives from TypedBehaviour, whose variants
// say what it and its handlers exchange (message.hpp); one that needs
// nothing per connection derives from Behaviour and gives DummyHandlers.
#include "p2p/swarm/handler.hpp"
#include "p2p/swarm/message.hpp"
#include "p2p/swarm/types.hpp"

#include <boost/system/error_code.hpp>

#include <any>
#include <cassert>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace p2p::swarm {

// What poll() may ask of the swarm.
struct GenerateEvent {
  std::any event;  // becomes SwarmEvent BehaviourEvent
};
struct DialRequest {
  std::optional<PeerId> peer;        // dial this peer (known addresses are added)
  std::vector<Multiaddr> addresses;  // and/or these addresses
  ConnectionId id = next_connection_id();  // the connection's id, should it come about
};
// Made by TypedBehaviour::notify_handler.
struct NotifyHandler {
  PeerId peer;
  std::optional<ConnectionId> connection;  // any one of the peer's connections if empty
  Message message;                         // reaches TypedHandler::on_behaviour_message
};
struct CloseConnection {
  PeerId peer;
  std::optional<ConnectionId> connection;  // every connection to the peer if empty
};
using ToSwarm = std::variant<GenerateEvent, DialRequest, NotifyHandler, CloseConnection>;

class Behaviour {
 public:
  virtual ~Behaviour() = default;

  // The protocols the handlers accept on inbound streams. Read once, when
  // the behaviour is added; two behaviours may not claim the same one.
  virtual std::vector<std::string> protocols() const { return {}; }

  // This behaviour's handler for a newly established connection.
  virtual std::unique_ptr<ConnectionHandler> new_handler(const ConnectionInfo& info) = 0;

  // `others` counts the peer's other established connections.
  virtual void on_connection_established(const ConnectionInfo& info, std::size_t others) {
    (void)info, (void)others;
  }
  // `remaining` counts the peer's connections still established.
  virtual void on_connection_closed(const ConnectionInfo& info, std::size_t remaining) {
    (void)info, (void)remaining;
  }
  virtual void on_dial_failure(const std::optional<PeerId>& peer, ConnectionId id, boost::system::error_code error) {
    (void)peer, (void)id, (void)error;
  }
  virtual void on_new_listen_addr(const Multiaddr& address) { (void)address; }
  // A message one of this behaviour's handlers emitted, erased;
  // TypedBehaviour opens it. A behaviour without one cannot be sent any.
  virtual void on_handler_message(const PeerId& peer, ConnectionId id, Message message) {
    (void)peer, (void)id, (void)message;
    detail::count_mismatch();
    assert(!"a handler message for a behaviour that declares none");
  }
  // Addresses this behaviour knows for `peer` (a routing table), used when
  // the peer is dialled by id.
  virtual std::vector<Multiaddr> addresses_of_peer(const PeerId& peer) {
    (void)peer;
    return {};
  }
  // The next request, if any.
  virtual std::optional<ToSwarm> poll() { return std::nullopt; }

  // Set by the swarm when the behaviour is added.
  void set_waker(std::function<void()> waker) { waker_ = std::move(waker); }

 protected:
  // Tells the swarm that poll() has something new that did not come from
  // one of the hooks above (a timer of the behaviour's own fired). Engine
  // thread only.
  void wake() {
    if (waker_) waker_();
  }

 private:
  std::function<void()> waker_;
};

// A behaviour whose handlers are TypedHandler<From, To>.
template <class From, class To>
class TypedBehaviour : public Behaviour {
 public:
  using Handler = TypedHandler<From, To>;

  // This behaviour's handler for a newly established connection.
  virtual std::unique_ptr<Handler> make_handler(const ConnectionInfo& info) = 0;
  // An event one of the handlers emitted.
  virtual void on_handler_event(const PeerId& peer, ConnectionId id, To event) = 0;

  std::unique_ptr<ConnectionHandler> new_handler(const ConnectionInfo& info) final { return make_handler(info); }
  void on_handler_message(const PeerId& peer, ConnectionId id, Message message) final {
    if (auto event = message.take<To>()) on_handler_event(peer, id, std::move(*event));
  }

 protected:
  // The request (for poll()) that hands `message` to the handler on
  // `connection`, or on any one of the peer's connections if empty.
  static NotifyHandler notify_handler(PeerId peer, std::optional<ConnectionId> connection, From message) {
    return NotifyHandler{std::move(peer), connection, Message::of(std::move(message))};
  }
};

}  // namespace p2p::swarm
