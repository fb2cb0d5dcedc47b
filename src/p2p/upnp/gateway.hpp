#pragma once
// The UPnP Internet Gateway Device client (miniupnpc): an SSDP search for
// a gateway, then a TCP port mapping on it. Blocking: call it on the
// blocking pool, never on the engine thread.
#include "p2p/upnp/config.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace p2p::upnp {

struct Mapping {
  std::string internal_address;  // ours, as the gateway sees the LAN
  std::string external_address;  // the gateway's public address, if it tells
  std::uint16_t port = 0;        // the same outside as inside
};

// Maps TCP `port` on the first connected gateway to the same port of ours.
// Nothing when no gateway answers or the gateway refuses.
std::optional<Mapping> map_port(const Config& config, std::uint16_t port);

}  // namespace p2p::upnp
