#pragma once
// The ping protocol, "/ipfs/ping/1.0.0" (libp2p's ping document): the
// dialer writes 32 random bytes, the listener echoes them, the dialer
// measures the round trip. The dialer may repeat on the same stream; the
// listener echoes until the stream ends. There is no framing beyond the
// fixed 32-byte payload.
#include "p2p/transport/byte_stream.hpp"

#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

#include <chrono>
#include <cstddef>
#include <string_view>
#include <type_traits>

namespace p2p::ping {

inline constexpr std::string_view kProtocol = "/ipfs/ping/1.0.0";
inline constexpr std::size_t kPayloadSize = 32;

enum class Error {
  timeout = 1,  // no echo within the time-out
  unsupported,  // the peer does not speak ping
  mismatch,     // the echo differs from what we sent
};

const boost::system::error_category& error_category();
inline boost::system::error_code make_error_code(Error e) { return {static_cast<int>(e), error_category()}; }

using Rtt = std::chrono::steady_clock::duration;

// One ping on `stream`: write 32 random bytes, read the echo, compare.
// Returns the round trip. No time limit of its own (the caller sets one);
// safe to cancel together with resetting the stream.
asio::awaitable<boost::system::result<Rtt>> send_ping(ByteStream& stream);

// Echoes 32-byte payloads until the peer ends the stream, then ends ours.
// A payload must be complete within `idle_timeout` of the previous echo,
// or the stream is reset. Returns the error that ended it (none for a
// clean end).
asio::awaitable<boost::system::error_code> serve_pings(ByteStream& stream, std::chrono::steady_clock::duration idle_timeout);

}  // namespace p2p::ping

template <>
struct boost::system::is_error_code_enum<p2p::ping::Error> : std::true_type {};
