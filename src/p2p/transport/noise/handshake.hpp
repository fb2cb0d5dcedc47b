#pragma once
// The libp2p Noise handshake (libp2p noise document): XX where each side's
// s-carrying message also carries a NoiseHandshakePayload proving that its
// libp2p identity key owns its Noise static key:
//
//   identity_key = PublicKey protobuf of the identity key
//   identity_sig = sign(identity, "noise-libp2p-static-key:" || static X25519 public key)
//
// We send no extensions (so peers negotiate the muxer with
// multistream-select) and ignore the peer's. The static X25519 key is fresh
// for every handshake. No I/O: the session feeds messages in and out.
#include "p2p/core/keys.hpp"
#include "p2p/core/peer_id.hpp"
#include "p2p/transport/noise/codec.hpp"

#include <boost/system/result.hpp>

#include <optional>
#include <span>
#include <vector>

namespace p2p::noise {

// Our payload: identity key and its signature over `static_key`.
std::vector<std::uint8_t> make_payload(const Keypair& identity, const DhPublic& static_key);

struct RemoteIdentity {
  PeerId peer;
  PublicKey key;
};

// Checks a peer's payload against the static key it sent in the handshake,
// and names the peer. Errors: bad_payload, unsupported_key, bad_signature.
boost::system::result<RemoteIdentity> verify_payload(std::span<const std::uint8_t> payload,
                                                     const DhPublic& remote_static);

class Handshake {
 public:
  enum class Next { write, read, done, failed };

  // The dialer. With `expected`, a peer with another id is refused
  // (Error::peer_mismatch) before we reveal our own identity.
  static boost::system::result<Handshake> initiator(const Keypair& identity, std::optional<PeerId> expected);
  static boost::system::result<Handshake> responder(const Keypair& identity);
  // With a given static key (tests and fuzzing).
  Handshake(Role role, const Keypair& identity, std::optional<PeerId> expected, DhKeypair static_key);

  Next next() const;
  // Our next message body (without the frame length).
  boost::system::result<std::vector<std::uint8_t>> write();
  // The peer's next message body. Any error is final.
  error_code read(std::span<const std::uint8_t> message);

  // After Next::done: who the peer is, and the transport ciphers (send,
  // receive), the latter once only.
  const RemoteIdentity& remote() const { return *remote_; }
  std::optional<std::pair<CipherState, CipherState>> into_ciphers();

 private:
  error_code fail(error_code ec);

  Keypair identity_;
  std::optional<PeerId> expected_;
  HandshakeState state_;
  std::optional<RemoteIdentity> remote_;
  bool failed_ = false;
  bool split_ = false;
};

}  // namespace p2p::noise
