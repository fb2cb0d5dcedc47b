#include "p2p/autonat/handler.hpp"

#include "p2p/core/varint.hpp"
#include "p2p/transport/stream_deadline.hpp"

// Events are named before co_await: GCC 12 destroys a temporary converted
// inside a co_await expression twice.

namespace p2p::autonat::handler {

namespace {

// Inbound requests served at once per connection; more are reset.
constexpr std::size_t kMaxInbound = 4;

// Reads one length-prefixed message of at most `max` bytes.
asio::awaitable<std::optional<std::vector<std::uint8_t>>> read_message(ByteStream& stream, std::size_t max) {
  std::vector<std::uint8_t> buf;
  std::vector<std::uint8_t> chunk(512);
  for (;;) {
    const auto frame = varint::decode_frame(buf, max);
    if (frame.status == varint::FrameStatus::ok)
      co_return std::vector<std::uint8_t>(frame.payload.begin(), frame.payload.end());
    if (frame.status != varint::FrameStatus::need_more) co_return std::nullopt;
    auto [ec, n] = co_await stream.read_some(chunk);
    if (ec) co_return std::nullopt;
    buf.insert(buf.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
  }
}

}  // namespace

void Handler::start(swarm::HandlerContext ctx) {
  ctx_ = ctx;
  replied_ = std::make_unique<swarm::Notify>(ctx.executor());
}

void Handler::on_inbound_stream(swarm::Stream stream) {
  if (replies_.size() >= kMaxInbound) return stream.reset();
  ctx_->spawn(serve(std::make_shared<swarm::Stream>(std::move(stream))));
}

void Handler::on_behaviour_message(std::any message) {
  if (auto* r = std::any_cast<Reply>(&message)) {
    if (auto it = replies_.find(r->id); it != replies_.end()) {
      it->second = std::move(r->response);
      replied_->notify();
    }
  } else if (auto* p = std::any_cast<Probe>(&message)) {
    ctx_->spawn(probe(std::move(*p)));
  }
}

asio::awaitable<void> Handler::serve(std::shared_ptr<swarm::Stream> stream) {
  const swarm::HandlerContext ctx = *ctx_;
  StreamDeadline deadline(*stream, config_->probe_timeout);
  auto body = co_await read_message(*stream, config_->max_message_size);
  if (!body) co_return stream->reset();
  std::optional<Message> response;
  if (auto request = decode(*body)) {
    const std::uint64_t id = next_id_++;
    replies_.emplace(id, std::nullopt);
    std::any event = Inbound{id, std::move(*request)};
    if (!co_await ctx.emit(std::move(event))) {
      replies_.erase(id);
      co_return;
    }
    while (!replies_.at(id)) {
      if (!co_await replied_->wait() || ctx.closing()) {
        replies_.erase(id);
        co_return;
      }
    }
    response = std::move(replies_.at(id));
    replies_.erase(id);
  } else {
    response = autonat::response(Message::E_BAD_REQUEST, "bad request");
  }
  const std::vector<std::uint8_t> frame = encode_frame(*response);
  if (co_await stream->write(frame)) co_return;
  co_await stream->close_write();
}

asio::awaitable<void> Handler::probe(Probe p) {
  const swarm::HandlerContext ctx = *ctx_;
  const std::vector<std::string> protocols(1, std::string(kProtocol));
  boost::system::result<Message> result = make_error_code(boost::system::errc::timed_out);
  auto opened = co_await ctx.open_stream(protocols);
  if (!opened) {
    result = opened.error();
  } else {
    swarm::Stream stream = std::move(*opened);
    bool expired = false;
    std::optional<std::vector<std::uint8_t>> body;
    {
      StreamDeadline deadline(stream, config_->probe_timeout);
      const std::vector<std::uint8_t> frame = encode_frame(p.request);
      if (!co_await stream.write(frame) && !co_await stream.close_write())
        body = co_await read_message(stream, config_->max_message_size);
      expired = deadline.expired();
    }
    if (expired) {
      result = make_error_code(boost::system::errc::timed_out);
    } else if (!body) {
      result = make_error_code(boost::system::errc::connection_aborted);
    } else if (auto m = decode(*body)) {
      result = std::move(*m);
    } else {
      result = make_error_code(boost::system::errc::bad_message);
    }
  }
  std::any event = ProbeDone{p.probe, std::move(result)};
  co_await ctx.emit(std::move(event));
}

}  // namespace p2p::autonat::handler
