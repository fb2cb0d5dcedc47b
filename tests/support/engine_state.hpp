#pragma once
// The real EngineState for tests of the handlers that share it: its key slot
// and its channel, whose receiving end the test holds in place of the
// engine loop, and its output, which the test reads back (printed). Each slot operation runs on a small context of its own, so
// the fixture needs no running loop.
#include "engine/state/state.hpp"
#include "runtime/channel.hpp"
#include "support/printed_lines.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace test_support {

struct TestEngineState {
  // The channel's sending end is bound to `engine` (the context a real
  // engine loop would run on).
  explicit TestEngineState(boost::asio::any_io_executor engine) {
    auto [s, r] = engine::make_engine_state(std::move(engine), printed.writer);
    state = std::move(s);
    rx.emplace(std::move(r));
  }

  // Puts a key in the slot, as an unlock does.
  void store(engine::MasterKey key) {
    run([this, &key]() -> boost::asio::awaitable<void> {
      auto slot = co_await state->master_key->write();
      *slot = std::move(key);
    });
  }

  // The slot's key bytes, or nullopt while locked.
  std::optional<std::vector<std::uint8_t>> key() {
    std::optional<std::vector<std::uint8_t>> out;
    run([this, &out]() -> boost::asio::awaitable<void> {
      auto slot = co_await state->master_key->read();
      if (*slot) out.emplace((*slot)->data(), (*slot)->data() + 32);
    });
    return out;
  }

  // Everything on the channel now.
  std::vector<engine::EngineCommand> drain() {
    std::vector<engine::EngineCommand> out;
    while (auto item = rx->try_recv()) out.push_back(std::move(*item));
    return out;
  }

  PrintedLines printed;  // first: the state's handlers print into it
  std::shared_ptr<engine::EngineState> state;
  std::optional<runtime::Receiver<engine::EngineCommand>> rx;

 private:
  template <class Task>
  static void run(Task task) {
    boost::asio::io_context io;
    auto done = boost::asio::co_spawn(io, task(), boost::asio::use_future);
    io.run();
    done.get();
  }
};

}  // namespace test_support
