// The router's caches: ids expire by insertion time, message windows shift
// out in order and keep to a byte budget, IWANT answers are capped per
// peer, back-offs honour slack.
#include "p2p/gossipsub/caches.hpp"

#include <gtest/gtest.h>

namespace p2p::gossipsub {
namespace {

using namespace std::chrono_literals;

TEST(GossipsubCaches, TimeCacheForgetsByFirstInsertionAndCapacity) {
  const auto t0 = Clock::time_point{} + 1h;
  TimeCache seen(60s);
  EXPECT_TRUE(seen.insert("a", t0));
  EXPECT_FALSE(seen.insert("a", t0 + 59s));  // a lookup or re-insert does not refresh it
  EXPECT_TRUE(seen.contains("a"));
  seen.expire(t0 + 60s);
  EXPECT_FALSE(seen.contains("a"));
  EXPECT_TRUE(seen.insert("a", t0 + 61s));

  TimeCache capped(60s, 2);
  capped.insert("1", t0);
  capped.insert("2", t0);
  capped.insert("3", t0);
  EXPECT_FALSE(capped.contains("1"));
  EXPECT_TRUE(capped.contains("2") && capped.contains("3"));
}

TEST(GossipsubCaches, MessageCacheWindows) {
  const PeerId author = PeerId::from_public_key(Keypair::generate());
  const PeerId asker = PeerId::from_public_key(Keypair::generate());
  MessageCache cache(5, 3);
  auto entry = [&](std::string topic) {
    return MessageCache::Entry{std::make_shared<std::vector<std::uint8_t>>(1, 0), std::move(topic), author, 1, {}};
  };
  EXPECT_TRUE(cache.put("m0", entry("t")));
  EXPECT_FALSE(cache.put("m0", entry("t")));
  cache.put("other", entry("u"));
  for (int w = 1; w <= 4; ++w) {
    cache.shift();
    cache.put("m" + std::to_string(w), entry("t"));
  }
  // Windows now hold m4 m3 m2 m1 m0 (newest first); gossip covers three.
  EXPECT_EQ(cache.gossip_ids("t"), (std::vector<MessageId>{"m4", "m3", "m2"}));
  EXPECT_EQ(cache.gossip_topics(), (std::vector<std::string>{"t"}));
  EXPECT_NE(cache.get("m0"), nullptr);
  cache.shift();
  EXPECT_EQ(cache.get("m0"), nullptr);
  EXPECT_EQ(cache.get("other"), nullptr);
  EXPECT_NE(cache.get("m1"), nullptr);

  for (int i = 0; i < 3; ++i) EXPECT_NE(cache.get_for_iwant("m4", asker, 3), nullptr);
  EXPECT_EQ(cache.get_for_iwant("m4", asker, 3), nullptr);
  EXPECT_NE(cache.get_for_iwant("m4", author, 3), nullptr);  // counted per peer
}

TEST(GossipsubCaches, MessageCacheKeepsToItsByteBudgetOldestFirst) {
  const PeerId author = PeerId::from_public_key(Keypair::generate());
  // Each entry of a 100-byte frame costs `unit`; the budget holds two and a half.
  const std::size_t unit = 100 + MessageCache::kEntryOverhead;
  MessageCache cache(5, 3, 2 * unit + unit / 2);
  auto entry = [&](std::size_t bytes) {
    return MessageCache::Entry{std::make_shared<std::vector<std::uint8_t>>(bytes, 0), "t", author, bytes, {}};
  };
  cache.put("a", entry(100));
  cache.shift();
  cache.put("b", entry(100));
  cache.put("c", entry(100));  // three: "a", of the older window, goes
  EXPECT_EQ(cache.get("a"), nullptr);
  EXPECT_NE(cache.get("b"), nullptr);
  EXPECT_EQ(cache.bytes(), 2 * unit);
  cache.put("d", entry(100));  // then the oldest of the same window
  EXPECT_EQ(cache.get("b"), nullptr);
  EXPECT_EQ(cache.gossip_ids("t"), (std::vector<MessageId>{"c", "d"}));
  cache.put("huge", entry(10 * unit));  // alone over the budget: kept, the rest goes
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_NE(cache.get("huge"), nullptr);
  EXPECT_EQ(cache.bytes(), 10 * unit + MessageCache::kEntryOverhead);
  for (int w = 0; w < 5; ++w) cache.shift();
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(cache.bytes(), 0u);
}

TEST(GossipsubCaches, BackoffsKeepTheLaterExpiryAndHonourSlack) {
  const PeerId peer = PeerId::from_public_key(Keypair::generate());
  const auto t0 = Clock::time_point{} + 1h;
  Backoffs b;
  b.set("t", peer, t0 + 60s);
  b.set("t", peer, t0 + 10s);  // a shorter one does not cut it
  EXPECT_TRUE(b.active("t", peer, t0 + 59s));
  EXPECT_FALSE(b.active("t", peer, t0 + 60s));
  EXPECT_TRUE(b.active("t", peer, t0 + 60s, 1s));
  EXPECT_FALSE(b.active("u", peer, t0));
  b.expire(t0 + 61s, 1s);
  EXPECT_FALSE(b.active("t", peer, t0 + 60s, 1s));
}

}  // namespace
}  // namespace p2p::gossipsub
