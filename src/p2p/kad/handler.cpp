/*
 * Runs the request streams of one connection as coroutines. An inbound stream loops in serve,
 * which emits each request under an id and sleeps until on_behaviour_message delivers the Response
 * with that id; an Outbound gets a send coroutine that reports back through OutboundDone. start
 * must come first, since the other methods dereference the context and the reply table it fills
 * in. The two stream counters are raised by hand and lowered by Release on whichever path a
 * coroutine leaves.
 */
#include "p2p/kad/handler.hpp"

#include "p2p/kad/error.hpp"
#include "p2p/transport/read_frame.hpp"
#include "p2p/transport/stream_deadline.hpp"

// Events are named before co_await: GCC 12 destroys a temporary converted
// inside a co_await expression twice.

namespace p2p::kad::handler {

namespace {

// Read size from a Kademlia stream.
constexpr std::size_t kReadChunk = 4096;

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

void Handler::start(Context ctx) {
  ctx_ = ctx;
  responses_.emplace(ctx.executor());
}

void Handler::on_inbound_stream(swarm::Stream stream) {
  if (streams_ >= config_->max_inbound_streams) return stream.reset();
  ++streams_;
  ctx_->spawn(serve(std::make_shared<swarm::Stream>(std::move(stream))));
}

void Handler::on_behaviour_message(FromBehaviour message) {
  std::visit(swarm::Overloaded{
                 [&](Response& r) {
                   const std::uint64_t id = r.id;
                   responses_->answer(id, std::move(r));
                 },
                 [&](Outbound& o) { ctx_->spawn(send(std::move(o))); },
             },
             message);
}

asio::awaitable<void> Handler::serve(std::shared_ptr<swarm::Stream> stream) {
  const Context ctx = *ctx_;
  Release release(streams_);
  // Kept across the loop, because one chunk read may also carry the start of the next request.
  FrameReader reader(config_->max_message_size);
  for (;;) {
    // One request, whole, within the idle time-out.
    std::optional<Message> request;
    {
      // The scope covers the read alone, so the time the behaviour takes to answer does not count
      // as idle.
      StreamDeadline deadline(*stream, config_->inbound_idle_timeout);
      auto body = co_await read_frame(*stream, reader, kReadChunk);
      if (deadline.expired()) co_return;  // the peer went quiet
      if (!body) {
        if (body.error().category() == frame_error_category()) stream->reset();
        co_return;  // otherwise the peer is done
      }
      request = decode(*body);
    }
    if (!request) co_return stream->reset();
    // Opened before the request is emitted, so the id is already waiting however soon the answer
    // comes.
    const std::uint64_t id = responses_->open();
    ToBehaviour event = Request{id, std::move(*request)};
    if (!co_await ctx.emit(std::move(event))) {
      responses_->cancel(id);
      co_return;
    }
    auto response = co_await responses_->wait(id, ctx);
    if (!response) co_return;
    // Tested before message, since a response with nothing to write may have no message either and
    // must not reset the stream.
    if (!response->reply) continue;
    if (!response->message) co_return stream->reset();
    const std::vector<std::uint8_t> frame = encode_frame(*response->message);
    if (co_await stream->write(frame)) co_return;
  }
}

asio::awaitable<void> Handler::send(Outbound request) {
  const Context ctx = *ctx_;
  // Stands as the outcome when the limit check below skips the request.
  boost::system::result<Message> outcome = make_error_code(Error::stream_limit);
  if (outbound_ < config_->max_outbound_streams) {
    // Nothing suspends between the check and this increment, so two sends on the strand cannot
    // both take the last slot.
    ++outbound_;
    Release release(outbound_);
    const std::vector<std::string> protocols(1, std::string(kProtocol));
    auto opened = co_await ctx.open_stream(protocols);
    if (!opened) {
      outcome = opened.error();
    } else {
      swarm::Stream stream = std::move(*opened);
      std::optional<Message> answer;
      error_code failed;
      bool expired = false;
      {
        StreamDeadline deadline(stream, config_->request_timeout);
        const std::vector<std::uint8_t> frame = encode_frame(request.message);
        failed = co_await stream.write(frame);
        if (!failed && request.expect_reply) {
          FrameReader reader(config_->max_message_size);
          auto body = co_await read_frame(stream, reader, kReadChunk);
          if (!body)
            failed = body.error().category() == frame_error_category() ? make_error_code(Error::bad_frame) : body.error();
          else if (!(answer = decode(*body)))
            failed = make_error_code(Error::bad_message);
        }
        if (!failed) failed = co_await stream.close_write();
        expired = deadline.expired();
      }
      // Expiry is looked at first, so a request that ran out of time reports timed_out whatever
      // error its I/O ended with.
      if (expired) {
        outcome = make_error_code(Error::timed_out);
      } else if (failed) {
        outcome = failed;
      } else if (!request.expect_reply) {
        outcome = Message{};
      } else {
        outcome = std::move(*answer);
      }
    }
  }
  // Release has already run here, so the slot is free before the behaviour hears the outcome.
  ToBehaviour event = OutboundDone{request.request, std::move(outcome)};
  co_await ctx.emit(std::move(event));
}

}  // namespace p2p::kad::handler
