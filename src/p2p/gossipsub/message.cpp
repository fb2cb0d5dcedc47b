/*
 * Builds, identifies and checks signed pubsub messages. The functions that take a protobuf message
 * first turn it into a view of spans over its strings, and the real work is done on that view.
 * Signing and validation build the covered bytes with the same signing_input, so what we sign is
 * laid out exactly as what we verify. A view owns nothing, so the message behind it must stay
 * alive and unchanged while the view is in use.
 */
#include "p2p/gossipsub/message.hpp"

#include "p2p/core/varint.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace p2p::gossipsub {

namespace {

// Part of the signed bytes, so a change here makes signatures of other peers fail to verify, and
// ours fail with them.
constexpr std::string_view kSigningPrefix = "libp2p-pubsub:";
constexpr std::size_t kSeqnoSize = 8;

class InvalidCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "p2p.gossipsub.invalid"; }
  std::string message(int ev) const override {
    switch (static_cast<Invalid>(ev)) {
      case Invalid::no_topic: return "message without a topic";
      case Invalid::no_source: return "message without an author";
      case Invalid::bad_source: return "the author is not a peer id";
      case Invalid::no_seqno: return "message without a sequence number";
      case Invalid::bad_seqno: return "the sequence number is not 8 bytes";
      case Invalid::no_signature: return "unsigned message";
      case Invalid::bad_key: return "the signing key does not match the author";
      case Invalid::bad_signature: return "the signature does not verify";
      case Invalid::own_message: return "a peer sent a message in our name";
    }
    // Reached for a value outside the enum, such as 0, which the cast above lets through.
    return "invalid message";
  }
};

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

const boost::system::error_category& invalid_category() {
  // One instance for the whole process, because categories without an id of their own compare by
  // address.
  static const InvalidCategory category;
  return category;
}

MessageView view_of(const pb::Message& m) {
  MessageView v;
  // The has_ tests keep an absent field apart from one that is present but empty; signing_input
  // encodes the second and skips the first.
  if (m.has_from()) v.from = bytes_of(m.from());
  if (m.has_data()) v.data = bytes_of(m.data());
  if (m.has_seqno()) v.seqno = bytes_of(m.seqno());
  if (m.has_topic()) v.topic = bytes_of(m.topic());
  if (m.has_signature()) v.signature = bytes_of(m.signature());
  if (m.has_key()) v.key = bytes_of(m.key());
  return v;
}

MessageId message_id(const MessageView& message) {
  // A missing or malformed author leaves the first part of the id empty instead of failing, so
  // such ids say nothing about who wrote the message.
  auto from = message.from ? PeerId::from_bytes(*message.from) : std::nullopt;
  MessageId id = from ? from->to_base58() : std::string();
  std::uint64_t seqno = 0;
  // Read big-endian: the bytes 0 0 0 0 0 0 1 2 give 258, so the id ends in "258". Leading zeros do
  // not show in the id.
  if (message.seqno)
    for (std::uint8_t c : *message.seqno) seqno = (seqno << 8) | c;
  id += std::to_string(seqno);
  return id;
}

MessageId message_id(const pb::Message& message) { return message_id(view_of(message)); }

void signing_input(const MessageView& m, std::vector<std::uint8_t>& out) {
  // Fields 1 to 4 as protobuf encodes them, in field order; present but
  // empty stays present. Written straight into `out`: for a large message
  // this is the one copy of its data that checking it takes.
  const MessageView::Field* fields[] = {&m.from, &m.data, &m.seqno, &m.topic};
  // The exact size is worked out first because the writes below go through a bare pointer with no
  // bounds check. A topic "abc" adds 1 tag byte, 1 length byte and 3 bytes of text to the 14 of
  // the prefix.
  std::size_t size = kSigningPrefix.size();
  for (const auto* f : fields)
    if (*f) size += 1 + varint::encoded_size((*f)->size()) + (*f)->size();
  out.resize(size);
  std::uint8_t* at = out.data();
  at = std::copy(kSigningPrefix.begin(), kSigningPrefix.end(), at);
  for (std::size_t i = 0; i < 4; ++i) {
    // An absent field writes nothing, but the index still moves on. The tag comes from i + 1, so
    // the array must stay in field-number order: the topic at i = 3 gets (4 << 3) | 2 = 0x22.
    if (!*fields[i]) continue;
    const auto bytes = **fields[i];
    *at++ = static_cast<std::uint8_t>(((i + 1) << 3) | 2);  // length-delimited
    std::array<std::uint8_t, varint::kMaxBytes> len{};
    const std::size_t n = varint::encode(bytes.size(), len);
    at = std::copy_n(len.begin(), n, at);
    if (!bytes.empty()) at = std::copy(bytes.begin(), bytes.end(), at);
  }
}

std::vector<std::uint8_t> signing_input(const pb::Message& message) {
  std::vector<std::uint8_t> out;
  signing_input(view_of(message), out);
  return out;
}

pb::Message sign_message(const Keypair& keypair, const PeerId& self, const std::string& topic,
                         std::span<const std::uint8_t> data, std::uint64_t seqno) {
  pb::Message m;
  m.set_from(self.bytes().data(), self.bytes().size());
  m.set_data(data.data(), data.size());
  std::string seq(kSeqnoSize, '\0');
  // Big-endian, as message_id reads it back: 258 ends in the bytes 1 and 2.
  for (std::size_t i = 0; i < kSeqnoSize; ++i) seq[i] = static_cast<char>(seqno >> (8 * (kSeqnoSize - 1 - i)));
  m.set_seqno(std::move(seq));
  m.set_topic(topic);
  // Signed last, once the four covered fields are set; changing one of them afterwards would break
  // the signature.
  const auto signature = keypair.sign(signing_input(m));
  m.set_signature(signature.data(), signature.size());
  return m;
}

// Runs the cheap field checks first and the signature check last, so a malformed message costs no
// cryptography. The first failing check decides the result. Whatever scratch held is overwritten.
std::optional<Invalid> validate(const MessageView& message, const PeerId& local, std::vector<std::uint8_t>& scratch) {
  if (!message.topic) return Invalid::no_topic;
  if (!message.from) return Invalid::no_source;
  auto author = PeerId::from_bytes(*message.from);
  if (!author) return Invalid::bad_source;
  if (!message.seqno) return Invalid::no_seqno;
  if (message.seqno->size() != kSeqnoSize) return Invalid::bad_seqno;
  if (!message.signature) return Invalid::no_signature;
  if (*author == local) return Invalid::own_message;

  std::optional<PublicKey> key;
  if (message.key) {
    key = PublicKey::decode(*message.key);
    // The key must yield the author's id; without this test a sender could sign with a key of its
    // own and name someone else as author.
    if (!key || PeerId::from_public_key(*message.key) != *author) return Invalid::bad_key;
  } else {
    key = author->public_key();
    if (!key) return Invalid::bad_key;  // a hashed id needs the key beside it
  }
  signing_input(message, scratch);
  if (!key->verify(scratch, *message.signature)) return Invalid::bad_signature;
  return std::nullopt;
}

std::optional<Invalid> validate(const pb::Message& message, const PeerId& local) {
  std::vector<std::uint8_t> scratch;
  return validate(view_of(message), local, scratch);
}

}  // namespace p2p::gossipsub
