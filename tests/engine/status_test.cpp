// The status route's side of the status desk, without the engine loop (the
// end-to-end test drives the real one): an engine that never answers gets
// a 503 in time, too many waiting requests are refused at once, requests
// within the cache's interval share one snapshot and a later one gets the
// next, and an answered request becomes JSON with the wire bytes the
// kernel counted on a real loopback connection. The traffic totals keep
// closed connections.
#include "console/metrics.hpp"
#include "console/status_route.hpp"
#include "console/status_sockets.hpp"
#include "engine/state/state.hpp"
#include "support/printed_lines.hpp"
#include "support/run_coroutine.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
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

// The routes' handlers, each with a request of its own (named: GCC 12 and
// temporaries passed to a coroutine).
asio::awaitable<console::Response> ask_status(std::shared_ptr<console::StatusCache> cache) {
  console::Request req;
  co_return co_await console::node_status(std::move(cache), std::move(req));
}
asio::awaitable<console::Response> ask_metrics(std::shared_ptr<console::StatusCache> cache) {
  console::Request req;
  co_return co_await console::metrics(std::move(cache), std::move(req));
}

TEST(StatusRoute, AnEngineThatNeverAnswersGets503WithinTheLimit) {
  test_support::PrintedLines printed;
  asio::io_context engine;  // never run: nobody takes the request
  auto [state, rx] = engine::make_engine_state(engine.get_executor(), printed.writer);
  auto cache = console::make_status_cache(console::StatusSources{state}, 1h, 300ms);
  test_support::run([&](asio::any_io_executor) -> asio::awaitable<void> {
    const auto start = Clock::now();
    auto answer = co_await ask_status(cache);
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
  test_support::PrintedLines printed;
  asio::io_context engine;
  auto [state, rx] = engine::make_engine_state(engine.get_executor(), printed.writer);
  std::vector<std::shared_ptr<engine::StatusReply>> waiting;
  for (std::size_t i = 0; i < engine::StatusDesk::kMaxPending; ++i) {
    auto reply = state->status->ask(engine.get_executor());
    ASSERT_TRUE(reply) << i;
    waiting.push_back(*reply);
  }
  auto cache = console::make_status_cache(console::StatusSources{state}, 1h, 5s);
  test_support::run([&](asio::any_io_executor) -> asio::awaitable<void> {
    const auto start = Clock::now();
    auto answer = co_await ask_status(cache);
    EXPECT_EQ(answer.status, 503u);
    EXPECT_LT(Clock::now() - start, 1s);
  });
  // Once the engine takes one, there is room again.
  ASSERT_TRUE(state->status->try_take());
  EXPECT_TRUE(state->status->ask(engine.get_executor()));
}

// Stands in for the engine loop: answers every status request with
// `snapshot`, counting them, until cancelled with the context.
void serve_status(asio::any_io_executor ex, std::shared_ptr<engine::StatusDesk> desk, engine::NodeStatus snapshot,
                  std::shared_ptr<int> answered) {
  asio::co_spawn(
      ex,
      [desk, snapshot, answered]() -> asio::awaitable<void> {
        for (;;) {
          co_await desk->wait();
          while (auto request = desk->try_take()) {
            ++*answered;
            (void)request->reply->try_send(boost::system::error_code{}, snapshot);
          }
        }
      },
      asio::detached);
}

TEST(StatusCache, RequestsWithinTheIntervalShareOneSnapshotALaterOneGetsANewOne) {
  test_support::PrintedLines printed;
  test_support::run(
      [&](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto [state, rx] = engine::make_engine_state(ex, printed.writer);
        auto engine_answers = std::make_shared<int>(0);
        engine::NodeStatus node;
        node.peer_id = "12D3KooWSelf";
        serve_status(ex, state->status, node, engine_answers);
        constexpr auto kFresh = 300ms;
        auto cache = console::make_status_cache(console::StatusSources{state}, kFresh, 2s);

        // Five at once (one starts the snapshot, the others wait for it), then five more.
        std::vector<std::string> bodies;
        auto ask = [&]() -> asio::awaitable<void> {
          auto r = co_await ask_status(cache);
          EXPECT_EQ(r.status, 200u);
          bodies.push_back(r.body);
        };
        {
          using namespace asio::experimental::awaitable_operators;
          for (int round = 0; round < 2; ++round) co_await (ask() && ask() && ask() && ask() && ask());
        }
        EXPECT_EQ(*engine_answers, 1);
        EXPECT_EQ(cache->taken(), 1u);
        EXPECT_EQ(bodies.size(), 10u);
        for (const auto& b : bodies) EXPECT_EQ(b, bodies.front());  // one snapshot, rendered once
        auto metrics = co_await ask_metrics(cache);
        EXPECT_EQ(metrics.status, 200u);
        EXPECT_EQ(cache->taken(), 1u);  // the same snapshot serves /metrics

        asio::steady_timer later(ex, kFresh + 50ms);
        co_await later.async_wait(asio::use_awaitable);
        auto fresh = co_await ask_status(cache);
        EXPECT_EQ(*engine_answers, 2);
        EXPECT_EQ(cache->taken(), 2u);
        EXPECT_NE(nlohmann::json::parse(fresh.body)["time_ms"], nlohmann::json::parse(bodies.front())["time_ms"]);
      },
      test_support::Finish::coroutine);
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
  test_support::PrintedLines printed;
  test_support::run(
      [&](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto [state, rx] = engine::make_engine_state(ex, printed.writer);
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

        serve_status(ex, state->status, snapshot, std::make_shared<int>(0));
        auto cache = console::make_status_cache(console::StatusSources{state}, 1h, 2s);
        auto answer = co_await ask_status(cache);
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
