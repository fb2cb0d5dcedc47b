/*
 * Tests protocol negotiation over in-memory pipes, first the message framing alone, then select on
 * the dialing side and accept on the listening side. Where both sides run, accept is spawned
 * detached and reports through captured locals; elsewhere the test writes the peer's bytes by hand
 * before our side starts, which works because they fit in the pipe's buffer. A recurring check is
 * that negotiation stops exactly after its last message, so that bytes of the next protocol stay
 * in the stream. The failure tests pin the exact error for each kind of misbehaviour, silence
 * included.
 */
#include "support/run_coroutine.hpp"
#include "p2p/transport/multistream.hpp"

#include "p2p/transport/memory_stream.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <string>
#include <vector>

namespace p2p::multistream {
namespace {

using namespace std::chrono_literals;

// ASSERT_* cannot leave a coroutine; these can.
#define CO_REQUIRE(cond)                             \
  do {                                               \
    if (!(cond)) {                                   \
      ADD_FAILURE() << "requirement failed: " #cond; \
      co_return;                                     \
    }                                                \
  } while (0)
// On failure the argument is evaluated a second time to get its error, so pass a variable, not a
// co_await expression. Leaving by co_return means this fits coroutines that return nothing.
#define CO_REQUIRE_OK(r)                                                 \
  do {                                                                   \
    if (!(r)) {                                                          \
      ADD_FAILURE() << #r " failed: " << (r).error().message();          \
      co_return;                                                         \
    }                                                                    \
  } while (0)
using Bytes = std::vector<std::uint8_t>;

// Two digits per byte; an odd last digit is dropped without notice.
Bytes hex(const std::string& h) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

// Raw bytes without length or newline, for data that follows the negotiation.
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// One framed message: a length that counts the newline, the line, then the newline. "na" becomes
// 03 6e 61 0a.
Bytes msg(std::string_view line) {
  Bytes out;
  append_message(out, line);
  return out;
}

// (Variadic rather than a braced list: GCC 12 miscompiles braced lists of
// temporaries inside a co_await expression.)
template <class... B>
Bytes cat(const B&... parts) {
  // Parts are appended in argument order, giving one buffer that a peer can send in a single
  // write.
  Bytes out;
  (out.insert(out.end(), parts.begin(), parts.end()), ...);
  return out;
}

// "/a /b" -> {"/a", "/b"}
std::vector<std::string> names(std::string_view spaced) {
  std::vector<std::string> out;
  while (!spaced.empty()) {
    // At the last name find returns npos: substr then takes all that is left, and the view is
    // emptied to end the loop. Two spaces in a row would give an empty name.
    auto sp = spaced.find(' ');
    out.emplace_back(spaced.substr(0, sp));
    spaced = sp == std::string_view::npos ? std::string_view{} : spaced.substr(sp + 1);
  }
  return out;
}

using test_support::run;

// Returns fewer than n bytes if the stream ends or fails, so a short stream shows up as a failed
// comparison. If the peer stays open and silent it keeps waiting, so n must not exceed what will
// be sent.
asio::awaitable<Bytes> read_n(ByteStream& s, std::size_t n) {
  Bytes out(n);
  std::size_t got = 0;
  while (got < n) {
    auto [ec, k] = co_await s.read_some(std::span(out).subspan(got));
    if (ec) break;
    got += k;
  }
  out.resize(got);
  co_return out;
}

// The returned predicate owns its copies of the names, so it does not depend on the text passed
// in.
auto accept_only(std::string_view spaced) {
  return [ok = names(spaced)](std::string_view p) { return std::find(ok.begin(), ok.end(), p) != ok.end(); };
}

TEST(MultistreamCodec, ExactBytesOfTheMessagesWeUse) {
  const std::pair<const char*, const char*> known[] = {
      {"/multistream/1.0.0", "132f6d756c746973747265616d2f312e302e300a"},
      {"/noise", "072f6e6f6973650a"},
      {"/yamux/1.0.0", "0d2f79616d75782f312e302e300a"},
      {"/ipfs/ping/1.0.0", "112f697066732f70696e672f312e302e300a"},
      {"na", "036e610a"},
      {"ls", "036c730a"},
  };
  for (const auto& [line, bytes] : known) {
    const Bytes wire = hex(bytes);
    EXPECT_EQ(msg(line), wire) << line;
    // Decoding strips the length and the newline from line, while consumed counts the full frame:
    // 4 bytes for "na".
    auto d = decode_message(wire);
    ASSERT_EQ(d.status, Status::ok);
    EXPECT_EQ(d.line, line);
    EXPECT_EQ(d.consumed, wire.size());
  }
  // Seven bytes are announced and six are present, so the decoder asks for more instead of
  // failing. The next case has all seven, but the last is a space where the newline belongs.
  EXPECT_EQ(decode_message(hex("072f6e6f697365")).status, Status::need_more);
  EXPECT_EQ(decode_message(hex("072f6e6f69736520")).status, Status::malformed);  // no newline
  EXPECT_EQ(decode_message(hex("00")).status, Status::malformed);
  EXPECT_EQ(decode_message(hex("8108")).status, Status::too_large);  // 1025 bytes announced

  Bytes list;
  append_list(list, std::vector<std::string>{"/a", "/bc"});
  // The leading 0a is a length and the trailing 0a a newline: the two inner messages take 4 and 5
  // bytes, and the closing newline makes 10.
  EXPECT_EQ(list, hex("0a" "032f610a" "042f62630a" "0a"));
  auto d = decode_message(list);
  ASSERT_EQ(d.status, Status::ok);
  EXPECT_EQ(decode_list(d.line), (std::vector<std::string>{"/a", "/bc"}));
  // The inner length announces three bytes but two follow.
  EXPECT_FALSE(decode_list("\x03/a"));
}

TEST(Multistream, DialerFallsBackAfterNaAndBothAgree) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [d, l] = make_memory_pipe(ex);
    // Starts as an error, so a listener that has not finished cannot pass for one that agreed.
    boost::system::result<std::string> listener_result = make_error_code(Error::unexpected);
    ByteStream* lp = l.get();
    asio::co_spawn(ex, [&listener_result, lp]() -> asio::awaitable<void> {
      listener_result = co_await accept(*lp, accept_only("/yamux/1.0.0 /mplex/6.7.0"));
    }, asio::detached);
    // The dialer's order decides: /unknown/1 is refused, then /yamux/1.0.0 is taken although the
    // listener would accept /mplex/6.7.0 as well.
    auto chosen = co_await select(*d, names("/unknown/1 /yamux/1.0.0 /mplex/6.7.0"));
    CO_REQUIRE_OK(chosen);
    EXPECT_EQ(*chosen, "/yamux/1.0.0");
    CO_REQUIRE_OK(listener_result);
    EXPECT_EQ(*listener_result, "/yamux/1.0.0");

    // Both sides stopped exactly at the end of negotiation: the stream is
    // clean for the next protocol in both directions.
    const Bytes hello = text("hello");
    // A byte left over from negotiation, or one read too many, would shift or cut this greeting.
    EXPECT_FALSE(co_await d->write(hello));
    EXPECT_EQ(co_await read_n(*l, 5), hello);
    EXPECT_FALSE(co_await l->write(hello));
    EXPECT_EQ(co_await read_n(*d, 5), hello);
  });
}

TEST(Multistream, NothingInCommon) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [d, l] = make_memory_pipe(ex);
    // Starts as a success, so the error checked at the end must come from the listener itself.
    boost::system::result<std::string> listener_result = std::string();
    bool listener_done = false;
    ByteStream* lp = l.get();
    asio::co_spawn(ex, [&listener_result, &listener_done, lp]() -> asio::awaitable<void> {
      listener_result = co_await accept(*lp, accept_only("/b"));
      listener_done = true;
    }, asio::detached);
    auto chosen = co_await select(*d, names("/a /c"));
    // The refusal is reported after both /a and /c have been turned down.
    EXPECT_EQ(chosen.error(), make_error_code(Error::refused));
    // Giving up is closing: the listener sees the end of the stream.
    d.reset();
    while (!listener_done) co_await asio::post(ex, asio::use_awaitable);
    // Destroying the dialer's end reads as a normal end of stream, where a reset would give
    // connection_reset.
    EXPECT_EQ(listener_result.error(), asio::error::eof);
  });
}

// A lazy dialer (rust's V1Lazy, js's optimistic select) sends its next
// protocol's first bytes together with its proposal; they must survive.
TEST(Multistream, ListenerLeavesEarlyDataOfALazyDialerInTheStream) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [d, l] = make_memory_pipe(ex);
    // 34 bytes: the two-byte value 0x0020, which is 32, and 32 bytes after it.
    const Bytes noise_msg1 = hex("0020" "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20");
    EXPECT_FALSE(co_await d->write(cat(msg(kProtocolId), msg("/noise"), noise_msg1)));
    // All input is already buffered, so accept needs no dialer running beside it.
    auto chosen = co_await accept(*l, accept_only("/noise"));
    CO_REQUIRE_OK(chosen);
    EXPECT_EQ(*chosen, "/noise");
    // If accept read ahead past the newline of its last message, fewer than 34 bytes would be left
    // here.
    EXPECT_EQ(l->readable_bytes(), noise_msg1.size());
    EXPECT_EQ(co_await read_n(*l, noise_msg1.size()), noise_msg1);
    // What the listener sent: its header and the echo, nothing else.
    EXPECT_EQ(co_await read_n(*d, msg(kProtocolId).size() + msg("/noise").size()),
              cat(msg(kProtocolId), msg("/noise")));
  });
}

TEST(Multistream, DialerLeavesDataThatFollowsTheEchoInTheStream) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [d, l] = make_memory_pipe(ex);
    const Bytes after = text("first bytes of the protocol");
    // A scripted listener: header, a refusal, then the echo with data behind it.
    EXPECT_FALSE(co_await l->write(cat(msg(kProtocolId), msg("na"), msg("/b"), after)));
    auto chosen = co_await select(*d, names("/a /b"));
    CO_REQUIRE_OK(chosen);
    EXPECT_EQ(*chosen, "/b");
    // The dialer reads from a buffer that already holds everything, so reading in larger pieces
    // would take bytes that belong to the chosen protocol.
    EXPECT_EQ(d->readable_bytes(), after.size());
    // The dialer coalesced its header with the first proposal.
    EXPECT_EQ(co_await read_n(*l, msg(kProtocolId).size() + 2 * msg("/a").size()),
              cat(msg(kProtocolId), msg("/a"), msg("/b")));
  });
}

TEST(Multistream, ListenerAnswersLs) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    for (bool with_list : {true, false}) {
      auto [d, l] = make_memory_pipe(ex);
      // Asking for the list does not end the negotiation: the proposal behind it must still be
      // answered.
      EXPECT_FALSE(co_await d->write(cat(msg(kProtocolId), msg("ls"), msg("/x"))));
      std::vector<std::string> listed;
      // With an empty list the listener answers ls with na, as it does a protocol it lacks.
      if (with_list) listed = {"/x", "/y/1.0.0"};
      auto chosen = co_await accept(*l, accept_only("/x"), listed);
      CO_REQUIRE_OK(chosen);
      Bytes expect = msg(kProtocolId);
      if (with_list)
        append_list(expect, listed);
      else
        append_message(expect, "na");
      append_message(expect, "/x");
      EXPECT_EQ(co_await read_n(*d, expect.size()), expect) << with_list;
      // Nothing may follow the echo, or the next protocol would read it as its own data.
      EXPECT_EQ(d->readable_bytes(), 0u);
    }
  });
}

// One scripted peer. peer_is_listener sets the role of the peer, so true puts select under test
// and false puts accept; sends is all the peer writes before it closes its side.
struct BadPeer {
  const char* what;
  bool peer_is_listener;
  Bytes sends;
  error_code expect;
};

TEST(Multistream, RefusesMisbehavingPeers) {
  const Bytes header = msg(kProtocolId);
  // In the length cases, 8108 is 1 + 8 * 128 = 1025 and 808001 is 16384, both too large, while
  // 8000 is zero padded to two bytes and so malformed. The last row announces five bytes and
  // delivers two.
  const BadPeer cases[] = {
      {"listener without header", true, msg("/a"), Error::not_multistream},
      {"dialer without header", false, msg("/a"), Error::not_multistream},
      {"older multistream version", false, msg("/multistream/0.3.0"), Error::not_multistream},
      {"echo of something never proposed", true, cat(header, msg("/other")), Error::unexpected},
      {"listener sends ls", true, cat(header, msg("ls")), Error::unexpected},
      {"length beyond the limit", false, cat(header, hex("8108")), Error::too_large},
      {"three-byte length", false, cat(header, hex("808001")), Error::too_large},
      {"padded length", false, cat(header, hex("8000")), Error::malformed},
      {"empty message", false, cat(header, hex("00")), Error::malformed},
      {"no newline", true, cat(header, hex("022f61")), Error::malformed},
      {"stream ends mid-message", false, cat(header, hex("052f61")), asio::error::eof},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    run([&c](asio::any_io_executor ex) -> asio::awaitable<void> {
      auto [us, peer] = make_memory_pipe(ex);
      EXPECT_FALSE(co_await peer->write(c.sends));
      // Closing makes a wait for more input end in eof instead of hanging. Every row but the last
      // must therefore fail on its content, before the end is noticed.
      EXPECT_FALSE(co_await peer->close_write());
      // One branch runs per case. The names differ on purpose: /z is not sent by any peer, so
      // accept cannot succeed by matching.
      auto r = c.peer_is_listener ? co_await select(*us, names("/a")) : co_await accept(*us, accept_only("/z"));
      CO_REQUIRE(!r);
      EXPECT_EQ(r.error(), c.expect) << r.error().message();
    });
  }
}

TEST(Multistream, ListenerGivesUpOnEndlessProposals) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [d, l] = make_memory_pipe(ex);
    Bytes spam = msg(kProtocolId);
    // One proposal beyond the limit, none of them acceptable, so the count alone has to stop the
    // listener.
    for (std::size_t i = 0; i < kMaxProposals + 1; ++i) append_message(spam, "/nope/" + std::to_string(i));
    // No one reads yet, so all of this must fit in the pipe's default buffer; with a much larger
    // kMaxProposals the write would block and the test would hang.
    EXPECT_FALSE(co_await d->write(spam));
    auto r = co_await accept(*l, accept_only("/z"));
    EXPECT_EQ(r.error(), make_error_code(Error::too_many_proposals));
  });
}

TEST(Multistream, SilentPeerTimesOutAndTheStreamIsReset) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [d, l] = make_memory_pipe(ex);
    // The peer sends the header and half a proposal, then nothing.
    EXPECT_FALSE(co_await d->write(cat(msg(kProtocolId), hex("052f"))));
    const auto start = std::chrono::steady_clock::now();
    // The half message announces five bytes and holds one, so accept waits for the rest until its
    // 50 ms limit ends the wait.
    auto r = co_await accept(*l, accept_only("/z"), {}, 50ms);
    EXPECT_EQ(r.error(), make_error_code(Error::timed_out));
    // Just a lower bound is checked, so a slow machine does not fail the test.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
    std::uint8_t b;
    auto [ec, n] = co_await d->read_some(std::span(&b, 1));
    // Our header may still be readable; what follows is the reset.
    while (!ec) std::tie(ec, n) = co_await d->read_some(std::span(&b, 1));
    EXPECT_EQ(ec, asio::error::connection_reset);

    // A new pipe is needed because the timeout reset the first one. l2 stays alive but unused, so
    // the dialer meets silence rather than an end of stream.
    auto [d2, l2] = make_memory_pipe(ex);
    auto r2 = co_await select(*d2, names("/a"), 20ms);
    EXPECT_EQ(r2.error(), make_error_code(Error::timed_out));
  });
}

TEST(Multistream, DialerRefusesInvalidProposals) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [d, l] = make_memory_pipe(ex);
    // An empty list, a missing slash, a newline inside a name, and a name of 1024 characters that
    // its newline brings to 1025, over the limit. In the third, /a is valid, so all names must be
    // checked before the first is sent.
    for (auto bad : std::vector<std::vector<std::string>>{{}, {"noslash"}, {"/a", "/b\n"}, {std::string(1024, '/')}}) {
      auto r = co_await select(*d, bad);
      EXPECT_EQ(r.error(), make_error_code(Error::invalid_protocol));
    }
    // The same pipe served each attempt, so this covers all of them at once.
    EXPECT_EQ(l->readable_bytes(), 0u);  // nothing was sent
  });
}

}  // namespace
}  // namespace p2p::multistream
