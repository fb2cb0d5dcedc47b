/*
 * Keeps the record of connected peers, subscribes and publishes, and queues what goes to the
 * swarm. Frames for a peer gather in outgoing_ through send(), and poll() later hands them over as
 * one batch to the peer's first connection. From then on they count in that connection's queued
 * totals until its handler reports them drained, so send() judges a peer's load from both stages.
 * poll() gives out requests first, then events, then gathered frames.
 */
#include "p2p/gossipsub/behaviour.hpp"

#include <chrono>
#include <utility>

namespace p2p::gossipsub {

std::optional<std::string> check_config(const Config& c) {
  if (!(c.mesh_outbound_min <= c.mesh_n_low && c.mesh_n_low <= c.mesh_n && c.mesh_n <= c.mesh_n_high))
    return "mesh degrees must satisfy D_out <= D_lo <= D <= D_hi";
  // With D = 6, D_out may be 3 but not 4.
  if (c.mesh_outbound_min * 2 > c.mesh_n) return "D_out must be at most D / 2";
  if (c.retain_scores > c.mesh_n) return "D_score must be at most D";
  if (c.history_gossip == 0 || c.history_gossip > c.history_length)
    return "the gossiped windows must be within the cached ones";
  if (c.heartbeat_interval <= Duration::zero()) return "the heartbeat interval must be positive";
  if (c.max_transmit_size < 1024) return "the transmit size is too small";
  if (c.max_receive_size < c.max_transmit_size) return "the receive size must hold a message at the transmit size";
  if (c.connection_send_queue == 0 || c.event_buffer == 0 || c.duplicate_cache_capacity == 0)
    return "queues must hold something";
  // send() refuses a published frame that would take a queue over its byte limit. With a smaller
  // limit, a message of full transmit size would be refused even on an idle connection.
  if (c.connection_send_queue_bytes < c.max_transmit_size) return "a connection's queue must hold a message at the transmit size";
  return std::nullopt;
}

// Members are initialised in the order the class declares them: config_ comes first because the
// caches read their limits through it, and keypair_ comes before local_, which is derived from it.
Behaviour::Behaviour(asio::any_io_executor engine, Keypair keypair, Config config)
    : config_(std::make_shared<const Config>(std::move(config))),
      keypair_(std::move(keypair)),
      local_(PeerId::from_public_key(keypair_)),
      // The node's id never changes and nothing is stored, so sequence
      // numbers start from the clock: peers still remember the ids of our
      // messages before a restart and would drop new ones that reused them.
      next_seqno_(static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
              .count())),
      rng_(std::random_device{}()),
      seen_(config_->duplicate_cache_time, config_->duplicate_cache_capacity),
      validated_(std::make_shared<ValidatedIds>(config_->duplicate_cache_time, config_->duplicate_cache_capacity)),
      published_(config_->published_message_ids_cache_time),
      mcache_(config_->history_length, config_->history_gossip, config_->history_bytes),
      heartbeat_timer_(engine) {
  schedule_heartbeat(config_->heartbeat_initial_delay);
}

// Cancelling does not recall a timer completion that is already queued, which is why the callbacks
// also need alive_.
Behaviour::~Behaviour() { heartbeat_timer_.cancel(); }

// ---- connections ----

std::unique_ptr<Behaviour::Handler> Behaviour::make_handler(const swarm::ConnectionInfo&) {
  return std::make_unique<handler::Handler>(config_, local_, validated_);
}

void Behaviour::on_connection_established(const swarm::ConnectionInfo& info, std::size_t others) {
  // try_emplace leaves an existing entry alone, so a further connection keeps the peer's topics,
  // version and counters.
  auto [it, fresh] = peers_.try_emplace(info.peer, config_->dont_send_ttl, config_->max_dont_send);
  Peer& p = it->second;
  if (others == 0 && fresh) p.outbound = info.endpoint.role == swarm::Role::dialer;
  p.connections.push_back(info.id);
  // Every connection carries our subscriptions on its own stream: a peer
  // without identify learns of gossipsub from that stream alone.
  if (subscriptions_.empty()) return;
  pb::RPC hello;
  for (const auto& topic : subscriptions_) {
    auto* sub = hello.add_subscriptions();
    sub->set_subscribe(true);
    sub->set_topic_id(topic);
  }
  handler::Send send;
  send.frames.push_back(handler::Outgoing{encode_frame(hello)});
  // Goes straight to requests_ with this connection's id, because send() would put it on the
  // peer's first connection. The frame is therefore not counted in queued.
  requests_.push_back(notify_handler(info.peer, info.id, std::move(send)));
}

void Behaviour::on_connection_closed(const swarm::ConnectionInfo& info, std::size_t remaining) {
  Peer* p = find(info.peer);
  if (!p) return;
  // Frames still in outgoing_ belong to the peer and not to a connection, so they leave on
  // whichever connection is first when poll() reaches them. Only the count of frames already
  // handed to the closed connection is dropped.
  std::erase(p->connections, info.id);
  p->queued.erase(info.id);
  if (remaining == 0 || p->connections.empty()) remove_peer(info.peer);
}

// Takes the peer out of every per-topic set before its own entry goes, since the loop reads the
// topics from that entry. explicit_ and backoffs_ are left alone, so both outlast the connection.
void Behaviour::remove_peer(const PeerId& peer) {
  Peer* p = find(peer);
  if (!p) return;
  for (const auto& topic : p->topics) {
    topic_peers_[topic].erase(peer);
    if (auto m = mesh_.find(topic); m != mesh_.end()) m->second.erase(peer);
    if (auto f = fanout_.find(topic); f != fanout_.end()) f->second.erase(peer);
  }
  peers_.erase(peer);
  outgoing_.erase(peer);  // its place in outgoing_order_ is skipped in poll()
}

void Behaviour::on_handler_event(const PeerId& peer, swarm::ConnectionId id, handler::ToBehaviour event) {
  Peer* p = find(peer);
  if (!p) return;
  std::visit(swarm::Overloaded{
                 [&](handler::Rpc& rpc) { handle_rpc(peer, std::move(rpc)); },
                 [&](handler::Negotiated& n) {
                   // Streams of one peer may negotiate different versions; the highest one is
                   // kept.
                   if (!p->version || *p->version < n.version) p->version = n.version;
                 },
                 [&](handler::Unsupported&) {
                   if (p->version) return;  // the peer's own stream shows it does speak gossipsub
                   p->unsupported = true;
                   emit(NotSupported{peer});
                 },
                 [&](handler::Drained& d) {
                   auto q = p->queued.find(id);
                   if (q == p->queued.end()) return;
                   // The subscriptions sent on connecting were never counted, so a report may
                   // cover more than the total. The clamp keeps the unsigned counts from wrapping:
                   // with 1 frame counted and 2 reported, the result is 0.
                   q->second.frames -= std::min(q->second.frames, d.frames);
                   q->second.bytes -= std::min(q->second.bytes, d.bytes);
                 },
                 [&](handler::Violation&) { requests_.push_back(swarm::CloseConnection{peer, id}); },
             },
             event);
}

Behaviour::Peer* Behaviour::find(const PeerId& peer) {
  auto it = peers_.find(peer);
  return it == peers_.end() ? nullptr : &it->second;
}

// ---- subscribing and publishing ----

pb::RPC Behaviour::subscription_rpc(const std::string& topic, bool subscribe) const {
  pb::RPC rpc;
  auto* sub = rpc.add_subscriptions();
  sub->set_subscribe(subscribe);
  sub->set_topic_id(topic);
  return rpc;
}

boost::system::result<bool> Behaviour::subscribe(const std::string& topic) {
  if (topic.empty() || topic.size() > config_->max_transmit_size / 2) return {boost::system::in_place_error, make_error_code(Error::invalid_topic)};
  if (!subscriptions_.insert(topic).second) return false;
  const Frame frame = encode_frame(subscription_rpc(topic, true));
  // Each peer's frames keep their order, so whatever join() queues for a peer comes after this
  // announcement.
  for (const auto& [id, p] : peers_) send(id, frame);
  join(topic);
  wake();
  return true;
}

bool Behaviour::unsubscribe(const std::string& topic) {
  if (!subscriptions_.erase(topic)) return false;
  const Frame frame = encode_frame(subscription_rpc(topic, false));
  for (const auto& [id, p] : peers_) send(id, frame);
  leave(topic);
  wake();
  return true;
}

// Picks the targets, signs, queues the frame, and records the message only once at least one queue
// has taken it. The sequence number is used as next_seqno_ + 1 and stored only after that point,
// so a refused publish leaves the number and the caches unchanged and the next attempt signs with
// the same number.
boost::system::result<MessageId> Behaviour::publish(const std::string& topic, std::span<const std::uint8_t> data) {
  // Flood publishing: every connected peer of the topic, explicit ones included.
  std::vector<PeerId> targets;
  if (auto tp = topic_peers_.find(topic); tp != topic_peers_.end()) {
    for (const auto& peer : tp->second) {
      const Peer* p = find(peer);
      // A subscribed peer still counts as no target until a stream with it has negotiated a
      // version.
      if (p && speaks_gossipsub(*p)) targets.push_back(peer);
    }
  }
  if (!config_->flood_publish && !targets.empty()) {
    // Mesh (or fanout) plus explicit peers only.
    const PeerSet* chosen = nullptr;
    if (auto m = mesh_.find(topic); m != mesh_.end()) chosen = &m->second;
    else if (auto f = fanout_.find(topic); f != fanout_.end()) chosen = &f->second;
    // Without a mesh or fanout set for the topic, chosen is null and only explicit peers stay. If
    // there are none, the publish ends below with insufficient_peers.
    std::erase_if(targets, [&](const PeerId& p) { return !explicit_.contains(p) && (!chosen || !chosen->contains(p)); });
  }
  if (targets.empty()) return make_error_code(Error::insufficient_peers);
  // The encoded message is never smaller than its data: refuse a message
  // that cannot fit before spending a signature on it.
  if (data.size() > config_->max_transmit_size) return make_error_code(Error::message_too_large);

  pb::RPC rpc;
  *rpc.add_publish() = sign_message(keypair_, local_, topic, data, next_seqno_ + 1);
  Frame frame = encode_frame(rpc);
  // Also counts what the encoding adds around the data, so a message that passed the check on data
  // alone can still fail here.
  if (body_size(frame) > config_->max_transmit_size) return make_error_code(Error::message_too_large);
  const auto now = Clock::now();
  MessageId id = message_id(rpc.publish(0));
  if (seen_.contains(id) || published_.contains(id)) return make_error_code(Error::duplicate);

  // Refused only when no peer's queue takes it (a slow peer alone loses it).
  const auto expires = now + config_->publish_queue_duration;
  std::size_t accepted = 0;
  // send() returns a bool, which adds 0 or 1: with five targets and two full queues, accepted is
  // 3.
  for (const auto& peer : targets) accepted += send(peer, frame, expires);
  if (accepted == 0) return make_error_code(Error::all_queues_full);
  ++next_seqno_;
  last_publish_peers_ = accepted;
  ++counters_.published_messages;
  counters_.published_bytes += data.size();
  seen_.insert(id, now);
  validated_->insert(id, now);
  published_.insert(id, now);
  mcache_.put(id, MessageCache::Entry{frame, topic, local_, rpc.publish(0).ByteSizeLong(), {}, data.size()});
  if (!subscriptions_.contains(topic)) fanout_last_publish_[topic] = now;
  wake();
  return id;
}

void Behaviour::add_explicit_peer(const PeerId& peer) {
  // The insert comes before the dial, so a repeated call returns here and does not queue a second
  // one.
  if (peer == local_ || !explicit_.insert(peer).second) return;
  // An explicit peer is never part of a mesh.
  for (auto& [topic, mesh] : mesh_) mesh.erase(peer);
  if (!peers_.contains(peer)) {
    swarm::DialRequest dial;
    dial.peer = peer;
    requests_.push_back(std::move(dial));
  }
  wake();
}

std::vector<PeerId> Behaviour::mesh_peers(const std::string& topic) const {
  auto m = mesh_.find(topic);
  return m == mesh_.end() ? std::vector<PeerId>{} : std::vector<PeerId>(m->second.begin(), m->second.end());
}

std::vector<PeerId> Behaviour::topic_peers(const std::string& topic) const {
  auto t = topic_peers_.find(topic);
  return t == topic_peers_.end() ? std::vector<PeerId>{} : std::vector<PeerId>(t->second.begin(), t->second.end());
}

// ---- towards the swarm ----

bool Behaviour::send(const PeerId& peer, Frame frame, Clock::time_point expires) {
  Peer* p = find(peer);
  if (!p || p->connections.empty()) return false;
  auto& pending = outgoing_[peer];
  Peer::Queued queued;
  if (const auto q = p->queued.find(p->connections.front()); q != p->queued.end()) queued = q->second;
  // The load is what the first connection has not drained yet plus what waits for the next poll().
  // With a limit of 8 frames, 5 undrained and 3 waiting, the next frame is refused.
  queued.frames += pending.size();
  queued.bytes += p->pending_bytes;
  // A slow peer loses the excess; control is small and only counted.
  const bool control = expires == Clock::time_point::max();
  if (queued.frames >= config_->connection_send_queue ||
      (!control && queued.bytes + frame->size() > config_->connection_send_queue_bytes))
    return false;
  // Only the first waiting frame gives the peer a place in the order; later ones join the same
  // batch. An entry left empty by a refusal above has no place yet and gets one here.
  if (pending.empty()) outgoing_order_.push_back(peer);
  // The size is read before the frame is moved from on the next line.
  p->pending_bytes += frame->size();
  pending.push_back(handler::Outgoing{std::move(frame), expires});
  return true;
}

void Behaviour::send_control(const PeerId& peer, const pb::RPC& rpc) { send(peer, encode_frame(rpc)); }

void Behaviour::emit(std::any event) {
  // A configuration that passed check_config has an event_buffer of at least 1, so there is an
  // event to drop whenever this is true.
  if (events_.size() >= config_->event_buffer) events_.pop_front();
  events_.push_back(std::move(event));
}

std::optional<swarm::ToSwarm> Behaviour::poll() {
  if (!requests_.empty()) {
    swarm::ToSwarm r = std::move(requests_.front());
    requests_.pop_front();
    return r;
  }
  if (!events_.empty()) {
    std::any e = std::move(events_.front());
    events_.pop_front();
    return swarm::ToSwarm(swarm::GenerateEvent{std::move(e)});
  }
  while (!outgoing_order_.empty()) {
    PeerId peer = std::move(outgoing_order_.front());
    outgoing_order_.pop_front();
    auto it = outgoing_.find(peer);
    // A place in the order can outlive its frames, for instance after remove_peer(), and is then
    // passed over.
    if (it == outgoing_.end() || it->second.empty()) continue;
    Peer* p = find(peer);
    handler::Send send{std::move(it->second)};
    outgoing_.erase(it);
    if (!p) continue;
    // Moves the batch from the waiting total to the connection's total, so send() sees the same
    // load before and after. Three frames of 100 bytes take pending_bytes from 300 to 0 and add 3
    // frames and 300 bytes to queued. The reset comes before the connection check because the
    // frames have already left outgoing_.
    const std::size_t bytes = std::exchange(p->pending_bytes, 0);
    if (p->connections.empty()) continue;
    const swarm::ConnectionId to = p->connections.front();
    auto& queued = p->queued[to];
    queued.frames += send.frames.size();
    queued.bytes += bytes;
    return swarm::ToSwarm(notify_handler(peer, to, std::move(send)));
  }
  return std::nullopt;
}

}  // namespace p2p::gossipsub
