// Two Yamux sessions talking over an in-memory pipe.
#include "p2p/transport/yamux/session.hpp"

#include "p2p/yamux_test_util.hpp"

#include <boost/asio/detached.hpp>

#include <map>
#include <string>

namespace {

using namespace yamux_test;

// Takes ownership of the stream, so a detached echo keeps it alive in its own coroutine frame and
// drops it on return. Nothing is written back until the peer has half-closed, so a caller that
// never sends its end gets no answer. EXPECT_FALSE on an error_code means the call succeeded.
asio::awaitable<void> echo_until_eof(std::unique_ptr<p2p::ByteStream> s) {
  error_code end;
  auto got = co_await read_all(*s, end);
  EXPECT_EQ(end, asio::error::eof);
  EXPECT_FALSE(co_await s->write(got));
  EXPECT_FALSE(co_await s->close_write());
}

// A request/response over one stream: write, half-close, read the answer to its end.
asio::awaitable<Bytes> request_reply(p2p::ByteStream& s, const Bytes& request) {
  EXPECT_FALSE(co_await s.write(request));
  // The half-close must come before the read: echo_until_eof answers after it has seen the end, so
  // without it both sides would wait for each other.
  EXPECT_FALSE(co_await s.close_write());
  error_code end;
  auto answer = co_await read_all(s, end);
  EXPECT_EQ(end, asio::error::eof);
  co_return answer;
}

TEST(YamuxSession, OpensAndAcceptsInBothDirections) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [client, server] = make_pair(ex);
    for (auto [opener, acceptor] : {std::pair{client, server}, std::pair{server, client}}) {
      auto out = take(co_await opener->open_stream());
      auto in = take(co_await acceptor->accept_stream());
      auto* ys_out = dynamic_cast<yamux::Stream*>(out.get());
      auto* ys_in = dynamic_cast<yamux::Stream*>(in.get());
      EXPECT_EQ(ys_out->id(), ys_in->id());
      // The dialer's ids are odd, the listener's even.
      EXPECT_EQ(ys_out->id() % 2, opener == client ? 1u : 0u);
      asio::co_spawn(ex, echo_until_eof(std::move(in)), asio::detached);
      auto msg = pattern(3000, ys_out->id());
      EXPECT_EQ(co_await request_reply(*out, msg), msg);
    }
    // Both streams finished both ways and were dropped: nothing left open.
    EXPECT_TRUE(co_await eventually([&] { return client->active_streams() == 0 && server->active_streams() == 0; }));
  });
}

// One coroutine accepts and spawns an echo per stream while 200 client coroutines each run their
// own request. Size and seed both depend on i, so bytes delivered to the wrong stream make that
// stream's comparison fail.
TEST(YamuxSession, ManyConcurrentStreamsKeepTheirDataApart) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [client, server] = make_pair(ex);
    // The loop holds its own shared_ptr to the server, because it runs detached and can outlast
    // this coroutine's locals.
    asio::co_spawn(ex, [server = server, ex]() -> asio::awaitable<void> {
      for (;;) {
        auto r = co_await server->accept_stream();
        if (!r) co_return;
        asio::co_spawn(ex, echo_until_eof(std::move(*r)), asio::detached);
      }
    }, asio::detached);
    constexpr int kStreams = 200;
    int finished = 0;
    for (int i = 0; i < kStreams; ++i) {
      // i is copied because the loop goes on changing it. finished is captured by reference, which
      // holds because the outer coroutine stays in its polling loop until all 200 have counted
      // themselves.
      asio::co_spawn(ex, [&, i, client = client]() -> asio::awaitable<void> {
        auto s = take(co_await client->open_stream());
        // i = 0 sends 1000 bytes, i = 199 sends 1000 + 397 * 199 = 80003.
        auto msg = pattern(1000 + 397 * i, i);  // up to ~80 KB: some take two frames
        EXPECT_EQ(co_await request_reply(*s, msg), msg) << "stream " << i;
        ++finished;
      }, asio::detached);
    }
    while (finished < kStreams) co_await sleep(2ms);
    // No polling is needed on this side: each request_reply has sent its FIN and read the
    // server's, which finishes the stream for the client.
    EXPECT_EQ(client->active_streams(), 0u);
  });
}

// 10 MiB is 40 times the 256 KiB window, so credit has to be renewed many times over. The writer
// runs in a detached coroutine while this one reads, since a single coroutine doing both would
// block in write with nobody reading.
TEST(YamuxSession, TenMebibytesThroughTheInitialWindowNeedWindowUpdates) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    // No window growth: the sender is held to 256 KiB in flight, so the
    // transfer completes only if the receiver keeps granting credit.
    auto cfg = quiet();
    cfg.max_stream_window = yamux::kInitialWindow;
    cfg.max_frame_payload = 16 * 1024;
    auto [client, server] = make_pair(ex, cfg, cfg, 64 * 1024);
    auto data = pattern(10 * 1024 * 1024, 7);
    auto out = take(co_await client->open_stream());
    bool sent = false;
    // Captures out, data and sent by reference; they live in the outer coroutine's frame, which
    // keeps reading until the end that this writer's close_write sends.
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      EXPECT_FALSE(co_await out->write(data));
      EXPECT_FALSE(co_await out->close_write());
      sent = true;
    }, asio::detached);
    auto in = take(co_await server->accept_stream());
    // A slow reader with small reads: the writer must wait, not the buffers grow.
    error_code end;
    Bytes got;
    Bytes buf(1000);
    for (;;) {
      auto [ec, n] = co_await in->read_some(buf);
      if (ec) {
        end = ec;
        break;
      }
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
      if (got.size() == 512 * 1024) {
        // With half a window read and nothing more taken, the writer is stuck.
        co_await sleep(20ms);
        EXPECT_FALSE(sent);
      }
    }
    // The end can arrive only after close_write, which follows the whole write, so eof here goes
    // with a writer that got all its data out.
    EXPECT_EQ(end, asio::error::eof);
    EXPECT_TRUE(sent);
    EXPECT_TRUE(got == data);
  });
}

TEST(YamuxSession, LargeTransferWithWindowGrowthEnabled) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    // Keep-alive on: the first ping measures the round trip that growth needs.
    auto cfg = quiet();
    // With quiet()'s zero interval no ping would go out, and the loop below would poll for a round
    // trip until run's limit.
    cfg.keep_alive_interval = 10s;
    auto [client, server] = make_pair(ex, cfg, cfg, 1024 * 1024);
    while (!server->rtt() || !client->rtt()) co_await sleep(1ms);
    auto out = take(co_await client->open_stream());
    auto data = pattern(8 * 1024 * 1024, 3);
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      EXPECT_FALSE(co_await out->write(data));
      EXPECT_FALSE(co_await out->close_write());
    }, asio::detached);
    auto in = take(co_await server->accept_stream());
    error_code end;
    auto got = co_await read_all(*in, end, 256 * 1024);
    EXPECT_EQ(end, asio::error::eof);
    EXPECT_TRUE(got == data);
  });
}

TEST(YamuxSession, HalfCloseLetsTheOtherDirectionGoOn) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [client, server] = make_pair(ex);
    auto c = take(co_await client->open_stream());
    Bytes hello{'h', 'i'};
    EXPECT_FALSE(co_await c->write(hello));
    EXPECT_FALSE(co_await c->close_write());
    EXPECT_FALSE(co_await c->close_write());  // twice is harmless
    EXPECT_EQ(co_await c->write(hello), asio::error::shut_down);

    auto s = take(co_await server->accept_stream());
    error_code end;
    EXPECT_EQ(co_await read_all(*s, end), hello);
    EXPECT_EQ(end, asio::error::eof);
    Bytes buf(4);
    EXPECT_EQ((co_await s->read_some(buf)).first, asio::error::eof);  // stays at its end

    // The server still talks after the client's FIN, for as long as it likes.
    for (int i = 0; i < 3; ++i) {
      co_await sleep(2ms);
      EXPECT_FALSE(co_await s->write(pattern(100, i)));
    }
    // Still counted, since the server has not sent its own FIN. Without a reset, a stream leaves
    // the count when both directions have ended.
    EXPECT_EQ(server->active_streams(), 1u);
    EXPECT_FALSE(co_await s->close_write());
    auto got = co_await read_all(*c, end);
    EXPECT_EQ(end, asio::error::eof);
    EXPECT_EQ(got.size(), 300u);
    // Finished both ways: gone from both sessions although the handles live on.
    EXPECT_TRUE(co_await eventually([&] { return client->active_streams() == 0 && server->active_streams() == 0; }));
  });
}

// The side that resets sees operation_aborted and the peer connection_reset, for reads and writes
// alike. The first read takes the 10 bytes already sent, so the second has nothing to return and
// stays pending until the reset.
TEST(YamuxSession, ResetFailsBothEndsButNotTheSession) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [client, server] = make_pair(ex);
    auto c = take(co_await client->open_stream());
    EXPECT_FALSE(co_await c->write(pattern(10)));
    auto s = take(co_await server->accept_stream());
    Bytes buf(100);
    auto [ec0, n0] = co_await s->read_some(buf);
    EXPECT_EQ(n0, 10u);
    error_code pending_read;
    bool read_done = false;
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      pending_read = (co_await s->read_some(buf)).first;
      read_done = true;
    }, asio::detached);
    // Gives the spawned read time to start waiting, so that the reset has to wake it rather than
    // be found on entry.
    co_await sleep(2ms);
    c->reset();
    EXPECT_EQ((co_await c->read_some(buf)).first, asio::error::operation_aborted);
    EXPECT_EQ(co_await c->write(buf), asio::error::operation_aborted);
    EXPECT_TRUE(co_await eventually([&] { return read_done; }));
    EXPECT_EQ(pending_read, asio::error::connection_reset);
    EXPECT_EQ(co_await s->write(buf), asio::error::connection_reset);
    EXPECT_EQ(server->active_streams(), 0u);
    EXPECT_EQ(client->active_streams(), 0u);
    // Other streams are unaffected.
    auto c2 = take(co_await client->open_stream());
    asio::co_spawn(ex, [server = server]() -> asio::awaitable<void> {
      co_await echo_until_eof(take(co_await server->accept_stream()));
    }, asio::detached);
    EXPECT_EQ(co_await request_reply(*c2, pattern(5)), pattern(5));
  });
}

TEST(YamuxSession, AWriterBlockedOnTheWindowIsReleasedByReset) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [client, server] = make_pair(ex);
    auto c = take(co_await client->open_stream());
    auto s = take(co_await server->accept_stream());  // the SYN went out at open
    error_code result;
    bool done = false;
    // The first 256 KiB can leave; the write then waits for credit that only reading would grant,
    // so done stays false through the sleep.
    auto big = pattern(1024 * 1024);  // four windows; nobody reads
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      result = co_await c->write(big);
      done = true;
    }, asio::detached);
    co_await sleep(10ms);
    EXPECT_FALSE(done);
    // Called on the reader's handle, so the writer learns of it through the connection and gets
    // connection_reset, not operation_aborted.
    s->reset();
    EXPECT_TRUE(co_await eventually([&] { return done; }));
    EXPECT_EQ(result, asio::error::connection_reset);
  });
}

// In this test c.reset() is unique_ptr::reset, which destroys the handle; it is not the stream's
// own reset(), which other tests call with an arrow. What the drop sends depends on which
// directions have already ended. Each block lets go of both its handles at its end, so the cases
// do not mix.
TEST(YamuxSession, DroppingAHandleResetsOrFinishesAsAppropriate) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [client, server] = make_pair(ex);
    Bytes buf(16);
    {
      // Dropped while we were still writing: the peer must not see a clean end.
      auto c = take(co_await client->open_stream());
      EXPECT_FALSE(co_await c->write(pattern(3)));
      auto s = take(co_await server->accept_stream());
      c.reset();
      error_code end;
      co_await read_all(*s, end);
      EXPECT_EQ(end, asio::error::connection_reset);
    }
    {
      // Dropped after the peer finished: a FIN, the peer reads a clean end.
      auto c = take(co_await client->open_stream());
      EXPECT_FALSE(co_await c->write(pattern(3)));
      auto s = take(co_await server->accept_stream());
      EXPECT_FALSE(co_await s->close_write());
      error_code end;
      co_await read_all(*c, end);
      EXPECT_EQ(end, asio::error::eof);
      // c has read the server's end but never called close_write, so dropping it sends the FIN on
      // its behalf.
      c.reset();
      auto got = co_await read_all(*s, end);
      EXPECT_EQ(end, asio::error::eof);
      EXPECT_EQ(got, pattern(3));
    }
    {
      // Dropped after our FIN, the peer not finished: it still reads all we sent.
      auto c = take(co_await client->open_stream());
      EXPECT_FALSE(co_await c->write(pattern(50)));
      EXPECT_FALSE(co_await c->close_write());
      c.reset();
      auto s = take(co_await server->accept_stream());
      error_code end;
      auto got = co_await read_all(*s, end);
      EXPECT_EQ(end, asio::error::eof);
      EXPECT_EQ(got, pattern(50));
    }
    EXPECT_TRUE(co_await eventually([&] { return client->active_streams() == 0; }));
  });
}

// The limit is set on the server alone. The client opens a fourth stream without waiting for an
// answer, so the refusal shows up later, as a reset on the first read.
TEST(YamuxSession, StreamLimitRefusesWithResetAndKeepsTheSession) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto server_cfg = quiet();
    server_cfg.max_streams = 3;
    auto [client, server] = make_pair(ex, quiet(), server_cfg);
    std::vector<std::unique_ptr<p2p::ByteStream>> open;
    for (int i = 0; i < 3; ++i) open.push_back(take(co_await client->open_stream()));
    auto refused = take(co_await client->open_stream());
    Bytes buf(8);
    // This read is also a barrier: the fourth SYN follows the first three, so once its reset is
    // back the server has handled all four and the count of 3 is settled.
    EXPECT_EQ((co_await refused->read_some(buf)).first, asio::error::connection_reset);
    EXPECT_EQ(server->active_streams(), 3u);
    // The server cannot open any either while at its limit.
    auto r = co_await server->open_stream();
    EXPECT_EQ(r.error(), yamux::Error::too_many_streams);
    // Once one finishes, a new stream fits again.
    auto s0 = take(co_await server->accept_stream());
    // The stream's own reset, not the unique_ptr's. It frees a place on the server even though s0
    // is still held.
    open[0]->reset();
    EXPECT_TRUE(co_await eventually([&] { return server->active_streams() == 2; }));
    auto again = take(co_await client->open_stream());
    EXPECT_FALSE(co_await again->write(pattern(4)));
    EXPECT_TRUE(co_await eventually([&] { return server->active_streams() == 3; }));
    EXPECT_FALSE(client->closed());
  });
}

// Nobody accepts at first, so a and b fill the backlog of 2 and c is turned away. As with the
// stream limit, open_stream succeeds and the read on c waits for the reset.
TEST(YamuxSession, FullAcceptBacklogRefusesFurtherStreams) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto server_cfg = quiet();
    server_cfg.max_accept_backlog = 2;
    auto [client, server] = make_pair(ex, quiet(), server_cfg);
    auto a = take(co_await client->open_stream());
    auto b = take(co_await client->open_stream());
    auto c = take(co_await client->open_stream());
    Bytes buf(8);
    EXPECT_EQ((co_await c->read_some(buf)).first, asio::error::connection_reset);
    // The two queued ones are still delivered, in order.
    auto first = take(co_await server->accept_stream());
    EXPECT_EQ(dynamic_cast<yamux::Stream&>(*first).id(), dynamic_cast<yamux::Stream&>(*a).id());
  });
}

TEST(YamuxSession, ReadAndAcceptCanBeCancelled) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [client, server] = make_pair(ex);
    // The || operator runs both awaitables, cancels the one that has not finished and returns a
    // variant; index 1 means the sleep won.
    auto r1 = co_await (server->accept_stream() || sleep(5ms));
    EXPECT_EQ(r1.index(), 1u);
    auto c = take(co_await client->open_stream());
    auto s = take(co_await server->accept_stream());
    Bytes buf(8);
    auto r2 = co_await (s->read_some(buf) || sleep(5ms));
    EXPECT_EQ(r2.index(), 1u);
    // Still usable afterwards.
    EXPECT_FALSE(co_await c->write(pattern(8)));
    // The cancelled read on s must not have taken these bytes: all 8 have to reach this one.
    auto [ec, n] = co_await s->read_some(buf);
    EXPECT_FALSE(ec);
    EXPECT_EQ(n, 8u);
  });
}

TEST(YamuxSession, GoAwayRefusesNewStreamsAndLetsOpenOnesFinish) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [client, server] = make_pair(ex);
    auto c = take(co_await client->open_stream());
    auto s = take(co_await server->accept_stream());
    // go_away does not close the session while a stream is open. It stops new ones in both
    // directions, so even accept_stream fails here.
    client->go_away();
    EXPECT_FALSE(client->closed());
    EXPECT_EQ((co_await client->open_stream()).error(), yamux::Error::go_away);
    EXPECT_EQ((co_await client->accept_stream()).error(), yamux::Error::go_away);
    // The server learns of it from the Go Away frame.
    EXPECT_TRUE(co_await eventually([&] { return server->going_away(); }));
    EXPECT_EQ((co_await server->open_stream()).error(), yamux::Error::go_away);
    // The open stream still works both ways.
    asio::co_spawn(ex, echo_until_eof(std::move(s)), asio::detached);
    auto msg = pattern(100000);
    EXPECT_EQ(co_await request_reply(*c, msg), msg);
    c.reset();
    // With the last stream done the going-away side closes the connection.
    EXPECT_EQ(co_await client->wait_closed(), error_code{});
    // The side that chose to close reports no error, while the other sees the connection end under
    // it and reports eof.
    EXPECT_EQ(co_await server->wait_closed(), asio::error::eof);
  });
}

// Nothing is sent or finished on c, so it stays open and the 20 ms limit has to close the session.
// wait_closed still gives an empty error, because the close was the client's own.
TEST(YamuxSession, GoAwayTimesOutStreamsThatNeverFinish) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto cfg = quiet();
    cfg.go_away_timeout = 20ms;
    auto [client, server] = make_pair(ex, cfg, quiet());
    auto c = take(co_await client->open_stream());
    client->go_away();
    EXPECT_EQ(co_await client->wait_closed(), error_code{});
    Bytes buf(4);
    EXPECT_EQ((co_await c->read_some(buf)).first, yamux::Error::session_closed);
  });
}

// The three streams separate the cases: s1 has data and an end, s2 has data only, and s3 carries
// the marker that tells when the others' frames have arrived.
TEST(YamuxSession, CloseEndsEveryStreamButReceivedDataStaysReadable) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [client, server] = make_pair(ex);
    auto c1 = take(co_await client->open_stream());
    auto c2 = take(co_await client->open_stream());
    auto c3 = take(co_await client->open_stream());
    auto s1 = take(co_await server->accept_stream());
    auto s2 = take(co_await server->accept_stream());
    auto s3 = take(co_await server->accept_stream());
    EXPECT_FALSE(co_await s1->write(pattern(20)));
    EXPECT_FALSE(co_await s1->close_write());  // s1 finished; s2 sent data without its end
    EXPECT_FALSE(co_await s2->write(pattern(30)));
    // Frames keep their order on the wire: once this byte is in, so is the rest.
    EXPECT_FALSE(co_await s3->write(pattern(1)));
    Bytes marker(1);
    EXPECT_FALSE(co_await read_exact(*c3, marker));
    server->close();
    EXPECT_TRUE(server->closed());
    EXPECT_EQ(co_await server->wait_closed(), error_code{});
    EXPECT_EQ(co_await client->wait_closed(), asio::error::eof);
    error_code end1, end2;
    EXPECT_EQ(co_await read_all(*c1, end1), pattern(20));
    EXPECT_EQ(end1, asio::error::eof);
    // Truncated data is never reported as a clean end.
    EXPECT_EQ(co_await read_all(*c2, end2), pattern(30));
    EXPECT_EQ(end2, yamux::Error::session_closed);
    EXPECT_EQ(co_await c1->write(pattern(1)), yamux::Error::session_closed);
    EXPECT_EQ((co_await client->open_stream()).error(), yamux::Error::session_closed);
    EXPECT_EQ((co_await client->accept_stream()).error(), yamux::Error::session_closed);
    Bytes buf(4);
    EXPECT_EQ((co_await s2->read_some(buf)).first, yamux::Error::session_closed);
  });
}

// At a 5 ms interval the 30 ms sleep spans about six more rounds. The 1 s ping timeout is far
// above the interval, so a slow machine does not turn a late answer into a closed session.
TEST(YamuxSession, KeepAlivePingsMeasureTheRoundTrip) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto cfg = quiet();
    cfg.keep_alive_interval = 5ms;
    cfg.ping_timeout = 1s;
    auto [client, server] = make_pair(ex, cfg, cfg);
    EXPECT_TRUE(co_await eventually([&] { return client->rtt() && server->rtt(); }));
    co_await sleep(30ms);  // several more rounds
    if (client->rtt()) {
      EXPECT_LT(*client->rtt(), 1s);
    }
    EXPECT_FALSE(client->closed());
    EXPECT_FALSE(server->closed());
  });
}

}  // namespace
