#pragma once
// A deadline over a sequence of operations on one ByteStream: when it
// expires first, the stream is reset, so whatever read or write is pending
// fails at once, whether or not that stream honours per-operation
// cancellation. Used for the bounded phases of a connection (protocol
// negotiation, the Noise handshake), after which the stream is either ready
// or dead anyway.
//
// Owner: the coroutine running the phase; construct it before the first
// operation and let it go when the phase ends (that disarms it). The stream
// must outlive the StreamDeadline. Runs on the stream's executor, which must
// run one handler at a time (a strand or single-threaded context), as every
// ByteStream user already requires.
#include "p2p/transport/byte_stream.hpp"

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>

namespace p2p {

class StreamDeadline {
 public:
  using Duration = std::chrono::steady_clock::duration;

  // A duration of Duration::max() means no deadline.
  StreamDeadline(ByteStream& stream, Duration timeout) : state_(std::make_shared<State>(stream)) {
    if (timeout == Duration::max()) return;
    state_->timer.expires_after(timeout);
    state_->timer.async_wait([st = state_](error_code ec) {
      if (ec || !st->stream) return;  // disarmed
      st->expired = true;
      st->stream->reset();
    });
  }
  ~StreamDeadline() {
    state_->stream = nullptr;
    state_->timer.cancel();
  }
  StreamDeadline(const StreamDeadline&) = delete;
  StreamDeadline& operator=(const StreamDeadline&) = delete;

  // True once the deadline has reset the stream.
  bool expired() const { return state_->expired; }

 private:
  // Shared with the pending wait, which may run after we are gone.
  struct State {
    explicit State(ByteStream& s) : timer(s.get_executor()), stream(&s) {}
    asio::steady_timer timer;
    ByteStream* stream;
    bool expired = false;
  };
  std::shared_ptr<State> state_;
};

}  // namespace p2p
