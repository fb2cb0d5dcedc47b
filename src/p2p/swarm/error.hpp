#pragma once
// Errors of the swarm and its connections.
#include <boost/system/error_code.hpp>

#include <type_traits>

namespace p2p::swarm {

enum class Error {
  no_addresses = 1,       // dial by peer id with no usable address known
  already_connected,      // dial by peer id while connected
  already_dialing,        // dial by peer id while a dial is under way
  unsupported_address,    // not a TCP address over IPv4 or IPv6
  dial_self,              // the address carries our own peer id
  connection_limit,       // too many connections to the peer
  setup_timeout,          // connection set-up took longer than allowed
  negotiation_timeout,    // a stream's protocol negotiation took too long
  connection_closing,     // the connection closed while a stream was wanted
  idle_timeout,           // closed after being idle for the configured time
  closed_locally,         // closed on request of the swarm or a behaviour
  handler_failed,         // a protocol handler's task failed with an exception
  swarm_shut_down,        // the swarm went away
  protocol_taken,         // a behaviour claims a protocol another one serves
  crossed_dial,           // dialled both ways at once; the other connection is kept
};

const boost::system::error_category& error_category();

inline boost::system::error_code make_error_code(Error e) {
  return {static_cast<int>(e), error_category()};
}

}  // namespace p2p::swarm

template <>
struct boost::system::is_error_code_enum<p2p::swarm::Error> : std::true_type {};
