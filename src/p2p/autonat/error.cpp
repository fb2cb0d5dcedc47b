/*
 * Gives AutoNAT probe errors their own Boost category, so they travel as ordinary error codes.
 */
#include "p2p/autonat/error.hpp"

#include <string>

namespace p2p::autonat {

namespace {

class Category final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "p2p.autonat"; }
  std::string message(int ev) const override {
    switch (static_cast<Error>(ev)) {
      case Error::timed_out: return "the AutoNAT probe timed out";
      case Error::no_response: return "the AutoNAT server sent no response";
      case Error::bad_message: return "undecodable AutoNAT message";
    }
    // Reached for values outside the enum, 0 included, since the enumerators start at 1.
    return "unknown autonat error";
  }
};

}  // namespace

const boost::system::error_category& error_category() {
  // One shared instance, because Boost compares categories without an id by their address.
  static const Category category;
  return category;
}

}  // namespace p2p::autonat
