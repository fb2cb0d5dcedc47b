// Received RPCs: subscriptions, messages (dedup, caching, delivery and
// forwarding) and the dispatch of control messages.
#include "p2p/gossipsub/behaviour.hpp"

namespace p2p::gossipsub {

// Applies one RPC in a fixed order: subscriptions, messages, then control. Subscriptions go first
// so that a GRAFT in the same RPC finds the peer already in its topic.
void Behaviour::handle_rpc(const PeerId& source, handler::Rpc rpc) {
  const auto now = Clock::now();
  for (const auto& sub : rpc.subscriptions) handle_subscription(source, sub);
  counters_.refused += rpc.invalid;
  counters_.duplicates_dropped += rpc.duplicates;
  for (auto& m : rpc.messages) handle_message(source, std::move(m));
  // Control is skipped for a peer we hold no record of; its messages above are still handled.
  if (rpc.control && find(source)) {
    const pb::ControlMessage& c = *rpc.control;
    handle_ihave(source, c, now);
    handle_iwant(source, c);
    handle_idontwant(source, c, now);
    for (const auto& graft : c.graft()) handle_graft(source, graft);
    for (const auto& prune : c.prune()) handle_prune(source, prune);
  }
}

void Behaviour::handle_subscription(const PeerId& source, const pb::RPC::SubOpts& sub) {
  Peer* p = find(source);
  if (!p || !sub.has_topic_id()) return;
  const std::string& topic = sub.topic_id();
  if (sub.subscribe()) {
    // A repeated subscription stops here, so the event is emitted only on a change. The topic must
    // be in the peer's set before the mesh step below, as graftable requires it.
    if (!p->topics.insert(topic).second) return;
    topic_peers_[topic].insert(source);
    emit(Subscribed{source, topic});
    // Fill a thin mesh at once rather than at the next heartbeat.
    auto m = mesh_.find(topic);
    const auto now = Clock::now();
    if (m != mesh_.end() && m->second.size() < config_->mesh_n_low && graftable(source, topic, now)) {
      m->second.insert(source);
      send_graft(source, topic);
    }
  } else {
    if (!p->topics.erase(topic)) return;
    topic_peers_[topic].erase(source);
    if (auto f = fanout_.find(topic); f != fanout_.end()) f->second.erase(source);
    // We send no PRUNE here, but the back-off keeps us from grafting the peer again at once if it
    // resubscribes.
    if (auto m = mesh_.find(topic); m != mesh_.end() && m->second.erase(source))
      backoffs_.set(topic, source, Clock::now() + config_->prune_backoff);
    emit(Unsubscribed{source, topic});
  }
}

void Behaviour::handle_message(const PeerId& source, handler::ReceivedMessage received) {
  const auto now = Clock::now();
  // Before the duplicate test, so a second copy also clears the promise.
  promises_.erase(received.id);
  // The handlers already drop accepted ids, but copies checked on two connections at the same time
  // can both get this far; the first one wins.
  if (!seen_.insert(received.id, now)) {
    ++counters_.duplicates_dropped;
    return;
  }
  // Shared with the handlers, which from now on drop further copies without checking their
  // signatures.
  validated_->insert(received.id, now);
  // The frame is moved, but topic and author are copied because the event at the end still needs
  // them.
  MessageCache::Entry entry{std::move(received.frame), received.topic, received.author, received.size, {},
                            received.data.size()};
  send_idontwant(source, received.id, entry);
  const bool subscribed = subscriptions_.contains(received.topic);
  mcache_.put(received.id, entry);
  if (!subscribed) return;  // kept for gossip, not relayed
  forward(source, received.id, entry);
  ++counters_.received_messages;
  counters_.received_bytes += received.data.size();
  emit(MessageEvent{source, std::move(received.id), std::move(received.author), std::move(received.topic),
                    std::move(received.data)});
}

// Sends the frame as it came to the topic's mesh peers and to explicit peers subscribed to it, but
// not back to the source or author, nor to a peer whose dont_send holds the id. A copy still
// queued when expires passes is dropped unsent.
void Behaviour::forward(const PeerId& source, const MessageId& id, const MessageCache::Entry& entry) {
  const auto expires = Clock::now() + config_->forward_queue_duration;
  auto relay = [&](const PeerId& peer) {
    if (peer == source || peer == entry.author) return;
    Peer* p = find(peer);
    if (!p || p->dont_send.contains(id)) return;
    if (send(peer, entry.frame, expires)) count_relayed(entry);
  };
  if (auto m = mesh_.find(entry.topic); m != mesh_.end())
    for (const auto& peer : m->second) relay(peer);
  // Explicit peers are kept out of the mesh, so they need a pass of their own.
  if (auto t = topic_peers_.find(entry.topic); t != topic_peers_.end())
    for (const auto& peer : t->second)
      if (explicit_.contains(peer)) relay(peer);
}

}  // namespace p2p::gossipsub
