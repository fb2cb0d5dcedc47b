// What a behaviour and its handlers exchange crosses the connection queues
// erased and comes out as the protocol's own variant: every alternative,
// small (held inline) or large (held on the heap), arrives as itself, with
// its value, from the right connection.
#include "swarm_fixture.hpp"

#include <deque>
#include <set>
#include <string>
#include <variant>

namespace p2p::testing {
namespace {

using SwarmTyped = SwarmFixture;

// Sends messages from a behaviour to its own handler on a connection and back, without opening a
// stream to the peer. When a connection is established, Asker queues an Ask and a Text per round;
// the swarm collects them through poll and delivers them to that connection's Answerer, whose
// replies return through on_handler_event. The replies are kept as strings in a set, which the
// test compares with the full expected set.
constexpr std::uint64_t kRounds = 40;

// ---- the protocol ----
struct Ask {
  std::uint64_t n;
};
struct Text {
  std::string s;
};
using FromBehaviour = std::variant<Ask, Text>;
struct Count {
  std::uint64_t n;
};
struct Echo {
  std::string s;
};
using ToBehaviour = std::variant<Count, Echo>;

// Answers Ask{n} with Count{n + 1} and Text{s} with Echo{s + "!"}.
class Answerer final : public swarm::TypedHandler<FromBehaviour, ToBehaviour> {
 public:
  // The context must be stored before the first message, because on_behaviour_message dereferences
  // it unchecked.
  void start(Context ctx) override { ctx_ = ctx; }
  void on_inbound_stream(swarm::Stream) override {}
  void on_behaviour_message(FromBehaviour message) override {
    // The lambdas spell out their return type because std::visit needs the same one from every
    // alternative.
    ToBehaviour answer = std::visit(swarm::Overloaded{
                                        [](Ask& a) -> ToBehaviour { return Count{a.n + 1}; },
                                        [](Text& t) -> ToBehaviour { return Echo{t.s + "!"}; },
                                    },
                                    message);
    // Emitting has to be awaited and this method is no coroutine, so each answer is sent from a
    // spawned one.
    ctx_->spawn(send(*ctx_, std::move(answer)));
  }

 private:
  // Taking both arguments by value keeps them in the coroutine's frame, independent of the
  // handler's members.
  static asio::awaitable<void> send(Context ctx, ToBehaviour answer) { co_await ctx.emit(std::move(answer)); }
  std::optional<Context> ctx_;
};

// Sends both kinds to each new connection and notes what comes back.
class Asker final : public swarm::TypedBehaviour<FromBehaviour, ToBehaviour> {
 public:
  std::unique_ptr<Handler> make_handler(const swarm::ConnectionInfo&) override { return std::make_unique<Answerer>(); }
  void on_connection_established(const swarm::ConnectionInfo& info, std::size_t) override {
    connection = info.id;
    for (std::uint64_t n = 0; n < kRounds; ++n) {
      out_.push_back(notify_handler(info.peer, info.id, Ask{n}));
      // The number at the end makes each text distinct, so a lost one leaves the set short.
      out_.push_back(notify_handler(info.peer, info.id, Text{std::string(1000, 'x') + std::to_string(n)}));
    }
  }
  void on_handler_event(const PeerId& peer, swarm::ConnectionId id, ToBehaviour event) override {
    if (id != connection) ++foreign;
    from = peer;
    std::visit(swarm::Overloaded{
                   [&](Count& c) { got.insert("count " + std::to_string(c.n)); },
                   [&](Echo& e) { got.insert("echo " + e.s); },
               },
               event);
  }
  std::optional<swarm::ToSwarm> poll() override {
    if (out_.empty()) return std::nullopt;
    auto next = std::move(out_.front());
    out_.pop_front();
    return next;
  }

  swarm::ConnectionId connection = 0;
  std::optional<PeerId> from;
  std::size_t foreign = 0;
  std::set<std::string> got;

 private:
  std::deque<swarm::ToSwarm> out_;
};

TEST_F(SwarmTyped, EveryAlternativeArrivesAsItselfBothWays) {
  // The counter is not tied to a swarm, so the test compares it with its earlier value rather than
  // with zero.
  const auto mismatched_before = swarm::mismatched_messages();
  auto asker = std::make_shared<Asker>();
  auto& a = make_node({.with_ping = false, .extra = {asker}});
  auto& b = make_node({.with_ping = false, .extra = {std::make_shared<Asker>()}});
  ASSERT_TRUE(a.swarm->dial(b.address()));
  // 40 rounds give 40 counts and 40 echoes, 80 entries; a duplicate would not raise the size.
  ASSERT_TRUE(run_until([&] { return asker->got.size() == 2 * kRounds; }));

  std::set<std::string> expected;
  for (std::uint64_t n = 0; n < kRounds; ++n) {
    // Rounds 0 to 39 come back as "count 1" to "count 40".
    expected.insert("count " + std::to_string(n + 1));
    expected.insert("echo " + std::string(1000, 'x') + std::to_string(n) + "!");
  }
  EXPECT_EQ(asker->got, expected);
  EXPECT_EQ(asker->from, b.id());
  EXPECT_EQ(asker->foreign, 0u);
  EXPECT_EQ(swarm::mismatched_messages(), mismatched_before);
}

}  // namespace
}  // namespace p2p::testing
