// UPnP without a gateway of ours to talk to: the gateway call is replaced
// by a stand-in (the real one blocks in an SSDP search). One attempt, for
// the first private TCP listen address only; no gateway is one quiet event
// and no retry; a mapping is reported once and renewed on its timer.
#include "p2p/upnp/behaviour.hpp"
#include "support/run_until.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>

namespace p2p::upnp {
namespace {

using namespace std::chrono_literals;

class UpnpBehaviour : public ::testing::Test {
 protected:
  std::shared_ptr<Behaviour> make(std::function<std::optional<Mapping>()> answer, Config config = {}) {
    return std::make_shared<Behaviour>(io_.get_executor(), config, [this, answer](const Config&, std::uint16_t port) {
      ports_.push_back(port);  // on the blocking pool; read only after run_until
      ++calls_;
      return answer();
    });
  }
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 5s) {
    return test_support::run_until(io_, done, timeout, 5ms);
  }
  std::vector<std::any> events(Behaviour& b) {
    std::vector<std::any> out;
    while (auto r = b.poll())
      if (auto* g = std::get_if<swarm::GenerateEvent>(&*r)) out.push_back(g->event);
    return out;
  }

  boost::asio::io_context io_;
  std::atomic<int> calls_{0};
  std::vector<std::uint16_t> ports_;
};

TEST_F(UpnpBehaviour, WithoutAGatewayOneAttemptOneQuietEvent) {
  auto b = make([] { return std::nullopt; });
  b->on_new_listen_addr(*Multiaddr::parse("/ip4/127.0.0.1/tcp/4001"));  // not behind a gateway
  b->on_new_listen_addr(*Multiaddr::parse("/ip4/192.168.1.5/tcp/4001"));
  b->on_new_listen_addr(*Multiaddr::parse("/ip4/10.0.0.5/tcp/4001"));  // the attempt is made already
  std::vector<std::any> seen;
  ASSERT_TRUE(run_until([&] {
    for (auto& e : events(*b)) seen.push_back(e);
    return !seen.empty();
  }));
  run_until([] { return false; }, 200ms);
  for (auto& e : events(*b)) seen.push_back(e);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_NE(std::any_cast<NoGateway>(&seen[0]), nullptr);
  EXPECT_EQ(calls_.load(), 1);
  EXPECT_EQ(ports_, std::vector<std::uint16_t>{4001});
}

TEST_F(UpnpBehaviour, AMappingIsReportedOnceAndRenewed) {
  Config quick;
  quick.renew_every = std::chrono::seconds(0);
  auto b = make([] { return Mapping{"192.168.1.5", "203.0.113.7", 4001}; }, quick);
  b->on_new_listen_addr(*Multiaddr::parse("/ip4/192.168.1.5/tcp/4001"));
  std::vector<std::any> seen;
  ASSERT_TRUE(run_until([&] {
    for (auto& e : events(*b)) seen.push_back(e);
    return calls_.load() >= 3;  // the first attempt and two renewals
  }));
  for (auto& e : events(*b)) seen.push_back(e);
  ASSERT_EQ(seen.size(), 1u);
  auto* mapped = std::any_cast<Mapped>(&seen[0]);
  ASSERT_NE(mapped, nullptr);
  EXPECT_EQ(mapped->mapping.external_address, "203.0.113.7");
  b.reset();  // its renewal timer and any call under way must not outlive it harmfully
  run_until([] { return false; }, 100ms);
}

}  // namespace
}  // namespace p2p::upnp
