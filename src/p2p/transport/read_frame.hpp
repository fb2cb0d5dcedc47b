#pragma once
// Reading length-prefixed frames (core/proto_frame.hpp) from a stream: the
// one loop that gossipsub, Kademlia and AutoNAT share, each with its own
// size bound (the FrameReader's).
#include "p2p/core/proto_frame.hpp"
#include "p2p/transport/byte_stream.hpp"

#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

namespace p2p {

enum class FrameError {
  malformed = 1,  // the length prefix is not a varint
  too_large,      // the announced length exceeds the reader's bound
};

const boost::system::error_category& frame_error_category();
inline boost::system::error_code make_error_code(FrameError e) { return {static_cast<int>(e), frame_error_category()}; }

// The next body from `stream`, read through `reader` in reads of `chunk`
// bytes (or of the rest of a body whose length is known, if larger). Bytes read past it stay in the reader for the next call, so each
// stream has one reader; the span is valid until the reader is used again.
// Errors: the stream's own (end of stream is asio::error::eof), or a
// FrameError; after too_large the caller may reader.discard() and read
// on. No deadline of its own (the caller's StreamDeadline bounds it); safe
// to cancel together with resetting the stream.
asio::awaitable<boost::system::result<std::span<const std::uint8_t>>> read_frame(ByteStream& stream,
                                                                                 FrameReader& reader,
                                                                                 std::size_t chunk);

}  // namespace p2p

template <>
struct boost::system::is_error_code_enum<p2p::FrameError> : std::true_type {};
