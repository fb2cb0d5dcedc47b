/*
 * Derives the node's key pair and peer id from the machine identifier and the role. Reading the
 * identifier is kept apart from the derivation, so load_identity returns a read error while a key
 * generation failure leaves derive_identity as an exception.
 */
#include "engine/identity.hpp"

#include "engine/machine_id.hpp"
#include "util/secret_bytes.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <stdexcept>

namespace engine {

std::string hardware_fingerprint(std::string_view label, std::string_view machine_id) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  HMAC(EVP_sha256(), label.data(), static_cast<int>(label.size()),
       reinterpret_cast<const unsigned char*>(machine_id.data()), machine_id.size(), mac, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * len);
  for (unsigned i = 0; i < len; ++i) {
    // High nibble first: a byte 0xa7 becomes "a7", so SHA-256's 32 bytes give 64 characters.
    out.push_back(kHex[mac[i] >> 4]);
    out.push_back(kHex[mac[i] & 0xf]);
  }
  return out;
}

NodeIdentity derive_identity(InstanceRole role, std::string_view machine_id) {
  std::string fingerprint = hardware_fingerprint(identity_label(role), machine_id);
  util::SecretBytes<32> seed;  // zero-padded should the text ever be shorter
  // These 32 characters encode the first 16 bytes of the HMAC; changing the cut, label or letter
  // case changes the node's peer id.
  std::copy_n(fingerprint.begin(), std::min<std::size_t>(32, fingerprint.size()), seed.data());
  std::fill(fingerprint.begin(), fingerprint.end(), '\0');
  auto kp = p2p::Keypair::from_seed(seed.span());
  if (!kp) throw std::runtime_error("Ed25519 key generation failed");
  auto id = p2p::PeerId::from_public_key(*kp);
  return NodeIdentity{std::move(*kp), std::move(id)};
}

boost::system::result<NodeIdentity> load_identity(InstanceRole role) {
  auto machine_id = read_machine_id();
  if (!machine_id) return machine_id.error();
  return derive_identity(role, *machine_id);
}

}  // namespace engine
