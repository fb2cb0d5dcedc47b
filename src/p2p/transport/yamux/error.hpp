#pragma once
// Errors of the Yamux layer. End of a stream is asio::error::eof, a stream
// reset by the peer asio::error::connection_reset, one reset or cancelled
// locally asio::error::operation_aborted, as on any ByteStream.
#include <boost/system/error_code.hpp>

#include <type_traits>

namespace p2p::yamux {

enum class Error {
  session_closed = 1,    // the session has ended; the stream's data may be incomplete
  go_away,               // no new streams: Go Away was sent or received
  too_many_streams,      // the stream limit is reached
  stream_ids_exhausted,  // all 2^31 stream ids of our side are used up
  protocol_error,        // the peer broke the Yamux rules
  keepalive_timeout,     // the peer answered no ping in time
  peer_protocol_error,   // the peer went away blaming a protocol error of ours
  peer_internal_error,   // the peer went away on an internal error
};

const boost::system::error_category& error_category();

inline boost::system::error_code make_error_code(Error e) {
  return {static_cast<int>(e), error_category()};
}

}  // namespace p2p::yamux

template <>
struct boost::system::is_error_code_enum<p2p::yamux::Error> : std::true_type {};
