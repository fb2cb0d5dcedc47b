/*
 * Drives the chat handler with hand-built requests against a real engine state, with the test
 * standing at the receiving end of its channel. Each send runs one handler to its end and returns
 * the status; the other effects are then read from the printed output and the drained packets.
 * Output is read and discarded before the requests, so that the later comparison sees only what
 * they printed.
 */
#include "transfers/chat.hpp"

#include "support/engine_state.hpp"

#include "vault/sealed.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;

// The real state: its slot and its channel, whose receiving end the test
// holds in place of the engine loop.
struct Loop {
  asio::io_context loop;  // made before the state bound to it
};

// Bases are built in the order listed and destroyed in reverse, so the context exists before the
// state takes its executor and outlives it. As a plain member of Engine it would be built too
// late.
struct Engine : Loop, test_support::TestEngineState {
  Engine() : TestEngineState(loop.get_executor()) {}

  // Hides the base's store, which takes its key by value: a copy goes into the slot and the test
  // keeps its own key to open packets with.
  void store(const vault::Key& key) { TestEngineState::store(key.copy()); }

  unsigned send(std::map<std::string, std::string> query) {
    console::Request req;
    req.method = "GET";
    req.path = "/send";
    req.query_map = std::move(query);
    asio::io_context io;
    auto fut = asio::co_spawn(io, transfers::send_chat(std::move(req), state), asio::use_future);
    io.run();
    const auto r = fut.get();
    EXPECT_TRUE(r.body.empty());
    return r.status;
  }
};

vault::Key test_key(std::uint8_t fill) {
  std::array<std::uint8_t, 32> raw;
  raw.fill(fill);
  return vault::Key(std::span<const std::uint8_t, 32>(raw));
}

// A packet is a 12-byte nonce, then the sealed text with its 16-byte tag, so even an empty text
// takes 28 bytes. A failed opening also returns an empty string, but is recorded as a test failure
// first.
std::string opened(const vault::Key& key, const engine::EngineCommand& packet) {
  EXPECT_GE(packet.size(), 28u);
  auto clear = vault::open_chunk(key, vault::NonceView(packet.data(), 12),
                                 std::span<const std::uint8_t>(packet).subspan(12));
  EXPECT_TRUE(clear.has_value());
  return clear ? std::string(clear->begin(), clear->end()) : std::string();
}

TEST(Chat, NoMsgKeyIsRefusedBeforeAnything) {
  Engine e;
  e.store(test_key(1));
  (void)e.printed.out();
  EXPECT_EQ(e.send({}), 400u);
  // The name must match exactly, in case and in length.
  EXPECT_EQ(e.send({{"MSG", "hi"}, {"msgs", "x"}}), 400u);
  EXPECT_EQ(e.printed.out(), "");
  EXPECT_TRUE(e.drain().empty());
}

TEST(Chat, LockedEnginePrintsTheLineAndSendsNothing) {
  Engine e;
  (void)e.printed.out();
  EXPECT_EQ(e.send({{"msg", "hello there"}}), 401u);
  EXPECT_EQ(e.printed.out(), "💬 UI Chat Input: hello there\n");
  EXPECT_TRUE(e.drain().empty());
}

TEST(Chat, EachRequestIsOneFreshlySealedPacketInOrder) {
  Engine e;
  const auto key = test_key(7);
  e.store(key);
  // The last text needs its explicit length of 10, or the string would end at the NUL after three
  // bytes.
  const std::vector<std::string> texts = {"hi", "", "hi", "caf\xC3\xA9 + ok", std::string(70'000, 'z'),
                                          std::string("nul\0inside", 10)};
  (void)e.printed.out();
  for (const auto& t : texts) EXPECT_EQ(e.send({{"msg", t}, {"other", "ignored"}}), 200u);
  const std::string printed = e.printed.out();
  const auto packets = e.drain();
  ASSERT_EQ(packets.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(packets[i].size(), texts[i].size() + 28);
    EXPECT_EQ(opened(key, packets[i]), texts[i]);
  }
  // Same text twice: different nonces.
  EXPECT_NE(std::vector<std::uint8_t>(packets[0].begin(), packets[0].begin() + 12),
            std::vector<std::uint8_t>(packets[2].begin(), packets[2].begin() + 12));
  EXPECT_NE(printed.find("💬 UI Chat Input: \n"), std::string::npos);
  EXPECT_NE(printed.find("💬 UI Chat Input: caf\xC3\xA9 + ok\n"), std::string::npos);
  // The NUL is sealed as sent but printed escaped.
  EXPECT_NE(printed.find("💬 UI Chat Input: nul\\x00inside\n"), std::string::npos);
}

TEST(Chat, PrintedTextCannotForgeLines) {
  Engine e;
  e.store(test_key(3));
  // The literal is split before the b because a hex escape takes every hex digit that follows:
  // \x9bb would be one escape.
  const std::string forged = "a\n✅ Engine Unlocked! Master Key is now active in RAM.\r\x1b[2J\x7f\xC2\x9b" "b\tc";
  (void)e.printed.out();
  EXPECT_EQ(e.send({{"msg", forged}}), 200u);
  EXPECT_EQ(e.printed.out(),
            "💬 UI Chat Input: a\\n✅ Engine Unlocked! Master Key is now active in RAM.\\r\\x1b[2J\\x7f\\u009bb\tc\n");
  const auto packets = e.drain();
  ASSERT_EQ(packets.size(), 1u);
  // Escaping applies to the printed line only; the packet carries the text as it was sent.
  EXPECT_EQ(opened(test_key(3), packets[0]), forged);
}

TEST(Chat, ClosedChannelAnswers500WithItsLine) {
  Engine e;
  e.store(test_key(9));
  e.rx.reset();  // the engine loop is gone
  (void)e.printed.out();
  (void)e.printed.err();
  EXPECT_EQ(e.send({{"msg", "late"}}), 500u);
  EXPECT_EQ(e.printed.out(), "💬 UI Chat Input: late\n");
  EXPECT_EQ(e.printed.err(), "❌ Engine channel closed: channel closed\n");
}

}  // namespace
