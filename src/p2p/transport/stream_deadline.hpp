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
#include "util/deadline.hpp"

namespace p2p {

class StreamDeadline {
 public:
  using Duration = util::Deadline::Duration;

  // A duration of Duration::max() means no deadline.
  StreamDeadline(ByteStream& stream, Duration timeout)
      : deadline_(stream.get_executor(), timeout, [&stream] { stream.reset(); }) {}

  // True once the deadline has reset the stream.
  bool expired() const { return deadline_.expired(); }

 private:
  util::Deadline deadline_;
};

}  // namespace p2p
