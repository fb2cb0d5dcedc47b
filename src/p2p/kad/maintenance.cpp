// The behaviour's timers: bootstrap (periodic, and soon after the routing
// table grows while it is small), the deadlines of our requests and
// queries, and the store's upkeep (expiry, re-replication, re-publication
// of our records and provider announcements).
#include "p2p/kad/behaviour.hpp"

namespace p2p::kad {

void Behaviour::schedule(asio::steady_timer& timer, Clock::duration after, void (Behaviour::*fire)()) {
  timer.expires_after(after);
  timer.async_wait([this, fire, alive = std::weak_ptr<int>(alive_)](boost::system::error_code ec) {
    if (ec || alive.expired()) return;  // the behaviour may be gone by then
    (this->*fire)();
    wake();
  });
}

void Behaviour::periodic_bootstrap() {
  bootstrap();
  schedule(bootstrap_timer_, config_->bootstrap_interval, &Behaviour::periodic_bootstrap);
}

void Behaviour::routing_table_grew() {
  // A small table is worth filling at once; the throttle turns a burst of
  // new peers into one bootstrap.
  if (table_.size() >= config_->bucket_size || automatic_armed_) return;
  automatic_armed_ = true;
  schedule(automatic_timer_, config_->automatic_bootstrap_throttle, &Behaviour::automatic_bootstrap);
}

void Behaviour::automatic_bootstrap() {
  automatic_armed_ = false;
  bootstrap();
}

void Behaviour::tick() {
  check_deadlines();
  if (queries_.empty() && pending_.empty()) {
    tick_armed_ = false;
    return;
  }
  schedule(tick_timer_, std::chrono::seconds(1), &Behaviour::tick);
}

void Behaviour::maintain() {
  const auto now = Clock::now();
  store_.expire(now);
  last_expiry_ = now;
  // What is due waits for the next round while the query limit is reached.
  for (const auto& key : store_.due(now)) {
    if (queries_.size() >= config_->max_queries) break;
    StoredRecord* record = store_.find(key);
    if (record->publish_at && *record->publish_at <= now) {
      record->expires = now + config_->record_ttl;
      record->publish_at = now + config_->publication_interval;
    }
    record->replicate_at = now + config_->replication_interval;
    Message put;
    put.set_type(Message::PUT_VALUE);
    put.set_key(key.data(), key.size());
    put.mutable_record()->set_key(key.data(), key.size());
    put.mutable_record()->set_value(record->value.data(), record->value.size());
    // Whole seconds left, rounded up: a copy outlives the original by less
    // than a second, never more.
    const auto left = std::chrono::ceil<std::chrono::seconds>(record->expires - now).count();
    put.mutable_record()->set_ttl(static_cast<std::uint32_t>(std::max<std::int64_t>(1, left)));
    start_and_advance(QueryKind::put_record, key, std::move(put));
  }
  for (auto& [key, at] : providing_) {
    if (at > now) continue;
    if (queries_.size() >= config_->max_queries) break;
    at = now + config_->provider_publication_interval;
    store_.add_provider(key, ProviderRecord{local_, listen_, now + config_->provider_ttl});
    Message add;
    add.set_type(Message::ADD_PROVIDER);
    add.set_key(key.data(), key.size());
    *add.add_providerpeers() = to_wire(PeerInfo{local_, listen_, false});
    start_and_advance(QueryKind::add_provider, key, std::move(add));
  }
  schedule(maintenance_timer_, config_->maintenance_interval, &Behaviour::maintain);
}

}  // namespace p2p::kad
