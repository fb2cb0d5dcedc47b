// The heartbeat: every Config::heartbeat_interval on the engine thread, it
// keeps meshes and fanout within their bounds, gossips, and ages caches.
#include "p2p/gossipsub/behaviour.hpp"

#include <boost/asio/error.hpp>

namespace p2p::gossipsub {

void Behaviour::schedule_heartbeat(Clock::duration after) {
  heartbeat_timer_.expires_after(after);
  heartbeat_timer_.async_wait([this, alive = std::weak_ptr<int>(alive_)](boost::system::error_code ec) {
    // The behaviour may be gone by the time a cancelled wait completes.
    if (ec || alive.expired()) return;
    heartbeat();
    wake();
    schedule_heartbeat(config_->heartbeat_interval);
  });
}

void Behaviour::heartbeat() {
  const auto now = Clock::now();
  ++heartbeat_ticks_;
  const auto slack = config_->backoff_slack * config_->heartbeat_interval;
  backoffs_.expire(now, slack);
  for (auto& [id, p] : peers_) {
    p.ihave_received = 0;
    p.ids_asked = 0;
    p.dont_send.expire(now);
  }
  std::erase_if(promises_, [&](const auto& e) { return e.second <= now; });
  seen_.expire(now);
  published_.expire(now);

  if (heartbeat_ticks_ % config_->check_explicit_peers_ticks == 0) check_explicit_peers();
  for (const auto& topic : subscriptions_) {
    maintain_mesh(topic, now);
    if (heartbeat_ticks_ % config_->opportunistic_graft_ticks == 0) opportunistic_graft(topic, now);
  }
  maintain_fanout(now);
  emit_gossip();
  mcache_.shift();
}

}  // namespace p2p::gossipsub
