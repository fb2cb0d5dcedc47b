/*
 * Runs both directions of ping on one connection. One long-lived task, outbound(), opens a stream,
 * pings, emits the outcome and sleeps, keeping the stream for as long as pings succeed. Each
 * inbound stream gets its own answer() task, and inbound_ merely watches those streams so that the
 * oldest can be reset.
 */
#include "p2p/ping/handler.hpp"

#include "p2p/transport/multistream.hpp"
#include "p2p/transport/stream_deadline.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace p2p::ping::handler {

void Handler::start(Context ctx) {
  // Set before the spawn because outbound() reads ctx_ as it starts; on_inbound_stream() needs it
  // too.
  ctx_ = ctx;
  ctx.spawn(outbound());
}

asio::awaitable<void> Handler::outbound() {
  const Context ctx = *ctx_;
  asio::steady_timer timer(ctx.executor());
  swarm::Stream stream;
  // (Built without a braced list: GCC 12 miscompiles those in coroutines.)
  const std::vector<std::string> protocols(1, std::string(kProtocol));
  for (;;) {
    Result result = make_error_code(Error::timeout);
    if (!stream) {
      auto opened = co_await ctx.open_stream(protocols);
      if (ctx.closing()) co_return;
      if (opened) {
        stream = std::move(*opened);
        stream.ignore_for_keep_alive();
      } else if (opened.error() == multistream::Error::refused) {
        ToBehaviour unsupported(Result(make_error_code(Error::unsupported)));
        co_await ctx.emit(std::move(unsupported));
        co_return;
      } else {
        // Other failures to open count as one failed ping; the next round tries again.
        result = opened.error();
      }
    }
    if (stream) {
      bool expired = false;
      {
        StreamDeadline deadline(stream, config_.timeout);
        result = co_await send_ping(stream);
        expired = deadline.expired();
      }
      // An expired deadline outranks whatever send_ping() returned, even a success, so the stream
      // is dropped as well.
      if (expired) result = make_error_code(Error::timeout);
      if (!result) {
        stream.reset();
        stream = swarm::Stream();  // the next ping opens a fresh stream
      }
    }
    ToBehaviour event(std::move(result));
    if (!co_await ctx.emit(std::move(event))) co_return;
    // The interval runs from the end of a ping: a 2 s round trip and 15 s interval put starts
    // about 17 s apart.
    timer.expires_after(config_.interval);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
}

void Handler::on_inbound_stream(swarm::Stream stream) {
  stream.ignore_for_keep_alive();
  std::erase_if(inbound_, [](const auto& w) { return w.expired(); });
  // The empty check makes a limit of 0 behave like 1, as there is nothing to replace yet.
  if (inbound_.size() >= config_.max_inbound_streams && !inbound_.empty()) {
    if (auto oldest = inbound_.front().lock()) oldest->reset();
    inbound_.pop_front();
  }
  // The answer() task holds the owning pointer; when it ends, the weak entry in inbound_ expires
  // and is swept on the next inbound stream.
  auto shared = std::make_shared<swarm::Stream>(std::move(stream));
  inbound_.push_back(shared);
  ctx_->spawn(answer(std::move(shared)));
}

asio::awaitable<void> Handler::answer(std::shared_ptr<swarm::Stream> stream) {
  co_await serve_pings(*stream, config_.inbound_idle_timeout);
}

}  // namespace p2p::ping::handler
