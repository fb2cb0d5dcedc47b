/*
 * Runs the libp2p side of the Noise handshake on top of state_, which handles the message patterns
 * themselves. The caller asks next() whose turn it is and calls write() or read() to match, until
 * it reports done; into_ciphers() then hands over the transport keys. write() attaches our signed
 * identity to the message that carries our static key, and read() checks the peer's identity and
 * stores it in remote_. An error from write() or read() sets failed_, after which the handshake
 * cannot continue.
 */
#include "p2p/transport/noise/handshake.hpp"

#include "p2p/core/proto/noise.pb.h"

#include <algorithm>

namespace p2p::noise {

namespace {

// Builds the bytes that get signed: the fixed prefix, then the static key. make_payload() and
// verify_payload() both use it, so any change here breaks agreement with peers.
std::vector<std::uint8_t> signed_message(const DhPublic& static_key) {
  std::vector<std::uint8_t> msg(kStaticKeySignaturePrefix.size() + static_key.size());
  auto key_start = std::ranges::copy(kStaticKeySignaturePrefix, msg.begin()).out;
  std::ranges::copy(static_key, key_start);
  return msg;
}

}  // namespace

std::vector<std::uint8_t> make_payload(const Keypair& identity, const DhPublic& static_key) {
  pb::NoiseHandshakePayload p;
  const auto key = identity.public_key_proto();
  const auto sig = identity.sign(signed_message(static_key));
  p.set_identity_key(key.data(), key.size());
  p.set_identity_sig(sig.data(), sig.size());
  std::vector<std::uint8_t> out(p.ByteSizeLong());
  p.SerializeToArray(out.data(), static_cast<int>(out.size()));
  return out;
}

boost::system::result<RemoteIdentity> verify_payload(std::span<const std::uint8_t> payload,
                                                     const DhPublic& remote_static) {
  pb::NoiseHandshakePayload p;
  // Both fields must be present; a payload that parses but lacks one is refused as bad_payload.
  if (!p.ParseFromArray(payload.data(), static_cast<int>(payload.size())) || !p.has_identity_key() ||
      !p.has_identity_sig())
    return make_error_code(Error::bad_payload);
  const auto& key_bytes = p.identity_key();
  auto key = PublicKey::decode(std::span(reinterpret_cast<const std::uint8_t*>(key_bytes.data()), key_bytes.size()));
  if (!key) return make_error_code(Error::bad_payload);
  if (!PublicKey::verifiable(key->type)) return make_error_code(Error::unsupported_key);
  const auto& sig = p.identity_sig();
  // The signature is checked over the static key received in this handshake, so a payload copied
  // from a handshake with another static key fails.
  if (!key->verify(signed_message(remote_static),
                   std::span(reinterpret_cast<const std::uint8_t*>(sig.data()), sig.size())))
    return make_error_code(Error::bad_signature);
  // The id comes from the canonical encoding of the key, as every
  // implementation derives it.
  auto peer = PeerId::from_public_key(key->encode());
  // The id was computed above, before the key is moved out.
  return RemoteIdentity{std::move(peer), std::move(*key)};
}

Handshake::Handshake(Role role, const Keypair& identity, std::optional<PeerId> expected, DhKeypair static_key)
    : identity_(identity), expected_(std::move(expected)), state_(role, std::move(static_key)) {}

boost::system::result<Handshake> Handshake::initiator(const Keypair& identity, std::optional<PeerId> expected) {
  auto s = DhKeypair::generate();
  if (!s) return make_error_code(Error::crypto_failure);
  return Handshake(Role::initiator, identity, std::move(expected), std::move(*s));
}

boost::system::result<Handshake> Handshake::responder(const Keypair& identity) {
  auto s = DhKeypair::generate();
  if (!s) return make_error_code(Error::crypto_failure);
  return Handshake(Role::responder, identity, std::nullopt, std::move(*s));
}

Handshake::Next Handshake::next() const {
  // Failure outranks the other states. split_ keeps the answer at done once the ciphers have been
  // taken.
  if (failed_) return Next::failed;
  if (split_ || state_.finished()) return Next::done;
  return state_.writes_next() ? Next::write : Next::read;
}

error_code Handshake::fail(error_code ec) {
  failed_ = true;
  return ec;
}

boost::system::result<std::vector<std::uint8_t>> Handshake::write() {
  // Calling out of turn is final too: it marks the handshake failed rather than just refusing the
  // call.
  if (next() != Next::write) return fail(make_error_code(Error::out_of_order));
  std::vector<std::uint8_t> payload;
  // Our identity goes with our static key: message 2 for the responder,
  // message 3 for the initiator. The first message has an empty payload.
  const bool carries_static = state_.role() == Role::responder || remote_.has_value();
  // remote_ tells the initiator's two writes apart: it is empty at message 1 and has been set by
  // reading message 2 before message 3 is written.
  if (carries_static) payload = make_payload(identity_, state_.local_static());
  std::vector<std::uint8_t> out;
  if (auto ec = state_.write_message(payload, out)) return fail(ec);
  return out;
}

error_code Handshake::read(std::span<const std::uint8_t> message) {
  if (next() != Next::read) return fail(make_error_code(Error::out_of_order));
  std::vector<std::uint8_t> payload;
  if (auto ec = state_.read_message(message, payload)) return fail(ec);
  // The first message's payload (empty from every libp2p peer) carries nothing we use.
  if (!state_.remote_static()) return {};
  auto who = verify_payload(payload, *state_.remote_static());
  if (!who) return fail(who.error());
  // An initiator gets here on message 2. fail() makes next() report failed, so the write() that
  // would send message 3 is refused.
  if (expected_ && who->peer != *expected_) return fail(make_error_code(Error::peer_mismatch));
  // Set only after the signature and the expected id have passed, so remote() must not be called
  // before then.
  remote_ = std::move(*who);
  return {};
}

std::optional<std::pair<CipherState, CipherState>> Handshake::into_ciphers() {
  if (next() != Next::done || split_) return std::nullopt;
  // Marked before splitting, so a split that yields nothing cannot be tried again.
  split_ = true;
  return state_.split();
}

}  // namespace p2p::noise
