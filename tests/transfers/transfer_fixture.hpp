#pragma once
// Shared by the transfer route tests: a temporary working directory (with
// downloads/ unless told otherwise), an EngineState whose channel the test
// reads, and a way to run one handler to its answer.
#include "support/engine_state.hpp"
#include "console/message.hpp"
#include "engine/state/state.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace transfers_test {

namespace asio = boost::asio;
namespace fs = std::filesystem;

inline engine::MasterKey key_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> raw;
  raw.fill(fill);
  return engine::MasterKey(std::span<const std::uint8_t, 32>(raw));
}

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

class TransferFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // OpenSSL sets itself up on first use; done here, on the main thread as
    // the node does at start, not on whichever pool thread calls it first
    // (that thread's set-up state would outlive the test).
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
    old_cwd_ = fs::current_path();
    std::string tmpl = (fs::temp_directory_path() / "tavrin-transfers-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    fs::create_directory(root_ / "run");
    fs::create_directory(root_ / "run" / "downloads");
    fs::current_path(root_ / "run");
    engine_.emplace(io_.get_executor());
    state_ = engine_->state;
  }
  void TearDown() override {
    fs::current_path(old_cwd_);
    fs::remove_all(root_);
  }

  fs::path downloads() const { return root_ / "run" / "downloads"; }

  void unlock(std::uint8_t fill) { engine_->store(key_of(fill)); }

  template <class Handler>
  console::Response call(Handler handler, console::Request req) {
    auto done = asio::co_spawn(io_, handler(std::move(req), state_), asio::use_future);
    run_until(done);
    return done.get();
  }

  // The next packet on the engine channel, waiting up to `ms` for a
  // sealing task that may still be running.
  std::optional<engine::EngineCommand> next_packet(int ms = 10000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto item = engine_->rx->try_recv()) return item;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::nullopt;
  }

  template <class Future>
  void run_until(Future& f) {
    while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      io_.restart();
      io_.run_for(std::chrono::milliseconds(10));
    }
  }

  asio::io_context io_;
  std::optional<test_support::TestEngineState> engine_;
  std::shared_ptr<engine::EngineState> state_;
  fs::path root_;
  fs::path old_cwd_;
};

}  // namespace transfers_test
