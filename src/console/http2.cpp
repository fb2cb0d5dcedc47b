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
constexpr std::size_t kMaxInFlight = 2 * kMaxConcurrentStreams;
// nghttp2 ends a connection after a burst of 1,000 RST_STREAMs (then 33 a
// second), counting every one. curl resets each upload stream it has
// finished, answer and all, so a client posting its 1,001st slice over one
// connection was cut off mid-upload. What a reset flood can make us do is
// bounded by kMaxInFlight (handlers started and not finished), so
// nghttp2's count is set where no client reaches it.
constexpr std::uint64_t kResetAllowance = std::uint64_t{1} << 32;
// Receive windows: roomy enough that a body of kBodyLimit arrives without
// waiting for window updates.
constexpr std::int32_t kStreamWindow = 1 << 20;
constexpr std::int32_t kConnectionWindow = 8 << 20;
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

struct Http2Session::Stream {
  Request req;
  std::size_t head_bytes = 0;
  bool head_too_large = false;
  RouteMatch match;
  bool answered = false;       // a handler runs or an answer is queued
  bool refused_body = false;   // the client is still sending a body we refused
  bool answer_sent = false;    // our answer has gone out whole
  std::uint64_t dropped = 0;   // bytes of a refused body read since

  // The answer being sent.
  Response res;
  std::uint64_t length = 0;
  std::uint64_t sent = 0;
  std::vector<std::uint8_t> piece;
  std::size_t piece_pos = 0;
  std::size_t piece_len = 0;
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
    if (is_request(frame)) self(user).streams_.emplace(frame->hd.stream_id, std::make_unique<Stream>());
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
    if (!is_request(frame)) return 0;  // trailers carry nothing we use
    Stream* s = find(self(user), frame->hd.stream_id);
    if (!s || s->head_too_large) return 0;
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
    if (!s) return 0;
    const bool end = frame->hd.flags & NGHTTP2_FLAG_END_STREAM;

    if (is_request(frame)) {
      if (s->head_too_large) {
        me.answer_now(id, *s, Response::empty(431));
        s->refused_body = !end;
        return 0;
      }
      s->match = me.router_->match(s->req.method, s->req.path);
      if (auto len = content_length(s->req); s->match.reads_body() && len && *len > kBodyLimit) {
        me.answer_now(id, *s, Response::text(413, std::string(kBodyRefusal)));
        s->refused_body = !end;
        return 0;
      }
    }
    if (end && !s->answered) me.dispatch(id, *s);
    return 0;
  }

  static int on_data_chunk(nghttp2_session* ng, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                           std::size_t len, void* user) {
    Http2Session& me = self(user);
    Stream* s = find(me, id);
    if (!s) return 0;
    if (s->refused_body) {
      s->dropped += len;
      stop_refused_body(ng, id, *s);
      return 0;
    }
    if (s->answered || !s->match.reads_body()) return 0;  // unwanted bodies are dropped
    if (s->req.body.size() + len > kBodyLimit) {
      std::string().swap(s->req.body);
      me.answer_now(id, *s, Response::text(413, std::string(kBodyRefusal)));
      s->refused_body = true;
      return 0;
    }
    s->req.body.append(view(data, len));
    return 0;
  }

  static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
    self(user).streams_.erase(id);
    return 0;
  }

  // The rest of a refused body is read and dropped for a while, since some
  // clients lose the answer when told to stop sending early. Past
  // kRefusedBodyLinger, once the answer has gone out whole, the client is
  // told to stop: RST_STREAM with NO_ERROR (RFC 9113 section 8.1).
  static void stop_refused_body(nghttp2_session* ng, std::int32_t id, Stream& s) {
    if (s.answer_sent && s.dropped > kRefusedBodyLinger && nghttp2_session_get_stream_remote_close(ng, id) == 0) {
      nghttp2_submit_rst_stream(ng, NGHTTP2_FLAG_NONE, id, NGHTTP2_NO_ERROR);
      s.refused_body = false;
    }
  }

  static int on_frame_send(nghttp2_session* ng, const nghttp2_frame* frame, void* user) {
    if (!(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) return 0;
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    Stream* s = find(self(user), frame->hd.stream_id);
    if (!s) return 0;
    s->answer_sent = true;
    if (s->refused_body) stop_refused_body(ng, frame->hd.stream_id, *s);
    return 0;
  }

  // Hands nghttp2 the next bytes of an answer's body, at most `length` (the
  // frame size within the flow-control windows).
  static ssize_t read_body(nghttp2_session*, std::int32_t id, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source*, void* user) {
    Stream* s = find(self(user), id);
    if (!s) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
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
    if (s->sent == s->length) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
};

std::shared_ptr<Http2Session> Http2Session::create(asio::any_io_executor executor, std::shared_ptr<const Router> router,
                                                   std::function<void()> on_output) {
  return std::shared_ptr<Http2Session>(new Http2Session(std::move(executor), std::move(router), std::move(on_output)));
}

Http2Session::Http2Session(asio::any_io_executor executor, std::shared_ptr<const Router> router,
                           std::function<void()> on_output)
    : executor_(std::move(executor)), router_(std::move(router)), on_output_(std::move(on_output)) {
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
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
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
  return true;
}

bool Http2Session::want_read() const { return !failed_ && nghttp2_session_want_read(session_); }

bool Http2Session::want_write() const { return nghttp2_session_want_write(session_); }

void Http2Session::close() {
  closed_ = true;
  on_output_ = nullptr;
}

void Http2Session::notify() {
  if (on_output_) on_output_();
}

void Http2Session::dispatch(std::int32_t id, Stream& s) {
  s.answered = true;
  if (in_flight_ >= kMaxInFlight) {
    nghttp2_session_terminate_session(session_, NGHTTP2_ENHANCE_YOUR_CALM);
    return;
  }
  ++in_flight_;
  asio::co_spawn(executor_, run_handler(shared_from_this(), id, s.match, std::move(s.req)),
                 [](std::exception_ptr) {});
}

asio::awaitable<void> Http2Session::run_handler(std::shared_ptr<Http2Session> self, std::int32_t id, RouteMatch m,
                                                Request req) {
  const bool head_only = is_head(req.method);
  Response res = co_await self->router_->dispatch(m, std::move(req));
  --self->in_flight_;
  self->submit(id, std::move(res), head_only);
}

void Http2Session::answer_now(std::int32_t id, Stream& s, Response res) {
  s.answered = true;
  submit(id, std::move(res), false);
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

// Takes what the connection has at hand and feeds it to the session at
// once; waits for the socket holding no buffer of its own, so an idle
// connection costs its session and its SSL object only.
asio::awaitable<void> read_loop(TlsStream& stream, Http2Session& session, Timer& wake, bool& done) {
  while (!done && session.want_read()) {
    TlsStream::Want want = TlsStream::Want::nothing;
    error_code ec;
    std::uint8_t* buf = read_scratch();
    const std::size_t n = stream.read_now(asio::buffer(buf, kReadPiece), want, ec);
    if (ec) {
      done = true;
      break;
    }
    if (want != TlsStream::Want::nothing) {
      auto [wec] = co_await stream.async_wait(want, kUse);
      if (wec) {
        done = true;
        break;
      }
      continue;
    }
    bool ok = session.receive(std::span(buf, n));
    wake.cancel();
    if (!ok) break;
  }
  wake.cancel();
}

asio::awaitable<void> write_loop(TlsStream& stream, Http2Session& session, Timer& wake, bool& done) {
  std::string out;
  while (!done) {
    out.clear();
    const bool ok = session.produce(out, kWriteBatch);
    if (!out.empty()) {
      if (co_await stream.write_fully(asio::buffer(out))) break;
      continue;
    }
    if (!ok || (!session.want_read() && !session.want_write())) break;
    std::string().swap(out);  // idle: no batch buffer kept meanwhile
    // Woken by the reader or by a finished handler (both on this executor,
    // so nothing can slip in between the check above and the wait).
    co_await wake.async_wait(kUse);
  }
  done = true;
  error_code ignored;
  stream.socket().cancel(ignored);  // ends a read still waiting
}

}  // namespace

asio::awaitable<void> serve_http2(TlsStream& stream, std::shared_ptr<const Router> router) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  Timer wake(ex, Timer::time_point::max());
  auto session = Http2Session::create(ex, std::move(router), [&wake] { wake.cancel(); });
  bool done = false;
  co_await (read_loop(stream, *session, wake, done) && write_loop(stream, *session, wake, done));
  session->close();
}

}  // namespace console
