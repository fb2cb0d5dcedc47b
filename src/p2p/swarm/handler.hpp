#pragma once
// The per-connection half of a behaviour.
//
// Each behaviour gives every established connection one ConnectionHandler.
// The handler lives on that connection's strand (a worker thread), never on
// the engine thread: it owns the streams of its protocol on the connection
// and talks to its behaviour only through messages (TypedContext::emit
// upwards, TypedHandler::on_behaviour_message downwards), both carried by
// the bounded queues between connection and swarm. It must share no
// mutable state with its behaviour. Protocols derive from TypedHandler,
// whose two variants say what may cross (message.hpp).
#include "p2p/swarm/message.hpp"
#include "p2p/swarm/stream.hpp"
#include "p2p/swarm/types.hpp"

#include <boost/system/result.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace p2p::swarm {

class Connection;

// A handler's access to its connection. Cheap to copy; valid until the
// handler is destroyed; every call is made on the connection's strand.
class HandlerContext {
 public:
  HandlerContext(Connection* connection, std::size_t index) : connection_(connection), index_(index) {}

  asio::any_io_executor executor() const;
  const ConnectionInfo& info() const;
  const PeerId& peer() const { return info().peer; }

  // Opens a stream and negotiates the first of `protocols` the peer
  // accepts. The returned Stream counts for keep-alive. Errors: the
  // connection is closing, the peer accepts none of them, the negotiation
  // exceeds its time limit, or the stream fails. Safe to cancel midway
  // (the half-open stream is reset).
  asio::awaitable<boost::system::result<Stream>> open_stream(std::vector<std::string> protocols) const;

  // Runs `task` on the strand for as long as the connection lives. When the
  // connection closes every task is cancelled (terminal cancellation), and
  // the handler is destroyed only after all of them have finished.
  void spawn(asio::awaitable<void> task) const;

  // This handler's vote to keep the connection open although no stream is
  // open (default: no).
  void set_keep_alive(bool keep) const;

  // True once the connection has begun to close.
  bool closing() const;

 protected:
  // TypedContext's emit, erased.
  asio::awaitable<bool> emit_message(Message message) const;

 private:
  Connection* connection_;
  std::size_t index_;
};

// The handler's context as its protocol sees it: emit() takes only the
// protocol's ToBehaviour.
template <class To>
class TypedContext : public HandlerContext {
 public:
  explicit TypedContext(HandlerContext ctx) : HandlerContext(ctx) {}

  // Hands `event` to the behaviour (TypedBehaviour::on_handler_event on the
  // engine thread). Waits while the queue towards the swarm is full, which
  // is the back-pressure that keeps a fast peer from outrunning the node.
  // False once the connection is closing (the event is dropped). Safe to
  // cancel; a cancelled event is dropped. Name the event before the
  // co_await: GCC 12 destroys a temporary converted inside a co_await
  // expression twice.
  asio::awaitable<bool> emit(To event) const { return emit_message(Message::of(std::move(event))); }
};

// The erased handler the connection holds. Protocols derive from
// TypedHandler below, never from this directly.
class ConnectionHandler {
 public:
  virtual ~ConnectionHandler() = default;

  // A stream the peer opened for one of the behaviour's protocols, already
  // negotiated (Stream::protocol() tells which).
  virtual void on_inbound_stream(Stream stream) = 0;

  // The connection's side (called on the strand).
  virtual void attach(HandlerContext ctx) = 0;
  virtual void deliver(Message message) = 0;
};

// A protocol's handler. `From` is its FromBehaviour, `To` its ToBehaviour
// (both std::variants); its behaviour is a TypedBehaviour<From, To>.
template <class From, class To>
class TypedHandler : public ConnectionHandler {
 public:
  using FromBehaviour = From;
  using ToBehaviour = To;
  using Context = TypedContext<To>;

  // Called once, on the strand, when the connection starts serving.
  virtual void start(Context ctx) { (void)ctx; }
  // A message the behaviour sent (TypedBehaviour::notify_handler).
  virtual void on_behaviour_message(From message) = 0;

  void attach(HandlerContext ctx) final { start(Context(ctx)); }
  void deliver(Message message) final {
    if (auto m = message.take<From>()) on_behaviour_message(std::move(*m));
  }
};

// The handler of a behaviour that needs nothing per connection.
class DummyHandler final : public TypedHandler<NoMessages, NoMessages> {
 public:
  void on_inbound_stream(Stream) override {}
  void on_behaviour_message(NoMessages) override {}
};

}  // namespace p2p::swarm
