#pragma once
// GET /api/status: the node's network as JSON, locked or unlocked, for the
// page's Network card.
//
// The handler asks the engine for a snapshot through the status desk
// (engine/state/status.hpp) and waits at most kStatusWait: an engine that
// does not answer in time, or too many requests waiting already, give 503
// with a plain text, never a request left hanging. To the snapshot it adds
// what the process itself can tell: wire bytes per connection and in all
// (status_sockets.hpp), uptime, resident memory and open files.
//
// The answer holds ids, addresses and counters only: never the key, the
// password or the hardware identifier (the handler does not touch the key
// slot).
#include "console/message.hpp"
#include "engine/state/state.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string_view>

namespace console {

inline constexpr std::string_view kStatusTimeoutText = "The engine did not report its status in time";
inline constexpr std::string_view kStatusBusyText = "Too many status requests are waiting for the engine";

boost::asio::awaitable<Response> node_status(Request req, std::shared_ptr<engine::EngineState> state);

// The same with another time limit (tests).
boost::asio::awaitable<Response> node_status_within(std::shared_ptr<engine::EngineState> state,
                                             std::chrono::milliseconds limit);

}  // namespace console
