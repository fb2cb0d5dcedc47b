#pragma once
// What the console shares with the engine: the Master Key slot behind a
// fair readers-writer lock, the sending end of the engine channel, the
// desk where it asks the engine for the node's status (status.hpp), and
// the operator's output, where both print their lines.
// Created once at start-up; handlers hold it by shared_ptr.
#include "engine/state/status.hpp"
#include "runtime/channel.hpp"
#include "runtime/fair_rwlock.hpp"
#include "runtime/line_writer.hpp"
#include "util/secret_bytes.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace engine {

// One buffer to publish unchanged on the chat topic.
using EngineCommand = std::vector<std::uint8_t>;

using MasterKey = util::SecretBytes<32>;
using MasterKeySlot = runtime::FairRwLock<std::optional<MasterKey>>;

struct EngineState {
  std::shared_ptr<MasterKeySlot> master_key;
  runtime::Sender<EngineCommand> engine_tx;
  std::shared_ptr<StatusDesk> status;
  // Never waits for the terminal (line_writer.hpp).
  std::shared_ptr<runtime::LineWriter> output;
};

// The state with an empty slot and a new status desk, and the receiving
// end for the engine main. The receiver and the desk are bound to
// engine_executor (a single-threaded context).
inline std::pair<std::shared_ptr<EngineState>, runtime::Receiver<EngineCommand>> make_engine_state(
    boost::asio::any_io_executor engine_executor, std::shared_ptr<runtime::LineWriter> output) {
  auto [tx, rx] = runtime::make_channel<EngineCommand>(engine_executor);
  auto state = std::make_shared<EngineState>(EngineState{std::make_shared<MasterKeySlot>(), std::move(tx),
                                                         std::make_shared<StatusDesk>(engine_executor),
                                                         std::move(output)});
  return {std::move(state), std::move(rx)};
}

}  // namespace engine
