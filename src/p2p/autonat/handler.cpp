/*
 * Moves AutoNAT messages between streams and the behaviour, with one coroutine per stream. An
 * inbound request gets an id in replies_, goes to the behaviour as an event and waits until a
 * Reply with that id arrives. An outbound probe turns success and failure alike into a ProbeDone.
 * start() has to come before the other callbacks, which use ctx_ and replies_ unchecked.
 */
#include "p2p/autonat/handler.hpp"

#include "p2p/autonat/error.hpp"
#include "p2p/transport/read_frame.hpp"
#include "p2p/transport/stream_deadline.hpp"

// Events are named before co_await: GCC 12 destroys a temporary converted
// inside a co_await expression twice.

namespace p2p::autonat::handler {

namespace {

// Inbound requests served at once per connection; more are reset.
constexpr std::size_t kMaxInbound = 4;
// Read size from an AutoNAT stream (its messages are small).
constexpr std::size_t kReadChunk = 512;

}  // namespace

void Handler::start(Context ctx) {
  ctx_ = ctx;
  replies_.emplace(ctx.executor());
}

void Handler::on_inbound_stream(swarm::Stream stream) {
  if (replies_->size() >= kMaxInbound) return stream.reset();
  ctx_->spawn(serve(std::make_shared<swarm::Stream>(std::move(stream))));
}

void Handler::on_behaviour_message(FromBehaviour message) {
  std::visit(swarm::Overloaded{
                 [&](Reply& r) { replies_->answer(r.id, std::move(r.response)); },
                 [&](Probe& p) { ctx_->spawn(probe(std::move(p))); },
             },
             message);
}

asio::awaitable<void> Handler::serve(std::shared_ptr<swarm::Stream> stream) {
  const Context ctx = *ctx_;
  // Lives until the coroutine ends, so one time limit spans reading the request, waiting for the
  // dial-back and writing the answer.
  StreamDeadline deadline(*stream, config_->probe_timeout);
  FrameReader reader(config_->max_message_size);
  auto body = co_await read_frame(*stream, reader, kReadChunk);
  if (!body) co_return stream->reset();
  std::optional<Message> response;
  if (auto request = decode(*body)) {
    // Opened before the event is emitted, so that the answer finds its entry however soon it
    // comes.
    const std::uint64_t id = replies_->open();
    ToBehaviour event = Inbound{id, std::move(*request)};
    if (!co_await ctx.emit(std::move(event))) {
      // The behaviour will not see this request, so its entry would otherwise wait for an answer
      // that cannot come.
      replies_->cancel(id);
      co_return;
    }
    response = co_await replies_->wait(id, ctx);
    if (!response) co_return;
  } else {
    response = autonat::response(Message::E_BAD_REQUEST, "bad request");
  }
  const std::vector<std::uint8_t> frame = encode_frame(*response);
  // write() yields an error code, so true here means failure.
  if (co_await stream->write(frame)) co_return;
  co_await stream->close_write();
}

asio::awaitable<void> Handler::probe(Probe p) {
  const Context ctx = *ctx_;
  const std::vector<std::string> protocols(1, std::string(kProtocol));
  boost::system::result<Message> result = make_error_code(Error::timed_out);
  auto opened = co_await ctx.open_stream(protocols);
  if (!opened) {
    result = opened.error();
  } else {
    swarm::Stream stream = std::move(*opened);
    bool expired = false;
    std::optional<Message> answer;
    // Tells a missing answer from one that came but did not decode, since answer is empty in both
    // cases.
    bool answered = false;
    {
      StreamDeadline deadline(stream, config_->probe_timeout);
      const std::vector<std::uint8_t> frame = encode_frame(p.request);
      // Our side is closed before reading, as a stream carries just one message each way.
      if (!co_await stream.write(frame) && !co_await stream.close_write()) {
        FrameReader reader(config_->max_message_size);
        auto body = co_await read_frame(stream, reader, kReadChunk);
        if (body) {
          answered = true;
          answer = decode(*body);
        }
      }
      // Read inside the block, while the deadline still exists.
      expired = deadline.expired();
    }
    // Tested first, because a read cut short by the deadline also leaves answered false and would
    // pass for no_response.
    if (expired) {
      result = make_error_code(Error::timed_out);
    } else if (!answered) {
      result = make_error_code(Error::no_response);
    } else if (answer) {
      result = std::move(*answer);
    } else {
      result = make_error_code(Error::bad_message);
    }
  }
  ToBehaviour event = ProbeDone{p.probe, std::move(result)};
  co_await ctx.emit(std::move(event));
}

}  // namespace p2p::autonat::handler
