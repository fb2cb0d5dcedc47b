/*
 * Drives the two connected ends returned by make_memory_pipe through back pressure, half-close,
 * reset, destruction and cancellation, and checks which error each side gets. Each scenario is a
 * coroutine given to run; work that has to wait for the other end is spawned detached on the same
 * executor. Spawned coroutines report through locals captured by reference, so the outer coroutine
 * waits on a timer before it checks those results.
 */
#include "support/run_coroutine.hpp"
#include "p2p/transport/memory_stream.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <numeric>
#include <vector>

namespace {

namespace asio = boost::asio;
using p2p::error_code;
using namespace std::chrono_literals;

using test_support::run;

// The i / 251 term breaks the 256-byte period of i * 7, so a lost or repeated 256-byte block
// changes the data: v[0] is 0, but v[256] is 1793 mod 256 = 1.
std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return v;
}

// Any error ends the loop, not just end of stream, so callers must compare end with eof before
// they trust that the data is complete.
asio::awaitable<std::vector<std::uint8_t>> read_to_eof(p2p::ByteStream& s, error_code& end) {
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> buf(1000);
  for (;;) {
    auto [ec, n] = co_await s.read_some(buf);
    if (ec) {
      end = ec;
      co_return out;
    }
    out.insert(out.end(), buf.begin(), buf.begin() + n);
  }
}

TEST(MemoryPipe, TransfersBothWaysWithBackPressureAndEof) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [a, b] = p2p::make_memory_pipe(ex, 4096);
    auto data = pattern(100'000);  // far more than the buffer holds
    error_code end;
    std::vector<std::uint8_t> got;
    bool reader_done = false;
    // The reader has to be running before the write starts: 100,000 bytes cannot fit in 4096, so
    // without it the write would wait forever.
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      got = co_await read_to_eof(*b, end);
      reader_done = true;
    }, asio::detached);
    EXPECT_FALSE(co_await a->write(data));
    // A finished write may leave bytes the peer has not read yet, up to the capacity.
    EXPECT_LE(a->unread_by_peer(), 4096u);
    EXPECT_FALSE(co_await a->close_write());
    EXPECT_EQ(co_await a->write(data), asio::error::shut_down);
    // The other direction still works after our half-close.
    std::array<std::uint8_t, 3> reply{1, 2, 3};
    EXPECT_FALSE(co_await b->write(reply));
    std::array<std::uint8_t, 8> buf{};
    auto [ec, n] = co_await a->read_some(buf);
    EXPECT_FALSE(ec);
    EXPECT_EQ(n, 3u);
    // Gives the detached reader time to drain the rest, see the end and set reader_done.
    asio::steady_timer t(ex, 10ms);
    co_await t.async_wait(asio::use_awaitable);
    EXPECT_TRUE(reader_done);
    EXPECT_EQ(end, asio::error::eof);
    EXPECT_EQ(got, data);
  });
}

TEST(MemoryPipe, ResetFailsPendingAndLaterOperations) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [a, b] = p2p::make_memory_pipe(ex, 16);
    error_code blocked_write, blocked_read;
    // a blocks on a full buffer, b blocks on an empty one... from the other side.
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      auto big = pattern(100);
      blocked_write = co_await a->write(big);
    }, asio::detached);
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      std::array<std::uint8_t, 4> buf{};
      std::pair<error_code, std::size_t> r;
      // Nothing is written by b, so the first read stays pending until the reset; the loop would
      // also swallow any successful read before it.
      do r = co_await a->read_some(buf); while (!r.first);
      blocked_read = r.first;
    }, asio::detached);
    asio::steady_timer t(ex, 5ms);
    co_await t.async_wait(asio::use_awaitable);
    // Of the 100 bytes, 16 fit; the write is now stuck on the other 84.
    EXPECT_EQ(b->readable_bytes(), 16u);
    b->reset();
    // The timer has already expired, so this wait just yields, which lets the two failed
    // operations resume and store their errors.
    co_await t.async_wait(asio::use_awaitable);
    EXPECT_EQ(blocked_write, asio::error::connection_reset);
    EXPECT_EQ(blocked_read, asio::error::connection_reset);
    std::array<std::uint8_t, 4> buf{};
    // The side that called reset sees operation_aborted, its peer connection_reset.
    EXPECT_EQ((co_await b->read_some(buf)).first, asio::error::operation_aborted);
    EXPECT_EQ(co_await b->write(buf), asio::error::operation_aborted);
    EXPECT_EQ(co_await a->close_write(), asio::error::connection_reset);
  });
}

TEST(MemoryPipe, DestroyedEndReadsAsEofAndRefusesWrites) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [a, b] = p2p::make_memory_pipe(ex);
    std::array<std::uint8_t, 5> msg{1, 2, 3, 4, 5};
    EXPECT_FALSE(co_await a->write(msg));
    // Destroys the end itself through its smart pointer, unlike b->reset() above: the five bytes
    // already written stay readable before eof.
    a.reset();
    error_code end;
    auto got = co_await read_to_eof(*b, end);
    EXPECT_EQ(got.size(), 5u);
    EXPECT_EQ(end, asio::error::eof);
    EXPECT_EQ(co_await b->write(msg), asio::error::broken_pipe);
  });
}

TEST(MemoryPipe, ReadCanBeCancelledByATimeout) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto [a, b] = p2p::make_memory_pipe(ex);
    std::array<std::uint8_t, 4> buf{};
    asio::steady_timer t(ex, 5ms);
    // The operator cancels the loser and resumes once both are done, so buf is free again; index 1
    // means the timer won.
    auto r = co_await (a->read_some(buf) || t.async_wait(asio::use_awaitable));
    EXPECT_EQ(r.index(), 1u);
    // The pipe still works afterwards.
    EXPECT_FALSE(co_await b->write(buf));
    // The cancelled read must not have swallowed these four bytes.
    auto [ec, n] = co_await a->read_some(buf);
    EXPECT_FALSE(ec);
    EXPECT_EQ(n, 4u);
  });
}

}  // namespace
