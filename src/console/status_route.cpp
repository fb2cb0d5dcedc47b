/*
 * Turns gathered facts into the status answer and ties gathering to the cache. make_status_cache()
 * gives the cache a function that runs gather_status() and renders both texts from the same facts,
 * so a cached snapshot needs no further rendering. node_status() only waits for a snapshot and
 * copies its JSON out, or answers 503 when there is none.
 */
#include "console/status_route.hpp"

#include "console/metrics.hpp"
#include "console/request.hpp"

#include <nlohmann/json.hpp>

#include <utility>

namespace console {

namespace {

namespace asio = boost::asio;
using nlohmann::json;

// Whole milliseconds, cut towards zero: 1999 microseconds give 1.
std::int64_t millis(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// An empty optional becomes JSON null, which keeps "not known" apart from a real 0.
json or_null(const auto& value) { return value ? json(*value) : json(nullptr); }

}  // namespace

std::string status_json(const StatusFacts& f) {
  const engine::NodeStatus& s = f.node;
  json connected = json::array();
  for (std::size_t i = 0; i < s.connected.size(); ++i) {
    const auto& peer = s.connected[i];
    // peer_bytes must hold an entry for each connected peer, in the same order; at() throws if it
    // is shorter.
    const auto& bytes = f.peer_bytes.at(i);
    // Kept as a fraction, unlike the durations that go through millis(): 1500 microseconds give
    // 1.5, where whole milliseconds would lose much of a short round trip.
    json rtt = peer.rtt ? json(std::chrono::duration<double, std::milli>(*peer.rtt).count()) : json(nullptr);
    connected.push_back({
        {"id", peer.id},
        {"addresses", peer.addresses},
        {"direction", peer.outbound ? "outbound" : "inbound"},
        {"connected_ms", millis(peer.connected_for)},
        {"protocols", peer.protocols},
        {"gossip", peer.gossip},
        {"rtt_ms", rtt},
        {"bytes_in", bytes ? json(bytes->received) : json(nullptr)},
        {"bytes_out", bytes ? json(bytes->sent) : json(nullptr)},
    });
  }

  json discovered = json::array();
  for (const auto& peer : s.discovered)
    discovered.push_back({
        {"id", peer.id},
        {"addresses", peer.addresses},
        {"last_seen_ms", millis(peer.since_seen)},
        {"why", peer.why.empty() ? json(nullptr) : json(peer.why)},
    });

  // Stays null when the engine reports no gossip figures. The key is written either way, so a
  // reader can tell "absent" from counters at 0; upnp below works alike.
  json gossip = nullptr;
  if (s.gossip)
    gossip = {
        {"published_messages", s.gossip->published_messages}, {"published_bytes", s.gossip->published_bytes},
        {"received_messages", s.gossip->received_messages},   {"received_bytes", s.gossip->received_bytes},
        {"relayed_messages", s.gossip->relayed_messages},     {"relayed_bytes", s.gossip->relayed_bytes},
        {"refused", s.gossip->refused},                       {"duplicates_dropped", s.gossip->duplicates_dropped},
    };

  json published = json::array();
  for (const auto& p : s.published)
    published.push_back({{"number", p.number}, {"bytes", p.bytes}, {"peers", or_null(p.peers)}});

  json upnp = nullptr;
  if (s.upnp)
    upnp = {{"internal_address", s.upnp->internal_address},
            {"external_address", s.upnp->external_address},
            {"port", s.upnp->port}};

  const json value = {
      {"peer_id", s.peer_id},
      {"listen_addresses", s.listen_addresses},
      {"connected", std::move(connected)},
      {"discovered", std::move(discovered)},
      {"gossip", std::move(gossip)},
      {"published", std::move(published)},
      {"kad", {{"routing_table", s.kad_table}, {"records", s.kad_records}, {"provided_keys", s.kad_provided_keys}}},
      {"autonat", s.autonat},
      {"upnp", std::move(upnp)},
      {"traffic", {{"bytes_in", f.traffic.received}, {"bytes_out", f.traffic.sent}, {"counted", f.counted}}},
      {"process",
       {{"uptime_ms", millis(f.uptime)},
        {"rss_bytes", or_null(f.process.resident_bytes)},
        {"open_files", or_null(f.process.open_files)}}},
      // When the snapshot was taken: the page's rates divide by it.
      {"time_ms", millis(f.taken.time_since_epoch())},
  };
  // Bytes that are not valid UTF-8 are replaced by U+FFFD. The default handler would throw, and
  // one odd string in the facts would then cost the whole snapshot.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::shared_ptr<StatusCache> make_status_cache(StatusSources sources, std::chrono::milliseconds fresh_for,
                                               std::chrono::milliseconds limit) {
  auto shared = std::make_shared<const StatusSources>(std::move(sources));
  // The captures live in this closure and not in the coroutine's frame, so the closure must
  // outlive each run. The cache keeps it in take_, and refresh() holds the cache until the run is
  // over.
  return StatusCache::create(fresh_for, [shared, limit]() -> asio::awaitable<StatusCache::Snapshot> {
    auto facts = co_await gather_status(*shared, limit);
    // Null leaves the cache's current snapshot and its count untouched, and the waiting requests
    // get null too.
    if (!facts) co_return nullptr;
    auto snapshot = std::make_shared<StatusSnapshot>();
    snapshot->taken = facts->taken;
    snapshot->json = status_json(*facts);
    snapshot->metrics = metrics_text(*facts);
    co_return snapshot;
  });
}

asio::awaitable<Response> node_status(std::shared_ptr<StatusCache> cache, Request) {
  // The shared pointer keeps this snapshot alive while its text is copied, even if a refresh
  // replaces it in the cache meanwhile.
  auto snapshot = co_await cache->get(kStatusWait);
  if (!snapshot) co_return Response::text(503, std::string(kStatusTimeoutText));
  co_return Response::json(snapshot->json);
}

}  // namespace console
