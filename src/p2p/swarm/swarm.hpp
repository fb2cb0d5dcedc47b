#pragma once
// The swarm: every connection of the node, the protocols served on them,
// and the event stream the engine loop consumes.
//
// Threading and ownership. The Swarm and its behaviours live on the
// engine context (one thread) and are called only from it; there are no
// locks. Each connection runs as its own task on a worker context (socket
// I/O, Noise, Yamux, the protocol handlers), the contexts taken in turn, so
// cipher work spreads over the cores. Connection tasks and swarm exchange
// messages only through bounded queues (config.hpp): a connection waits
// when the swarm is behind, the swarm stops taking connection messages
// while the engine loop has not taken its events, and a handler that
// cannot keep up holds back the behaviour's messages to it. Nothing grows
// without bound because a peer is fast or the engine loop slow.
//
// Destroying the Swarm closes every listener and connection; connection
// tasks end on their own shortly after.
#include "p2p/core/keys.hpp"
#include "p2p/swarm/behaviour.hpp"
#include "p2p/swarm/config.hpp"
#include "p2p/swarm/events.hpp"
#include "runtime/executor_source.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include <memory>
#include <optional>
#include <vector>

namespace p2p::swarm {

class Swarm {
 public:
  // `engine` must be single-threaded. Each connection task runs on the
  // executor `workers` gives for it, which must run one handler at a time
  // (in the node, the worker contexts taken in turn); the second form gives
  // each connection its own strand of one executor.
  Swarm(asio::any_io_executor engine, runtime::ExecutorSource workers, Keypair identity, Config config = {});
  Swarm(asio::any_io_executor engine, asio::any_io_executor workers, Keypair identity, Config config = {});
  ~Swarm();
  Swarm(const Swarm&) = delete;
  Swarm& operator=(const Swarm&) = delete;

  const PeerId& local_peer_id() const;

  // Adds a behaviour; do it before the first listen or dial. Fails when one
  // of its protocols is already served.
  boost::system::result<void> add_behaviour(std::shared_ptr<Behaviour> behaviour);

  // Binds a TCP listener (/ip4/<a>/tcp/<port> or /ip6/...). Errors are
  // immediate: unsupported address, address in use or not local. The
  // reachable addresses follow as NewListenAddr events.
  boost::system::result<ListenerId> listen(const Multiaddr& address);

  // Dials a peer at the addresses known for it (add_address and the
  // behaviours' addresses_of_peer), unless connected or dialling already.
  boost::system::result<ConnectionId> dial(const PeerId& peer);
  // Dials an address; a trailing /p2p/<id> is the peer the remote must
  // prove to be.
  boost::system::result<ConnectionId> dial(const Multiaddr& address);

  // Remembers an address of a peer for dial(PeerId). A trailing /p2p must
  // name the same peer.
  void add_address(const PeerId& peer, const Multiaddr& address);

  bool is_connected(const PeerId& peer) const;
  std::vector<PeerId> connected_peers() const;
  // Closes every connection to `peer`; ConnectionClosed events follow.
  void disconnect(const PeerId& peer);
  // The addresses reported by NewListenAddr so far.
  std::vector<Multiaddr> listen_addresses() const;

  // The event stream. It never ends.
  //
  // The next event, if one is ready.
  std::optional<SwarmEvent> try_next_event();
  // Completes when an event is ready. Consumes nothing, so it is safe to
  // cancel (the engine loop waits on it and on its channel together).
  asio::awaitable<void> wait_event();
  // Waits for and takes the next event. Cancelling it takes nothing and
  // ends it with a system_error (operation_aborted).
  asio::awaitable<SwarmEvent> next_event();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace p2p::swarm
