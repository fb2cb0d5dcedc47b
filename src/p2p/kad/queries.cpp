// Our own queries: iterative lookups (query.hpp) driven over the
// connections' handlers, and what each kind of query does with the answers.
#include "p2p/kad/behaviour.hpp"
#include "p2p/kad/error.hpp"

#include <openssl/rand.h>

namespace p2p::kad {

namespace {

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

void set_key(Message& m, const Bytes& key) { m.set_key(key.data(), key.size()); }

// A peer whose request may have to wait for a dial (connection set-up),
// then for the stream's negotiation, then for the request itself.
constexpr int kRequestPhases = 3;

}  // namespace

std::optional<QueryId> Behaviour::bootstrap() {
  if (bootstrap_running_) return std::nullopt;
  auto id = start(QueryKind::bootstrap, local_.bytes());
  // Marked before the first step: advance may finish it at once, and
  // finish clears the mark.
  bootstrap_running_ = id;
  if (id) advance(*id);
  return id;
}

std::optional<QueryId> Behaviour::get_closest_peers(Bytes key) {
  return start_and_advance(QueryKind::closest_peers, std::move(key));
}

std::optional<QueryId> Behaviour::get_record(Bytes key) {
  return start_and_advance(QueryKind::get_record, std::move(key));
}

// The record goes into our own store first; then the lookup finds the closest peers and advance
// sends them the prepared PUT_VALUE. On nullopt no query started, but the local copy may be there
// all the same.
std::optional<QueryId> Behaviour::put_record(Bytes key, Bytes value) {
  const auto now = Clock::now();
  StoredRecord record{key, value, local_, now + config_->record_ttl};
  record.replicate_at = now + config_->replication_interval;
  record.publish_at = now + config_->publication_interval;
  store_.put(std::move(record));  // refused here (store full) it still goes to the peers
  Message put;
  put.set_type(Message::PUT_VALUE);
  set_key(put, key);
  put.mutable_record()->set_key(key.data(), key.size());
  put.mutable_record()->set_value(value.data(), value.size());
  return start_and_advance(QueryKind::put_record, std::move(key), std::move(put));
}

std::optional<QueryId> Behaviour::get_providers(Bytes key) {
  return start_and_advance(QueryKind::get_providers, std::move(key));
}

std::optional<QueryId> Behaviour::start_providing(Bytes key) {
  const auto now = Clock::now();
  // The limit holds only for new keys: with 100 allowed and 100 provided, a repeated key still
  // passes and gets a new publication time.
  if (!providing_.contains(key) && providing_.size() >= config_->max_provided_keys) return std::nullopt;
  providing_[key] = now + config_->provider_publication_interval;
  store_.add_provider(key, ProviderRecord{local_, listen_, now + config_->provider_ttl});
  Message add;
  add.set_type(Message::ADD_PROVIDER);
  set_key(add, key);
  *add.add_providerpeers() = to_wire(PeerInfo{local_, listen_, false});
  return start_and_advance(QueryKind::add_provider, std::move(key), std::move(add));
}

std::optional<QueryId> Behaviour::start_and_advance(QueryKind kind, Bytes key, Message store) {
  auto id = start(kind, std::move(key), std::move(store));
  if (id) advance(*id);
  return id;
}

// Registers a query without sending anything; advance must follow. It refuses when max_queries are
// running or the routing table yields no peer to ask.
std::optional<QueryId> Behaviour::start(QueryKind kind, Bytes key, Message store) {
  if (queries_.size() >= config_->max_queries) return std::nullopt;
  Query q{kind,
          key,
          ClosestPeers(Key::of(key), config_->bucket_size, config_->parallelism, config_->max_query_candidates),
          Clock::now() + config_->query_timeout};
  q.store = std::move(store);
  seed(q);
  if (q.lookup.empty()) return std::nullopt;  // nobody to ask
  const QueryId id = next_query_++;
  q.result.id = id;
  q.result.kind = kind;
  queries_.emplace(id, std::move(q));
  if (!tick_armed_) {
    tick_armed_ = true;
    schedule(tick_timer_, std::chrono::seconds(1), &Behaviour::tick);
  }
  return id;
}

void Behaviour::seed(Query& q) {
  for (const auto& e : table_.closest(q.lookup.target(), config_->bucket_size)) q.lookup.add(e.peer);
}

// Storing queries walk with FIND_NODE too, and send their prepared message only after the lookup.
// resolve builds this message again to check the type of an answer.
Message Behaviour::lookup_request(const Query& q) const {
  Message m;
  switch (q.kind) {
    case QueryKind::get_record: m.set_type(Message::GET_VALUE); break;
    case QueryKind::get_providers: m.set_type(Message::GET_PROVIDERS); break;
    default: m.set_type(Message::FIND_NODE); break;
  }
  set_key(m, q.key);
  return m;
}

// The query must still be in queries_, since at() throws otherwise. Its round is noted so that
// resolve can tell answers to an earlier lookup. With a request_timeout of 10 s the deadline is 30
// s away.
void Behaviour::send(QueryId id, const PeerId& peer, Message message, bool store) {
  const std::uint64_t request = next_request_++;
  const auto deadline = Clock::now() + kRequestPhases * config_->request_timeout;
  pending_.emplace(request, Pending{id, peer, store, queries_.at(id).round, deadline});
  handler::Outbound outbound{request, std::move(message), true};
  outbound.expect_reply = outbound.message.type() != Message::ADD_PROVIDER;
  if (connections_.contains(peer)) {
    out_.push_back(notify_handler(peer, std::nullopt, std::move(outbound)));
    return;
  }
  auto& waiting = awaiting_dial_[peer];
  waiting.push_back(std::move(outbound));
  // Only the first request waiting for a peer asks for a dial; later ones, from other queries too,
  // share it.
  if (waiting.size() == 1) {
    swarm::DialRequest dial;
    dial.peer = peer;
    out_.push_back(std::move(dial));
  }
}

// Takes a query as far as it can go without another answer. It may finish and erase the query, so
// no reference to it may be used afterwards.
void Behaviour::advance(QueryId id) {
  auto it = queries_.find(id);
  if (it == queries_.end()) return;
  Query& q = it->second;
  if (Clock::now() >= q.deadline) return finish(id, true);
  if (q.storing) {
    if (q.store_waiting == 0) finish(id, false);
    return;
  }
  // A loop, because a refresh lookup that seed leaves empty is finished at once and the next key
  // must be taken.
  while (q.lookup.finished()) {
    if (q.kind == QueryKind::bootstrap && !q.refreshing) {
      // Our own neighbourhood is known; now one lookup per bucket range.
      q.result.closest = q.lookup.closest();
      q.refreshing = true;
      q.then = refresh_keys();
    }
    if (q.kind == QueryKind::bootstrap && !q.then.empty()) {
      q.key = std::move(q.then.back());
      q.then.pop_back();
      q.lookup = ClosestPeers(Key::of(q.key), config_->bucket_size, config_->parallelism, config_->max_query_candidates);
      q.addresses.clear();
      // Requests of the previous lookup may still be out, since it ends without waiting for peers
      // beyond the closest K. The new round makes resolve drop their answers.
      ++q.round;
      seed(q);
      continue;
    }
    if (q.kind == QueryKind::put_record || q.kind == QueryKind::add_provider) {
      q.storing = true;
      auto targets = q.lookup.closest();
      if (targets.size() > config_->replication_factor) targets.resize(config_->replication_factor);
      // If 12 peers answered and replication_factor is 5, 5 stores are awaited. With no peers no
      // answer would come to end the query, hence the finish below.
      q.store_waiting = targets.size();
      for (const auto& peer : targets) send(id, peer, q.store, true);
      if (q.store_waiting == 0) finish(id, false);
      return;
    }
    return finish(id, false);
  }
  const Message request = lookup_request(q);
  for (const auto& peer : q.lookup.next()) send(id, peer, request, false);
}

// An id already gone is ignored, so a query yields one event. Requests still out are not
// cancelled: resolve finds no query for them and drops their answers.
void Behaviour::finish(QueryId id, bool timed_out) {
  auto it = queries_.find(id);
  if (it == queries_.end()) return;
  Query q = std::move(it->second);
  queries_.erase(it);
  if (bootstrap_running_ == id) bootstrap_running_.reset();
  q.result.timed_out = timed_out;
  // While a bootstrap refreshes, lookup holds the peers near some random key, so the result saved
  // after the first lookup stands.
  if (q.kind != QueryKind::bootstrap || !q.refreshing) q.result.closest = q.lookup.closest();
  out_.push_back(swarm::GenerateEvent{std::move(q.result)});
}

// Takes the outcome of a request, answer or error. The pending entry is copied and erased first,
// so a second report does nothing and advance is free to add entries.
void Behaviour::resolve(std::uint64_t request, std::optional<swarm::ConnectionId> connection,
                        const boost::system::result<Message>& response) {
  auto p = pending_.find(request);
  if (p == pending_.end()) return;
  const Pending pending = p->second;
  pending_.erase(p);
  if (response && connection) confirm(pending.peer, *connection);
  auto it = queries_.find(pending.query);
  if (it == queries_.end() || it->second.round != pending.round) return;
  Query& q = it->second;
  if (pending.store) {
    --q.store_waiting;
    if (response) ++q.result.stored;
    return advance(pending.query);
  }
  // An answer of another type counts as a failure, for example a FIND_NODE reply to a GET_VALUE
  // request.
  if (!response || response->type() != lookup_request(q).type()) {
    q.lookup.failed(pending.peer);
    return advance(pending.query);
  }
  const Message& m = *response;
  // The answering peer is marked as succeeded only after its closer peers are added: while it is
  // waiting, add cannot evict it to make room.
  for (int i = 0; i < m.closerpeers_size() && static_cast<std::size_t>(i) < config_->bucket_size; ++i)
    learn(q, m.closerpeers(i));
  q.lookup.succeeded(pending.peer);
  if (q.kind == QueryKind::get_record && m.has_record() && bytes_of(m.record().key()).size() == q.key.size() &&
      std::equal(q.key.begin(), q.key.end(), bytes_of(m.record().key()).begin())) {
    const auto value = bytes_of(m.record().value());
    q.result.value = Bytes(value.begin(), value.end());
    return finish(pending.query, false);  // one record is enough
  }
  // Providers add up over all answers, one entry per peer, and the query goes on until the lookup
  // finishes or times out, even at the limit.
  if (q.kind == QueryKind::get_providers) {
    for (const auto& wire : m.providerpeers()) {
      if (q.result.providers.size() >= config_->max_providers_per_key) break;
      auto info = from_wire(wire);
      if (!info) continue;
      const bool known = std::any_of(q.result.providers.begin(), q.result.providers.end(),
                                     [&](const PeerInfo& x) { return x.peer == info->peer; });
      if (!known) q.result.providers.push_back(std::move(*info));
    }
  }
  advance(pending.query);
}

// Adds a peer only if there is a way to reach it: a connection, a routing table entry or an
// address left after the filter. An address that names another peer is dropped; one that names
// none is kept.
void Behaviour::learn(Query& q, const Message::Peer& wire) {
  auto info = from_wire(wire);
  if (!info || info->peer == local_) return;
  std::vector<Multiaddr> addresses;
  for (auto& a : info->addresses) {
    if (a.bytes().size() > config_->max_address_size || !a.tcp_endpoint()) continue;
    if (auto named = a.peer_id(); named && *named != info->peer) continue;
    if (addresses.size() < config_->max_provider_addresses) addresses.push_back(std::move(a));
  }
  const bool reachable = connections_.contains(info->peer) || table_.find(info->peer) || !addresses.empty();
  if (!reachable) return;
  q.lookup.add(info->peer);
  // add may have evicted the peer at once, as the farthest of a full list; its addresses are then
  // not kept.
  if (addresses.empty() || !q.lookup.contains(info->peer)) return;
  auto& known = q.addresses[info->peer];
  for (auto& a : addresses)
    if (known.size() < config_->max_provider_addresses && std::find(known.begin(), known.end(), a) == known.end())
      known.push_back(std::move(a));
  // Forget the addresses of peers the lookup no longer holds.
  if (q.addresses.size() > 2 * config_->max_query_candidates)
    std::erase_if(q.addresses, [&](const auto& entry) { return !q.lookup.contains(entry.first); });
}

// The waiting list goes first, because resolving the failures can make another query send to this
// peer again. That request may start a new list and a new dial, and erasing afterwards would lose
// it.
void Behaviour::fail_requests(const PeerId& peer) {
  awaiting_dial_.erase(peer);
  std::vector<std::uint64_t> failed;
  for (const auto& [request, pending] : pending_)
    if (pending.peer == peer) failed.push_back(request);
  const boost::system::result<Message> gone = make_error_code(Error::disconnected);
  for (auto request : failed) resolve(request, std::nullopt, gone);
}

// Requests and queries are collected before acting, since resolve and finish change the maps being
// walked.
void Behaviour::check_deadlines() {
  const auto now = Clock::now();
  std::vector<std::uint64_t> late;
  for (const auto& [request, pending] : pending_)
    if (pending.deadline <= now) late.push_back(request);
  const boost::system::result<Message> timed_out = make_error_code(Error::timed_out);
  for (auto request : late) resolve(request, std::nullopt, timed_out);
  std::vector<QueryId> over;
  for (const auto& [id, q] : queries_)
    if (q.deadline <= now) over.push_back(id);
  for (auto id : over) finish(id, true);
}

std::vector<Bytes> Behaviour::refresh_keys() const {
  // A key in a given bucket's range is found by trying random keys (their
  // hashes are uniform): the far buckets take a try or two, the near ones
  // are out of reach and hold next to nobody anyway.
  constexpr int kTries = 64;
  const auto filled = table_.filled_buckets();
  if (filled.empty()) return {};
  const Key self = Key::of(local_);
  std::vector<Bytes> keys;
  std::vector<bool> found(256, false);
  Bytes candidate(32);
  // The loop makes 512 draws unless RAND_bytes fails, in which case the keys found so far are
  // used. Each bucket gets at most one key, and buckets with an index below the lowest filled one
  // are skipped.
  for (int i = 0; i < kTries * 8; ++i) {
    if (RAND_bytes(candidate.data(), static_cast<int>(candidate.size())) != 1) break;
    const auto index = bucket_index(self, Key::of(candidate));
    if (!index || *index < filled.front() || found[*index]) continue;
    found[*index] = true;
    keys.push_back(candidate);
  }
  return keys;
}

}  // namespace p2p::kad
