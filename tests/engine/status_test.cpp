// The status route's side of the status desk, without the engine loop (the
// end-to-end test drives the real one): an engine that never answers gets
// a 503 in time, too many waiting requests are refused at once, and an
// answered request becomes JSON with the wire bytes the kernel counted on
// a real loopback connection. The traffic totals keep closed connections.
#include "console/status_route.hpp"
#include "console/status_sockets.hpp"
#include "engine/state/state.hpp"
#include "support/run_coroutine.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(StatusRoute, AnEngineThatNeverAnswersGets503WithinTheLimit) {
  asio::io_context engine;  // never run: nobody takes the request
  auto [state, rx] = engine::make_engine_state(engine.get_executor());
  test_support::run([&](asio::any_io_executor) -> asio::awaitable<void> {
    const auto start = Clock::now();
    auto answer = co_await console::node_status_within(state, 300ms);
    const auto took = Clock::now() - start;
    EXPECT_EQ(answer.status, 503u);
    EXPECT_EQ(answer.body, console::kStatusTimeoutText);
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 2s);
    // The engine comes back later: the abandoned request costs no snapshot.
    auto request = state->status->try_take();
    EXPECT_TRUE(request && !request->reply->is_open());
  });
}

TEST(StatusRoute, RequestsBeyondThePendingBoundAreRefusedAtOnce) {
  asio::io_context engine;
  auto [state, rx] = engine::make_engine_state(engine.get_executor());
  std::vector<std::shared_ptr<engine::StatusReply>> waiting;
  for (std::size_t i = 0; i < engine::StatusDesk::kMaxPending; ++i) {
    auto reply = state->status->ask(engine.get_executor());
    ASSERT_TRUE(reply) << i;
    waiting.push_back(*reply);
  }
  test_support::run([&](asio::any_io_executor) -> asio::awaitable<void> {
    const auto start = Clock::now();
    auto answer = co_await console::node_status_within(state, 5s);
    EXPECT_EQ(answer.status, 503u);
    EXPECT_EQ(answer.body, console::kStatusBusyText);
    EXPECT_LT(Clock::now() - start, 1s);
  });
  // Once the engine takes one, there is room again.
  ASSERT_TRUE(state->status->try_take());
  EXPECT_TRUE(state->status->ask(engine.get_executor()));
}

// A loopback TCP connection that has carried `bytes` one way.
struct LoopbackPair {
  tcp::socket client;
  tcp::socket server;
};

asio::awaitable<LoopbackPair> connected_pair(std::size_t bytes) {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket client(ex);
  co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
  tcp::socket server = co_await acceptor.async_accept(asio::use_awaitable);
  std::string out(bytes, 'x'), in(bytes, '\0');
  co_await asio::async_write(client, asio::buffer(out), asio::use_awaitable);
  co_await asio::async_read(server, asio::buffer(in), asio::use_awaitable);
  co_return LoopbackPair{std::move(client), std::move(server)};
}

TEST(StatusRoute, AnAnsweredRequestIsJsonWithTheBytesTheKernelCounted) {
  constexpr std::size_t kBytes = 300'000;
  test_support::run(
      [&](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto [state, rx] = engine::make_engine_state(ex);
        LoopbackPair pair = co_await connected_pair(kBytes);
        // The acknowledgement of the last bytes may trail the read a little.
        asio::steady_timer settle(ex, 50ms);
        co_await settle.async_wait(asio::use_awaitable);

        engine::ConnectedPeer peer;
        peer.id = "12D3KooWTestPeer";
        peer.addresses = {"/ip4/127.0.0.1/tcp/1"};
        peer.outbound = true;
        peer.connected_for = 1500ms;
        peer.protocols = {"gossipsub", "ping"};
        peer.gossip = "mesh";
        peer.rtt = 2500us;
        peer.sockets = {{7, pair.client.local_endpoint(), pair.client.remote_endpoint()}};
        engine::NodeStatus snapshot;
        snapshot.peer_id = "12D3KooWSelf";
        snapshot.connected = {peer};
        snapshot.published = {{4, 45, 1}, {5, 60, std::nullopt}};

        // Stands in for the engine loop: takes the request, answers it.
        auto desk = state->status;
        asio::co_spawn(
            ex,
            [desk, snapshot]() -> asio::awaitable<void> {
              co_await desk->wait();
              auto request = desk->try_take();
              if (request) (void)request->reply->try_send(boost::system::error_code{}, snapshot);
            },
            asio::detached);

        auto answer = co_await console::node_status_within(state, 2s);
        EXPECT_EQ(answer.status, 200u);
        const auto json = nlohmann::json::parse(answer.body);
        EXPECT_EQ(json["peer_id"], "12D3KooWSelf");
        const auto& p = json["connected"].at(0);
        EXPECT_EQ(p["direction"], "outbound");
        EXPECT_EQ(p["connected_ms"], 1500);
        EXPECT_DOUBLE_EQ(p["rtt_ms"].get<double>(), 2.5);
        EXPECT_EQ(p["gossip"], "mesh");
        EXPECT_EQ(p["protocols"], nlohmann::json({"gossipsub", "ping"}));
        EXPECT_GE(p["bytes_out"].get<std::uint64_t>(), kBytes);  // the client's socket sent them
        EXPECT_LT(p["bytes_out"].get<std::uint64_t>(), kBytes + 1000);
        EXPECT_LT(p["bytes_in"].get<std::uint64_t>(), 1000u);
        EXPECT_EQ(json["published"], nlohmann::json::parse(R"([{"bytes":45,"number":4,"peers":1},{"bytes":60,"number":5,"peers":null}])"));
        EXPECT_EQ(json["traffic"]["counted"], true);
        EXPECT_GE(json["traffic"]["bytes_out"].get<std::uint64_t>(), kBytes);
      },
      test_support::Finish::coroutine);
}

TEST(TrafficTally, ClosedConnectionsStayInTheTotalsAndAMissedReadingCountsOnce) {
  using console::SocketBytes;
  console::TrafficTally tally;
  struct Step {
    std::vector<std::pair<std::uint64_t, std::optional<SocketBytes>>> open;
    SocketBytes total;
  };
  const std::vector<Step> steps = {
      {{{1, SocketBytes{10, 20}}, {2, SocketBytes{1, 2}}}, {11, 22}},
      {{{1, SocketBytes{15, 25}}, {2, std::nullopt}}, {16, 27}},  // 2 unread: its last count stands
      {{{1, SocketBytes{15, 25}}, {2, SocketBytes{3, 4}}}, {18, 29}},
      {{{1, SocketBytes{30, 40}}}, {33, 44}},  // 2 closed: kept at 3, 4
      {{{3, SocketBytes{5, 5}}}, {38, 49}},    // 1 closed at 30, 40
      {{}, {38, 49}},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const SocketBytes total = tally.update(steps[i].open);
    EXPECT_EQ(total.received, steps[i].total.received) << i;
    EXPECT_EQ(total.sent, steps[i].total.sent) << i;
  }
}

}  // namespace
