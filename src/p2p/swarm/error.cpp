/*
 * Turns the swarm's error codes into text: make_error_code pairs an Error's number with the single
 * category object returned here, and error_code::message() comes back to that object for the
 * wording.
 */
#include "p2p/swarm/error.hpp"

#include <string>

namespace p2p::swarm {

namespace {

class Category final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "p2p.swarm"; }
  std::string message(int ev) const override {
    // The value is the enumerator's number: dial_self is 5, counting from no_addresses = 1. With
    // no default label, compilers can warn when a new Error lacks a text.
    switch (static_cast<Error>(ev)) {
      case Error::no_addresses: return "no known address for the peer";
      case Error::already_connected: return "already connected to the peer";
      case Error::already_dialing: return "already dialling the peer";
      case Error::unsupported_address: return "unsupported address";
      case Error::dial_self: return "the address belongs to the local peer";
      case Error::connection_limit: return "too many connections to the peer";
      case Error::setup_timeout: return "connection set-up timed out";
      case Error::negotiation_timeout: return "stream protocol negotiation timed out";
      case Error::connection_closing: return "the connection is closing";
      case Error::idle_timeout: return "connection idle for too long";
      case Error::closed_locally: return "connection closed locally";
      case Error::handler_failed: return "a protocol handler failed";
      case Error::swarm_shut_down: return "the swarm has shut down";
      case Error::protocol_taken: return "the protocol is served by another behaviour";
      case Error::crossed_dial: return "dialled both ways at once; the connection dialled the other way is kept";
    }
    // Reached for numbers that match no enumerator, such as 0, since Error starts at 1.
    return "unknown swarm error";
  }
};

}  // namespace

const boost::system::error_category& error_category() {
  // Built once, on first use, even with several threads calling. Category passes no id to its
  // base, so codes compare equal only if they share this object's address; a second instance would
  // break comparisons.
  static const Category category;
  return category;
}

}  // namespace p2p::swarm
