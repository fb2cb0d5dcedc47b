/*
 * Reads the key slot under its guard and returns a copy, or nothing.
 */
#include "transfers/key_copy.hpp"

namespace transfers {

boost::asio::awaitable<std::optional<engine::MasterKey>> copy_master_key(const engine::EngineState& state) {
  auto guard = co_await state.master_key->read();
  const std::optional<engine::MasterKey>& slot = *guard;
  if (!slot) co_return std::nullopt;
  // The copy is complete before guard, a local, is destroyed.
  co_return slot->copy();
}

}  // namespace transfers
