#pragma once
// Settings of UPnP port mapping (the common libp2p defaults, where the
// gateway client lets them be set).
#include <chrono>
#include <string>

namespace p2p::upnp {

using namespace std::chrono_literals;

struct Config {
  // How long the SSDP search waits for gateways to answer.
  std::chrono::milliseconds search_time = 2000ms;
  // The lease asked for, and how often a mapping is renewed (well before
  // the lease runs out).
  std::chrono::seconds lease = 3600s;
  std::chrono::seconds renew_every = 1800s;
  // Shown in the gateway's list of mappings.
  std::string description = "tavrin_core";
};

}  // namespace p2p::upnp
