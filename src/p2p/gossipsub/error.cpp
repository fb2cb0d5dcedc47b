/*
 * Turns gossipsub's Error values into boost error codes with readable text, through one shared
 * category object that every such code refers to.
 */
#include "p2p/gossipsub/error.hpp"

#include <string>

namespace p2p::gossipsub {

namespace {

class Category final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "p2p.gossipsub"; }
  std::string message(int ev) const override {
    switch (static_cast<Error>(ev)) {
      case Error::insufficient_peers: return "no peer is subscribed to the topic";
      case Error::message_too_large: return "the message exceeds the transmit size";
      case Error::duplicate: return "the message was published already";
      case Error::invalid_topic: return "invalid topic";
      case Error::all_queues_full: return "the send queue of every peer is full";
    }
    // Any number outside the enum, 0 included, ends up here.
    return "unknown gossipsub error";
  }
};

}  // namespace

const boost::system::error_category& error_category() {
  // Boost tells categories without an id apart by address, so all callers must get this same
  // instance.
  static const Category category;
  return category;
}

}  // namespace p2p::gossipsub
