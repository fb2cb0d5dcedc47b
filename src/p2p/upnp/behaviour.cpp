#include "p2p/upnp/behaviour.hpp"

#include "runtime/run_blocking.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address_v4.hpp>

namespace p2p::upnp {

namespace {

// The TCP port of /ip4/<private>/tcp/<port>: only such a listener sits
// behind a gateway that could forward to it.
std::optional<std::uint16_t> private_tcp_port(const Multiaddr& a) {
  const auto& cs = a.components();
  if (cs.size() < 2 || cs[0].protocol != Protocol::ip4 || cs[0].value.size() != 4 || cs[1].protocol != Protocol::tcp)
    return std::nullopt;
  const auto b = cs[0].value;
  const bool is_private = b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168);
  if (!is_private) return std::nullopt;
  return cs[1].port();
}

}  // namespace

Behaviour::Behaviour(asio::any_io_executor engine, Config config, MapPort map)
    : engine_(engine), config_(std::move(config)), map_(std::move(map)), renew_timer_(engine) {}

Behaviour::~Behaviour() { renew_timer_.cancel(); }

std::unique_ptr<swarm::ConnectionHandler> Behaviour::new_handler(const swarm::ConnectionInfo&) {
  return std::make_unique<swarm::DummyHandler>();
}

void Behaviour::on_new_listen_addr(const Multiaddr& address) {
  if (port_) return;  // one attempt per node
  port_ = private_tcp_port(address);
  if (port_) attempt();
}

void Behaviour::attempt() {
  // The search blocks for seconds: the blocking pool does it, and the
  // outcome comes back here only if the behaviour still exists.
  auto task = [map = map_, config = config_, port = *port_, alive = std::weak_ptr<int>(alive_),
               this]() -> asio::awaitable<void> {
    auto call = [map, config, port] { return map(config, port); };
    std::optional<Mapping> mapping = co_await runtime::run_blocking(std::move(call));
    if (alive.expired()) co_return;
    done(std::move(mapping));
  };
  asio::co_spawn(engine_, std::move(task), asio::detached);
}

void Behaviour::done(std::optional<Mapping> mapping) {
  if (!mapping) {
    // Quietly: one event, no retry. A renewal that fails leaves the
    // mapping to lapse with its lease.
    if (!mapped_) out_.push_back(swarm::GenerateEvent{NoGateway{}});
    mapped_ = false;
  } else {
    if (!mapped_) out_.push_back(swarm::GenerateEvent{Mapped{std::move(*mapping)}});
    mapped_ = true;
    renew_timer_.expires_after(config_.renew_every);
    renew_timer_.async_wait([this, alive = std::weak_ptr<int>(alive_)](boost::system::error_code ec) {
      if (ec || alive.expired()) return;
      attempt();
    });
  }
  wake();
}

std::optional<swarm::ToSwarm> Behaviour::poll() {
  if (out_.empty()) return std::nullopt;
  swarm::ToSwarm r = std::move(out_.front());
  out_.pop_front();
  return r;
}

}  // namespace p2p::upnp
