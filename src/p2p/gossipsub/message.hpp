#pragma once
// Signed pubsub messages (the StrictSign policy): every message carries its
// author's peer id in `from`, an 8-byte sequence number and a signature by
// the author's key over "libp2p-pubsub:" || the message's fields 1 to 4
// protobuf-encoded, and is identified by author and sequence number.
#include "p2p/core/keys.hpp"
#include "p2p/core/peer_id.hpp"
#include "p2p/core/proto/rpc.pb.h"

#include <boost/system/error_code.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

namespace p2p::gossipsub {

// Opaque; compared as bytes. Ours is base58(from) followed by the decimal
// sequence number, as rust-libp2p forms it; other stacks form theirs
// differently, which costs only some redundant IWANTs between them.
using MessageId = std::string;

enum class Invalid {
  no_topic = 1,
  no_source,
  bad_source,     // `from` is not a peer id
  no_seqno,
  bad_seqno,      // not 8 bytes
  no_signature,
  bad_key,        // `key` does not decode, or does not match `from`
  bad_signature,
  own_message,    // our own id as author, but it came from a peer
};
const boost::system::error_category& invalid_category();
inline boost::system::error_code make_error_code(Invalid e) { return {static_cast<int>(e), invalid_category()}; }

// A message's fields where they lie in the bytes that carried it (absent:
// the field was not there), so a received message is checked and forwarded
// without decoding its data into a copy.
struct MessageView {
  using Field = std::optional<std::span<const std::uint8_t>>;
  Field from, data, seqno, topic, signature, key;
};
MessageView view_of(const pb::Message& message);

// The id of a message whose `from` and `seqno` are well formed.
MessageId message_id(const pb::Message& message);
MessageId message_id(const MessageView& message);

// The bytes a signature covers.
std::vector<std::uint8_t> signing_input(const pb::Message& message);
// The same, written over `out` (reused between messages).
void signing_input(const MessageView& message, std::vector<std::uint8_t>& out);

// A message by us: `from` = our id, the sequence number, the signature; no
// `key` (an Ed25519 key is inlined in the peer id).
pb::Message sign_message(const Keypair& keypair, const PeerId& self, const std::string& topic,
                         std::span<const std::uint8_t> data, std::uint64_t seqno);

// Checks a received message. `local` is our own id. nullopt: valid.
std::optional<Invalid> validate(const pb::Message& message, const PeerId& local);
// The same; `scratch` holds the signing input.
std::optional<Invalid> validate(const MessageView& message, const PeerId& local, std::vector<std::uint8_t>& scratch);

}  // namespace p2p::gossipsub

template <>
struct boost::system::is_error_code_enum<p2p::gossipsub::Invalid> : std::true_type {};
