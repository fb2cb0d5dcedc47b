#pragma once
// multistream-select 1.0 ("/multistream/1.0.0"): agreeing on the protocol a
// connection or stream speaks next. Follows the multiformats
// multistream-select document and libp2p's connections document.
//
// Wire: every message is uvarint(n) || text || '\n', n counting the newline.
//   dialer   -> /multistream/1.0.0  /proto-a           (one write)
//   listener <- /multistream/1.0.0  na                 (or the echo of /proto-a)
//   dialer   -> /proto-b
//   listener <- /proto-b                               (echo: agreed)
// "ls" asks the listener for its list; the answer is one message whose body
// is lp(p1 '\n') || lp(p2 '\n') ... || '\n'.
//
// Both negotiation coroutines read exactly the bytes of each message and
// nothing more, so whatever the peer sends right after its last negotiation
// line (a lazy dialer's first Noise message, say) is still unread in the
// stream when they return.
#include "p2p/transport/byte_stream.hpp"

#include <boost/system/error_category.hpp>
#include <boost/system/result.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace p2p::multistream {

inline constexpr std::string_view kProtocolId = "/multistream/1.0.0";
inline constexpr std::string_view kNotAvailable = "na";
inline constexpr std::string_view kList = "ls";

// Largest message body (text plus newline) read or written. js-libp2p
// refuses protocol lines longer than 1024 bytes and rust frames them with at
// most a 2-byte varint, so nothing legitimate is longer.
inline constexpr std::size_t kMaxMessageSize = 1024;
// Time allowed for one whole negotiation, unless the caller says otherwise.
inline constexpr std::chrono::seconds kDefaultTimeout{10};
// Proposals (and "ls" requests) a listener answers before giving up on a
// dialer that never proposes anything we speak.
inline constexpr std::size_t kMaxProposals = 32;

enum class Error {
  malformed = 1,     // bad length prefix, empty message, no final newline
  too_large,         // a message longer than kMaxMessageSize
  not_multistream,   // the first message was not the /multistream/1.0.0 header
  unexpected,        // a message that makes no sense at this point
  refused,           // the listener refused every protocol we proposed
  too_many_proposals,
  timed_out,         // the deadline passed; the stream has been reset
  invalid_protocol,  // a protocol name we were asked to propose is not valid
};

const boost::system::error_category& error_category();
inline error_code make_error_code(Error e) { return {static_cast<int>(e), error_category()}; }

// ---- codec (no I/O) ----

// A protocol name we can send: starts with '/', no newline, fits in a message.
bool valid_protocol(std::string_view name);

// Appends uvarint(len + 1) || line || '\n'.
void append_message(std::vector<std::uint8_t>& out, std::string_view line);
// Appends the answer to "ls" listing `protocols`.
void append_list(std::vector<std::uint8_t>& out, std::span<const std::string> protocols);

enum class Status { ok, need_more, malformed, too_large };

struct Decoded {
  Status status = Status::need_more;
  std::string_view line;  // the text without its newline; points into the input
  std::size_t consumed = 0;
};

// Cuts one message from the start of `in`.
Decoded decode_message(std::span<const std::uint8_t> in);
// The protocols of an "ls" answer's text (as decode_message returns it);
// nullopt if it is not one.
std::optional<std::vector<std::string>> decode_list(std::string_view text);

// ---- negotiation over a stream ----
//
// Both run on the stream's executor; the stream must outlive the call. Each
// is bounded by `timeout` as a whole (on expiry the stream is reset and the
// result is Error::timed_out). They may also be cancelled by the caller
// (per-operation cancellation reaches the pending read or write); a stream
// whose negotiation failed or was cancelled is in no defined state and must
// be reset or dropped. Failures of the stream itself (eof, reset) come back
// as they are.

using Timeout = std::chrono::steady_clock::duration;

// Dialer: proposes `protocols` in order until the listener accepts one, and
// returns it; Error::refused when it refused them all (the caller then
// closes or resets the stream, which is how a dialer gives up).
asio::awaitable<boost::system::result<std::string>> select(ByteStream& stream, std::vector<std::string> protocols,
                                                           Timeout timeout = kDefaultTimeout);

// Listener: answers proposals until one satisfies `supported`, echoes it and
// returns it. Unsupported proposals get "na". "ls" gets `listed` when that is
// non-empty, "na" otherwise.
asio::awaitable<boost::system::result<std::string>> accept(ByteStream& stream,
                                                           std::function<bool(std::string_view)> supported,
                                                           std::vector<std::string> listed = {},
                                                           Timeout timeout = kDefaultTimeout);

}  // namespace p2p::multistream

template <>
struct boost::system::is_error_code_enum<p2p::multistream::Error> : std::true_type {};
