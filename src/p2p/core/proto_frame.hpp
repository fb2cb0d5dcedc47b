#pragma once
// A protobuf message as gossipsub, Kademlia and AutoNAT send it:
// uvarint(length) || message. Encoding serialises straight into one
// buffer; FrameReader cuts the bodies back out of a stream's bytes. No I/O
// here: transport/read_frame.hpp feeds a reader from a stream.
#include <google/protobuf/message_lite.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace p2p {

std::vector<std::uint8_t> encode_length_prefixed(const google::protobuf::MessageLite& message);

// Cuts length-prefixed bodies out of a stream's bytes. A body over the
// limit is refused as soon as its prefix is read, so a peer cannot make us
// buffer a huge one. One reader per stream; not thread-safe.
class FrameReader {
 public:
  enum class Status {
    frame,      // payload is one body
    need_more,  // read more into prepare()
    malformed,  // the length prefix is not a varint
    too_large,  // the peer announced a body over the limit
  };
  struct Next {
    Status status = Status::need_more;
    std::span<const std::uint8_t> payload;  // valid until the next call
  };

  explicit FrameReader(std::size_t max_body) : max_body_(max_body) {}

  // Room for at least `min` more bytes; commit() what was read into it.
  std::span<std::uint8_t> prepare(std::size_t min);
  void commit(std::size_t n) { end_ += n; }
  Next next();
  // After next() said too_large: drops that body as it arrives (never
  // holding it), so the frames after it can be read. The stream is not
  // lost for one frame over the bound.
  void discard();
  // Bytes the frame being read still lacks, once its prefix is in (0 when
  // unknown): reading that much at once takes the body in one go.
  std::size_t missing() const;
  // Bytes held (read but not yet cut into frames).
  std::size_t buffered() const { return end_ - begin_; }

 private:
  std::size_t max_body_;
  std::vector<std::uint8_t> buf_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::uint64_t refused_ = 0;  // the announced size of the body next() refused last
  std::uint64_t skip_ = 0;     // bytes of a discarded body still to drop
};

}  // namespace p2p
