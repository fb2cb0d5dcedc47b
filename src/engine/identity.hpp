#pragma once
// The node's machine-bound identity: an HMAC-SHA-256 fingerprint of the
// machine identifier keyed by the role's label, whose first 32 hex
// characters (as ASCII bytes, not decoded) seed the Ed25519 key pair.
// Nothing is stored: the same machine and role give the same peer id.
#include "engine/role.hpp"
#include "p2p/core/keys.hpp"
#include "p2p/core/peer_id.hpp"

#include <boost/system/result.hpp>

#include <string>
#include <string_view>

namespace engine {

// 64 lowercase hex characters.
std::string hardware_fingerprint(std::string_view label, std::string_view machine_id);

struct NodeIdentity {
  p2p::Keypair keypair;
  p2p::PeerId peer_id;
};

// Pure derivation from an identifier (tests use it directly).
NodeIdentity derive_identity(InstanceRole role, std::string_view machine_id);

// Reads the machine identifier; its failure is the only error.
boost::system::result<NodeIdentity> load_identity(InstanceRole role);

}  // namespace engine
