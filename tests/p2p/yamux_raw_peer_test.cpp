// A Yamux session against a peer that writes frames by hand: how other
// implementations open and acknowledge streams, and what a hostile or
// broken peer may send.
#include "p2p/transport/yamux/session.hpp"

#include "p2p/yamux_test_util.hpp"

#include <boost/asio/detached.hpp>

#include <string>

namespace {

using namespace yamux_test;
using yamux::FrameType;
using yamux::kAck;
using yamux::kFin;
using yamux::kRst;
using yamux::kSyn;
constexpr std::uint32_t kWin = yamux::kInitialWindow;

// encode_header takes a FrameType, so version and type are patched in afterwards as bytes 0 and 1.
// That allows values the enum does not name, such as type 7.
Bytes raw_header(std::uint8_t version, std::uint8_t type, std::uint16_t flags, std::uint32_t id, std::uint32_t len) {
  auto h = yamux::encode_header({0, FrameType::data, flags, id, len});
  h[0] = version;
  h[1] = type;
  return Bytes(h.begin(), h.end());
}

// The session must answer with Go Away (protocol error), close the
// connection and end with Error::protocol_error.
asio::awaitable<void> expect_protocol_error(RawPair& p, const std::string& name) {
  std::vector<RawPeer::Frame> frames;
  // Other frames, an ACK for instance, may come before the Go Away, so everything up to end of
  // file is collected and only the last frame is judged.
  bool eof = co_await p.peer->drain_to_eof(frames);
  EXPECT_TRUE(eof) << name;
  EXPECT_FALSE(frames.empty()) << name;
  // back() on an empty vector is undefined, and the EXPECT above does not stop the coroutine.
  if (!frames.empty()) {
    const auto& last = frames.back().header;
    EXPECT_EQ(last.type, FrameType::go_away) << name;
    EXPECT_EQ(last.length, static_cast<std::uint32_t>(yamux::GoAwayCode::protocol_error)) << name;
  }
  (void)co_await p.peer->io().close_write();
  EXPECT_EQ(co_await p.session->wait_closed(), yamux::Error::protocol_error) << name;
  EXPECT_FALSE(p.session->problem().empty()) << name;
}

// Each case gets a session of its own, because a single malformed frame is enough to end one.
// Apart from the version, the first row is a correct ping, so the version alone must cause the
// refusal.
TEST(YamuxRawPeer, MalformedFramesEndTheSession) {
  struct Case {
    std::string name;
    Bytes bytes;
  };
  const std::vector<Case> cases = {
      {"version 1", raw_header(1, 2, kSyn, 0, 1)},
      {"unknown type", raw_header(0, 7, 0, 1, 0)},
      {"unknown flag", raw_header(0, 1, 0x20, 1, 0)},
      {"data on the session id", raw_header(0, 0, 0, 0, 0)},
      {"ping on a stream id", raw_header(0, 2, kSyn, 3, 9)},
      {"ping with SYN and FIN", raw_header(0, 2, kSyn | kFin, 0, 9)},
      // The session is the server: the peer must open odd ids.
      {"peer opens an even id", raw_header(0, 1, kSyn, 2, 0)},
  };
  for (const auto& c : cases) {
    run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      auto p = make_raw(ex, yamux::Role::server);
      EXPECT_FALSE(co_await p.peer->send_raw(c.bytes));
      co_await expect_protocol_error(p, c.name);
    });
  }
}

TEST(YamuxRawPeer, SynForAnOpenStreamEndsTheSession) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto p = make_raw(ex, yamux::Role::server);
    EXPECT_FALSE(co_await p.peer->send(hdr(FrameType::window_update, kSyn, 1)));
    // The first SYN made stream 1; this one is well formed on its own and is wrong only because
    // that id is still in use.
    EXPECT_FALSE(co_await p.peer->send(hdr(FrameType::window_update, kSyn, 1)));
    co_await expect_protocol_error(p, "duplicate SYN");
  });
}

// Nothing reads from stream 1, so no credit comes back and the initial window is all the peer may
// send. In the second case two halves use up all 262144 bytes, and one byte more is the overrun.
TEST(YamuxRawPeer, DataBeyondTheWindowEndsTheSessionWithoutBuffering) {
  struct Case {
    std::string name;
    std::vector<std::uint32_t> frames;  // data frame sizes on stream 1; the first opens it
    bool send_body = true;
  };
  const std::vector<Case> cases = {
      {"first frame larger than the initial window", {kWin + 1}},
      {"window used up over several frames", {kWin / 2, kWin / 2, 1}},
      // Only the header is sent: the session must not wait for (or make
      // room for) four gigabytes before deciding.
      {"huge length announced", {1, 0xFFFFFFFF}, false},
  };
  for (const auto& c : cases) {
    run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      // The large capacity lets send_raw put a whole oversize frame into the pipe even if the
      // session stops reading partway.
      auto p = make_raw(ex, yamux::Role::server, quiet(), 16 * 1024 * 1024);
      bool first = true;
      for (std::uint32_t n : c.frames) {
        auto h = hdr(FrameType::data, first ? kSyn : 0, 1, n);
        // The first frame is sent with its body in each case. In the last case only the second
        // frame is a bare header, so the refusal has to come from its length field.
        Bytes body = c.send_body || first ? pattern(n) : Bytes{};
        Bytes out(yamux::kHeaderSize);
        yamux::encode_header(h, std::span<std::uint8_t, yamux::kHeaderSize>(out.data(), yamux::kHeaderSize));
        out.insert(out.end(), body.begin(), body.end());
        EXPECT_FALSE(co_await p.peer->send_raw(out)) << c.name;
        first = false;
      }
      co_await expect_protocol_error(p, c.name);
    });
  }
}

// The dropped data frame brings 5000 body bytes that must be skipped as well; if they were left in
// the input, the next header would be read from the middle of them.
TEST(YamuxRawPeer, LateAndStrayFramesAreDroppedQuietly) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto p = make_raw(ex, yamux::Role::server);
    // Frames for streams that do not exist (long closed, say) ...
    EXPECT_FALSE(co_await p.peer->send(hdr(FrameType::data, 0, 99), pattern(5000)));
    EXPECT_FALSE(co_await p.peer->send(hdr(FrameType::window_update, 0, 101, 4096)));
    EXPECT_FALSE(co_await p.peer->send(hdr(FrameType::data, kRst, 103)));
    // ... and a pong for a ping never sent.
    EXPECT_FALSE(co_await p.peer->send(hdr(FrameType::ping, kAck, 0, 77)));
    // The session is still there and answers a ping, with exactly ACK.
    EXPECT_FALSE(co_await p.peer->send(hdr(FrameType::ping, kSyn, 0, 0x12345678)));
    // The first frame to arrive must be the pong, which also shows that none of the stray frames
    // was answered. The pong returns the ping's value 0x12345678 unchanged.
    auto f = co_await p.peer->recv();
    EXPECT_TRUE(f.has_value());
    if (f) {
      EXPECT_EQ(f->header, hdr(FrameType::ping, kAck, 0, 0x12345678));
    }
    EXPECT_FALSE(p.session->closed());
    EXPECT_EQ(p.session->active_streams(), 0u);
  });
}

// The peer sends 2000 pings, 24000 bytes, in one write and reads nothing until that is done. The
// session may leave pings unanswered but must neither close nor queue a pong for each.
TEST(YamuxRawPeer, APingFloodIsAnsweredOnlyInPart) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto p = make_raw(ex, yamux::Role::server);
    Bytes flood;
    for (std::uint32_t i = 0; i < 2000; ++i) {
      auto h = yamux::encode_header(hdr(FrameType::ping, kSyn, 0, i));
      flood.insert(flood.end(), h.begin(), h.end());
    }
    EXPECT_FALSE(co_await p.peer->send_raw(flood));
    co_await sleep(20ms);
    int pongs = 0;
    // Reads until 20 ms pass without a frame, which is taken as the end of the pongs.
    for (;;) {
      auto f = co_await p.peer->recv(20ms);
      if (!f) break;
      EXPECT_EQ(f->header.type, FrameType::ping);
      ++pongs;
    }
    EXPECT_GT(pongs, 0);
    EXPECT_LE(pongs, 2 * static_cast<int>(yamux::kMaxPendingPongs));
    EXPECT_FALSE(p.session->closed());
  });
}

TEST(YamuxRawPeer, StreamOpenedByWindowUpdateHonoursTheExtraCredit) {
  // js and go open with a Window Update carrying SYN; its delta adds to
  // the 256 KiB every stream starts with.
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto p = make_raw(ex, yamux::Role::server, quiet(), 4 * 1024 * 1024);
    constexpr std::uint32_t kExtra = 100000;
    EXPECT_FALSE(co_await p.peer->send(hdr(FrameType::window_update, kSyn, 1, kExtra)));
    auto s = take(co_await p.session->accept_stream());
    // 262144 initial bytes plus 100000 extra gives 362144, exactly the credit the peer has
    // granted.
    auto data = pattern(kWin + kExtra);
    EXPECT_FALSE(co_await s->write(data));  // fits the credit: completes without any update
    Bytes got;
    bool first = true;
    // Frame sizes are left open: bodies are joined until all bytes are there, and only the first
    // frame has to carry the ACK.
    while (got.size() < data.size()) {
      auto f = co_await p.peer->recv();
      EXPECT_TRUE(f.has_value());
      if (!f) co_return;
      if (first) {
        EXPECT_TRUE(f->header.has(kAck)) << "the first frame acknowledges the stream";
      }
      first = false;
      EXPECT_EQ(f->header.stream_id, 1u);
      got.insert(got.end(), f->body.begin(), f->body.end());
    }
    EXPECT_TRUE(got == data);
    // One byte more must wait for credit.
    bool done = false;
    // The write runs in a coroutine of its own, since awaiting it here would block before the peer
    // could send the credit it waits for.
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      Bytes one{42};
      EXPECT_FALSE(co_await s->write(one));
      done = true;
    }, asio::detached);
    co_await sleep(10ms);
    EXPECT_FALSE(done);
    // A delta of 1 on stream 1 frees exactly the one waiting byte.
    EXPECT_FALSE(co_await p.peer->send(hdr(FrameType::window_update, 0, 1, 1)));
    auto f = co_await p.peer->recv();
    EXPECT_TRUE(f && f->body == Bytes{42});
    // The spawned coroutine writes to done and uses s, both in this frame, so it must end before
    // the frame does.
    EXPECT_TRUE(co_await eventually([&] { return done; }));
  });
}

TEST(YamuxRawPeer, StreamOpenedByItsFirstDataIsAckedOnOurFirstFrame) {
  // rust opens lazily: SYN rides on the first data, FIN may too.
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto p = make_raw(ex, yamux::Role::server);
    Bytes hello{'/', 'm', 's', '\n'};
    // Opening, data and half-close arrive in a single frame. The id is 5 although 1 and 3 were
    // never used, so ids need not be consecutive.
    EXPECT_FALSE(co_await p.peer->send(hdr(FrameType::data, kSyn | kFin, 5), hello));
    auto s = take(co_await p.session->accept_stream());
    error_code end;
    EXPECT_EQ(co_await read_all(*s, end), hello);
    EXPECT_EQ(end, asio::error::eof);
    // The test writes nothing on this stream, so the ACK has to come on a frame the session sends
    // by itself.
    auto f = co_await p.peer->recv();
    EXPECT_TRUE(f.has_value());
    if (f) {
      EXPECT_EQ(f->header.stream_id, 5u);
      EXPECT_TRUE(f->header.has(kAck));
      EXPECT_FALSE(f->header.has(kSyn));
    }
  });
}

// Streams 1 and 3 take both places even though accept_stream is never called: an inbound stream
// counts from its SYN. Stream 5 is refused alone and the session goes on.
TEST(YamuxRawPeer, InboundStreamsBeyondTheLimitGetRst) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto cfg = quiet();
    cfg.max_streams = 2;
    auto p = make_raw(ex, yamux::Role::server, cfg);
    for (std::uint32_t id : {1u, 3u, 5u}) EXPECT_FALSE(co_await p.peer->send(hdr(FrameType::window_update, kSyn, id)));
    // Keyed by stream id because the order of the three answers is not part of the check. Flags
    // are compared whole, so an ACK with anything added would fail.
    std::map<std::uint32_t, std::uint16_t> flags;
    for (int i = 0; i < 3; ++i) {
      auto f = co_await p.peer->recv();
      EXPECT_TRUE(f.has_value());
      if (f) flags[f->header.stream_id] = f->header.flags;
    }
    EXPECT_EQ(flags[1], kAck);
    EXPECT_EQ(flags[3], kAck);
    EXPECT_EQ(flags[5], kRst);
    EXPECT_EQ(p.session->active_streams(), 2u);
    EXPECT_FALSE(p.session->closed());
  });
}

TEST(YamuxRawPeer, RefusalsThePeerNeverReadsEndTheSession) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto cfg = quiet();
    cfg.max_streams = 1;
    // With one stream allowed, the first of the 1000 SYNs is accepted and the other 999 each call
    // for a RST. As the peer does not read, these pile up past 32 and the session must give up
    // instead of queueing more.
    cfg.max_pending_control_frames = 32;
    // The peer reads nothing; the session's writes stall after 24 bytes.
    auto p = make_raw(ex, yamux::Role::server, cfg, 24);
    Bytes syns;
    for (std::uint32_t id = 1; id < 2000; id += 2) {
      auto h = yamux::encode_header(hdr(FrameType::window_update, kSyn, id));
      syns.insert(syns.end(), h.begin(), h.end());
    }
    // Written in pieces so the session reads while its writer is stuck.
    for (std::size_t at = 0; at < syns.size(); at += 120) {
      Bytes piece(syns.begin() + static_cast<std::ptrdiff_t>(at),
                  syns.begin() + static_cast<std::ptrdiff_t>(std::min(at + 120, syns.size())));
      (void)co_await p.peer->send_raw(piece);
      co_await sleep(0ms);
    }
    EXPECT_EQ(co_await p.session->wait_closed(), yamux::Error::protocol_error);
  });
}

// Two opens fill the backlog of 2 unacknowledged streams, and the third waits until an ACK makes
// room.
TEST(YamuxRawPeer, OpeningWaitsForAcknowledgements) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto cfg = quiet();
    cfg.max_ack_backlog = 2;
    auto p = make_raw(ex, yamux::Role::client, cfg);
    auto a = take(co_await p.session->open_stream());
    auto b = take(co_await p.session->open_stream());
    // The || operator finishes with whichever side is first and cancels the other, so index 1
    // means the sleep won and the pending open was dropped.
    auto blocked = co_await (p.session->open_stream() || sleep(10ms));
    EXPECT_EQ(blocked.index(), 1u) << "a third open must wait for an ACK";
    // Both SYNs went out at once, as window updates on odd ids.
    for (std::uint32_t id : {1u, 3u}) {
      auto f = co_await p.peer->recv();
      EXPECT_TRUE(f && f->header == hdr(FrameType::window_update, kSyn, id));
    }
    // Acknowledges the second stream and leaves the first open without an ACK, so one ACK for
    // either is enough and they need not come in order.
    EXPECT_FALSE(co_await p.peer->send(hdr(FrameType::window_update, kAck, 3)));
    auto c = co_await (p.session->open_stream() || sleep(1000ms));
    EXPECT_EQ(c.index(), 0u);
    auto f = co_await p.peer->recv();
    // The new stream is number 5, the next odd id after 3, so the cancelled open used none up and
    // sent no SYN.
    EXPECT_TRUE(f && f->header == hdr(FrameType::window_update, kSyn, 5));
  });
}

TEST(YamuxRawPeer, UnansweredKeepAliveEndsTheSession) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto cfg = quiet();
    cfg.keep_alive_interval = 20ms;
    // Much longer than the ping interval, so the peer has time to answer the first ping before
    // silence counts against it.
    cfg.ping_timeout = 300ms;
    auto p = make_raw(ex, yamux::Role::client, cfg);
    auto f = co_await p.peer->recv();
    EXPECT_TRUE(f && f->header.type == FrameType::ping && f->header.flags == kSyn);
    if (!f) co_return;
    // Answering keeps it alive ...
    EXPECT_FALSE(co_await p.peer->send(hdr(FrameType::ping, kAck, 0, f->header.length)));
    EXPECT_TRUE(co_await eventually([&] { return p.session->rtt().has_value(); }));
    EXPECT_FALSE(p.session->closed());
    // ... and the next ping comes; silence then ends the session.
    EXPECT_EQ(co_await p.session->wait_closed(), yamux::Error::keepalive_timeout);
  });
}

TEST(YamuxRawPeer, PeerGoAwayStopsNewStreamsAndItsCodeIsReported) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto p = make_raw(ex, yamux::Role::client);
    auto s = take(co_await p.session->open_stream());
    // Code 1 is the protocol error code. Receiving it blocks new streams at once, but the session
    // itself lasts until the connection ends.
    EXPECT_FALSE(co_await p.peer->send(hdr(FrameType::go_away, 0, 0, 1)));
    EXPECT_TRUE(co_await eventually([&] { return p.session->going_away(); }));
    EXPECT_FALSE(p.session->closed());
    EXPECT_EQ((co_await p.session->open_stream()).error(), yamux::Error::go_away);
    // The open stream still carries data.
    EXPECT_FALSE(co_await p.peer->send(hdr(FrameType::data, kAck, 1), pattern(10)));
    Bytes buf(10);
    EXPECT_FALSE(co_await read_exact(*s, buf));
    EXPECT_FALSE(co_await p.peer->io().close_write());
    // The connection ended with a plain end of file, yet the result names the reason the peer gave
    // earlier in its Go Away.
    EXPECT_EQ(co_await p.session->wait_closed(), yamux::Error::peer_protocol_error);
  });
}

TEST(YamuxRawPeer, DataSplitsIntoFramesWithinTheWindowAndBatch) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto cfg = quiet();
    // 5500 bytes at no more than 1000 per frame need at least six data frames.
    cfg.max_frame_payload = 1000;
    auto p = make_raw(ex, yamux::Role::client, cfg, 4 * 1024 * 1024);
    auto s = take(co_await p.session->open_stream());
    auto data = pattern(5500);
    EXPECT_FALSE(co_await s->write(data));
    EXPECT_FALSE(co_await s->close_write());
    Bytes got;
    bool fin = false;
    // Stops on the FIN flag and not on a byte count, so it works whether FIN comes with the last
    // data or on an empty frame after it.
    while (!fin) {
      auto f = co_await p.peer->recv();
      EXPECT_TRUE(f.has_value());
      if (!f) co_return;
      EXPECT_LE(f->body.size(), 1000u);
      got.insert(got.end(), f->body.begin(), f->body.end());
      fin = f->header.has(kFin);
    }
    EXPECT_EQ(got, data);
  });
}

}  // namespace
