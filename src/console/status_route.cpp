#include "console/status_route.hpp"

#include "console/config.hpp"
#include "console/request.hpp"
#include "console/status_sockets.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <utility>
#include <vector>

namespace console {

namespace {

namespace asio = boost::asio;
using nlohmann::json;

std::int64_t millis(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

std::optional<std::uint64_t> resident_bytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "re");
  if (!f) return std::nullopt;
  unsigned long long size = 0, resident = 0;
  const bool read = std::fscanf(f, "%llu %llu", &size, &resident) == 2;
  std::fclose(f);
  if (!read) return std::nullopt;
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

std::optional<std::uint64_t> open_files() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return std::nullopt;
  std::uint64_t count = 0;
  while (const dirent* e = ::readdir(dir))
    if (e->d_name[0] != '.') ++count;
  ::closedir(dir);
  return count - 1;  // the directory being read
}

json or_null(const auto& value) { return value ? json(*value) : json(nullptr); }

// Totals of wire bytes over the node's life, across requests.
TrafficTally& node_traffic() {
  static TrafficTally tally;
  return tally;
}

json to_json(const engine::NodeStatus& s, std::chrono::steady_clock::duration uptime) {
  std::vector<SocketKey> wanted;
  for (const auto& peer : s.connected)
    for (const auto& socket : peer.sockets) wanted.emplace_back(socket.local, socket.remote);
  const auto counted = tcp_socket_bytes(wanted);

  std::vector<std::pair<std::uint64_t, std::optional<SocketBytes>>> open;
  json connected = json::array();
  for (const auto& peer : s.connected) {
    std::optional<SocketBytes> bytes;
    for (const auto& socket : peer.sockets) {
      std::optional<SocketBytes> one;
      if (counted)
        if (auto it = counted->find({socket.local, socket.remote}); it != counted->end()) one = it->second;
      open.emplace_back(socket.connection, one);
      if (!one) continue;
      if (!bytes) bytes.emplace();
      bytes->received += one->received;
      bytes->sent += one->sent;
    }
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
  const SocketBytes total = node_traffic().update(open);

  json discovered = json::array();
  for (const auto& peer : s.discovered)
    discovered.push_back({
        {"id", peer.id},
        {"addresses", peer.addresses},
        {"last_seen_ms", millis(peer.since_seen)},
        {"why", peer.why.empty() ? json(nullptr) : json(peer.why)},
    });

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

  return {
      {"peer_id", s.peer_id},
      {"listen_addresses", s.listen_addresses},
      {"connected", std::move(connected)},
      {"discovered", std::move(discovered)},
      {"gossip", std::move(gossip)},
      {"published", std::move(published)},
      {"kad", {{"routing_table", s.kad_table}, {"records", s.kad_records}, {"provided_keys", s.kad_provided_keys}}},
      {"autonat", s.autonat},
      {"upnp", std::move(upnp)},
      {"traffic", {{"bytes_in", total.received}, {"bytes_out", total.sent}, {"counted", counted.has_value()}}},
      {"process", {{"uptime_ms", millis(uptime)}, {"rss_bytes", or_null(resident_bytes())}, {"open_files", or_null(open_files())}}},
      {"time_ms", millis(std::chrono::steady_clock::now().time_since_epoch())},
  };
}

}  // namespace

asio::awaitable<Response> node_status_within(std::shared_ptr<engine::EngineState> state,
                                             std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  const auto executor = co_await asio::this_coro::executor;
  auto asked = state->status->ask(executor);
  if (!asked) co_return Response::text(503, std::string(kStatusBusyText));
  const std::shared_ptr<engine::StatusReply> reply = std::move(*asked);
  asio::steady_timer timer(executor, limit);
  // Named before the co_await (GCC 12 and temporaries inside one).
  auto receive = reply->async_receive(asio::as_tuple(asio::use_awaitable));
  auto expire = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  auto outcome = co_await (std::move(receive) || std::move(expire));
  if (outcome.index() == 1) {
    reply->close();  // the engine skips a request nobody waits for
    co_return Response::text(503, std::string(kStatusTimeoutText));
  }
  auto [ec, status] = std::get<0>(std::move(outcome));
  if (ec) co_return Response::text(503, std::string(kStatusTimeoutText));
  co_return json_answer(to_json(status, state->status->uptime()));
}

asio::awaitable<Response> node_status(Request, std::shared_ptr<engine::EngineState> state) {
  co_return co_await node_status_within(std::move(state), kStatusWait);
}

}  // namespace console
