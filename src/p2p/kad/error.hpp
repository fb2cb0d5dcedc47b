#pragma once
// Why a Kademlia request to a peer got no answer.
#include <boost/system/error_code.hpp>

#include <type_traits>

namespace p2p::kad {

enum class Error {
  stream_limit = 1,  // the connection has its most outbound streams open
  timed_out,         // no answer within the request time limit
  bad_frame,         // a length prefix that is no varint, or over the limit
  bad_message,       // a body that is no Kademlia message
  disconnected,      // the peer's connections closed (or its dial failed) first
};

const boost::system::error_category& error_category();
inline boost::system::error_code make_error_code(Error e) { return {static_cast<int>(e), error_category()}; }

}  // namespace p2p::kad

template <>
struct boost::system::is_error_code_enum<p2p::kad::Error> : std::true_type {};
