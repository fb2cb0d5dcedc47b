#include "p2p/kad/handler.hpp"

#include "p2p/core/varint.hpp"
#include "p2p/transport/stream_deadline.hpp"

// Events are named before co_await: GCC 12 destroys a temporary converted
// inside a co_await expression twice.

namespace p2p::kad::handler {

namespace {

// A request stream may stay quiet this long between requests.
constexpr auto kRequestIdleTimeout = std::chrono::seconds(10);
// Inbound request streams served at once per connection.
constexpr std::size_t kMaxInboundStreams = 32;

}  // namespace

void Handler::start(swarm::HandlerContext ctx) {
  ctx_ = ctx;
  answered_ = std::make_unique<swarm::Notify>(ctx.executor());
}

void Handler::on_inbound_stream(swarm::Stream stream) {
  if (streams_ >= kMaxInboundStreams) return stream.reset();
  ctx_->spawn(serve(std::make_shared<swarm::Stream>(std::move(stream))));
}

void Handler::on_behaviour_message(std::any message) {
  if (auto* r = std::any_cast<Response>(&message)) {
    if (auto it = responses_.find(r->id); it != responses_.end()) {
      it->second = std::move(*r);
      answered_->notify();
    }
  }
}

asio::awaitable<void> Handler::serve(std::shared_ptr<swarm::Stream> stream) {
  const swarm::HandlerContext ctx = *ctx_;
  ++streams_;
  struct Count {
    std::size_t& n;
    ~Count() { --n; }
  } count{streams_};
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
        StreamDeadline deadline(*stream, kRequestIdleTimeout);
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

}  // namespace p2p::kad::handler
