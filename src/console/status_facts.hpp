#pragma once
// Everything one status snapshot reports, gathered once and rendered twice:
// as the page's JSON (status_route.hpp) and as monitoring text (metrics.hpp),
// so the two always agree on the figures they share.
//
// gather_status() asks the engine through the status desk (waiting at most
// a time limit), then adds what the process itself can tell: the wire bytes
// of the peers' sockets (status_sockets.hpp), its memory, files and CPU,
// the console's counters and budgets, whether it is unlocked, and the
// vault's size. Nothing secret: no key, password or hardware identifier
// (the key slot is only asked whether it holds a key).
#include "console/connection_context.hpp"
#include "console/counters.hpp"
#include "console/status_sockets.hpp"
#include "console/vault_routes.hpp"
#include "engine/state/state.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace console {

// When this process started (from /proc; now, when that cannot be read).
std::chrono::system_clock::time_point process_start_time();

// What a snapshot is taken from, made once by the composition root.
struct StatusSources {
  std::shared_ptr<engine::EngineState> state;
  std::shared_ptr<Counters> counters;  // null: no console figures (tests)
  NodeBudgets budgets;                 // null members: not reported
  std::size_t connection_cap = 0;
  // When the process started.
  std::chrono::system_clock::time_point started = process_start_time();
  // Totals of the peers' wire bytes over the node's life, across snapshots.
  std::shared_ptr<TrafficTally> traffic = std::make_shared<TrafficTally>();
};

struct ProcessFacts {
  std::optional<std::uint64_t> resident_bytes;
  std::optional<std::uint64_t> virtual_bytes;
  std::optional<std::uint64_t> open_files;
  std::optional<std::uint64_t> max_files;
  double cpu_seconds = 0;
};

struct ConsoleFacts {
  Counters::Figures counted;
  std::uint64_t body_bytes = 0, body_limit = 0;
  std::uint64_t answer_bytes = 0, answer_limit = 0;
  std::size_t connection_cap = 0;
};

struct StatusFacts {
  engine::NodeStatus node;
  // Per connected peer (in node.connected's order): its sockets' wire
  // bytes, when the kernel told them.
  std::vector<std::optional<SocketBytes>> peer_bytes;
  SocketBytes traffic;   // all peers' bytes over the node's life
  bool counted = false;  // the kernel could be asked
  ProcessFacts process;
  std::optional<ConsoleFacts> console;
  bool unlocked = false;
  std::uint64_t vault_files = 0, vault_bytes = 0;
  std::chrono::steady_clock::duration uptime{};
  std::chrono::steady_clock::time_point taken;
  std::chrono::system_clock::time_point started;
};

// One snapshot's facts; nullopt when the engine did not answer within
// `limit` (or too many requests wait for it).
boost::asio::awaitable<std::optional<StatusFacts>> gather_status(const StatusSources& sources,
                                                                 std::chrono::milliseconds limit);

// This process's memory, open files and CPU time, from /proc.
ProcessFacts process_facts();

}  // namespace console
