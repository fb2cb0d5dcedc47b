#pragma once
// Errors of the Noise layer. Every one of them ends the connection.
#include <boost/system/error_category.hpp>
#include <boost/system/error_code.hpp>

#include <type_traits>

namespace p2p::noise {

using boost::system::error_code;

enum class Error {
  decrypt_failed = 1,  // a message or frame failed authentication
  short_message,       // a handshake message shorter than its pattern requires
  bad_key,             // a DH with the peer's key failed (e.g. a low-order point)
  bad_payload,         // the handshake payload is not a valid NoiseHandshakePayload
  unsupported_key,     // the peer's identity key is of a type we cannot verify
  bad_signature,       // the identity signature over the static key does not verify
  peer_mismatch,       // the peer is not the one we dialled
  bad_frame,           // a transport frame too short to hold a tag
  truncated,           // the stream ended inside a frame
  nonce_exhausted,     // 2^64-1 messages in one direction
  out_of_order,        // a handshake step taken when it is not that step's turn
  crypto_failure,      // OpenSSL refused an operation it should not refuse
  timed_out,           // the handshake did not finish in time; the stream was reset
};

const boost::system::error_category& error_category();
inline error_code make_error_code(Error e) { return {static_cast<int>(e), error_category()}; }

}  // namespace p2p::noise

template <>
struct boost::system::is_error_code_enum<p2p::noise::Error> : std::true_type {};
