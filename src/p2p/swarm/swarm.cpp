// The swarm's API, the messages of its connections, and the polling of
// its behaviours. Dialling is dial.cpp, listening listen.cpp.
#include "p2p/swarm/swarm.hpp"

#include "p2p/swarm/error.hpp"
#include "p2p/swarm/swarm_impl.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <atomic>

namespace p2p::swarm {

using boost::system::result;
using detail::kTuple;
using detail::rethrow;

// A configured event buffer of 0 is raised to 1, so the inbox can hold a message even while pump()
// is not receiving.
Swarm::Impl::Impl(asio::any_io_executor engine_ex, runtime::ExecutorSource workers_source, Keypair id, Config cfg)
    : engine(engine_ex),
      workers(std::move(workers_source)),
      identity(std::move(id)),
      local_peer(PeerId::from_public_key(identity)),
      config(cfg),
      inbox(std::make_shared<MessageChannel>(engine_ex, std::max<std::size_t>(1, cfg.connection_event_buffer))),
      protocols(std::make_shared<ProtocolTable>()),
      address_book(cfg.max_address_book_peers, cfg.max_addresses_per_peer),
      event_ready(engine_ex),
      room(engine_ex),
      incoming_room(engine_ex) {
  rebuild_shared();
}

// Builds a new const snapshot instead of changing the old one: whoever still holds the former
// pointer, perhaps on another strand, goes on reading unchanged data. Must run again whenever
// `protocols` is replaced.
void Swarm::Impl::rebuild_shared() {
  shared = std::make_shared<const ConnectionShared>(ConnectionShared{identity, config, inbox, protocols});
}

// Not part of the constructor because shared_from_this() works only once a shared_ptr owns the
// Impl. The flag keeps it to one pump, however often listen() and others call this.
void Swarm::Impl::start() {
  if (started) return;
  started = true;
  asio::co_spawn(engine, pump(shared_from_this()), rethrow);
}

// Does not check for room itself: pump() and drain() test full() before they start work, so one
// message that yields several events can overshoot the limit a little.
void Swarm::Impl::push_event(SwarmEvent ev) {
  events.push_back(std::move(ev));
  event_ready.notify();
}

// ---- connection messages ----

asio::awaitable<void> Swarm::Impl::pump(std::shared_ptr<Impl> self) {
  // Waiting for room before receiving is the back pressure: while the application leaves events
  // unread, messages stay in the bounded inbox.
  for (;;) {
    while (self->full() && !self->shut_down) co_await self->room.wait();
    if (self->shut_down) co_return;
    auto received = co_await self->inbox->async_receive(kTuple);
    auto& [ec, message] = received;
    if (ec || self->shut_down) co_return;
    std::visit([&](auto& m) { self->handle(m); }, message);
    // incoming_done() only marks held dials as due; they are resumed here, once the message that
    // freed the slot has been handled in full.
    if (self->held_dials_due) self->resume_held_dials();
    self->drain();
  }
}

// Decides whether a connection that finished its set-up is kept. The tests run in order: a close
// asked for meanwhile, a dial to ourselves, a crossed dial, then the limit per peer. A refusal
// takes the same path as a failed set-up; otherwise the handlers are made, the task is started and
// the behaviours hear of it before the application does.
void Swarm::Impl::handle(msg::Established& m) {
  auto it = connections.find(m.id);
  if (it == connections.end()) return;
  Entry& entry = it->second;
  if (entry.role == Role::dialer && entry.peer) release_dialing(*entry.peer);
  error_code deny;
  std::optional<ConnectionId> crossed;  // established, dialled the other way: to close
  // operator[] creates an empty list for a new peer, which the refusal path has to remove again.
  auto& peer_conns = established[m.peer];
  if (entry.close_requested)
    deny = make_error_code(Error::closed_locally);
  else if (m.peer == local_peer)
    deny = make_error_code(Error::dial_self);
  else if (auto other = entry.role == Role::dialer && entry.blind ? crossing(m.peer, entry.started) : std::nullopt) {
    // Two nodes that found each other at once dialled each other at once.
    // Both sides keep the same connection, the one the smaller peer id
    // dialled, whichever was established first: a pair of nodes then
    // holds one connection (one set of streams, pings and queues), not two.
    // Each side judges when its own dial completes, so at least the side
    // whose dial completed last sees the crossing; a connection a peer
    // opens beside an existing one on purpose (an AutoNAT dial-back) is
    // never taken for one.
    const Role keep = local_peer < m.peer ? Role::dialer : Role::listener;
    // Example: if our id is the smaller, `keep` is dialer, so our dial stays and the inbound
    // connection is closed below; if it is the larger, our dial is denied. The limit is not tested
    // in this branch, so with a limit of 1 the peer briefly has two connections until the other
    // one's Closed arrives.
    if (entry.role != keep)
      deny = make_error_code(Error::crossed_dial);
    else
      crossed = other;
  } else if (peer_conns.size() >= config.max_connections_per_peer)
    deny = make_error_code(Error::connection_limit);
  if (deny) {
    // is_connected() and connected_peers() look only at the keys, so an empty list left behind
    // would make the peer appear connected.
    if (peer_conns.empty()) established.erase(m.peer);
    (void)entry.commands->try_send(error_code{}, Command(cmd::Deny{deny}));
    // Erases the entry, so the Deny has to be sent before this and `entry` must not be used after
    // it.
    fail_pending(m.id, entry, deny);
    return;
  }

  entry.established = true;
  // A running count, not a clock time: crossing() compares it with the `started` value of a dial
  // to tell which came first.
  entry.established_at = ++sequence;
  entry.peer = m.peer;
  entry.endpoint = m.endpoint;
  ConnectionInfo info{m.peer, m.id, m.endpoint};
  std::vector<std::unique_ptr<ConnectionHandler>> handlers;
  // Handlers are in the order of `behaviours`, so one index names a behaviour and its handler in
  // both HandlerEvent and Notify.
  handlers.reserve(behaviours.size());
  for (auto& b : behaviours) handlers.push_back(b->new_handler(info));
  // The queue is empty until Start, so this cannot fail for room; it fails
  // only if the task is gone, whose Closed message then follows.
  (void)entry.commands->try_send(error_code{}, Command(cmd::Start{std::move(handlers)}));
  if (entry.role == Role::listener) incoming_done();
  // Counted before the new id is added: for a peer's second connection the behaviours get 1, while
  // the event below reports 2.
  const std::size_t others = peer_conns.size();
  peer_conns.push_back(m.id);
  for (auto& b : behaviours) b->on_connection_established(info, others);
  push_event(ConnectionEstablished{m.peer, m.id, m.endpoint, peer_conns.size()});
  // Closed only after the new connection is in the list, so the peer stays connected throughout
  // and the old one's closing reports a remaining count above zero.
  if (crossed) {
    // Its ConnectionClosed follows; the peer closes it too.
    send_command(connections.at(*crossed).commands, Command(cmd::Close{make_error_code(Error::crossed_dial)}));
  }
}

// Finds an inbound connection of this peer established after our dial began. With `since` 5, one
// established at 3 was there before the dial and does not count; one at 8 does.
std::optional<ConnectionId> Swarm::Impl::crossing(const PeerId& peer, std::uint64_t since) const {
  auto it = established.find(peer);
  if (it == established.end()) return std::nullopt;
  for (ConnectionId id : it->second) {
    auto c = connections.find(id);
    if (c != connections.end() && c->second.role == Role::listener && c->second.established_at > since &&
        !c->second.close_requested)
      return id;
  }
  return std::nullopt;
}

// A denied connection is already erased, so a later message about the same id stops at the lookup
// and the failure is not reported twice.
void Swarm::Impl::handle(msg::SetupFailed& m) {
  auto it = connections.find(m.id);
  if (it == connections.end()) return;
  if (it->second.role == Role::dialer && it->second.peer) release_dialing(*it->second.peer);
  fail_pending(m.id, it->second, m.error);
}

// Reports and forgets a connection that never got established.
void Swarm::Impl::fail_pending(ConnectionId id, Entry& entry, error_code error) {
  // `entry` refers into `connections`, so whatever the reports need is copied out before the
  // erase.
  if (entry.role == Role::dialer) {
    auto peer = entry.peer;
    connections.erase(id);
    for (auto& b : behaviours) b->on_dial_failure(peer, id, error);
    push_event(OutgoingConnectionError{std::move(peer), id, error});
  } else {
    auto remote = entry.endpoint.remote;
    incoming_done();
    connections.erase(id);
    push_event(IncomingConnectionError{id, std::move(remote), error});
  }
}

// Gives back the set-up slot that accept() took and wakes the accept loops waiting for one. Call
// it once per inbound connection, at its establishment or its failure.
void Swarm::Impl::incoming_done() {
  --pending_incoming;
  incoming_room.notify();
  if (!held_dials.empty()) held_dials_due = true;
}

// `dialing` counts dials per peer: with two under way the first to end leaves 1, and the second
// removes the key.
void Swarm::Impl::release_dialing(const PeerId& peer) {
  auto it = dialing.find(peer);
  if (it == dialing.end()) return;
  if (--it->second == 0) dialing.erase(it);
}

void Swarm::Impl::handle(msg::HandlerEvent& m) {
  auto it = connections.find(m.id);
  if (it == connections.end() || !it->second.established || m.behaviour >= behaviours.size()) return;
  behaviours[m.behaviour]->on_handler_message(*it->second.peer, m.id, std::move(m.event));
}

void Swarm::Impl::handle(msg::Closed& m) {
  auto it = connections.find(m.id);
  if (it == connections.end()) return;
  // Moved out before the erase, since the peer and endpoint are still needed for the reports
  // below.
  Entry entry = std::move(it->second);
  connections.erase(it);
  if (!entry.established) return;
  const PeerId& peer = *entry.peer;
  auto& list = established[peer];
  list.erase(std::remove(list.begin(), list.end(), m.id), list.end());
  // Taken now because the next line may destroy the list.
  const std::size_t remaining = list.size();
  if (list.empty()) established.erase(peer);
  ConnectionInfo info{peer, m.id, entry.endpoint};
  for (auto& b : behaviours) b->on_connection_closed(info, remaining);
  push_event(ConnectionClosed{peer, m.id, entry.endpoint, remaining, m.cause});
}

// ---- behaviours ----

void Swarm::Impl::schedule_drain() {
  // Posted rather than called, so a behaviour that wakes the swarm from inside its own poll() does
  // not re-enter drain(). Many wake-ups before the post runs share one pass.
  if (drain_posted || shut_down) return;
  drain_posted = true;
  asio::post(engine, [weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      // Cleared before draining, so a wake-up during the drain posts another pass instead of being
      // lost.
      self->drain_posted = false;
      self->drain();
    }
  });
}

// Polls the behaviours in turn until none has anything, the event queue
// is full, or a command is waiting for room in a connection's queue.
void Swarm::Impl::drain() {
  // Also guards the modulo by the number of behaviours below.
  if (behaviours.empty()) return;
  bool progress = true;
  while (progress && !full() && !sending_pending && !shut_down) {
    progress = false;
    for (std::size_t k = 0; k < behaviours.size() && !full() && !sending_pending; ++k) {
      // One request per behaviour and pass, so a busy one cannot starve the rest. With three
      // behaviours and the cursor at 1 the order is 1, 2, 0, and the next pass starts at 2.
      const std::size_t index = (poll_cursor + k) % behaviours.size();
      if (auto request = behaviours[index]->poll()) {
        perform(index, std::move(*request));
        progress = true;
      }
    }
    poll_cursor = (poll_cursor + 1) % behaviours.size();
  }
}

void Swarm::Impl::perform(std::size_t behaviour, ToSwarm request) {
  if (auto* e = std::get_if<GenerateEvent>(&request)) {
    push_event(BehaviourEvent{std::move(e->event)});
  } else if (auto* d = std::get_if<DialRequest>(&request)) {
    result<ConnectionId> r = make_error_code(Error::no_addresses);
    if (d->peer)
      r = dial_peer(*d->peer, std::move(d->addresses), d->id);
    else
      r = dial_addresses(std::move(d->addresses), d->id);
    // Already connected or already dialling is not a failure to reach the peer, so the behaviours
    // are not told. Other errors go to all of them, under the id the request carried.
    if (!r && r.error() != Error::already_connected && r.error() != Error::already_dialing)
      for (auto& b : behaviours) b->on_dial_failure(d->peer, d->id, r.error());
  } else if (auto* n = std::get_if<NotifyHandler>(&request)) {
    if (auto* entry = target(n->peer, n->connection))
      send_command(entry->commands, Command(cmd::Notify{behaviour, std::move(n->message)}));
  } else if (auto* c = std::get_if<CloseConnection>(&request)) {
    if (c->connection) {
      if (auto* entry = target(c->peer, c->connection)) close(*entry);
    } else {
      close_peer(c->peer);
    }
  }
}

// Only established connections qualify, and a given id must belong to `peer`. Without an id the
// longest established one is taken. at() relies on every id in `established` also being in
// `connections`; handle(Closed) removes both together.
Swarm::Impl::Entry* Swarm::Impl::target(const PeerId& peer, std::optional<ConnectionId> id) {
  if (id) {
    auto it = connections.find(*id);
    if (it == connections.end() || !it->second.established || it->second.peer != peer) return nullptr;
    return &it->second;
  }
  auto it = established.find(peer);
  if (it == established.end() || it->second.empty()) return nullptr;
  return &connections.at(it->second.front());
}

void Swarm::Impl::send_command(const std::shared_ptr<CommandChannel>& channel, Command command) {
  if (!channel->is_open()) return;  // the connection is ending; its Closed message follows
  // A refused try_send must leave `command` intact, since it is moved again into send_later().
  if (channel->try_send(error_code{}, std::move(command))) return;
  // Full: hold the behaviours back until the connection takes it.
  sending_pending = true;
  asio::co_spawn(engine, send_later(shared_from_this(), channel, std::move(command)), rethrow);
}

asio::awaitable<void> Swarm::Impl::send_later(std::shared_ptr<Impl> self, std::shared_ptr<CommandChannel> channel,
                                        Command command) {
  // Retried rather than awaited: a channel closed while a send waits for
  // room never completes that send (the channel wakes only its receivers),
  // and a connection that ends with a full queue would then hold every
  // behaviour back for good. Closed: the connection ended meanwhile.
  asio::steady_timer retry(self->engine);
  while (channel->is_open() && !self->shut_down && !channel->try_send(error_code{}, std::move(command))) {
    retry.expires_after(detail::kSendRetry);
    co_await retry.async_wait(kTuple);
  }
  // drain() stops while this flag is set, so it is run again here, also when the channel closed
  // and the command was given up.
  self->sending_pending = false;
  self->drain();
}

// Before establishment this only leaves a mark; handle(Established) then denies the connection
// with closed_locally.
void Swarm::Impl::close(Entry& entry) {
  if (entry.established)
    send_command(entry.commands, Command(cmd::Close{make_error_code(Error::closed_locally)}));
  else
    entry.close_requested = true;
}

void Swarm::Impl::close_peer(const PeerId& peer) {
  for (auto& [id, entry] : connections)
    if (entry.peer == peer) close(entry);
}

// ---- the end ----

void Swarm::Impl::shutdown() {
  if (shut_down) return;
  // Set before anything is closed or woken, because the resumed coroutines test it to know they
  // should end.
  shut_down = true;
  for (auto& [id, l] : listeners) {
    l->closed = true;
    l->socket.close();
  }
  for (auto& [id, entry] : connections) entry.commands->close();
  // Ends a pump() that is waiting in async_receive; the notify on `room` ends one that is waiting
  // for space.
  inbox->close();
  room.notify();
  event_ready.notify();
  incoming_room.notify();
}

// ---- Swarm ----

ConnectionId next_connection_id() {
  // One counter for the whole process, so ids are unique across swarms too. Relaxed order
  // suffices, as only the number itself matters.
  static std::atomic<ConnectionId> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

Swarm::Swarm(asio::any_io_executor engine, runtime::ExecutorSource workers, Keypair identity, Config config)
    : impl_(std::make_shared<Impl>(engine, std::move(workers), std::move(identity), config)) {}

// Wraps a plain executor so that each call to the source makes a fresh strand; accept_loop() asks
// once per accept, which gives every inbound connection its own.
Swarm::Swarm(asio::any_io_executor engine, asio::any_io_executor workers, Keypair identity, Config config)
    : Swarm(engine, runtime::ExecutorSource([workers] { return asio::any_io_executor(asio::make_strand(workers)); }),
            std::move(identity), config) {}

// Coroutines hold their own shared_ptr to the Impl, so it can outlive the Swarm; shutdown() is
// what tells them to finish.
Swarm::~Swarm() { impl_->shutdown(); }

const PeerId& Swarm::local_peer_id() const { return impl_->local_peer; }

result<void> Swarm::add_behaviour(std::shared_ptr<Behaviour> behaviour) {
  // Works on a copy, so a protocol that is already taken returns with the live table and the
  // behaviour list unchanged.
  auto table = std::make_shared<ProtocolTable>(*impl_->protocols);
  const std::size_t index = impl_->behaviours.size();
  for (auto& p : behaviour->protocols())
    if (!table->behaviour_of.emplace(p, index).second) return make_error_code(Error::protocol_taken);
  impl_->protocols = std::move(table);
  impl_->rebuild_shared();
  // Weak, because the Impl owns the behaviour: a strong pointer here would form a cycle and
  // neither would be freed.
  behaviour->set_waker([weak = std::weak_ptr<Impl>(impl_)] {
    if (auto self = weak.lock()) self->schedule_drain();
  });
  impl_->behaviours.push_back(std::move(behaviour));
  impl_->schedule_drain();
  return {};
}

result<ListenerId> Swarm::listen(const Multiaddr& address) { return impl_->listen(address); }

result<ConnectionId> Swarm::dial(const PeerId& peer) { return impl_->dial_peer(peer, {}); }

result<ConnectionId> Swarm::dial(const Multiaddr& address) { return impl_->dial_addresses({address}); }

void Swarm::add_address(const PeerId& peer, const Multiaddr& address) { impl_->address_book.add(peer, address); }

bool Swarm::is_connected(const PeerId& peer) const { return impl_->established.contains(peer); }

std::vector<PeerId> Swarm::connected_peers() const {
  std::vector<PeerId> out;
  for (auto& [peer, list] : impl_->established) out.push_back(peer);
  return out;
}

void Swarm::disconnect(const PeerId& peer) { impl_->close_peer(peer); }

std::vector<Multiaddr> Swarm::listen_addresses() const { return impl_->listen_addrs; }

std::optional<SwarmEvent> Swarm::try_next_event() {
  auto& events = impl_->events;
  if (events.empty()) return std::nullopt;
  SwarmEvent ev = std::move(events.front());
  events.pop_front();
  // A slot is free now: this lets pump() receive again, and the posted drain resumes behaviours
  // that stopped at a full queue.
  impl_->room.notify();
  impl_->schedule_drain();
  return ev;
}

asio::awaitable<void> Swarm::wait_event() {
  // Keeps the Impl alive while this coroutine is suspended, even if the Swarm is destroyed
  // meanwhile.
  auto impl = impl_;
  while (impl->events.empty()) {
    co_await impl->event_ready.wait();
    // Cancellation ends the wait with a plain return, so callers must check their own state, as
    // next_event() does.
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return;
  }
}

asio::awaitable<SwarmEvent> Swarm::next_event() {
  // Looped because another reader may take the event between the wake-up and try_next_event(). The
  // result is not optional, so cancellation is reported by throwing.
  for (;;) {
    if (auto ev = try_next_event()) co_return std::move(*ev);
    co_await wait_event();
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none)
      throw boost::system::system_error(asio::error::operation_aborted);
  }
}

}  // namespace p2p::swarm
