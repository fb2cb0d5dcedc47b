/*
 * Runs many streams over one ByteStream with three coroutines: a reader that parses frames, a
 * writer that packs them into batches, and a keep-alive. Stream operations don't write to the
 * connection themselves: they set pending fields in the stream's state and call schedule(), and
 * the writer turns those fields into frames. terminate() is the single way into the closing phase;
 * the connection is released once both the reader and the writer have ended. There are no locks,
 * so everything must run on the connection's executor, one handler at a time.
 */
#include "p2p/transport/yamux/session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstring>
#include <limits>

namespace p2p::yamux {

namespace {

using Clock = std::chrono::steady_clock;

// A send window never needs more than this; it keeps a peer that grants
// absurd credit from overflowing our counter.
constexpr std::uint64_t kSendWindowCeiling = std::uint64_t{1} << 40;

// Raises settings that would stall the loops. A batch must hold a header and at least one body
// byte (13 bytes), or data could never be sent; a read buffer of zero bytes would make no
// progress.
Config sane(Config c) {
  c.max_stream_window = std::max(c.max_stream_window, kInitialWindow);
  c.max_frame_payload = std::max<std::size_t>(c.max_frame_payload, 1);
  c.write_batch_bytes = std::max(c.write_batch_bytes, kHeaderSize + 1);
  c.read_buffer_bytes = std::max<std::size_t>(c.read_buffer_bytes, 1);
  return c;
}

}  // namespace

std::shared_ptr<Session> Session::create(std::unique_ptr<ByteStream> io, Role role, Config config) {
  return std::shared_ptr<Session>(new Session(std::move(io), role, config));
}

// Client ids run 1, 3, 5 and server ids 2, 4, 6, so both sides can open streams without agreeing
// on an id first.
Session::Session(std::unique_ptr<ByteStream> io, Role role, Config config)
    : io_(std::move(io)),
      executor_(io_->get_executor()),
      role_(role),
      config_(sane(config)),
      next_id_(role == Role::client ? 1 : 2),
      writer_wake_(executor_),
      accept_wake_(executor_),
      open_wake_(executor_),
      closed_wake_(executor_),
      keep_alive_timer_(executor_),
      go_away_timer_(executor_),
      close_timer_(executor_) {}

Session::~Session() = default;

// Does nothing on a second call or after the session has ended. The completion handlers hold the
// session alive until their loop returns. The reader and writer report to loop_ended(), which
// closing waits for; the keep-alive is not waited for, since it does not touch io_ after the
// session ends.
void Session::start() {
  if (phase_ != Phase::created) return;
  phase_ = Phase::running;
  auto self = shared_from_this();
  asio::co_spawn(executor_, reader_loop(), [self](std::exception_ptr e) { self->loop_ended(e, true); });
  asio::co_spawn(executor_, writer_loop(), [self](std::exception_ptr e) { self->loop_ended(e, false); });
  asio::co_spawn(executor_, keep_alive_loop(), [self](std::exception_ptr e) {
    if (e) self->terminate(asio::error::no_memory, GoAwayCode::internal_error, true);
  });
}

// ---------------------------------------------------------------- streams

asio::awaitable<boost::system::result<std::unique_ptr<ByteStream>>> Session::open_stream() {
  auto self = shared_from_this();
  // The conditions are checked again after each wake, because the session may have ended or
  // another caller may have taken the free place meanwhile.
  for (;;) {
    if (phase_ >= Phase::closing) co_return make_error_code(Error::session_closed);
    if (local_go_away_ || remote_go_away_) co_return make_error_code(Error::go_away);
    if (streams_.size() >= config_.max_streams) co_return make_error_code(Error::too_many_streams);
    if (ack_backlog_ < config_.max_ack_backlog) break;
    bool woke = co_await open_wake_.wait();
    if (!woke) co_return make_error_code(asio::error::operation_aborted);
  }
  // Tested before narrowing: after the last client id, 4294967295, the step of two leads to
  // 4294967297, which must not wrap round to 1.
  if (next_id_ > std::numeric_limits<std::uint32_t>::max()) co_return make_error_code(Error::stream_ids_exhausted);
  auto id = static_cast<std::uint32_t>(next_id_);
  next_id_ += 2;
  auto s = new_stream(id, true);
  // Opening takes no round trip. SYN rides on the stream's first frame, a Data frame if a write
  // comes in time and otherwise an empty Window Update, which schedule() brings about even if the
  // caller never writes.
  s->syn_pending = true;
  ++ack_backlog_;
  s->handle_alive = true;
  schedule(s);
  co_return std::unique_ptr<ByteStream>(std::make_unique<Stream>(self, s));
}

asio::awaitable<boost::system::result<std::unique_ptr<ByteStream>>> Session::accept_stream() {
  auto self = shared_from_this();
  for (;;) {
    while (!accept_queue_.empty()) {
      auto s = std::move(accept_queue_.front());
      accept_queue_.pop_front();
      // A stream the peer reset while it was queued has left the map but not this queue, so it is
      // skipped here.
      if (s->reset || s->session_dead) continue;
      s->handle_alive = true;
      co_return std::unique_ptr<ByteStream>(std::make_unique<Stream>(self, s));
    }
    if (phase_ >= Phase::closing) co_return make_error_code(Error::session_closed);
    // Tested after the queue, so streams that arrived before our Go Away are still handed out.
    if (local_go_away_) co_return make_error_code(Error::go_away);
    bool woke = co_await accept_wake_.wait();
    if (!woke) co_return make_error_code(asio::error::operation_aborted);
  }
}

// Inbound streams count as acknowledged from the start, so forget() does not take them off
// ack_backlog_. For an outbound stream the caller must raise ack_backlog_ itself.
Session::StreamPtr Session::new_stream(std::uint32_t id, bool outbound) {
  auto s = std::make_shared<detail::StreamState>(id, outbound, executor_);
  s->in_map = true;
  s->acked = !outbound;
  streams_.emplace(id, s);
  return s;
}

// Takes the stream out of the map and returns its share of the session's limits; a repeated call
// does nothing. The state object lives on while a handle or the send queue holds it, so a pending
// FIN or RST can still be written.
void Session::forget(const StreamPtr& stream) {
  if (!stream->in_map) return;
  StreamPtr s = stream;  // `stream` may be the map's own entry, erased next
  streams_.erase(s->id);
  s->in_map = false;
  if (!s->acked) {
    s->acked = true;
    --ack_backlog_;
    open_wake_.notify();
  }
  // A window that grew from 256 KiB to 1 MiB gives 768 KiB back to the budget.
  window_growth_ -= s->window.size - kInitialWindow;
  s->window.size = kInitialWindow;  // no more grants; the budget goes back to the session
  // After our Go Away the last stream to leave ends the session. It is already out of the map, so
  // terminate() does not mark it dead and its queued last frame still goes out.
  if (local_go_away_ && streams_.empty() && phase_ == Phase::running) terminate({}, std::nullopt);
}

// Ends the stream for the session once both directions have sent FIN. The buffer is left alone, so
// data not yet read stays available to the reader.
void Session::maybe_finished(const StreamPtr& s) {
  if (s->fin_sent && s->remote_fin) forget(s);
}

// Abandons the stream from our side: unread data and the unfinished write are dropped, and both
// waiters are woken to find reset_error. If SYN was still pending, the writer later finds the
// stream reset with no RST due and sends nothing for it.
void Session::stream_reset(const StreamPtr& s) {
  if (s->reset) return;
  s->reset = true;
  s->reset_error = asio::error::operation_aborted;
  s->buffer.clear();
  s->writing = false;
  s->write_data = {};
  // An outbound stream whose SYN never left is unknown to the peer; one
  // that finished both ways has nothing left to abandon.
  bool peer_knows = !(s->outbound && s->syn_pending);
  if (!s->session_dead && peer_knows && !(s->fin_sent && s->remote_fin)) {
    s->rst_pending = true;
    schedule(s);
  }
  s->read_wake.notify();
  s->write_wake.notify();
  forget(s);
}

// Decides how a stream ends when its owner lets go. If neither side has finished, it is reset; if
// only the peer has, a FIN ends it gracefully; if our FIN was already requested, the queue entry
// still carries it. Frames that arrive after forget() are discarded as belonging to an unknown
// stream.
void Session::handle_dropped(const StreamPtr& s) {
  s->handle_alive = false;
  if (s->reset || s->session_dead) return;
  if (!s->fin_requested) {
    if (!s->remote_fin) {
      stream_reset(s);
      return;
    }
    s->fin_requested = true;
    schedule(s);
  }
  forget(s);
}

// Turns what the reader has taken into new credit for the peer. No credit is due after the peer's
// FIN, as no more data will be accepted.
void Session::after_read(detail::StreamState& s) {
  if (s.reset || s.remote_fin || s.session_dead || !s.in_map) return;
  // With 60 MiB of a 64 MiB budget in use, 4 MiB are left, so an 8 MiB window grows to 12 MiB
  // rather than doubling. The min() keeps the subtraction from wrapping.
  std::size_t growth_left = config_.max_window_growth - std::min(window_growth_, config_.max_window_growth);
  const std::size_t before = growth_left;
  std::uint32_t grant = s.window.grant(s.buffer.size(), Clock::now(), rtt_, config_.max_stream_window, growth_left);
  window_growth_ += before - growth_left;
  if (grant == 0) return;
  // Grants add up until the writer gets to the stream, so several reads may share one Window
  // Update.
  s.pending_grant += grant;
  auto it = streams_.find(s.id);
  if (it != streams_.end()) schedule(it->second);
}

// ---------------------------------------------------------------- reading

asio::awaitable<void> Session::reader_loop() {
  for (;;) {
    // Waits before taking a buffer, so an idle session holds none. Errors are not reported here;
    // the read below meets them.
    co_await io_->wait_readable();
    PooledBuffer buf(config_.read_buffer_bytes);  // back to the pool after this read
    auto [ec, n] = co_await io_->read_some(buf.span());
    if (ec) {
      if (ec == asio::error::eof) {
        // A peer that sent Go Away with an error code and then closed gets that cause recorded as
        // the close reason instead of a plain end of file.
        if (remote_go_away_code_ == static_cast<std::uint32_t>(GoAwayCode::protocol_error))
          ec = Error::peer_protocol_error;
        else if (remote_go_away_code_ == static_cast<std::uint32_t>(GoAwayCode::internal_error))
          ec = Error::peer_internal_error;
        terminate(ec, std::nullopt);
      } else {
        // A failed connection is reset at once, so that a write still pending fails too and the
        // writer can end.
        terminate(ec, std::nullopt, true);
      }
      co_return;
    }
    // Once ending, we only drain what the peer still sends until it closes.
    if (phase_ == Phase::running) on_bytes({buf.data(), n});
  }
}

// Parses input that may be split anywhere; header_fill_ and body_remaining_ carry the position
// over to the next call. If 20 bytes arrive and the header announces a body of 100, then 12 go to
// the header, 8 to the body, and 92 remain. The phase is tested on each round because a frame can
// end the session.
void Session::on_bytes(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty() && phase_ == Phase::running) {
    if (body_remaining_ > 0) {
      auto n = static_cast<std::uint32_t>(std::min<std::size_t>(body_remaining_, bytes.size()));
      on_body(bytes.first(n));
      bytes = bytes.subspan(n);
      body_remaining_ -= n;
      if (body_remaining_ == 0) {
        // Moved to a local first: on_remote_fin() can end the session, and terminate() clears
        // body_stream_. The FIN takes effect here, after the last body byte, so the reader does
        // not see the end before the data.
        auto s = std::move(body_stream_);
        body_stream_.reset();
        if (s && body_fin_) on_remote_fin(s);
        body_fin_ = false;
      }
      continue;
    }
    std::size_t take = std::min(kHeaderSize - header_fill_, bytes.size());
    std::memcpy(header_buf_.data() + header_fill_, bytes.data(), take);
    header_fill_ += take;
    bytes = bytes.subspan(take);
    if (header_fill_ < kHeaderSize) break;
    header_fill_ = 0;
    auto d = decode_header(header_buf_);
    // The header buffer is full at this point, so anything but a frame means malformed.
    if (d.status != DecodeStatus::frame) {
      protocol_violation(d.problem);
      return;
    }
    on_header(d.header);
  }
}

void Session::on_header(const Header& h) {
  switch (h.type) {
    case FrameType::ping:
      on_ping(h);
      return;
    case FrameType::go_away:
      // Existing streams run on; the peer will close when it is done.
      remote_go_away_ = true;
      remote_go_away_code_ = h.length;
      // Waiting openers must wake to return the go_away error.
      open_wake_.notify();
      return;
    case FrameType::data:
    case FrameType::window_update:
      on_stream_frame(h);
      return;
  }
}

void Session::on_ping(const Header& h) {
  if (h.flags == kSyn) {
    // Over the limit the ping is dropped without an answer; fill_batch() lowers the count as
    // answers leave the queue.
    if (pending_pongs_ >= config_.max_pending_pongs) return;
    ++pending_pongs_;
    control_queue_.push_back({kVersion, FrameType::ping, kAck, 0, h.length});
    writer_wake_.notify();
    return;
  }
  // An answer. One that matches no ping of ours is ignored.
  if (ping_outstanding_ && *ping_outstanding_ == h.length) {
    // Measured from when the ping was queued, so time spent behind a write in progress is
    // included.
    rtt_ = Clock::now() - ping_sent_;
    ping_outstanding_.reset();
    // Ends the ping timeout early. The keep-alive loop then finds no ping outstanding and goes on
    // to its interval.
    keep_alive_timer_.cancel();
  }
}

bool Session::is_remote_id(std::uint32_t id) const {
  bool odd = (id & 1) != 0;
  return role_ == Role::client ? !odd : odd;
}

// The body must still be read past to find the next header. With no body_stream_ set, on_body()
// drops the bytes.
void Session::discard_body(std::uint32_t length) {
  body_stream_.reset();
  body_remaining_ = length;
  body_fin_ = false;
}

// Order matters here: first the stream is created or found, then RST is handled, then credit, body
// and FIN. A FIN on a frame with a body is put off until on_bytes() has consumed that body.
void Session::on_stream_frame(const Header& h) {
  const bool is_data = h.type == FrameType::data;
  const std::uint32_t body = is_data ? h.length : 0;
  StreamPtr s;
  if (h.has(kSyn)) {
    if (!is_remote_id(h.stream_id)) return protocol_violation("stream opened with our own id parity");
    if (streams_.contains(h.stream_id)) return protocol_violation("SYN for a stream that is open");
    // Checked before the refusal paths below, which discard the body without charging it to a
    // window.
    if (body > kInitialWindow) return protocol_violation("first frame beyond the initial window");
    if (h.has(kRst)) return discard_body(body);
    // A refused stream gets no state of its own; its RST goes straight to the control queue, whose
    // length is bounded so that refusals cannot pile up in memory.
    if (local_go_away_ || streams_.size() >= config_.max_streams ||
        accept_queue_.size() >= config_.max_accept_backlog) {
      if (control_queue_.size() >= config_.max_pending_control_frames)
        return protocol_violation("streams refused faster than the peer reads");
      control_queue_.push_back({kVersion, FrameType::window_update, kRst, h.stream_id, 0});
      writer_wake_.notify();
      return discard_body(body);
    }
    s = new_stream(h.stream_id, false);
    // The ACK rides on our first frame for the stream. Scheduling now sends it even if the
    // application never answers.
    s->ack_pending = true;
    accept_queue_.push_back(s);
    accept_wake_.notify();
    schedule(s);
  } else {
    auto it = streams_.find(h.stream_id);
    if (it == streams_.end()) {
      // A stream we reset or forgot: its late frames are dropped.
      if (body > config_.max_stream_window) return protocol_violation("data frame larger than any window");
      return discard_body(body);
    }
    s = it->second;
    // Any frame from the peer on our stream shows it knows the stream.
    if (!s->acked) {
      s->acked = true;
      --ack_backlog_;
      open_wake_.notify();
    }
  }

  if (h.has(kRst)) {
    s->reset = true;
    s->reset_error = asio::error::connection_reset;
    // An RST from the peer needs no RST in reply.
    s->rst_pending = false;
    s->buffer.clear();
    s->read_wake.notify();
    s->write_wake.notify();
    forget(s);
    return discard_body(body);
  }

  if (!is_data && h.length > 0) {
    bool was_blocked = s->send_window == 0;
    s->send_window = std::min(s->send_window + h.length, kSendWindowCeiling);
    // A stream that ran out of credit had left the send queue, so its unfinished write must be
    // queued again.
    if (was_blocked && s->writing) schedule(s);
  }

  if (body > 0) {
    // The whole body is charged when its header arrives, before any of it is stored, which keeps
    // the buffer within the window.
    if (!s->window.take(body)) return protocol_violation("data beyond the receive window");
    body_remaining_ = body;
    body_fin_ = h.has(kFin);
    // Data after the peer's FIN is dropped.
    if (!s->remote_fin) body_stream_ = s;
    return;
  }
  if (h.has(kFin)) on_remote_fin(s);
}

void Session::on_body(std::span<const std::uint8_t> bytes) {
  if (body_stream_) deliver(*body_stream_, bytes);
}

void Session::deliver(detail::StreamState& s, std::span<const std::uint8_t> bytes) {
  // Checked for each piece of a body, since the stream may be reset locally between two reads.
  if (s.reset || !s.in_map) return;
  // A reader is waiting: copy straight into its buffer.
  if (s.buffer.empty() && s.read_filled < s.read_target.size()) {
    // Allowed only while the buffer is empty, or new bytes would overtake older ones. If the
    // reader wants 100 bytes and has 30, then of 500 arriving bytes 70 are copied to it and 430
    // are buffered.
    std::size_t n = std::min(bytes.size(), s.read_target.size() - s.read_filled);
    std::memcpy(s.read_target.data() + s.read_filled, bytes.data(), n);
    s.read_filled += n;
    bytes = bytes.subspan(n);
  }
  s.buffer.append(bytes);
  s.read_wake.notify();
}

void Session::on_remote_fin(const StreamPtr& s) {
  if (s->remote_fin || s->reset) return;
  s->remote_fin = true;
  s->read_wake.notify();
  maybe_finished(s);
}

// Ends the session without resetting the connection at once, so the writer can still tell the peer
// why.
void Session::protocol_violation(std::string_view what) {
  problem_ = what;
  terminate(Error::protocol_error, GoAwayCode::protocol_error);
}

// ---------------------------------------------------------------- writing

void Session::schedule(const StreamPtr& s) {
  // A stream has at most one place in the queue; its pending fields say what to send when its turn
  // comes. Scheduling still works while closing, so that last FIN and RST frames get out.
  if (s->in_send_queue || phase_ == Phase::closed) return;
  s->in_send_queue = true;
  send_queue_.push_back(s);
  writer_wake_.notify();
}

// Does not check for room: the caller must have made sure that 12 bytes are free in the batch.
void Session::put_header(const Header& h) {
  encode_header(h, std::span<std::uint8_t, kHeaderSize>(batch_.data() + batch_len_, kHeaderSize));
  batch_len_ += kHeaderSize;
}

// Control frames go first, so pings, refusals and Go Away do not wait behind stream data.
void Session::fill_batch() {
  const std::size_t limit = config_.write_batch_bytes;
  while (!control_queue_.empty() && batch_len_ + kHeaderSize <= limit) {
    Header h = control_queue_.front();
    control_queue_.pop_front();
    if (h.type == FrameType::ping && h.flags == kAck) --pending_pongs_;
    put_header(h);
  }
  // Streams take turns, one frame each, so a bulk transfer does not starve
  // the others.
  while (!send_queue_.empty() && batch_len_ + kHeaderSize <= limit) {
    auto s = std::move(send_queue_.front());
    send_queue_.pop_front();
    s->in_send_queue = false;
    std::size_t before = batch_len_;
    emit_stream(*s);
    bool more = s->wants_to_send() && !s->session_dead;
    if (more) {
      s->in_send_queue = true;
      send_queue_.push_back(s);
    }
    // With a limit of 262076 and 262064 bytes filled, a header would just fit but no body byte, so
    // a stream with data emits nothing. Without this break the loop would requeue it forever.
    if (more && batch_len_ == before) break;  // no room left for what it wants to send
  }
}

// Takes one turn for a stream: a Data frame if it can send, then a Window Update if a grant, a FIN
// or an unsent SYN or ACK is left. A reset stream sends its RST and nothing else.
void Session::emit_stream(detail::StreamState& s) {
  const std::size_t limit = config_.write_batch_bytes;
  if (s.session_dead) return;
  if (s.reset) {
    if (s.rst_pending && batch_len_ + kHeaderSize <= limit) {
      s.rst_pending = false;
      put_header({kVersion, FrameType::data, kRst, s.id, 0});
    }
    return;
  }
  std::uint16_t flags = (s.syn_pending ? kSyn : 0) | (s.ack_pending ? kAck : 0);
  if (s.writing && s.send_window > 0 && batch_len_ + kHeaderSize < limit) {
    std::size_t room = limit - batch_len_ - kHeaderSize;
    // With enough credit and room, a write of 100000 bytes goes out as bodies of 65507 and 34493
    // bytes in two turns.
    std::size_t n = std::min({s.write_data.size() - s.write_offset, room, config_.max_frame_payload,
                              static_cast<std::size_t>(s.send_window)});
    put_header({kVersion, FrameType::data, flags, s.id, static_cast<std::uint32_t>(n)});
    const std::uint8_t* from = s.write_data.data() + s.write_offset;
    std::memcpy(batch_.data() + batch_len_, from, n);
    batch_len_ += n;
    s.write_offset += n;
    s.send_window -= n;
    // SYN or ACK went with the data, so the Window Update below must not repeat it.
    flags = 0;
    s.syn_pending = s.ack_pending = false;
    // The last byte is now in the batch, so the caller's span is let go and the waiting write
    // woken, before the connection has taken the bytes.
    if (s.write_offset == s.write_data.size()) {
      s.writing = false;
      s.write_data = {};
      s.write_wake.notify();
    }
  }
  // FIN waits until the current write has been copied in full, as no data may follow it.
  bool fin = s.fin_requested && !s.fin_sent && !s.writing;
  if ((s.pending_grant > 0 || fin || flags != 0) && batch_len_ + kHeaderSize <= limit) {
    put_header({kVersion, FrameType::window_update, static_cast<std::uint16_t>(flags | (fin ? kFin : 0)), s.id,
                s.pending_grant});
    s.pending_grant = 0;
    s.syn_pending = s.ack_pending = false;
    if (fin) {
      s.fin_sent = true;
      auto it = streams_.find(s.id);
      // The stream may have been forgotten already when its handle was dropped, so the map is
      // asked first.
      if (it != streams_.end() && it->second.get() == &s) maybe_finished(it->second);
    }
  }
}

asio::awaitable<void> Session::writer_loop() {
  for (;;) {
    if (!batch_) batch_ = PooledBuffer(config_.write_batch_bytes);
    fill_batch();
    if (batch_len_ == 0) {
      batch_.release();  // nothing to send: hold no buffer while waiting
      // Tested only when nothing is left to send, so an ending session drains its queues before
      // the loop stops.
      if (phase_ != Phase::running) break;
      co_await writer_wake_.wait();
      continue;
    }
    auto ec = co_await io_->write({batch_.data(), batch_len_});
    // Cleared after the write, since the batch must stay unchanged while the connection reads from
    // it.
    batch_len_ = 0;
    if (ec) {
      terminate(ec, std::nullopt, true);
      co_return;
    }
  }
  // Ending: what had to go out is out; end our direction.
  (void)co_await io_->close_write();
}

// ---------------------------------------------------------------- keep-alive

asio::awaitable<void> Session::keep_alive_loop() {
  // Without pings rtt_ is never measured, so receive windows keep their initial size.
  if (config_.keep_alive_interval.count() <= 0) co_return;
  // The first ping goes out at once: its answer gives the round-trip time
  // that window growth needs.
  bool first = true;
  while (phase_ == Phase::running) {
    if (!first) {
      keep_alive_timer_.expires_after(config_.keep_alive_interval);
      (void)co_await keep_alive_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
      if (phase_ != Phase::running) break;
    }
    first = false;
    ping_outstanding_ = next_ping_++;
    ping_sent_ = Clock::now();
    control_queue_.push_back({kVersion, FrameType::ping, kSyn, 0, *ping_outstanding_});
    writer_wake_.notify();
    // The same timer serves as interval and timeout. By default an answer after 100 ms starts the
    // 30 s interval then; no answer within 15 s ends the session.
    keep_alive_timer_.expires_after(config_.ping_timeout);
    (void)co_await keep_alive_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    if (phase_ != Phase::running) break;
    if (ping_outstanding_) {
      terminate(Error::keepalive_timeout, std::nullopt, true);
      break;
    }
  }
}

// ---------------------------------------------------------------- ending

void Session::go_away() {
  // Refuses new streams in both directions and lets open ones finish. The session ends when
  // forget() removes the last of them or the timeout runs out. A repeated call sends no second Go
  // Away but starts the timeout afresh.
  if (phase_ >= Phase::closing) return;
  if (phase_ == Phase::created) return terminate({}, std::nullopt);
  if (!local_go_away_) {
    local_go_away_ = true;
    control_queue_.push_back({kVersion, FrameType::go_away, 0, 0, static_cast<std::uint32_t>(GoAwayCode::normal)});
    writer_wake_.notify();
    accept_wake_.notify();
    open_wake_.notify();
  }
  if (streams_.empty()) return terminate({}, std::nullopt);
  // Armed here, not in the coroutine: a cancel() before it first runs must not be lost.
  go_away_timer_.expires_after(config_.go_away_timeout);
  asio::co_spawn(executor_, go_away_timer(), [self = shared_from_this()](std::exception_ptr) {});
}

asio::awaitable<void> Session::go_away_timer() {
  // The session may have ended before this first ran; waiting then would keep it alive for the
  // whole timeout.
  if (phase_ != Phase::running) co_return;
  auto [ec] = co_await go_away_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
  if (!ec && phase_ == Phase::running) close();
}

void Session::close() { terminate({}, GoAwayCode::normal); }

// True from the start of closing, while last frames may still be on their way; wait_closed() waits
// for the release of the connection.
bool Session::closed() const { return phase_ >= Phase::closing; }

// The first call sets the reason and the Go Away code. Later calls change neither, but can still
// cut a graceful close short by resetting the connection.
void Session::terminate(error_code reason, std::optional<GoAwayCode> go_away_code, bool abort_io) {
  if (phase_ >= Phase::closing) {
    if (abort_io && phase_ == Phase::closing && io_) io_->reset();
    return;
  }
  const bool started = phase_ == Phase::running;
  phase_ = Phase::closing;
  close_reason_ = reason;
  if (go_away_code && !local_go_away_ && started) {
    local_go_away_ = true;
    control_queue_.push_back({kVersion, FrameType::go_away, 0, 0, static_cast<std::uint32_t>(*go_away_code)});
  }
  // Streams still open lose their session. Streams already let go of by
  // their owner (a FIN or RST still to send) keep their place in the
  // writer's queue, so a graceful end still says everything.
  auto fail = [](const StreamPtr& s) {
    s->session_dead = true;
    // Makes a later forget() return at once, so counters cleared below are not lowered again.
    s->in_map = false;
    s->writing = false;
    s->write_data = {};
    s->read_wake.notify();
    s->write_wake.notify();
  };
  for (auto& [id, s] : streams_) fail(s);
  for (auto& s : accept_queue_) fail(s);
  streams_.clear();
  accept_queue_.clear();
  ack_backlog_ = 0;
  body_stream_.reset();
  accept_wake_.notify();
  open_wake_.notify();
  writer_wake_.notify();
  keep_alive_timer_.cancel();
  go_away_timer_.cancel();
  // No loops were started, so nothing will report their end; the session finishes right here.
  if (!started) {
    reader_done_ = writer_done_ = true;
    maybe_done();
    return;
  }
  if (abort_io) io_->reset();
  // The peer gets close_timeout to take our last frames and close its side.
  close_timer_.expires_after(config_.close_timeout);
  asio::co_spawn(executor_, close_timer(), [self = shared_from_this()](std::exception_ptr) {});
}

asio::awaitable<void> Session::close_timer() {
  if (phase_ != Phase::closing) co_return;  // ended before this coroutine got to run
  (void)co_await close_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
  // The reset makes pending reads and writes fail, so loops still waiting on the peer can end.
  if (phase_ == Phase::closing && io_) io_->reset();
}

void Session::loop_ended(std::exception_ptr e, bool reader) {
  if (e) terminate(asio::error::no_memory, GoAwayCode::internal_error, true);
  (reader ? reader_done_ : writer_done_) = true;
  maybe_done();
}

// io_ may be destroyed only after both loops have returned, as each uses it across its
// suspensions.
void Session::maybe_done() {
  if (phase_ != Phase::closing || !reader_done_ || !writer_done_) return;
  phase_ = Phase::closed;
  close_timer_.cancel();
  send_queue_.clear();
  control_queue_.clear();
  // This is the pointer's own reset(), which destroys the stream; io_->reset() elsewhere aborts
  // it.
  io_.reset();  // closes the connection below
  closed_wake_.notify();
}

asio::awaitable<error_code> Session::wait_closed() {
  auto self = shared_from_this();
  while (phase_ != Phase::closed) {
    bool woke = co_await closed_wake_.wait();
    if (!woke) co_return make_error_code(asio::error::operation_aborted);
  }
  // Holds no error after close() or a completed go_away(), and end of file if the peer closed
  // first without blaming an error.
  co_return close_reason_;
}

}  // namespace p2p::yamux
