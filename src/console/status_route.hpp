#pragma once
// GET /api/status: the node's network as JSON, locked or unlocked, for the
// page's Network card; and the status cache both it and GET /metrics are
// served from (status_cache.hpp).
//
// A snapshot is taken at most once per kStatusFreshFor, however many
// requests come: the engine is asked through the status desk and waited
// for at most kStatusWait; an engine that does not answer in time gives
// 503 with a plain text to every request waiting, never a request left
// hanging. To the engine's snapshot the process adds wire bytes per
// connection and in all (status_sockets.hpp), uptime, resident memory and
// open files (status_facts.hpp).
//
// The answer holds ids, addresses and counters only: never the key, the
// password or the hardware identifier.
#include "console/config.hpp"
#include "console/message.hpp"
#include "console/status_cache.hpp"
#include "console/status_facts.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace console {

inline constexpr std::string_view kStatusTimeoutText = "The engine did not report its status in time";

// The cache over `sources`: snapshots kept for `fresh_for`, the engine
// waited for at most `limit` (tests shorten both).
std::shared_ptr<StatusCache> make_status_cache(StatusSources sources,
                                               std::chrono::milliseconds fresh_for = kStatusFreshFor,
                                               std::chrono::milliseconds limit = kStatusWait);

// The JSON of one snapshot, compact.
std::string status_json(const StatusFacts& facts);

boost::asio::awaitable<Response> node_status(std::shared_ptr<StatusCache> cache, Request req);

}  // namespace console
