#pragma once
// The swarm's state (internal to the swarm). One Impl lives on the engine
// context; its members are defined by concern: swarm.cpp (the API, the
// connections' messages and the polling of behaviours), dial.cpp,
// listen.cpp; the address book is address_book.hpp.
#include "p2p/swarm/address_book.hpp"
#include "p2p/swarm/connection.hpp"
#include "p2p/swarm/swarm.hpp"
#include "p2p/transport/notify.hpp"
#include "p2p/transport/tcp.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

namespace p2p::swarm {

namespace detail {

inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// How often a command held for a full connection queue is offered again.
inline constexpr auto kSendRetry = std::chrono::milliseconds(2);

// The swarm's own coroutines call into the behaviours; an exception there
// is a bug, and it must stop the engine loudly rather than leave a swarm
// that silently serves nothing any more.
inline void rethrow(std::exception_ptr e) {
  if (e) std::rethrow_exception(e);
}

}  // namespace detail

struct Swarm::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::any_io_executor engine_ex, runtime::ExecutorSource workers_source, Keypair id, Config cfg);

  struct Entry {
    Role role = Role::dialer;
    bool established = false;
    bool close_requested = false;
    std::optional<PeerId> peer;  // expected (dialling) or authenticated (established)
    Endpoint endpoint;           // known once established; remote known for inbound
    std::shared_ptr<CommandChannel> commands;
    // A dial by peer id started while no connection to that peer was
    // established: the only kind that can cross the peer's own dial. A dial
    // made beside a connection on purpose (an AutoNAT dial-back) is not.
    bool blind = false;
    std::uint64_t started = 0;      // `sequence` when the dial started
    std::uint64_t established_at = 0;  // `sequence` when it was established
  };

  struct Listener {
    tcp::TcpListener socket;
    bool closed = false;
  };

  asio::any_io_executor engine;
  runtime::ExecutorSource workers;
  Keypair identity;
  PeerId local_peer;
  Config config;
  std::shared_ptr<MessageChannel> inbox;
  std::shared_ptr<const ProtocolTable> protocols;
  std::shared_ptr<const ConnectionShared> shared;
  std::vector<std::shared_ptr<Behaviour>> behaviours;
  std::size_t poll_cursor = 0;

  std::unordered_map<ConnectionId, Entry> connections;
  std::uint64_t sequence = 0;  // orders dial starts and establishments
  std::unordered_map<PeerId, std::vector<ConnectionId>> established;
  std::unordered_map<PeerId, std::size_t> dialing;
  std::size_t pending_incoming = 0;
  // Dials by peer id held back while a connection from one of the peer's
  // hosts is being set up: most likely the peer dialling us (dial.cpp).
  struct HeldDial {
    PeerId peer;
    ConnectionId id;
    std::vector<Multiaddr> addresses;
  };
  std::vector<HeldDial> held_dials;
  bool held_dials_due = false;  // an inbound set-up ended: look at them again

  AddressBook address_book;
  std::unordered_map<ListenerId, std::shared_ptr<Listener>> listeners;
  std::vector<Multiaddr> listen_addrs;
  ListenerId next_listener = 1;

  std::deque<SwarmEvent> events;
  Notify event_ready;
  Notify room;
  Notify incoming_room;  // a set-up of an inbound connection ended
  bool drain_posted = false;
  bool sending_pending = false;
  bool started = false;
  bool shut_down = false;

  void rebuild_shared();
  void start();
  bool full() const { return events.size() >= config.event_buffer; }
  void push_event(SwarmEvent ev);

  // ---- connection messages (swarm.cpp) ----
  static asio::awaitable<void> pump(std::shared_ptr<Impl> self);
  void handle(std::monostate&) {}
  void handle(msg::Established& m);
  void handle(msg::SetupFailed& m);
  void handle(msg::HandlerEvent& m);
  void handle(msg::Closed& m);
  // Reports and forgets a connection that never got established.
  void fail_pending(ConnectionId id, Entry& entry, error_code error);
  void incoming_done();
  void release_dialing(const PeerId& peer);
  // Of two connections to `peer` dialled both ways at once, the inbound
  // one established after our blind dial started at `since`, if any.
  std::optional<ConnectionId> crossing(const PeerId& peer, std::uint64_t since) const;

  // ---- behaviours (swarm.cpp) ----
  void schedule_drain();
  // Polls the behaviours in turn until none has anything, the event queue
  // is full, or a command is waiting for room in a connection's queue.
  void drain();
  void perform(std::size_t behaviour, ToSwarm request);
  Entry* target(const PeerId& peer, std::optional<ConnectionId> id);
  void send_command(const std::shared_ptr<CommandChannel>& channel, Command command);
  static asio::awaitable<void> send_later(std::shared_ptr<Impl> self, std::shared_ptr<CommandChannel> channel,
                                          Command command);
  void close(Entry& entry);
  void close_peer(const PeerId& peer);

  // ---- dialling (dial.cpp) ----
  // The addresses worth trying: TCP over IP, without a /p2p naming
  // another peer, each once.
  std::vector<Multiaddr> usable(const std::optional<PeerId>& peer, std::vector<Multiaddr> candidates) const;
  boost::system::result<ConnectionId> dial_peer(const PeerId& peer, std::vector<Multiaddr> extra, ConnectionId id = next_connection_id());
  // Dials the addresses as one connection attempt; a /p2p on the first
  // names the peer they must all prove to be.
  boost::system::result<ConnectionId> dial_addresses(std::vector<Multiaddr> candidates, ConnectionId id = next_connection_id());
  boost::system::result<ConnectionId> start_dial(ConnectionId id, std::optional<PeerId> peer, std::vector<Multiaddr> addresses);
  // Whether an inbound connection from the host of one of `addresses` is
  // being set up.
  bool inbound_pending_from(const std::vector<Multiaddr>& addresses) const;
  // Dials the held dials whose hosts no longer have a set-up under way,
  // unless their peer got connected meanwhile.
  void resume_held_dials();

  // ---- listening (listen.cpp) ----
  boost::system::result<ListenerId> listen(const Multiaddr& address);
  static asio::awaitable<void> accept_loop(std::shared_ptr<Impl> self, ListenerId id,
                                           std::shared_ptr<Listener> listener);
  void accept(tcp::Socket socket, asio::any_io_executor strand);

  // ---- the end (swarm.cpp) ----
  void shutdown();
};

}  // namespace p2p::swarm
