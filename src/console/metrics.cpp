/*
 * Turns one StatusFacts into metrics text and answers the scrape request with it. metrics_text
 * creates a single Exposition and hands it by reference to peers, gossip and console_figures, each
 * of which appends to the same string, then adds the node, vault and process figures itself and
 * takes the result. Each family must be opened before its samples, because a sample is written
 * under the last name given. The metrics handler renders nothing: it waits for the cache's
 * snapshot and sends the text stored there.
 */
#include "console/metrics.hpp"

#include "console/status_route.hpp"

#include <charconv>
#include <cmath>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <utility>

namespace console {

namespace {

namespace asio = boost::asio;

// Builds the text one family at a time: its HELP and TYPE lines, then its samples.
class Exposition {
 public:
  // Opens a family and makes its name the one that later sample calls write, so a family's samples
  // must all be added before the next family starts. The help text goes in as given, without
  // escaping, so it must hold no line feed or backslash.
  Exposition& family(std::string_view name, std::string_view type, std::string_view help) {
    name_ = name;
    text_ += "# HELP ";
    text_ += name;
    text_ += ' ';
    text_ += help;
    text_ += "\n# TYPE ";
    text_ += name;
    text_ += ' ';
    text_ += type;
    text_ += '\n';
    return *this;
  }
  // One sample of the current family, with its labels (name, value pairs).
  Exposition& sample(double value, std::initializer_list<std::pair<std::string_view, std::string_view>> labels = {}) {
    // With labels a sample reads like tavrin_peers{state="connected"} 4; without them the braces
    // are left out. Label names are written raw and only values are escaped.
    text_ += name_;
    if (labels.size() > 0) {
      text_ += '{';
      bool first = true;
      for (const auto& [label, v] : labels) {
        if (!first) text_ += ',';
        first = false;
        text_ += label;
        text_ += "=\"";
        escape(v);
        text_ += '"';
      }
      text_ += '}';
    }
    text_ += ' ';
    // Large enough for both forms below: a whole number under 9e15 needs at most 16 digits and a
    // sign, and the shortest form of a double at most 24 characters.
    char buf[32];
    // Counts as plain integers; only fractions (CPU seconds, times) in
    // the shortest form that reads back exactly.
    const bool whole = value == std::floor(value) && std::fabs(value) < 9e15;
    // 9e15 lies below 2^53, so the cast to int64 is exact and cannot overflow. 3.0 is written as 3
    // and 0.25 as 0.25. NaN fails the equality with its floor and infinity fails the bound, so
    // neither reaches the cast.
    const auto [end, ec] = whole ? std::to_chars(buf, buf + sizeof buf, static_cast<std::int64_t>(value))
                                 : std::to_chars(buf, buf + sizeof buf, value);
    // to_chars writes no terminating zero, so the text is appended as the range from buf to end.
    text_.append(buf, ec == std::errc() ? end : buf);
    text_ += '\n';
    return *this;
  }
  // A family with a single unlabelled sample. Name x, type gauge, help h and value 3 give the
  // lines "# HELP x h", "# TYPE x gauge" and "x 3".
  Exposition& one(std::string_view name, std::string_view type, std::string_view help, double value) {
    return family(name, type, help).sample(value);
  }
  // Moves the text out, so it is the last call on a builder.
  std::string take() { return std::move(text_); }

 private:
  // A label value: backslash, double quote and line feed escaped.
  void escape(std::string_view v) {
    for (char c : v) {
      if (c == '\\') text_ += "\\\\";
      else if (c == '"') text_ += "\\\"";
      else if (c == '\n') text_ += "\\n";
      else text_ += c;
    }
  }

  std::string text_;
  // Only a view: the string passed to family must outlive the samples that follow. The callers
  // here pass literals or names from the constant table below.
  std::string_view name_;
};

// Exact up to 2^53; a larger count is rounded to the nearest double.
double as_number(std::uint64_t n) { return static_cast<double>(n); }

void peers(Exposition& e, const StatusFacts& f) {
  const engine::NodeStatus& s = f.node;
  e.family("tavrin_peers", "gauge", "Peers connected now, and discovered but not connected.")
      .sample(as_number(s.connected.size()), {{"state", "connected"}})
      .sample(as_number(s.discovered.size()), {{"state", "discovered"}});
  // Connections are counted by address, peers by role. A peer with outbound set and three
  // addresses adds 3 to outbound but 1 to its role. Any gossip value other than "explicit" or
  // "mesh" counts as plain, so the three roles add up to the number of connected peers.
  std::uint64_t inbound = 0, outbound = 0, explicit_ = 0, mesh = 0, plain = 0;
  for (const auto& p : s.connected) {
    (p.outbound ? outbound : inbound) += p.addresses.size();
    (p.gossip == "explicit" ? explicit_ : p.gossip == "mesh" ? mesh : plain) += 1;
  }
  e.family("tavrin_peer_connections", "gauge",
           "Open peer-to-peer connections, by who dialled the peer's first one.")
      .sample(as_number(inbound), {{"direction", "inbound"}})
      .sample(as_number(outbound), {{"direction", "outbound"}});
  e.family("tavrin_gossip_peers", "gauge", "Connected peers by their place in the chat topic's gossip.")
      .sample(as_number(explicit_), {{"role", "explicit"}})
      .sample(as_number(mesh), {{"role", "mesh"}})
      .sample(as_number(plain), {{"role", "connected"}});
  e.one("tavrin_kad_routing_table_peers", "gauge", "Peers in the Kademlia routing table.", as_number(s.kad_table));
  e.one("tavrin_peer_received_bytes_total", "counter",
        "Wire bytes received from peers (Noise and Yamux framing included), as the kernel counted them.",
        as_number(f.traffic.received));
  e.one("tavrin_peer_sent_bytes_total", "counter", "Wire bytes sent to peers and acknowledged by them.",
        as_number(f.traffic.sent));
}

// The gossip router's totals, one counter each.
struct GossipCounter {
  std::string_view name;
  std::string_view help;
  // A pointer to member, which lets one loop read a different field of the same GossipCounts for
  // each row.
  std::uint64_t engine::GossipCounts::*field;
};
// A new row here is enough to export another field, since gossip() walks the whole table.
constexpr GossipCounter kGossipCounters[] = {
    {"tavrin_gossip_published_messages_total", "Messages this node published.",
     &engine::GossipCounts::published_messages},
    {"tavrin_gossip_published_bytes_total", "Data bytes of the messages this node published.",
     &engine::GossipCounts::published_bytes},
    {"tavrin_gossip_received_messages_total", "Messages received from peers, first copies.",
     &engine::GossipCounts::received_messages},
    {"tavrin_gossip_received_bytes_total", "Data bytes of the messages received from peers.",
     &engine::GossipCounts::received_bytes},
    {"tavrin_gossip_forwarded_messages_total", "Messages relayed on to other peers.",
     &engine::GossipCounts::relayed_messages},
    {"tavrin_gossip_forwarded_bytes_total", "Data bytes of the messages relayed on.",
     &engine::GossipCounts::relayed_bytes},
    {"tavrin_gossip_refused_messages_total",
     "Messages refused: own publications no peer took, invalid or oversized messages from peers.",
     &engine::GossipCounts::refused},
    {"tavrin_gossip_duplicate_messages_total", "Copies of messages already seen, dropped.",
     &engine::GossipCounts::duplicates_dropped},
};

void gossip(Exposition& e, const StatusFacts& f) {
  // When the node reports no gossip figures, a default GossipCounts takes their place, so the
  // families are still written.
  const engine::GossipCounts g = f.node.gossip.value_or(engine::GossipCounts{});
  for (const auto& c : kGossipCounters) e.one(c.name, "counter", c.help, as_number(g.*c.field));
}

void console_figures(Exposition& e, const ConsoleFacts& c) {
  static constexpr std::string_view kClass[Counters::kClasses] = {"1xx", "2xx", "3xx", "4xx", "5xx"};
  e.family("tavrin_console_requests_total", "counter", "Console requests answered, by route and status class.");
  // requests is a flat array with one run of kClasses counts per route. With five classes, the 4xx
  // count (k = 3) of route 2 is at 2 * 5 + 3 = 13. Zero counts are written too, so a series exists
  // before its first request.
  for (std::size_t r = 0; r < c.counted.routes.size(); ++r)
    for (std::size_t k = 0; k < Counters::kClasses; ++k)
      e.sample(as_number(c.counted.requests[r * Counters::kClasses + k]),
               {{"route", c.counted.routes[r]}, {"class", kClass[k]}});
  e.family("tavrin_console_refused_requests_total", "counter",
           "Console requests refused before any handler: 400 broken body, 403 another origin, 413 body too "
           "large, 431 head too large, 503 no room in the body budgets.");
  // refusals runs parallel to kRefusals: entry i counts the answers with status kRefusals[i].
  for (std::size_t i = 0; i < Counters::kRefusals.size(); ++i) {
    const std::string code = std::to_string(Counters::kRefusals[i]);
    e.sample(as_number(c.counted.refusals[i]), {{"code", code}});
  }
  // The counts are unsigned, so a plain difference would wrap if closed were read ahead of
  // admitted: 7 admitted and 8 closed give 0 here, not a number near 1.8e19.
  const std::uint64_t open = c.counted.admitted > c.counted.closed ? c.counted.admitted - c.counted.closed : 0;
  e.one("tavrin_console_connections", "gauge", "Console connections open now.", as_number(open));
  e.one("tavrin_console_connections_limit", "gauge", "Console connections allowed at once.",
        as_number(c.connection_cap));
  e.one("tavrin_console_connections_accepted_total", "counter", "Console connections taken into the table.",
        as_number(c.counted.admitted));
  e.one("tavrin_console_connections_displaced_total", "counter",
        "Idle or slow console connections closed to make room for a new one.", as_number(c.counted.displaced));
  e.one("tavrin_console_connections_turned_away_total", "counter",
        "New console connections turned away: every slot was busy.", as_number(c.counted.turned_away));
  e.one("tavrin_console_received_bytes_total", "counter", "HTTP bytes the console received (inside TLS).",
        as_number(c.counted.received));
  e.one("tavrin_console_sent_bytes_total", "counter", "HTTP bytes the console sent (inside TLS).",
        as_number(c.counted.sent));
  e.family("tavrin_console_budget_used_bytes", "gauge", "Memory held for clients now, node-wide, by budget.")
      .sample(as_number(c.body_bytes), {{"budget", "bodies"}})
      .sample(as_number(c.answer_bytes), {{"budget", "answers"}});
  e.family("tavrin_console_budget_limit_bytes", "gauge", "The node-wide memory budgets.")
      .sample(as_number(c.body_limit), {{"budget", "bodies"}})
      .sample(as_number(c.answer_limit), {{"budget", "answers"}});
}

// A duration in double keeps the fraction of a second: 1500 ms after the epoch gives 1.5.
double unix_seconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

}  // namespace

std::string metrics_text(const StatusFacts& f) {
  Exposition e;
  e.family("tavrin_node_info", "gauge", "This node's peer id (constant 1).").sample(1, {{"peer_id", f.node.peer_id}});
  peers(e, f);
  gossip(e, f);
  // Without console facts the whole group of console families is left out, not reported as zeros.
  if (f.console) console_figures(e, *f.console);
  e.one("tavrin_unlocked", "gauge", "1 while the Master Key is held (the engine is unlocked), else 0.",
        f.unlocked ? 1 : 0);
  e.one("tavrin_vault_files", "gauge", "Files in the vault.", as_number(f.vault_files));
  e.one("tavrin_vault_bytes", "gauge", "Bytes stored in the vault (sealed).", as_number(f.vault_bytes));

  const ProcessFacts& p = f.process;
  e.one("process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.", p.cpu_seconds);
  // This figure and the three after it are optional. One that is not set gets no family at all, so
  // a reader can tell an unknown value from a real 0.
  if (p.resident_bytes) e.one("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.", as_number(*p.resident_bytes));
  if (p.virtual_bytes) e.one("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.", as_number(*p.virtual_bytes));
  if (p.open_files) e.one("process_open_fds", "gauge", "Number of open file descriptors.", as_number(*p.open_files));
  if (p.max_files) e.one("process_max_fds", "gauge", "Maximum number of open file descriptors.", as_number(*p.max_files));
  e.one("process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.",
        unix_seconds(f.started));
  return e.take();
}

asio::awaitable<Response> metrics(std::shared_ptr<StatusCache> cache, Request) {
  // An empty result means no snapshot was obtained, and the scrape gets a 503 with a fixed text in
  // place of figures.
  auto snapshot = co_await cache->get(kStatusWait);
  if (!snapshot) co_return Response::text(503, std::string(kStatusTimeoutText));
  // Built by hand because Response::text would set a content type without the format version. The
  // text is copied into the answer, which leaves the snapshot's own unchanged.
  co_return Response{200, {{"content-type", std::string(kMetricsContentType)}}, snapshot->metrics, nullptr};
}

}  // namespace console
