/*
 * Searches the LAN for gateways, picks a connected one and asks it to forward the port, each step
 * using what the one before it filled in and the first failure of these ending the call with
 * nothing.
 */
#include "p2p/upnp/gateway.hpp"

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>

#include <memory>

namespace p2p::upnp {

namespace {

struct DevlistFree {
  void operator()(UPNPDev* d) const { freeUPNPDevlist(d); }
};
// FreeUPNPUrls frees only the strings inside, so the struct from new needs its own delete.
struct UrlsFree {
  void operator()(UPNPUrls* u) const {
    FreeUPNPUrls(u);
    delete u;
  }
};

}  // namespace

std::optional<Mapping> map_port(const Config& config, std::uint16_t port) {
  int error = 0;
  std::unique_ptr<UPNPDev, DevlistFree> devices(
      upnpDiscover(static_cast<int>(config.search_time.count()), nullptr, nullptr, UPNP_LOCAL_PORT_ANY, 0, 2, &error));
  if (!devices) return std::nullopt;
  // Zeroed, so the deleter finds null pointers if no gateway fills them in.
  std::unique_ptr<UPNPUrls, UrlsFree> urls(new UPNPUrls{});
  IGDdatas data{};
  char lan[64] = {};
  // 1: a gateway that says it is connected; anything else is of no use.
  if (UPNP_GetValidIGD(devices.get(), urls.get(), &data, lan, sizeof lan) != 1) return std::nullopt;
  const std::string port_text = std::to_string(port);
  const std::string lease = std::to_string(config.lease.count());
  if (UPNP_AddPortMapping(urls->controlURL, data.first.servicetype, port_text.c_str(), port_text.c_str(), lan,
                          config.description.c_str(), "TCP", nullptr, lease.c_str()) != UPNPCOMMAND_SUCCESS)
    return std::nullopt;
  Mapping m{lan, {}, port};
  char external[64] = {};
  // A failure here leaves external_address empty but keeps the mapping.
  if (UPNP_GetExternalIPAddress(urls->controlURL, data.first.servicetype, external) == UPNPCOMMAND_SUCCESS)
    m.external_address = external;
  return m;
}

}  // namespace p2p::upnp
