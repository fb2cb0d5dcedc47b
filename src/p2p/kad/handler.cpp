#include "p2p/kad/handler.hpp"

#include "p2p/core/varint.hpp"
#include "p2p/transport/stream_deadline.hpp"

// Events are named before co_await: GCC 12 destroys a temporary converted
// inside a co_await expression twice.

namespace p2p::kad::handler {

namespace {

using boost::system::errc::make_error_code;
namespace errc = boost::system::errc;

// Takes one off `n` when the coroutine holding it ends (the count was
// taken when the coroutine was spawned, so a burst of spawns sees it).
struct Release {
  explicit Release(std::size_t& n) : n_(n) {}
  ~Release() { --n_; }
  Release(const Release&) = delete;
  Release& operator=(const Release&) = delete;
  std::size_t& n_;
};

}  // namespace

void Handler::start(swarm::HandlerContext ctx) {
  ctx_ = ctx;
  answered_ = std::make_unique<swarm::Notify>(ctx.executor());
}

void Handler::on_inbound_stream(swarm::Stream stream) {
  if (streams_ >= config_->max_inbound_streams) return stream.reset();
  ++streams_;
  ctx_->spawn(serve(std::make_shared<swarm::Stream>(std::move(stream))));
}

void Handler::on_behaviour_message(std::any message) {
  if (auto* r = std::any_cast<Response>(&message)) {
    if (auto it = responses_.find(r->id); it != responses_.end()) {
      it->second = std::move(*r);
      answered_->notify();
    }
  } else if (auto* o = std::any_cast<Outbound>(&message)) {
    ctx_->spawn(send(std::move(*o)));
  }
}

asio::awaitable<void> Handler::serve(std::shared_ptr<swarm::Stream> stream) {
  const swarm::HandlerContext ctx = *ctx_;
  Release release(streams_);
  std::vector<std::uint8_t> buf;
  std::vector<std::uint8_t> chunk(4096);
  for (;;) {
    // One request, whole.
    std::optional<Message> request;
    while (!request) {
      const auto frame = varint::decode_frame(buf, config_->max_message_size);
      if (frame.status == varint::FrameStatus::ok) {
        request = decode(frame.payload);
        if (!request) co_return stream->reset();
        buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(frame.consumed));
        break;
      }
      if (frame.status != varint::FrameStatus::need_more) co_return stream->reset();
      error_code ec;
      std::size_t n = 0;
      bool expired = false;
      {
        StreamDeadline deadline(*stream, config_->inbound_idle_timeout);
        std::tie(ec, n) = co_await stream->read_some(chunk);
        expired = deadline.expired();
      }
      if (ec || expired) co_return;  // the peer is done (or went quiet)
      buf.insert(buf.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
    }
    const std::uint64_t id = next_id_++;
    responses_.emplace(id, std::nullopt);
    std::any event = Request{id, std::move(*request)};
    if (!co_await ctx.emit(std::move(event))) {
      responses_.erase(id);
      co_return;
    }
    while (!responses_.at(id)) {
      if (!co_await answered_->wait() || ctx.closing()) {
        responses_.erase(id);
        co_return;
      }
    }
    Response response = std::move(*responses_.at(id));
    responses_.erase(id);
    if (!response.reply) continue;
    if (!response.message) co_return stream->reset();
    const std::vector<std::uint8_t> frame = encode_frame(*response.message);
    if (co_await stream->write(frame)) co_return;
  }
}

asio::awaitable<void> Handler::send(Outbound request) {
  const swarm::HandlerContext ctx = *ctx_;
  boost::system::result<Message> outcome = make_error_code(errc::too_many_files_open);
  if (outbound_ < config_->max_outbound_streams) {
    ++outbound_;
    Release release(outbound_);
    const std::vector<std::string> protocols(1, std::string(kProtocol));
    auto opened = co_await ctx.open_stream(protocols);
    if (!opened) {
      outcome = opened.error();
    } else {
      swarm::Stream stream = std::move(*opened);
      std::optional<std::vector<std::uint8_t>> body;
      error_code failed;
      bool expired = false;
      {
        StreamDeadline deadline(stream, config_->request_timeout);
        const std::vector<std::uint8_t> frame = encode_frame(request.message);
        failed = co_await stream.write(frame);
        if (!failed && request.expect_reply) {
          std::vector<std::uint8_t> buf;
          std::vector<std::uint8_t> chunk(4096);
          while (!body && !failed) {
            const auto cut = varint::decode_frame(buf, config_->max_message_size);
            if (cut.status == varint::FrameStatus::ok) {
              body.emplace(cut.payload.begin(), cut.payload.end());
            } else if (cut.status != varint::FrameStatus::need_more) {
              failed = make_error_code(errc::message_size);
            } else {
              auto [ec, n] = co_await stream.read_some(chunk);
              if (ec) failed = ec;
              buf.insert(buf.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
            }
          }
        }
        if (!failed) failed = co_await stream.close_write();
        expired = deadline.expired();
      }
      if (expired) {
        outcome = make_error_code(errc::timed_out);
      } else if (failed) {
        outcome = failed;
      } else if (!request.expect_reply) {
        outcome = Message{};
      } else if (auto m = decode(*body)) {
        outcome = std::move(*m);
      } else {
        outcome = make_error_code(errc::bad_message);
      }
    }
  }
  std::any event = OutboundDone{request.request, std::move(outcome)};
  co_await ctx.emit(std::move(event));
}

}  // namespace p2p::kad::handler
