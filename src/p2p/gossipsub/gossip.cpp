// Gossip about messages: IHAVE (what we have), IWANT (what we ask for) and
// IDONTWANT (what a peer should not send us, version 1.2).
#include "p2p/gossipsub/behaviour.hpp"

#include <algorithm>
#include <cmath>

namespace p2p::gossipsub {

namespace {

enum Kind { kIHave, kIWant, kIDontWant };

// Room for the RPC's own fields around the ids.
constexpr std::size_t kRpcOverhead = 64;

}  // namespace

// Packs the ids into as many control RPCs as needed. `topic` must be set for kIHave, which
// dereferences it, and may be null for the other kinds; an empty list sends nothing.
void Behaviour::send_ids(const PeerId& peer, const std::string* topic, std::vector<MessageId> ids, int kind) {
  // Split long lists so every RPC stays within the transmit size.
  const std::size_t budget = config_->max_transmit_size - kRpcOverhead - (topic ? topic->size() : 0);
  std::size_t at = 0;
  while (at < ids.size()) {
    pb::RPC rpc;
    auto* control = rpc.mutable_control();
    google::protobuf::RepeatedPtrField<std::string>* list = nullptr;
    if (kind == kIHave) {
      auto* ihave = control->add_ihave();
      ihave->set_topic_id(*topic);
      list = ihave->mutable_message_ids();
    } else if (kind == kIWant) {
      list = control->add_iwant()->mutable_message_ids();
    } else {
      list = control->add_idontwant()->mutable_message_ids();
    }
    std::size_t used = 0;
    // Each id is charged 4 bytes for its tag and length. With a limit of 65536 and no topic the
    // budget is 65472, so 20-byte ids go 2728 to an RPC. The first id is taken whatever its size,
    // otherwise `at` would never advance and the outer loop would not end.
    while (at < ids.size() && (list->empty() || used + ids[at].size() + 4 <= budget)) {
      used += ids[at].size() + 4;
      list->Add(std::move(ids[at++]));
    }
    send_control(peer, rpc);
  }
}

void Behaviour::handle_ihave(const PeerId& peer, const pb::ControlMessage& control, Clock::time_point now) {
  if (control.ihave().empty()) return;
  Peer* p = find(peer);
  if (!p) return;
  // Bounded per heartbeat: IHAVE messages taken, and ids asked for.
  if (++p->ihave_received > config_->max_ihave_messages) return;
  // Also keeps the subtraction for `room` below from wrapping.
  if (p->ids_asked >= config_->max_ihave_length) return;
  std::vector<MessageId> wanted;
  for (const auto& ihave : control.ihave()) {
    if (!mesh_.contains(ihave.topic_id())) continue;  // not our topic
    for (const auto& id : ihave.message_ids()) {
      if (seen_.contains(id)) continue;
      // Another peer was asked for this id and still has time to deliver; after that deadline a
      // new advertiser may be asked.
      if (auto pr = promises_.find(id); pr != promises_.end() && pr->second > now) continue;
      wanted.push_back(id);
    }
  }
  if (wanted.empty()) return;
  // An id advertised twice in the RPC must use up the allowance once only, and unique() needs
  // equal ids side by side.
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  // Undoes the sort, so the cut below keeps a random choice: with 4990 of 5000 already asked, 30
  // wanted ids shrink to a random 10.
  std::shuffle(wanted.begin(), wanted.end(), rng_);
  const std::size_t room = config_->max_ihave_length - p->ids_asked;
  if (wanted.size() > room) wanted.resize(room);
  p->ids_asked += wanted.size();
  // Must come before send_ids, which takes the list away.
  for (const auto& id : wanted) promises_[id] = now + config_->iwant_followup_time;
  send_ids(peer, nullptr, std::move(wanted), kIWant);
}

void Behaviour::handle_iwant(const PeerId& peer, const pb::ControlMessage& control) {
  Peer* p = find(peer);
  if (!p) return;
  // One deadline for all answers to this RPC; the handler drops frames still queued after it.
  const auto expires = Clock::now() + config_->forward_queue_duration;
  for (const auto& iwant : control.iwant()) {
    for (const auto& id : iwant.message_ids()) {
      if (p->dont_send.contains(id)) continue;
      // Null when the message has left the cache or this peer has used up its retransmissions;
      // such ids go unanswered. Only copies that send() accepts are counted.
      if (const auto* entry = mcache_.get_for_iwant(id, peer, config_->gossip_retransmission))
        if (send(peer, entry->frame, expires)) count_relayed(*entry);
    }
  }
}

void Behaviour::handle_idontwant(const PeerId& peer, const pb::ControlMessage& control, Clock::time_point now) {
  Peer* p = find(peer);
  if (!p) return;
  // handle_iwant consults these ids before answering this peer.
  for (const auto& idw : control.idontwant())
    for (const auto& id : idw.message_ids()) p->dont_send.insert(id, now);
}

void Behaviour::send_idontwant(const PeerId& source, const MessageId& id, const MessageCache::Entry& entry) {
  if (entry.size <= config_->idontwant_message_size_threshold) return;
  auto m = mesh_.find(entry.topic);
  if (m == mesh_.end()) return;
  for (const auto& peer : m->second) {
    // Both already have the message and would not send it to us because of this.
    if (peer == source || peer == entry.author) continue;
    const Peer* p = find(peer);
    // A peer whose version is still unknown is passed over, like one older than 1.2.
    if (!p || !p->version || *p->version < Version::v1_2) continue;
    send_ids(peer, nullptr, std::vector<MessageId>{id}, kIDontWant);
  }
}

void Behaviour::emit_gossip() {
  std::vector<std::string> topics = mcache_.gossip_topics();
  for (const auto& topic : topics) {
    const PeerSet* inner = nullptr;
    // The mesh takes precedence, with the fanout used only for topics that have no mesh.
    if (auto m = mesh_.find(topic); m != mesh_.end()) inner = &m->second;
    else if (auto f = fanout_.find(topic); f != fanout_.end()) inner = &f->second;
    else continue;  // neither subscribed nor publishing there
    std::vector<MessageId> ids = mcache_.gossip_ids(topic);
    if (ids.empty()) continue;
    std::vector<PeerId> eligible;
    for (const auto& peer : topic_peers_[topic]) {
      const Peer* p = find(peer);
      // Peers in the mesh or fanout set are left out, as are explicit ones.
      if (p && speaks_gossipsub(*p) && !inner->contains(peer) && !explicit_.contains(peer)) eligible.push_back(peer);
    }
    const std::size_t by_factor =
        static_cast<std::size_t>(std::ceil(config_->gossip_factor * static_cast<double>(eligible.size())));
    // With the defaults, 40 eligible peers give 10, 12 give 6 (a quarter would be 3), and 4 give
    // 4, so the loop below stays within the list.
    const std::size_t count = std::min(eligible.size(), std::max(config_->gossip_lazy, by_factor));
    std::shuffle(eligible.begin(), eligible.end(), rng_);
    if (ids.size() > config_->max_ihave_length) {
      std::shuffle(ids.begin(), ids.end(), rng_);
      ids.resize(config_->max_ihave_length);
    }
    // `ids` is copied for each peer because send_ids moves the strings out of its own list.
    for (std::size_t i = 0; i < count; ++i) send_ids(eligible[i], &topic, ids, kIHave);
  }
}

}  // namespace p2p::gossipsub
