#pragma once
// Why gossipsub refuses a publication or a subscription.
#include <boost/system/error_code.hpp>

#include <type_traits>

namespace p2p::gossipsub {

enum class Error {
  insufficient_peers = 1,  // no connected peer is subscribed to the topic
  message_too_large,       // the encoded RPC would exceed the transmit limit
  duplicate,               // a message with this id was seen already
  invalid_topic,           // empty, or too long to ever fit an RPC
  all_queues_full,         // every peer it would go to has a full send queue
};

const boost::system::error_category& error_category();
inline boost::system::error_code make_error_code(Error e) { return {static_cast<int>(e), error_category()}; }

}  // namespace p2p::gossipsub

template <>
struct boost::system::is_error_code_enum<p2p::gossipsub::Error> : std::true_type {};
