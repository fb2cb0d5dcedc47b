/*
 * Gives the Error codes a Boost category, so they travel as ordinary error_code values beside
 * transport errors.
 */
#include "p2p/kad/error.hpp"

#include <string>

namespace p2p::kad {

namespace {

class Category final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "p2p.kad"; }
  std::string message(int ev) const override {
    switch (static_cast<Error>(ev)) {
      case Error::stream_limit: return "too many Kademlia requests open on the connection";
      case Error::timed_out: return "the Kademlia request timed out";
      case Error::bad_frame: return "malformed or oversized Kademlia message";
      case Error::bad_message: return "undecodable Kademlia message";
      case Error::disconnected: return "the peer disconnected before answering";
    }
    // Reached for values outside the enum, such as 0.
    return "unknown kad error";
  }
};

}  // namespace

const boost::system::error_category& error_category() {
  // One shared instance: a category without an id compares by address, so equal codes need the
  // same object.
  static const Category category;
  return category;
}

}  // namespace p2p::kad
