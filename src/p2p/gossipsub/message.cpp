#include "p2p/gossipsub/message.hpp"

#include <string_view>

namespace p2p::gossipsub {

namespace {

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
    return "invalid message";
  }
};

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::uint64_t seqno_value(const std::string& seqno) {
  std::uint64_t v = 0;
  for (unsigned char c : seqno) v = (v << 8) | c;
  return v;
}

}  // namespace

const boost::system::error_category& invalid_category() {
  static const InvalidCategory category;
  return category;
}

MessageId message_id(const pb::Message& message) {
  auto from = PeerId::from_bytes(bytes_of(message.from()));
  MessageId id = from ? from->to_base58() : std::string();
  id += std::to_string(seqno_value(message.seqno()));
  return id;
}

std::vector<std::uint8_t> signing_input(const pb::Message& message) {
  // Fields 1 to 4 as received: present-but-empty stays present.
  pb::Message unsigned_part;
  if (message.has_from()) unsigned_part.set_from(message.from());
  if (message.has_data()) unsigned_part.set_data(message.data());
  if (message.has_seqno()) unsigned_part.set_seqno(message.seqno());
  if (message.has_topic()) unsigned_part.set_topic(message.topic());
  std::vector<std::uint8_t> out(kSigningPrefix.begin(), kSigningPrefix.end());
  const std::size_t prefix = out.size();
  out.resize(prefix + unsigned_part.ByteSizeLong());
  unsigned_part.SerializeWithCachedSizesToArray(out.data() + prefix);
  return out;
}

pb::Message sign_message(const Keypair& keypair, const PeerId& self, const std::string& topic,
                         std::span<const std::uint8_t> data, std::uint64_t seqno) {
  pb::Message m;
  m.set_from(self.bytes().data(), self.bytes().size());
  m.set_data(data.data(), data.size());
  std::string seq(kSeqnoSize, '\0');
  for (std::size_t i = 0; i < kSeqnoSize; ++i) seq[i] = static_cast<char>(seqno >> (8 * (kSeqnoSize - 1 - i)));
  m.set_seqno(std::move(seq));
  m.set_topic(topic);
  const auto signature = keypair.sign(signing_input(m));
  m.set_signature(signature.data(), signature.size());
  return m;
}

std::optional<Invalid> validate(const pb::Message& message, const PeerId& local) {
  if (!message.has_topic()) return Invalid::no_topic;
  if (!message.has_from()) return Invalid::no_source;
  auto author = PeerId::from_bytes(bytes_of(message.from()));
  if (!author) return Invalid::bad_source;
  if (!message.has_seqno()) return Invalid::no_seqno;
  if (message.seqno().size() != kSeqnoSize) return Invalid::bad_seqno;
  if (!message.has_signature()) return Invalid::no_signature;
  if (*author == local) return Invalid::own_message;

  std::optional<PublicKey> key;
  if (message.has_key()) {
    key = PublicKey::decode(bytes_of(message.key()));
    if (!key || PeerId::from_public_key(bytes_of(message.key())) != *author) return Invalid::bad_key;
  } else {
    key = author->public_key();
    if (!key) return Invalid::bad_key;  // a hashed id needs the key beside it
  }
  if (!key->verify(signing_input(message), bytes_of(message.signature()))) return Invalid::bad_signature;
  return std::nullopt;
}

}  // namespace p2p::gossipsub
