/*
 * Gives the numeric codes of noise::Error their readable text. make_error_code() in the header
 * pairs a code with the single object returned by error_category(), and Boost calls message() on
 * that object when someone asks for the text.
 */
#include "p2p/transport/noise/error.hpp"

#include <string>

namespace p2p::noise {

namespace {

class Category final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "p2p.noise"; }
  std::string message(int ev) const override {
    // For example, bad_key has the value 3 and gives the "unusable public key" text. There is no
    // default case, so compilers that check enum switches can warn about an enumerator left out; 0
    // and other unlisted values fall through to the last return.
    switch (static_cast<Error>(ev)) {
      case Error::decrypt_failed:
        return "noise: decryption failed";
      case Error::short_message:
        return "noise: handshake message too short";
      case Error::bad_key:
        return "noise: unusable public key from peer";
      case Error::bad_payload:
        return "noise: invalid handshake payload";
      case Error::unsupported_key:
        return "noise: unsupported identity key type";
      case Error::bad_signature:
        return "noise: identity signature does not verify";
      case Error::peer_mismatch:
        return "noise: peer id differs from the one dialled";
      case Error::bad_frame:
        return "noise: malformed frame";
      case Error::truncated:
        return "noise: stream ended inside a frame";
      case Error::nonce_exhausted:
        return "noise: nonce space exhausted";
      case Error::out_of_order:
        return "noise: handshake step out of order";
      case Error::crypto_failure:
        return "noise: cryptographic library failure";
      case Error::timed_out:
        return "noise: handshake timed out";
    }
    return "noise: unknown error";
  }
};

}  // namespace

const boost::system::error_category& error_category() {
  // One shared instance, because Boost tells categories without an id apart by their address.
  static const Category category;
  return category;
}

}  // namespace p2p::noise
