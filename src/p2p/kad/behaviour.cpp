/*
 * Keeps a Kademlia routing table, a store of records and providers, and a map of open connections,
 * and answers the requests peers send. Swarm callbacks and handler events update that state, and
 * whatever must happen next is appended to out_, which poll hands over one action at a time. A
 * peer's request goes through on_handler_event to answer, and the response returns to the same
 * connection. A peer is in connections_ only while it has at least one open connection, and
 * several methods use that as the test for being connected.
 */
#include "p2p/kad/behaviour.hpp"

namespace p2p::kad {

namespace {

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

Bytes to_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

}  // namespace

// config_ has to be declared ahead of table_ and store_ in the class, since members are
// initialised in declaration order and both read it. Only the bootstrap and maintenance timers
// start here.
Behaviour::Behaviour(asio::any_io_executor engine, PeerId local, Config config)
    : config_(std::make_shared<const Config>(std::move(config))),
      local_(local),
      table_(local, config_->bucket_size, config_->pending_entry_timeout),
      store_(*config_),
      bootstrap_timer_(engine),
      automatic_timer_(engine),
      tick_timer_(engine),
      maintenance_timer_(engine) {
  schedule(bootstrap_timer_, config_->bootstrap_interval, &Behaviour::periodic_bootstrap);
  schedule(maintenance_timer_, config_->maintenance_interval, &Behaviour::maintain);
}

Behaviour::~Behaviour() {
  // Cancelling a timer does not recall a completion that is already queued, so alive_ is released
  // as well.
  alive_.reset();
  bootstrap_timer_.cancel();
  automatic_timer_.cancel();
  tick_timer_.cancel();
  maintenance_timer_.cancel();
}

std::unique_ptr<Behaviour::Handler> Behaviour::make_handler(const swarm::ConnectionInfo&) {
  return std::make_unique<handler::Handler>(config_);
}

RoutingTable::Update Behaviour::add_address(const PeerId& peer, const Multiaddr& address) {
  auto with_id = address.with_p2p(peer);
  // An address that cannot be combined with the peer's id never reaches the table.
  if (!with_id) return RoutingTable::Update::refused;
  const auto update = table_.add_address(peer, *with_id, connections_.contains(peer), Clock::now());
  // Only a new entry is announced and counts as growth; the caller learns of other outcomes from
  // the return value.
  if (update == RoutingTable::Update::inserted) {
    out_.push_back(swarm::GenerateEvent{RoutingUpdated{peer, *with_id}});
    routing_table_grew();
  }
  return update;
}

void Behaviour::on_connection_established(const swarm::ConnectionInfo& info, std::size_t) {
  connections_[info.peer][info.id] = info.endpoint;
  table_.set_connected(info.peer, true, Clock::now());
  // Requests that waited for this peer's dial.
  if (auto it = awaiting_dial_.find(info.peer); it != awaiting_dial_.end()) {
    // All waiting requests go to this connection, and the entry is then erased, so a second
    // connection to the peer does not send them again.
    for (auto& request : it->second) out_.push_back(notify_handler(info.peer, info.id, std::move(request)));
    awaiting_dial_.erase(it);
  }
}

void Behaviour::on_connection_closed(const swarm::ConnectionInfo& info, std::size_t remaining) {
  auto it = connections_.find(info.peer);
  if (it != connections_.end()) {
    it->second.erase(info.id);
    if (it->second.empty()) connections_.erase(it);
  }
  // With another connection still open the peer stays connected in the table and its requests are
  // left alone.
  if (remaining == 0) {
    table_.set_connected(info.peer, false, Clock::now());
    fail_requests(info.peer);  // their streams went with the connection
  }
}

void Behaviour::on_dial_failure(const std::optional<PeerId>& peer, swarm::ConnectionId, boost::system::error_code) {
  // A failed dial says nothing about requests to a peer that is connected anyway, so those are not
  // failed.
  if (peer && !connections_.contains(*peer)) fail_requests(*peer);
}

void Behaviour::on_new_listen_addr(const Multiaddr& address) {
  if (std::find(listen_.begin(), listen_.end(), address) == listen_.end()) listen_.push_back(address);
}

void Behaviour::confirm(const PeerId& peer, swarm::ConnectionId id) {
  // The peer speaks Kademlia; an address we dialled it at is worth keeping
  // (an inbound connection's source port is not one it listens on).
  auto p = connections_.find(peer);
  if (p == connections_.end()) return;
  auto c = p->second.find(id);
  // Besides inbound connections, this leaves out one that is no longer in the map.
  if (c == p->second.end() || c->second.role != swarm::Role::dialer) return;
  add_address(peer, c->second.remote);
}

void Behaviour::on_handler_event(const PeerId& peer, swarm::ConnectionId id, handler::ToBehaviour event) {
  std::visit(swarm::Overloaded{
                 [&](handler::Request& request) {
                   confirm(peer, id);
                   out_.push_back(notify_handler(peer, id, answer(peer, request.id, request.message)));
                 },
                 [&](handler::OutboundDone& done) {
                   auto pending = pending_.find(done.request);
                   // A result is ignored if its request is no longer pending or was addressed to
                   // another peer, so a peer cannot settle a request that was not sent to it.
                   if (pending == pending_.end() || pending->second.peer != peer) return;
                   resolve(done.request, id, done.response);
                 },
             },
             event);
}

std::vector<Message::Peer> Behaviour::closer_peers(const std::string& key, const PeerId& source) const {
  std::vector<Message::Peer> out;
  for (const auto& e : table_.closest(Key::of(bytes_of(key)), config_->bucket_size, source))
    out.push_back(to_wire(PeerInfo{e.peer, e.addresses, connections_.contains(e.peer)}));
  return out;
}

// Works out the response to one request. The prepared r carries no message and a true flag; it is
// returned for a refusal: client mode, a bad or refused record, an unknown type. ADD_PROVIDER
// returns false there instead, because having no reply is its normal outcome.
handler::Response Behaviour::answer(const PeerId& source, std::uint64_t id, const Message& request) {
  handler::Response r{id, std::nullopt, true};
  if (mode_ != Mode::server) return r;  // a client answers nothing
  const auto now = Clock::now();
  // Runs at most once a minute, and only when a request comes in.
  if (now - last_expiry_ > std::chrono::minutes(1)) {  // expired entries are never served; this frees them
    store_.expire(now);
    last_expiry_ = now;
  }
  Message reply;
  reply.set_type(request.type());
  auto add_closer = [&] {
    for (auto& p : closer_peers(request.key(), source)) *reply.add_closerpeers() = std::move(p);
  };
  switch (request.type()) {
    case Message::FIND_NODE:
      add_closer();
      break;
    case Message::GET_VALUE:
      reply.set_key(request.key());
      // When there is no record the reply still carries the closer peers, so the asker can go on
      // searching.
      if (const auto* rec = store_.get(to_bytes(request.key()), now)) {
        reply.mutable_record()->set_key(request.key());
        reply.mutable_record()->set_value(rec->value.data(), rec->value.size());
      }
      add_closer();
      break;
    case Message::PUT_VALUE: {
      // The key is sent twice, in the request and inside the record, and the two must agree.
      if (!request.has_record() || request.record().key() != request.key()) return r;
      // A copy passed on keeps its original's end (the sender says how long
      // is left); otherwise two peers re-replicating to each other would
      // keep a record alive for ever.
      Clock::duration ttl = config_->record_ttl;
      // The sender can shorten the lifetime but not extend it. If record_ttl were 48 hours, a ttl
      // of 3600 would keep the record one hour, and a ttl of 0 counts as not given and leaves the
      // 48.
      if (request.record().ttl() > 0) ttl = std::min(ttl, Clock::duration(std::chrono::seconds(request.record().ttl())));
      StoredRecord record{to_bytes(request.key()), to_bytes(request.record().value()), source, now + ttl};
      record.replicate_at = now + config_->replication_interval;
      if (store_.put(std::move(record)) != MemoryStore::Refused::none) return r;  // refused: the stream is reset
      reply.set_key(request.key());
      reply.mutable_record()->set_key(request.key());
      reply.mutable_record()->set_value(request.record().value());
      break;
    }
    case Message::GET_PROVIDERS:
      reply.set_key(request.key());
      for (const auto& p : store_.providers(to_bytes(request.key()), now)) {
        // The asker is not told about itself.
        if (p.provider == source) continue;
        auto addresses = p.addresses;
        // Our own entry may be stored without addresses; it is filled in with the listen addresses
        // known at the time of the answer. Other providers without addresses fall back to the
        // routing table below.
        if (addresses.empty() && p.provider == local_) addresses = listen_;
        if (addresses.empty())
          if (const auto* e = table_.find(p.provider)) addresses = e->addresses;
        *reply.add_providerpeers() = to_wire(PeerInfo{p.provider, addresses, connections_.contains(p.provider)});
      }
      add_closer();
      break;
    case Message::ADD_PROVIDER:
      // Only the sender may announce itself as a provider; there is no reply.
      for (const auto& wire : request.providerpeers()) {
        auto info = from_wire(wire);
        // An entry that does not parse or names another peer is skipped, and the rest are still
        // considered.
        if (!info || info->peer != source) continue;
        store_.add_provider(to_bytes(request.key()), ProviderRecord{source, info->addresses, now + config_->provider_ttl});
      }
      return handler::Response{id, std::nullopt, false};
    // The reply is just the type set above.
    case Message::PING:
      break;
    default:
      return r;
  }
  return handler::Response{id, std::move(reply), true};
}

// Gathers the addresses to dial a peer at: those of the routing table first, then those the
// queries have collected, without repeats. The result is empty if neither knows the peer.
std::vector<Multiaddr> Behaviour::addresses_of_peer(const PeerId& peer) {
  std::vector<Multiaddr> out;
  if (const auto* e = table_.find(peer)) out = e->addresses;
  // Peers a running query heard of, so it can dial them.
  for (const auto& [id, q] : queries_) {
    if (auto it = q.addresses.find(peer); it != q.addresses.end()) {
      for (const auto& a : it->second)
        if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
    }
  }
  return out;
}

// Actions leave in the order they were queued; nullopt means there is nothing to do for now.
std::optional<swarm::ToSwarm> Behaviour::poll() {
  if (out_.empty()) return std::nullopt;
  swarm::ToSwarm r = std::move(out_.front());
  out_.pop_front();
  return r;
}

}  // namespace p2p::kad
