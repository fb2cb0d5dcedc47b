/*
 * Gives the Error values a boost error category with a name and a text for each, so they travel as
 * ordinary error codes.
 */
#include "p2p/transport/yamux/error.hpp"

#include <string>

namespace p2p::yamux {

namespace {

class Category final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "yamux"; }
  std::string message(int ev) const override {
    // A value outside the enum matches no case and gets the generic text after the switch.
    switch (static_cast<Error>(ev)) {
      case Error::session_closed: return "yamux session closed";
      case Error::go_away: return "yamux session going away";
      case Error::too_many_streams: return "too many yamux streams";
      case Error::stream_ids_exhausted: return "yamux stream ids exhausted";
      case Error::protocol_error: return "yamux protocol error";
      case Error::keepalive_timeout: return "yamux keep-alive timed out";
      case Error::peer_protocol_error: return "peer ended the yamux session: protocol error";
      case Error::peer_internal_error: return "peer ended the yamux session: internal error";
    }
    return "unknown yamux error";
  }
};

}  // namespace

const boost::system::error_category& error_category() {
  // One shared instance: error codes point to their category, and categories without an id compare
  // by address.
  static const Category category;
  return category;
}

}  // namespace p2p::yamux
