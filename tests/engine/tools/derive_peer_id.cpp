// derive_peer_id <First|Second> <machine-id-text>
// Prints the peer id the node derives for that role and machine identifier,
// so an independent libp2p implementation can check the derivation.
#include "engine/identity.hpp"
#include "engine/role.hpp"

#include <cstdio>
#include <string_view>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: derive_peer_id <First|Second> <machine-id-text>\n");
    return 2;
  }
  std::string_view role_name = argv[1];
  engine::InstanceRole role;
  if (role_name == "First") {
    role = engine::InstanceRole::First;
  } else if (role_name == "Second") {
    role = engine::InstanceRole::Second;
  } else {
    std::fprintf(stderr, "unknown role: %s\n", argv[1]);
    return 2;
  }
  auto identity = engine::derive_identity(role, argv[2]);
  std::printf("%s\n", identity.peer_id.to_base58().c_str());
  return 0;
}
