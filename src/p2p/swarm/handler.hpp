#pragma once
// The per-connection half of a behaviour.
//
// Each behaviour gives every established connection one ConnectionHandler.
// The handler lives on that connection's strand (a worker thread), never on
// the engine thread: it owns the streams of its protocol on the connection
// and talks to its behaviour only through messages (HandlerContext::emit
// upwards, ConnectionHandler::on_behaviour_message downwards), both carried
// by the bounded queues between connection and swarm. It must share no
// mutable state with its behaviour.
#include "p2p/swarm/stream.hpp"
#include "p2p/swarm/types.hpp"

#include <boost/system/result.hpp>

#include <any>
#include <cstddef>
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

  // Hands `event` to the behaviour (Behaviour::on_handler_event on the
  // engine thread). Waits while the queue towards the swarm is full, which
  // is the back-pressure that keeps a fast peer from outrunning the node.
  // False once the connection is closing (the event is dropped). Safe to
  // cancel; a cancelled event is dropped.
  asio::awaitable<bool> emit(std::any event) const;

  // Runs `task` on the strand for as long as the connection lives. When the
  // connection closes every task is cancelled (terminal cancellation), and
  // the handler is destroyed only after all of them have finished.
  void spawn(asio::awaitable<void> task) const;

  // This handler's vote to keep the connection open although no stream is
  // open (default: no).
  void set_keep_alive(bool keep) const;

  // True once the connection has begun to close.
  bool closing() const;

 private:
  Connection* connection_;
  std::size_t index_;
};

class ConnectionHandler {
 public:
  virtual ~ConnectionHandler() = default;

  // Called once, on the strand, when the connection starts serving.
  virtual void start(HandlerContext ctx) { (void)ctx; }
  // A stream the peer opened for one of the behaviour's protocols, already
  // negotiated (Stream::protocol() tells which).
  virtual void on_inbound_stream(Stream stream) = 0;
  // A message the behaviour sent with ToSwarm NotifyHandler.
  virtual void on_behaviour_message(std::any message) { (void)message; }
};

}  // namespace p2p::swarm
