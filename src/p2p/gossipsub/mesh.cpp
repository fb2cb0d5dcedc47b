// The mesh: joining and leaving topics, GRAFT and PRUNE, and the upkeep the
// heartbeat runs for meshes, fanout and explicit peers.
#include "p2p/gossipsub/behaviour.hpp"

#include <algorithm>
#include <chrono>

namespace p2p::gossipsub {

namespace {

// A PRUNE's back-off from a peer is honoured up to this.
constexpr std::uint64_t kMaxRemoteBackoffSeconds = 3600;

}  // namespace

double Behaviour::score(const PeerId&) const {
  // The node runs no peer scoring: every peer scores zero, so the score
  // thresholds and opportunistic grafting never act.
  return 0.0;
}

bool Behaviour::graftable(const PeerId& peer, const std::string& topic, Clock::time_point now) const {
  auto it = peers_.find(peer);
  if (it == peers_.end() || !speaks_gossipsub(it->second) || explicit_.contains(peer)) return false;
  if (!it->second.topics.contains(topic)) return false;
  if (auto m = mesh_.find(topic); m != mesh_.end() && m->second.contains(peer)) return false;
  return !backoffs_.active(topic, peer, now, config_->backoff_slack * config_->heartbeat_interval);
}

void Behaviour::send_graft(const PeerId& peer, const std::string& topic) {
  pb::RPC rpc;
  rpc.mutable_control()->add_graft()->set_topic_id(topic);
  send_control(peer, rpc);
}

void Behaviour::send_prune(const PeerId& peer, const std::string& topic, Clock::duration backoff) {
  backoffs_.set(topic, peer, Clock::now() + backoff);
  pb::RPC rpc;
  auto* prune = rpc.mutable_control()->add_prune();
  prune->set_topic_id(topic);
  // Version 1.0 peers know no back-off field; no peer exchange either way.
  const Peer* p = find(peer);
  if (p && p->version && *p->version >= Version::v1_1)
    prune->set_backoff(static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(backoff).count()));
  send_control(peer, rpc);
}

void Behaviour::join(const std::string& topic) {
  const auto now = Clock::now();
  PeerSet& mesh = mesh_[topic];
  // Fanout peers first, then random peers of the topic, up to D.
  if (auto f = fanout_.find(topic); f != fanout_.end()) {
    for (const auto& peer : f->second) {
      if (mesh.size() >= config_->mesh_n) break;
      if (graftable(peer, topic, now)) mesh.insert(peer);
    }
    fanout_.erase(f);
    fanout_last_publish_.erase(topic);
  }
  std::vector<PeerId> candidates;
  for (const auto& peer : topic_peers_[topic])
    if (graftable(peer, topic, now)) candidates.push_back(peer);
  std::shuffle(candidates.begin(), candidates.end(), rng_);
  for (const auto& peer : candidates) {
    if (mesh.size() >= config_->mesh_n) break;
    mesh.insert(peer);
  }
  for (const auto& peer : mesh) send_graft(peer, topic);
}

void Behaviour::leave(const std::string& topic) {
  auto m = mesh_.find(topic);
  if (m == mesh_.end()) return;
  for (const auto& peer : m->second) send_prune(peer, topic, config_->unsubscribe_backoff);
  mesh_.erase(m);
}

void Behaviour::handle_graft(const PeerId& peer, const pb::ControlGraft& graft) {
  const std::string& topic = graft.topic_id();
  const auto now = Clock::now();
  if (explicit_.contains(peer)) {
    // Explicit peers stay outside the mesh.
    send_prune(peer, topic, config_->prune_backoff);
    return;
  }
  auto m = mesh_.find(topic);
  if (m == mesh_.end()) return;  // not our topic: ignored without a PRUNE
  if (m->second.contains(peer)) return;
  const Peer* p = find(peer);
  if (!p) return;
  if (backoffs_.active(topic, peer, now)) {
    // Grafting back during a back-off (the flood threshold would only
    // matter to peer scoring): refuse and restart the back-off.
    send_prune(peer, topic, config_->prune_backoff);
    return;
  }
  if (m->second.size() >= config_->mesh_n_high && !p->outbound) {
    send_prune(peer, topic, config_->prune_backoff);
    return;
  }
  m->second.insert(peer);
  // A GRAFT also tells us the peer is in the topic, should its
  // subscription not have arrived first.
  if (Peer* q = find(peer); q && q->topics.insert(topic).second) topic_peers_[topic].insert(peer);
}

void Behaviour::handle_prune(const PeerId& peer, const pb::ControlPrune& prune) {
  const std::string& topic = prune.topic_id();
  if (auto m = mesh_.find(topic); m != mesh_.end()) m->second.erase(peer);
  Clock::duration backoff = config_->prune_backoff;
  if (prune.has_backoff()) backoff = std::chrono::seconds(std::min(prune.backoff(), kMaxRemoteBackoffSeconds));
  backoffs_.set(topic, peer, Clock::now() + backoff);
}

void Behaviour::maintain_mesh(const std::string& topic, Clock::time_point now) {
  PeerSet& mesh = mesh_[topic];
  // Peers that left the topic or lost their connection are gone already;
  // drop any that became explicit.
  std::erase_if(mesh, [&](const PeerId& p) { return explicit_.contains(p) || !peers_.contains(p); });

  auto is_outbound = [&](const PeerId& p) {
    auto it = peers_.find(p);
    return it != peers_.end() && it->second.outbound;
  };
  auto candidates = [&](auto&& keep) {
    std::vector<PeerId> out;
    for (const auto& peer : topic_peers_[topic])
      if (graftable(peer, topic, now) && keep(peer)) out.push_back(peer);
    std::shuffle(out.begin(), out.end(), rng_);
    return out;
  };

  if (mesh.size() < config_->mesh_n_low) {
    for (const auto& peer : candidates([](const PeerId&) { return true; })) {
      if (mesh.size() >= config_->mesh_n) break;
      mesh.insert(peer);
      send_graft(peer, topic);
    }
  } else if (mesh.size() > config_->mesh_n_high) {
    // Keep the best D_score by score, then random others up to D, and at
    // least D_out outbound peers among those kept.
    std::vector<PeerId> order(mesh.begin(), mesh.end());
    std::shuffle(order.begin(), order.end(), rng_);
    std::stable_sort(order.begin(), order.end(),
                     [&](const PeerId& a, const PeerId& b) { return score(a) > score(b); });
    std::shuffle(order.begin() + static_cast<std::ptrdiff_t>(config_->retain_scores), order.end(), rng_);
    std::vector<PeerId> kept(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(config_->mesh_n));
    std::vector<PeerId> dropped(order.begin() + static_cast<std::ptrdiff_t>(config_->mesh_n), order.end());
    std::size_t outbound = static_cast<std::size_t>(std::count_if(kept.begin(), kept.end(), is_outbound));
    for (auto d = dropped.begin(); d != dropped.end() && outbound < config_->mesh_outbound_min; ++d) {
      if (!is_outbound(*d)) continue;
      // Swap an inbound peer (not one of the best by score) for this one.
      for (std::size_t k = kept.size(); k-- > config_->retain_scores;) {
        if (!is_outbound(kept[k])) {
          std::swap(kept[k], *d);
          ++outbound;
          break;
        }
      }
    }
    for (const auto& peer : dropped) {
      if (std::find(kept.begin(), kept.end(), peer) != kept.end()) continue;
      mesh.erase(peer);
      send_prune(peer, topic, config_->prune_backoff);
    }
  }

  if (mesh.size() >= config_->mesh_n_low) {
    std::size_t outbound = static_cast<std::size_t>(std::count_if(mesh.begin(), mesh.end(), is_outbound));
    if (outbound < config_->mesh_outbound_min) {
      for (const auto& peer : candidates(is_outbound)) {
        if (outbound >= config_->mesh_outbound_min) break;
        mesh.insert(peer);
        send_graft(peer, topic);
        ++outbound;
      }
    }
  }
}

void Behaviour::opportunistic_graft(const std::string& topic, Clock::time_point now) {
  PeerSet& mesh = mesh_[topic];
  if (mesh.size() < 2) return;
  std::vector<double> scores;
  for (const auto& peer : mesh) scores.push_back(score(peer));
  std::nth_element(scores.begin(), scores.begin() + static_cast<std::ptrdiff_t>(scores.size() / 2), scores.end());
  const double median = scores[scores.size() / 2];
  if (!(median < config_->opportunistic_graft_threshold)) return;
  std::vector<PeerId> better;
  for (const auto& peer : topic_peers_[topic])
    if (graftable(peer, topic, now) && score(peer) > median) better.push_back(peer);
  std::shuffle(better.begin(), better.end(), rng_);
  for (std::size_t i = 0; i < better.size() && i < config_->opportunistic_graft_peers; ++i) {
    mesh.insert(better[i]);
    send_graft(better[i], topic);
  }
}

void Behaviour::maintain_fanout(Clock::time_point now) {
  for (auto it = fanout_last_publish_.begin(); it != fanout_last_publish_.end();) {
    if (it->second + config_->fanout_ttl <= now) {
      fanout_.erase(it->first);
      it = fanout_last_publish_.erase(it);
      continue;
    }
    const std::string& topic = it->first;
    PeerSet& fanout = fanout_[topic];
    std::erase_if(fanout, [&](const PeerId& peer) {
      auto p = peers_.find(peer);
      return p == peers_.end() || !p->second.topics.contains(topic);
    });
    if (fanout.size() < config_->mesh_n) {
      std::vector<PeerId> more;
      for (const auto& peer : topic_peers_[topic]) {
        auto p = peers_.find(peer);
        if (p != peers_.end() && speaks_gossipsub(p->second) && !explicit_.contains(peer) && !fanout.contains(peer))
          more.push_back(peer);
      }
      std::shuffle(more.begin(), more.end(), rng_);
      for (const auto& peer : more) {
        if (fanout.size() >= config_->mesh_n) break;
        fanout.insert(peer);
      }
    }
    ++it;
  }
}

void Behaviour::check_explicit_peers() {
  for (const auto& peer : explicit_) {
    if (peers_.contains(peer)) continue;
    swarm::DialRequest dial;
    dial.peer = peer;
    requests_.push_back(std::move(dial));
  }
}

}  // namespace p2p::gossipsub
