#pragma once
// Gossipsub's wire format: each RPC travels as uvarint(len) || RPC
// protobuf (rpc.proto) on a one-way stream. No I/O here: the handler feeds
// the bytes it reads into a FrameReader and decodes what comes out.
#include "p2p/core/proto/rpc.pb.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace p2p::gossipsub {

// An encoded, length-prefixed RPC, shared by every peer it goes to.
using Frame = std::shared_ptr<const std::vector<std::uint8_t>>;

// Encodes `rpc` with its length prefix.
Frame encode_frame(const pb::RPC& rpc);
// The size of the RPC body alone (what the transmit limit applies to).
std::size_t body_size(const Frame& frame);

// Decodes an RPC body. Unknown fields are kept aside and ignored (newer
// protocol versions add some); a message lacking its topic does not spoil
// the rest of the RPC (the validator drops that message alone). nullopt
// when the bytes are not a protobuf of this shape.
std::optional<pb::RPC> decode_rpc(std::span<const std::uint8_t> body);

// Cuts RPC bodies out of a stream's bytes.
class FrameReader {
 public:
  enum class Status {
    frame,      // payload is one RPC body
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
  // Bytes held (read but not yet cut into frames).
  std::size_t buffered() const { return end_ - begin_; }

 private:
  std::size_t max_body_;
  std::vector<std::uint8_t> buf_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace p2p::gossipsub
