#include "p2p/gossipsub/handler.hpp"

// Events are named before co_await: GCC 12 destroys a temporary converted
// inside a co_await expression twice.

#include "p2p/core/varint.hpp"
#include "p2p/transport/multistream.hpp"
#include "p2p/transport/read_frame.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace p2p::gossipsub::handler {

namespace {

// Frames smaller than this are gathered into one write.
constexpr std::size_t kBatchBytes = 64 * 1024;
// Read size from the peer's stream.
constexpr std::size_t kReadChunk = 16 * 1024;
// Pause before opening our stream again after a failure.
constexpr auto kReopenDelay = std::chrono::milliseconds(500);

}  // namespace

void Handler::start(Context ctx) {
  ctx_ = ctx;
  queued_ = std::make_unique<Notify>(ctx.executor());
  ctx.spawn(outbound());
}

void Handler::on_behaviour_message(FromBehaviour message) {
  auto* send = &std::get<Send>(message);
  if (refused_) return;
  for (auto& frame : send->frames) {
    // The behaviour keeps within both bounds; this is the backstop. Control
    // is small and never dropped for bytes.
    const bool control = frame.expires == Clock::time_point::max();
    if (queue_.size() >= config_->connection_send_queue ||
        (!control && queued_bytes_ + frame.frame->size() > config_->connection_send_queue_bytes)) {
      ++dropped_;
      dropped_bytes_ += frame.frame->size();
      continue;
    }
    queued_bytes_ += frame.frame->size();
    queue_.push_back(std::move(frame));
  }
  if (queued_) queued_->notify();
}

Outgoing Handler::take_front() {
  Outgoing front = std::move(queue_.front());
  queue_.pop_front();
  queued_bytes_ -= front.frame->size();
  return front;
}

void Handler::clear_queue() {
  queue_.clear();
  queued_bytes_ = 0;
}

asio::awaitable<void> Handler::outbound() {
  const Context ctx = *ctx_;
  const std::vector<std::string> offered = protocols();
  std::size_t failures = 0;
  asio::steady_timer pause(ctx.executor());
  while (!ctx.closing()) {
    auto opened = co_await ctx.open_stream(offered);
    if (ctx.closing()) co_return;
    if (!opened) {
      if (opened.error() == multistream::Error::refused) {
        refused_ = true;
        clear_queue();
        ToBehaviour event = Unsupported{};
        co_await ctx.emit(std::move(event));
        co_return;
      }
      if (++failures >= config_->max_outbound_stream_failures) {
        refused_ = true;
        clear_queue();
        co_return;
      }
      pause.expires_after(kReopenDelay);
      auto [ec] = co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      continue;
    }
    swarm::Stream stream = std::move(*opened);
    if (auto v = version_of(stream.protocol())) {
      ToBehaviour event = Negotiated{*v};
      if (!co_await ctx.emit(std::move(event))) co_return;
    }
    const error_code ec = co_await send_loop(stream);
    stream.reset();
    if (!ec || ++failures >= config_->max_outbound_stream_failures) co_return;
  }
}

asio::awaitable<error_code> Handler::send_loop(swarm::Stream& stream) {
  const Context ctx = *ctx_;
  for (;;) {
    while (queue_.empty()) {
      if (!co_await queued_->wait() || ctx.closing()) co_return error_code{};
    }
    // Gather what is queued, dropping messages that waited too long.
    const auto now = Clock::now();
    Frame single;
    batch_.clear();
    std::size_t taken = std::exchange(dropped_, 0);
    std::size_t taken_bytes = std::exchange(dropped_bytes_, 0);
    while (!queue_.empty()) {
      if (queue_.front().expires < now) {
        taken_bytes += take_front().frame->size();
        ++taken;
        continue;
      }
      const std::size_t held = single ? single->size() : batch_.size();
      if (held > 0 && held + queue_.front().frame->size() > kBatchBytes) break;
      Outgoing next = take_front();
      taken_bytes += next.frame->size();
      ++taken;
      if (!single && batch_.empty()) {
        single = std::move(next.frame);  // a lone frame goes out without a copy
      } else {
        if (single) {
          batch_.assign(single->begin(), single->end());
          single.reset();
        }
        batch_.insert(batch_.end(), next.frame->begin(), next.frame->end());
      }
    }
    error_code ec;
    if (single)
      ec = co_await stream.write(*single);
    else if (!batch_.empty())
      ec = co_await stream.write(batch_);
    if (ec) co_return ec;
    ToBehaviour drained = Drained{taken, taken_bytes};
    if (!co_await ctx.emit(std::move(drained))) co_return error_code{};
  }
}

void Handler::on_inbound_stream(swarm::Stream stream) {
  // A new stream from the peer replaces its previous one.
  if (auto previous = inbound_.lock()) previous->reset();
  auto shared = std::make_shared<swarm::Stream>(std::move(stream));
  inbound_ = shared;
  ctx_->spawn(inbound(std::move(shared)));
}

asio::awaitable<void> Handler::inbound(std::shared_ptr<swarm::Stream> stream) {
  const Context ctx = *ctx_;
  if (auto v = version_of(stream->protocol())) {
    ToBehaviour event = Negotiated{*v};
    if (!co_await ctx.emit(std::move(event))) co_return;
  }
  // No read deadline: the stream is long-lived and may stay quiet for as
  // long as the connection lasts.
  FrameReader reader(config_->max_receive_size);
  for (;;) {
    auto body = co_await read_frame(*stream, reader, kReadChunk);
    if (!body && body.error() == FrameError::too_large) {
      // Costs this RPC only: the stream reads on past it.
      reader.discard();
      ToBehaviour event = Rpc{.invalid = 1};
      if (!co_await ctx.emit(std::move(event))) co_return;
      continue;
    }
    if (!body && body.error().category() != frame_error_category()) co_return;  // the stream ended or failed
    std::optional<SplitRpc> rpc;
    if (body) rpc = split_rpc(*body);
    if (!rpc) {
      stream->reset();
      ToBehaviour event = Violation{"undecodable RPC"};
      co_await ctx.emit(std::move(event));
      co_return;
    }
    ToBehaviour event = check(std::move(*rpc));
    if (!co_await ctx.emit(std::move(event))) co_return;
  }
}

Rpc Handler::check(SplitRpc rpc) {
  Rpc out;
  out.subscriptions = std::move(rpc.subscriptions);
  for (const auto& m : rpc.messages) {
    // Held to what we may send on: the RPC of this message alone.
    if (1 + varint::encoded_size(m.bytes.size()) + m.bytes.size() > config_->max_transmit_size) {
      ++out.invalid;
      continue;
    }
    MessageId id = message_id(m.fields);
    // A copy of a message already accepted: nothing to check or keep.
    // Only a valid message's id gets there, so a forgery never passes
    // as one (its own id was never accepted, or it carries another's).
    if (validated_->contains(id)) {
      ++out.duplicates;
      continue;
    }
    if (validate(m.fields, local_, signing_)) {
      ++out.invalid;
      continue;
    }
    auto author = PeerId::from_bytes(*m.fields.from);  // validate() parsed it
    const auto& topic = *m.fields.topic;
    std::vector<std::uint8_t> data;
    if (m.fields.data) data.assign(m.fields.data->begin(), m.fields.data->end());
    out.messages.push_back(ReceivedMessage{std::move(id), std::move(*author), std::string(topic.begin(), topic.end()),
                                           std::move(data), frame_message(m.bytes), m.bytes.size()});
  }
  out.control = std::move(rpc.control);
  return out;
}

}  // namespace p2p::gossipsub::handler
