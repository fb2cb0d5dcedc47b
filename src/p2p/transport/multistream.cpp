/*
 * Negotiates which protocol a byte stream will carry, as the proposing side (select) or the
 * answering side (accept). Both exchange a header first and then settle on one name through
 * proposals and replies, each a length-prefixed line ending in a newline. Messages are read from
 * the stream without taking a byte beyond them, so the agreed protocol can start on the same
 * stream straight afterwards. The separate append and decode functions work on plain buffers. One
 * deadline spans a whole negotiation, and stream failures after it has expired are reported as
 * time-outs.
 */
#include "p2p/transport/multistream.hpp"

#include "p2p/core/varint.hpp"
#include "p2p/transport/stream_deadline.hpp"

#include <algorithm>

namespace p2p::multistream {

namespace {

// Gives the Error values their texts; a number outside the enum falls through to the generic text.
class Category final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "p2p.multistream"; }
  std::string message(int ev) const override {
    switch (static_cast<Error>(ev)) {
      case Error::malformed:
        return "malformed multistream message";
      case Error::too_large:
        return "multistream message too large";
      case Error::not_multistream:
        return "peer does not speak multistream-select 1.0";
      case Error::unexpected:
        return "unexpected multistream message";
      case Error::refused:
        return "peer refused every proposed protocol";
      case Error::too_many_proposals:
        return "too many multistream proposals";
      case Error::timed_out:
        return "multistream negotiation timed out";
      case Error::invalid_protocol:
        return "invalid protocol name";
    }
    return "unknown multistream error";
  }
};

// Largest length prefix: kMaxMessageSize needs two varint bytes.
constexpr std::size_t kMaxPrefix = 2;
// A varint byte carries 7 bits, so two bytes reach 16383. Raising the message limit beyond that
// stops the build until kMaxPrefix grows too.
static_assert(kMaxMessageSize < (1u << (7 * kMaxPrefix)));

template <class T>
using Result = boost::system::result<T>;

// Loops because read_some may deliver fewer bytes than asked for. An end of stream before buf is
// full comes back as an error.
asio::awaitable<error_code> read_exact(ByteStream& s, std::span<std::uint8_t> buf) {
  while (!buf.empty()) {
    auto [ec, n] = co_await s.read_some(buf);
    if (ec) co_return ec;
    buf = buf.subspan(n);
  }
  co_return error_code{};
}

// Reads one message, byte-exact: the prefix a byte at a time, then the body.
asio::awaitable<Result<std::string>> read_message(ByteStream& s) {
  std::uint8_t prefix[kMaxPrefix];
  std::size_t have = 0;
  std::uint64_t len = 0;
  for (;;) {
    // Two bytes that still do not complete the length, such as 0x80 0x80, are refused without
    // reading a third.
    if (have == kMaxPrefix) co_return make_error_code(Error::too_large);
    // Reading ahead could swallow the first bytes of the negotiated protocol, and a ByteStream has
    // no way to put them back.
    if (auto ec = co_await read_exact(s, std::span(prefix + have, 1))) co_return ec;
    ++have;
    auto d = varint::decode(std::span<const std::uint8_t>(prefix, have));
    if (d.status == varint::Status::malformed) co_return make_error_code(Error::malformed);
    if (d.status == varint::Status::ok) {
      len = d.value;
      break;
    }
  }
  // The length comes from the peer, so it is bounded before the body is allocated. Zero is refused
  // because even an empty line has its newline, and body.back() below needs a byte.
  if (len > kMaxMessageSize) co_return make_error_code(Error::too_large);
  if (len == 0) co_return make_error_code(Error::malformed);
  std::string body(static_cast<std::size_t>(len), '\0');
  if (auto ec = co_await read_exact(s, std::span(reinterpret_cast<std::uint8_t*>(body.data()), body.size())))
    co_return ec;
  if (body.back() != '\n') co_return make_error_code(Error::malformed);
  body.pop_back();
  co_return body;
}

// A failure after the deadline fired is reported as the time-out it is.
error_code failure(const StreamDeadline& deadline, error_code ec) {
  return deadline.expired() ? make_error_code(Error::timed_out) : ec;
}

}  // namespace

const boost::system::error_category& error_category() {
  // Error codes match only within the same category, so every code refers to this single instance.
  static const Category category;
  return category;
}

// The extra 1 counts the newline added on the wire. A newline inside the name is refused because
// it is the line terminator.
bool valid_protocol(std::string_view name) {
  return !name.empty() && name.front() == '/' && name.size() + 1 <= kMaxMessageSize &&
         name.find('\n') == std::string_view::npos;
}

// The length includes the newline: "/a" becomes the byte 3 followed by '/', 'a' and '\n'.
void append_message(std::vector<std::uint8_t>& out, std::string_view line) {
  varint::append(out, line.size() + 1);
  out.insert(out.end(), line.begin(), line.end());
  out.push_back('\n');
}

// Nests complete messages inside an outer one. For the single name "/a" the body is its 4-byte
// message plus a closing newline, 5 bytes in all.
void append_list(std::vector<std::uint8_t>& out, std::span<const std::string> protocols) {
  std::vector<std::uint8_t> body;
  for (const auto& p : protocols) append_message(body, p);
  body.push_back('\n');
  varint::append_frame(out, body);
}

// An incomplete message yields a default Decoded, so the caller can retry with more bytes. On
// success the line is a view into `in`, valid only as long as those bytes, and consumed says where
// the next message starts.
Decoded decode_message(std::span<const std::uint8_t> in) {
  auto f = varint::decode_frame(in, kMaxMessageSize);
  switch (f.status) {
    case varint::FrameStatus::need_more:
      return {};
    case varint::FrameStatus::malformed:
      return {Status::malformed};
    case varint::FrameStatus::too_large:
      return {Status::too_large};
    case varint::FrameStatus::ok:
      break;
  }
  if (f.payload.empty() || f.payload.back() != '\n') return {Status::malformed};
  return {Status::ok,
          std::string_view(reinterpret_cast<const char*>(f.payload.data()), f.payload.size() - 1), f.consumed};
}

// All or nothing: one truncated or invalid entry rejects the whole list, while empty text gives an
// empty list. Names are copied out, so the result does not depend on `text`.
std::optional<std::vector<std::string>> decode_list(std::string_view text) {
  // The text is the list's body without its final newline: lp(p '\n') repeated.
  auto rest = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  std::vector<std::string> out;
  while (!rest.empty()) {
    auto d = decode_message(rest);
    if (d.status != Status::ok || !valid_protocol(d.line)) return std::nullopt;
    out.emplace_back(d.line);
    rest = rest.subspan(d.consumed);
  }
  return out;
}

asio::awaitable<Result<std::string>> select(ByteStream& stream, std::vector<std::string> protocols, Timeout timeout) {
  // Checked before anything is written, so a bad or empty list of names leaves the stream
  // untouched.
  if (protocols.empty() || !std::all_of(protocols.begin(), protocols.end(), [](auto& p) { return valid_protocol(p); }))
    co_return make_error_code(Error::invalid_protocol);
  StreamDeadline deadline(stream, timeout);

  std::vector<std::uint8_t> out;
  append_message(out, kProtocolId);
  // The first proposal travels with the header instead of waiting for the peer's, which saves a
  // round trip.
  append_message(out, protocols[0]);
  if (auto ec = co_await stream.write(out)) co_return failure(deadline, ec);

  auto header = co_await read_message(stream);
  if (!header) co_return failure(deadline, header.error());
  if (*header != kProtocolId) co_return make_error_code(Error::not_multistream);

  // One proposal is outstanding at a time, and i is its index. With two names, a first refusal
  // moves i to 1 and sends the second name; another refusal makes i equal 2 and ends in refused.
  for (std::size_t i = 0;;) {
    auto reply = co_await read_message(stream);
    if (!reply) co_return failure(deadline, reply.error());
    if (*reply == protocols[i]) co_return std::move(protocols[i]);
    if (*reply != kNotAvailable) co_return make_error_code(Error::unexpected);
    if (++i == protocols.size()) co_return make_error_code(Error::refused);
    out.clear();
    append_message(out, protocols[i]);
    if (auto ec = co_await stream.write(out)) co_return failure(deadline, ec);
  }
}

asio::awaitable<Result<std::string>> accept(ByteStream& stream, std::function<bool(std::string_view)> supported,
                                            std::vector<std::string> listed, Timeout timeout) {
  StreamDeadline deadline(stream, timeout);

  // Our header goes out before we read theirs: a dialer that waits for it
  // before proposing must not deadlock against us.
  std::vector<std::uint8_t> out;
  append_message(out, kProtocolId);
  if (auto ec = co_await stream.write(out)) co_return failure(deadline, ec);

  auto header = co_await read_message(stream);
  if (!header) co_return failure(deadline, header.error());
  if (*header != kProtocolId) co_return make_error_code(Error::not_multistream);

  // A list request uses up a round just like a refused name, so a peer cannot keep the negotiation
  // going by asking repeatedly.
  for (std::size_t round = 0; round < kMaxProposals; ++round) {
    auto proposal = co_await read_message(stream);
    if (!proposal) co_return failure(deadline, proposal.error());
    out.clear();
    // The validity test comes first, so the callback only sees well-formed names.
    const bool agreed = valid_protocol(*proposal) && supported(*proposal);
    if (agreed)
      append_message(out, *proposal);
    else if (*proposal == kList && !listed.empty())
      append_list(out, listed);
    else
      append_message(out, kNotAvailable);
    if (auto ec = co_await stream.write(out)) co_return failure(deadline, ec);
    // Returns only after the echoed name has been written, since the dialer takes that echo as the
    // agreement.
    if (agreed) co_return std::move(*proposal);
  }
  co_return make_error_code(Error::too_many_proposals);
}

}  // namespace p2p::multistream
