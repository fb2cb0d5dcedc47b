#include "console/http2.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nghttp2/nghttp2.h>
#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <vector>

namespace console {

namespace {

using boost::system::error_code;
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

// A BodyStream is read in pieces of this size, then handed out frame by frame.
constexpr std::size_t kStreamPiece = 64 * 1024;
// Handlers one connection may have running; more than this means the client
// is resetting streams faster than it lets them finish (a rapid-reset flood).
std::size_t max_in_flight(const Limits& limits) { return 2 * std::size_t{limits.max_concurrent_streams}; }
// nghttp2 ends a connection after a burst of 1,000 RST_STREAMs (then 33 a
// second), counting every one. curl resets each upload stream it has
// finished, answer and all, so a client posting its 1,001st slice over one
// connection was cut off mid-upload. What a reset flood can make us do is
// bounded by max_in_flight (handlers started and not finished), so
// nghttp2's count is set where no client reaches it.
constexpr std::uint64_t kResetAllowance = std::uint64_t{1} << 32;
// Bytes taken from the connection per read (into the thread's scratch
// space), and written per write.
constexpr std::size_t kReadPiece = 32 * 1024;
constexpr std::size_t kWriteBatch = 64 * 1024;
// HPACK counts 32 bytes of overhead for every header field.
constexpr std::size_t kFieldOverhead = 32;

// nghttp2 sets aside a frame buffer of about 16 KiB for every session as it
// is made, of which an idle connection writes a few hundred bytes. Blocks
// that large are mapped straight from the kernel, so only the pages written
// are resident; smaller ones come from malloc. A header in front of every
// block says which, and how large.
constexpr std::size_t kMappedFrom = 16 * 1024;
struct alignas(16) BlockHeader {
  std::size_t size;
  bool mapped;
};

void* block_alloc(std::size_t size, void*) {
  const std::size_t total = sizeof(BlockHeader) + size;
  void* raw = nullptr;
  const bool mapped = size >= kMappedFrom;
  if (mapped) {
    raw = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return nullptr;
  } else if (!(raw = std::malloc(total))) {
    return nullptr;
  }
  auto* h = static_cast<BlockHeader*>(raw);
  h->size = size;
  h->mapped = mapped;
  return h + 1;
}

void block_free(void* p, void*) {
  if (!p) return;
  auto* h = static_cast<BlockHeader*>(p) - 1;
  if (h->mapped)
    munmap(h, sizeof(BlockHeader) + h->size);
  else
    std::free(h);
}

void* block_calloc(std::size_t n, std::size_t size, void* user) {
  if (size != 0 && n > SIZE_MAX / size) return nullptr;
  void* p = block_alloc(n * size, user);
  if (p && n * size < kMappedFrom) std::memset(p, 0, n * size);  // mapped pages are zero already
  return p;
}

void* block_realloc(void* p, std::size_t size, void* user) {
  if (!p) return block_alloc(size, user);
  if (size == 0) {
    block_free(p, user);
    return nullptr;
  }
  void* q = block_alloc(size, user);
  if (!q) return nullptr;
  std::memcpy(q, p, std::min(size, (static_cast<BlockHeader*>(p) - 1)->size));
  block_free(p, user);
  return q;
}

nghttp2_mem session_memory{nullptr, block_alloc, block_free, block_calloc, block_realloc};

std::string_view view(const std::uint8_t* p, std::size_t n) { return {reinterpret_cast<const char*>(p), n}; }

nghttp2_nv make_nv(const std::string& name, const std::string& value) {
  return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

// A body's buffer grows by doubling, in powers of two from this, so what
// is held against the budget is its capacity exactly (libstdc++ rounds a
// smaller growth up to double anyway) and stays within twice what arrived.
constexpr std::size_t kBodyStep = 32;
static_assert(std::has_single_bit(kBodyLimit), "body buffers double up to the limit exactly");

using Clock = Http2Session::Clock;

struct Http2Session::Stream {
  Request req;
  Hold body_hold;              // req.body's capacity, against the body budgets
  std::size_t head_bytes = 0;
  bool head_too_large = false;
  bool head_done = false;      // the request head arrived whole
  RouteMatch match;
  bool answered = false;       // a handler runs or an answer is queued
  bool running = false;        // the handler runs
  bool submitted = false;      // an answer is queued
  bool refused_body = false;   // the client is still sending a body we refused
  bool answer_sent = false;    // our answer has gone out whole
  bool abandoned = false;      // reset by us; waits for the reset to go out
  std::uint64_t dropped = 0;   // bytes of a refused body read since
  std::shared_ptr<RequestScope> scope;  // shared with the handler

  Clock::time_point read_at;     // head begun, or the body's last bytes
  Clock::time_point write_at;    // answer queued, or its last bytes handed out
  Clock::time_point refused_at;

  // The answer being sent.
  Response res;
  std::uint64_t length = 0;
  std::uint64_t sent = 0;
  std::vector<std::uint8_t> piece;
  std::size_t piece_pos = 0;
  std::size_t piece_len = 0;

  // Waiting on the client: for the request, or for a refused body to end.
  bool receiving() const { return !answered || (refused_body && !answer_pending()); }
  bool answer_pending() const { return submitted && !answer_sent; }
};

// The nghttp2 callbacks; user_data is the Http2Session.
struct Callbacks {
  using Stream = Http2Session::Stream;

  static Http2Session& self(void* user) { return *static_cast<Http2Session*>(user); }

  static Stream* find(Http2Session& s, std::int32_t id) {
    auto it = s.streams_.find(id);
    return it == s.streams_.end() ? nullptr : it->second.get();
  }

  static bool is_request(const nghttp2_frame* frame) {
    return frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST;
  }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (!is_request(frame)) return 0;
    Http2Session& me = self(user);
    auto s = std::make_unique<Stream>();
    s->body_hold = me.ctx_.body_hold();
    s->read_at = Clock::now();
    me.check_by(s->read_at + me.ctx_.limits.header_timeout);
    me.streams_.emplace(frame->hd.stream_id, std::move(s));
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
    if (!is_request(frame)) return 0;  // trailers carry nothing we use
    Stream* s = find(self(user), frame->hd.stream_id);
    if (!s || s->head_too_large || s->abandoned) return 0;
    s->head_bytes += namelen + valuelen + kFieldOverhead;
    if (s->head_bytes > kMaxHeaderBytes) {
      s->head_too_large = true;
      s->req = Request{};
      return 0;
    }
    std::string_view n = view(name, namelen), v = view(value, valuelen);
    if (n == ":method") {
      s->req.method = std::string(v);
    } else if (n == ":path") {
      Target t = split_target(v);
      s->req.path = std::move(t.path);
      s->req.query = std::move(t.query);
    } else if (!n.starts_with(':')) {
      s->req.headers.push_back(Header{std::string(n), std::string(v)});
    }
    return 0;
  }

  static std::optional<std::uint64_t> content_length(const Request& req) {
    auto text = req.header("content-length");
    if (!text) return std::nullopt;
    std::uint64_t n = 0;
    auto [p, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
    if (ec != std::errc() || p != text->data() + text->size()) return std::nullopt;
    return n;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    Http2Session& me = self(user);
    const std::int32_t id = frame->hd.stream_id;
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    Stream* s = find(me, id);
    if (!s || s->abandoned) return 0;
    const bool end = frame->hd.flags & NGHTTP2_FLAG_END_STREAM;

    if (is_request(frame)) {
      s->head_done = true;
      s->read_at = Clock::now();
      me.check_by(s->read_at + me.ctx_.limits.body_timeout);
      if (s->head_too_large) {
        me.refuse(id, *s, Response::empty(431), !end);
        return 0;
      }
      s->match = me.router_->match(s->req.method, s->req.path);
      if (auto len = content_length(s->req); s->match.reads_body() && len && *len > kBodyLimit) {
        me.refuse(id, *s, Response::text(413, std::string(kBodyRefusal)), !end);
        return 0;
      }
    }
    if (end && !s->answered) me.dispatch(id, *s);
    return 0;
  }

  // Makes room for `more` bytes of body, held against the budgets first.
  static bool reserve_body(Stream& s, std::size_t more) {
    std::string& body = s.req.body;
    const std::size_t need = body.size() + more;
    if (need <= body.capacity() && need <= s.body_hold.bytes()) return true;
    const std::size_t target = std::bit_ceil(std::max(need, kBodyStep));
    if (!s.body_hold.grow(target - s.body_hold.bytes())) return false;
    body.reserve(target);
    return true;
  }

  static int on_data_chunk(nghttp2_session* ng, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                           std::size_t len, void* user) {
    Http2Session& me = self(user);
    Stream* s = find(me, id);
    if (!s || s->abandoned) return 0;
    s->read_at = Clock::now();
    if (s->refused_body) {
      s->dropped += len;
      stop_refused_body(ng, me, id, *s);
      return 0;
    }
    if (s->answered || !s->match.reads_body()) return 0;  // unwanted bodies are dropped
    if (s->req.body.size() + len > kBodyLimit) {
      me.refuse(id, *s, Response::text(413, std::string(kBodyRefusal)), true);
      return 0;
    }
    if (!reserve_body(*s, len)) {
      me.refuse(id, *s, Response::text(503, std::string(kBusyText)), true);
      return 0;
    }
    s->req.body.append(view(data, len));
    return 0;
  }

  static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
    Http2Session& me = self(user);
    auto it = me.streams_.find(id);
    if (it == me.streams_.end()) return 0;
    // Nobody waits for this answer any more: a handler still at work stops.
    if (it->second->running) it->second->scope->cancelled.store(true, std::memory_order_release);
    me.streams_.erase(it);
    me.stream_gone();
    return 0;
  }

  // The rest of a refused body is read and dropped for a while, since some
  // clients lose the answer when told to stop sending early. Past
  // lingering_bytes (or lingering_time, or a pause of lingering_timeout:
  // see expire), once the answer has gone out whole, the client is told to
  // stop: RST_STREAM with NO_ERROR (RFC 9113 section 8.1).
  static void stop_refused_body(nghttp2_session* ng, const Http2Session& me, std::int32_t id, Stream& s) {
    if (s.answer_sent && s.dropped > me.ctx_.limits.lingering_bytes &&
        nghttp2_session_get_stream_remote_close(ng, id) == 0) {
      nghttp2_submit_rst_stream(ng, NGHTTP2_FLAG_NONE, id, NGHTTP2_NO_ERROR);
      s.refused_body = false;
    }
  }

  static int on_frame_send(nghttp2_session* ng, const nghttp2_frame* frame, void* user) {
    if (!(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) return 0;
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    Http2Session& me = self(user);
    Stream* s = find(me, frame->hd.stream_id);
    if (!s) return 0;
    s->answer_sent = true;
    if (s->refused_body) {
      // Lingering starts now; its pauses count from here.
      s->read_at = std::max(s->read_at, Clock::now());
      me.check_by(std::min(s->refused_at + me.ctx_.limits.lingering_time,
                           s->read_at + me.ctx_.limits.lingering_timeout));
      stop_refused_body(ng, me, frame->hd.stream_id, *s);
    }
    return 0;
  }

  // Hands nghttp2 the next bytes of an answer's body, at most `length` (the
  // frame size within the flow-control windows).
  static ssize_t read_body(nghttp2_session*, std::int32_t id, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source*, void* user) {
    Stream* s = find(self(user), id);
    if (!s) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    if (s->abandoned) return NGHTTP2_ERR_DEFERRED;  // its answer is gone; the reset follows
    std::size_t n = 0;
    if (!s->res.stream) {
      n = static_cast<std::size_t>(std::min<std::uint64_t>(length, s->length - s->sent));
      std::memcpy(buf, s->res.body.data() + s->sent, n);
    } else {
      if (s->piece_pos == s->piece_len && s->sent < s->length) {
        s->piece.resize(kStreamPiece);
        auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kStreamPiece, s->length - s->sent));
        auto got = s->res.stream->read(std::span(s->piece.data(), want));
        // A body that fails or ends early cannot keep its content-length:
        // the stream is reset.
        if (!got || *got == 0 || *got > want) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        s->piece_pos = 0;
        s->piece_len = *got;
      }
      n = std::min(length, s->piece_len - s->piece_pos);
      std::memcpy(buf, s->piece.data() + s->piece_pos, n);
      s->piece_pos += n;
    }
    s->sent += n;
    if (n > 0) s->write_at = Clock::now();
    if (s->sent == s->length) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
};

std::shared_ptr<Http2Session> Http2Session::create(asio::any_io_executor executor, std::shared_ptr<const Router> router,
                                                   std::function<void()> on_output, ConnectionContext ctx,
                                                   std::function<void()> on_deadline) {
  return std::shared_ptr<Http2Session>(new Http2Session(std::move(executor), std::move(router), std::move(on_output),
                                                        std::move(ctx), std::move(on_deadline)));
}

Http2Session::Http2Session(asio::any_io_executor executor, std::shared_ptr<const Router> router,
                           std::function<void()> on_output, ConnectionContext ctx, std::function<void()> on_deadline)
    : executor_(std::move(executor)),
      router_(std::move(router)),
      on_output_(std::move(on_output)),
      ctx_(std::move(ctx)),
      on_deadline_(std::move(on_deadline)) {
  idle_since_ = Clock::now();
  next_check_ = idle_since_ + ctx_.limits.keepalive_timeout;
  update_phase();
  nghttp2_session_callbacks* cbs = nullptr;
  if (nghttp2_session_callbacks_new(&cbs) != 0) throw std::bad_alloc();
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, Callbacks::on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(cbs, Callbacks::on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, Callbacks::on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, Callbacks::on_data_chunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, Callbacks::on_stream_close);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, Callbacks::on_frame_send);
  nghttp2_option* options = nullptr;
  if (nghttp2_option_new(&options) != 0) {
    nghttp2_session_callbacks_del(cbs);
    throw std::bad_alloc();
  }
  // We use no priorities, so closed streams need not be kept for them.
  nghttp2_option_set_no_closed_streams(options, 1);
  nghttp2_option_set_stream_reset_rate_limit(options, kResetAllowance, kResetAllowance);
  int rv = nghttp2_session_server_new3(&session_, cbs, this, options, &session_memory);
  nghttp2_option_del(options);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) throw std::bad_alloc();

  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, ctx_.limits.max_concurrent_streams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kStreamWindow)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(kMaxHeaderBytes)},
  };
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
}

Http2Session::~Http2Session() { nghttp2_session_del(session_); }

bool Http2Session::receive(std::span<const std::uint8_t> bytes) {
  if (failed_) return false;
  ssize_t rv = nghttp2_session_mem_recv(session_, bytes.data(), bytes.size());
  if (rv < 0) {
    // Bad preface, flooding, or out of memory: say goodbye if we still can.
    failed_ = true;
    nghttp2_session_terminate_session(session_, NGHTTP2_PROTOCOL_ERROR);
  }
  update_phase();
  return !failed_;
}

bool Http2Session::produce(std::string& out, std::size_t max) {
  while (out.size() < max) {
    const std::uint8_t* data = nullptr;
    ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) {
      failed_ = true;
      return false;
    }
    if (n == 0) break;
    out.append(view(data, static_cast<std::size_t>(n)));
  }
  update_phase();
  return true;
}

bool Http2Session::want_read() const { return !failed_ && nghttp2_session_want_read(session_); }

bool Http2Session::want_write() const { return nghttp2_session_want_write(session_); }

void Http2Session::close() {
  closed_ = true;
  on_output_ = nullptr;
  on_deadline_ = nullptr;
  for (auto& [id, s] : streams_)
    if (s->running) s->scope->cancelled.store(true, std::memory_order_release);
  streams_.clear();  // bodies and answers go now, whoever still holds the session
}

void Http2Session::notify() {
  if (on_output_) on_output_();
}

void Http2Session::check_by(Clock::time_point t) {
  if (t >= next_check_) return;
  next_check_ = t;
  if (on_deadline_) on_deadline_();
}

void Http2Session::write_blocked(Clock::time_point now) {
  if (write_blocked_since_) return;
  write_blocked_since_ = now;
  check_by(now + ctx_.limits.send_timeout);
}

// A stream closed or a handler ended: with nothing left, the idle clock starts.
void Http2Session::stream_gone() {
  if (!streams_.empty() || in_flight_ > 0) return;
  idle_since_ = Clock::now();
  check_by(idle_since_ + ctx_.limits.keepalive_timeout);
}

void Http2Session::update_phase() {
  Phase p = in_flight_ > 0 ? Phase::busy : Phase::idle;
  for (auto it = streams_.begin(); p != Phase::busy && it != streams_.end(); ++it) {
    const Stream& s = *it->second;
    if (s.abandoned) continue;
    if (s.running || s.answer_pending())
      p = Phase::busy;
    else if (s.receiving())
      p = Phase::receiving;
  }
  if (p == phase_) return;
  phase_ = p;
  ctx_.set_phase(p);
}

void Http2Session::expire(Clock::time_point now) {
  if (closed_) return;
  const Limits& l = ctx_.limits;
  Clock::time_point next = Clock::time_point::max();
  // True when `at` has come; otherwise it counts towards the next check.
  auto due = [&](Clock::time_point at) {
    if (at <= now) return true;
    next = std::min(next, at);
    return false;
  };
  bool reset = false;
  for (auto& [id, sp] : streams_) {
    Stream& s = *sp;
    if (s.abandoned || s.running) continue;  // a handler has limits of its own
    if (!s.answered) {
      if (due(s.read_at + (s.head_done ? l.body_timeout : l.header_timeout))) abandon(id, s, NGHTTP2_CANCEL), reset = true;
    } else if (s.answer_pending()) {
      if (due(s.write_at + l.send_timeout)) abandon(id, s, NGHTTP2_CANCEL), reset = true;
    } else if (s.refused_body) {
      if (due(std::min(s.refused_at + l.lingering_time, s.read_at + l.lingering_timeout)))
        abandon(id, s, NGHTTP2_NO_ERROR), reset = true;
    }
  }
  if (streams_.empty() && in_flight_ == 0 && !said_goodbye_ && due(idle_since_ + l.keepalive_timeout)) {
    said_goodbye_ = true;
    // GOAWAY with NO_ERROR; once it is out the session wants nothing more.
    nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
    reset = true;
  }
  if (write_blocked_since_ && due(*write_blocked_since_ + l.send_timeout)) write_stalled_ = true;
  next_check_ = next;
  update_phase();
  if (reset) notify();
}

void Http2Session::abandon(std::int32_t id, Stream& s, std::uint32_t code) {
  s.abandoned = true;
  s.answered = true;
  s.refused_body = false;
  s.req = Request{};
  s.body_hold.release();
  s.res = Response{};
  std::vector<std::uint8_t>().swap(s.piece);
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, code);
}

void Http2Session::dispatch(std::int32_t id, Stream& s) {
  s.answered = true;
  if (in_flight_ >= max_in_flight(ctx_.limits)) {
    nghttp2_session_terminate_session(session_, NGHTTP2_ENHANCE_YOUR_CALM);
    return;
  }
  ++in_flight_;
  s.running = true;
  s.scope = ctx_.new_scope();
  s.req.scope = s.scope;
  // The body's hold goes with the body, into the handler.
  asio::co_spawn(executor_, run_handler(shared_from_this(), id, s.match, std::move(s.req), std::move(s.body_hold)),
                 [](std::exception_ptr) {});
}

asio::awaitable<void> Http2Session::run_handler(std::shared_ptr<Http2Session> self, std::int32_t id, RouteMatch m,
                                                Request req, Hold body) {
  const bool head_only = is_head(req.method);
  Response res = co_await self->router_->dispatch(m, std::move(req));
  body.release();
  --self->in_flight_;
  if (Stream* s = Callbacks::find(*self, id)) s->running = false;
  self->submit(id, std::move(res), head_only);
  if (self->closed_) co_return;
  self->stream_gone();
  self->update_phase();
}

void Http2Session::answer_now(std::int32_t id, Stream& s, Response res) {
  s.answered = true;
  submit(id, std::move(res), false);
}

void Http2Session::refuse(std::int32_t id, Stream& s, Response res, bool body_follows) {
  ctx_.refused(res.status);
  s.req = Request{};
  s.body_hold.release();
  answer_now(id, s, std::move(res));
  s.refused_body = body_follows;
  s.refused_at = Clock::now();
}

void Http2Session::submit(std::int32_t id, Response res, bool head_only) {
  if (closed_) return;
  Stream* s = Callbacks::find(*this, id);
  if (!s) return;  // the client reset the stream meanwhile
  s->res = std::move(res);
  s->length = s->res.stream ? s->res.stream->size() : s->res.body.size();
  if (head_only) {
    s->res.stream.reset();
    s->res.body.clear();
  }
  s->submitted = true;
  s->write_at = Clock::now();
  check_by(s->write_at + ctx_.limits.send_timeout);
  std::vector<std::string> texts;
  texts.reserve(2 * s->res.headers.size() + 4);
  auto add = [&texts](std::string name, std::string value) {
    texts.push_back(std::move(name));
    texts.push_back(std::move(value));
  };
  add(":status", std::to_string(s->res.status));
  for (const Header& h : s->res.headers) {
    std::string name = h.name;
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    add(std::move(name), h.value);
  }
  add("content-length", std::to_string(s->length));
  std::vector<nghttp2_nv> nv;
  for (std::size_t i = 0; i < texts.size(); i += 2) nv.push_back(make_nv(texts[i], texts[i + 1]));

  nghttp2_data_provider provider{};
  provider.read_callback = Callbacks::read_body;
  const bool has_body = !head_only && s->length > 0;
  if (nghttp2_submit_response(session_, id, nv.data(), nv.size(), has_body ? &provider : nullptr) != 0)
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
  notify();
}

namespace {

using Timer = asio::steady_timer;

// Where a read lands: one per thread, since a read is handed to the session
// before anything else runs there. (Fetched after every resumption, never
// kept across a suspension: the coroutine may resume on another thread.)
[[gnu::noinline]] std::uint8_t* read_scratch() {
  thread_local std::uint8_t scratch[kReadPiece];
  return scratch;
}

// What the three loops of a connection share.
struct Loops {
  TlsStream& stream;
  Http2Session& session;
  Timer& wake;   // the writer waits on it for output
  Timer& alarm;  // the watch waits on it for the next time limit
  bool done = false;

  // Ends all three: the reader and the watch wait on the socket and the alarm.
  void finish() {
    done = true;
    error_code ignored;
    stream.socket().cancel(ignored);
    wake.cancel();
    alarm.cancel();
  }
};

// Takes what the connection has at hand and feeds it to the session at
// once; waits for the socket holding no buffer of its own, so an idle
// connection costs its session and its SSL object only.
asio::awaitable<void> read_loop(Loops& c) {
  while (!c.done && c.session.want_read()) {
    TlsStream::Want want = TlsStream::Want::nothing;
    error_code ec;
    std::uint8_t* buf = read_scratch();
    const std::size_t n = c.stream.read_now(asio::buffer(buf, kReadPiece), want, ec);
    if (ec) break;
    if (want != TlsStream::Want::nothing) {
      auto [wec] = co_await c.stream.async_wait(want, kUse);
      if (wec) break;
      continue;
    }
    bool ok = c.session.receive(std::span(buf, n));
    c.wake.cancel();
    // A session that is through may still have its goodbye to send: the
    // writer ends the connection once that is out.
    if (!ok) co_return;
  }
  if (c.done || !c.session.want_read()) {
    c.wake.cancel();
    co_return;
  }
  c.finish();  // the client is gone
}

// The whole buffer out, telling the session while the socket takes nothing.
asio::awaitable<bool> send(Loops& c, asio::const_buffer buf) {
  while (buf.size() > 0) {
    TlsStream::Want want = TlsStream::Want::nothing;
    error_code ec;
    // A write that must wait is retried with the same bytes at its front,
    // as OpenSSL requires.
    const std::size_t n = c.stream.write_now(buf, want, ec);
    if (ec) co_return false;
    if (want != TlsStream::Want::nothing) {
      c.session.write_blocked(Http2Session::Clock::now());
      auto [wec] = co_await c.stream.async_wait(want, kUse);
      if (wec) co_return false;
      continue;
    }
    if (n == 0) co_return false;
    c.session.write_moved();
    buf += n;
  }
  co_return true;
}

asio::awaitable<void> write_loop(Loops& c) {
  std::string out;
  while (!c.done) {
    out.clear();
    const bool ok = c.session.produce(out, kWriteBatch);
    if (!out.empty()) {
      if (!co_await send(c, asio::buffer(out))) break;
      continue;
    }
    if (!ok || (!c.session.want_read() && !c.session.want_write())) break;
    std::string().swap(out);  // idle: no batch buffer kept meanwhile
    // Woken by the reader, a finished handler or the watch (all on this
    // executor, so nothing can slip in between the check above and the wait).
    co_await c.wake.async_wait(kUse);
  }
  c.finish();
}

// Applies the session's time limits when they come due; closes the socket
// under the other two when it has taken nothing for send_timeout.
asio::awaitable<void> watch_loop(Loops& c) {
  while (!c.done) {
    c.alarm.expires_at(c.session.next_check());
    auto [ec] = co_await c.alarm.async_wait(kUse);
    if (c.done) break;
    if (ec) continue;  // an earlier limit came up
    c.session.expire(Http2Session::Clock::now());
    if (c.session.write_stalled()) {
      error_code ignored;
      c.stream.socket().close(ignored);
      c.finish();
    }
  }
}

}  // namespace

asio::awaitable<void> serve_http2(TlsStream& stream, std::shared_ptr<const Router> router, const ConnectionContext& ctx) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  Timer wake(ex, Timer::time_point::max());
  Timer alarm(ex, Timer::time_point::max());
  auto session = Http2Session::create(
      ex, std::move(router), [&wake] { wake.cancel(); }, ctx, [&alarm] { alarm.cancel(); });
  Loops loops{stream, *session, wake, alarm};
  co_await (read_loop(loops) && write_loop(loops) && watch_loop(loops));
  session->close();
}

}  // namespace console
