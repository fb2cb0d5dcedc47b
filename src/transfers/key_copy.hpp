#pragma once
// Taking the Master Key out of its slot for one operation.
#include "engine/state/state.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>

namespace transfers {

// A copy of the Master Key, taken under the shared side of the slot's lock
// and released at once; empty while the engine is locked. The copy wipes
// itself when it goes.
boost::asio::awaitable<std::optional<engine::MasterKey>> copy_master_key(const engine::EngineState& state);

}  // namespace transfers
