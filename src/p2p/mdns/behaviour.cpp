#include "p2p/mdns/behaviour.hpp"

#include "p2p/mdns/codec.hpp"
#include "p2p/mdns/records.hpp"
#include "p2p/mdns/socket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace p2p::mdns {

namespace {

std::string link_key(const Interface& i) { return i.name + "/" + i.address.to_string(); }

// A one-label peer name of random letters and digits, 32 to 63 long (the
// label limit), new for every answer as the libp2p document suggests.
std::string random_peer_name(std::mt19937& rng) {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::uniform_int_distribution<std::size_t> length(32, 63), pick(0, kAlphabet.size() - 1);
  std::string name(length(rng), 'a');
  for (auto& c : name) c = kAlphabet[pick(rng)];
  return name;
}

}  // namespace

boost::system::result<std::shared_ptr<Behaviour>, std::string> Behaviour::create(asio::any_io_executor engine,
                                                                                  PeerId local, Config config) {
  if (const char* problem = config_problem(config)) return std::string(problem);
  auto interfaces = multicast_interfaces();
  if (!interfaces) return "listing the network interfaces failed: " + interfaces.error().message();
  auto behaviour = std::make_shared<Behaviour>(std::move(engine), std::move(local), std::move(config));
  behaviour->start();
  return behaviour;
}

Behaviour::Behaviour(asio::any_io_executor engine, PeerId local, Config config)
    : engine_(engine),
      local_(std::move(local)),
      config_(std::move(config)),
      found_(config_.max_discovered, config_.max_ttl),
      query_timer_(engine),
      expiry_timer_(engine),
      probe_(config_.probe_start) {}

Behaviour::~Behaviour() {
  alive_.reset();
  query_timer_.cancel();
  expiry_timer_.cancel();
  for (auto& [key, link] : links_) {
    boost::system::error_code ec;
    link->answer_timer.cancel();
    link->socket.close(ec);  // ends its receive loop
  }
}

std::vector<Interface> Behaviour::interfaces() const {
  std::vector<Interface> out;
  for (const auto& [key, link] : links_) out.push_back(link->iface);
  return out;
}

// mDNS runs on no connection: its handler never gets a stream.
std::unique_ptr<swarm::ConnectionHandler> Behaviour::new_handler(const swarm::ConnectionInfo&) {
  return std::make_unique<swarm::DummyHandler>();
}

void Behaviour::start() { query_round(); }

// ---- interfaces and queries ----

void Behaviour::refresh_interfaces() {
  auto now_up = multicast_interfaces();
  if (!now_up) return;  // keep what we have; the next round tries again
  std::map<std::string, Interface> wanted;
  for (auto& i : *now_up) wanted.emplace(link_key(i), std::move(i));
  for (auto it = links_.begin(); it != links_.end();) {
    if (wanted.contains(it->first)) {
      ++it;
      continue;
    }
    boost::system::error_code ec;
    it->second->answer_timer.cancel();
    it->second->socket.close(ec);
    it = links_.erase(it);
  }
  for (auto& [key, iface] : wanted) {
    if (links_.contains(key)) continue;
    auto socket = open_socket(engine_, iface);
    if (!socket) continue;  // tried again next round
    auto link = std::make_shared<Link>(engine_, iface, std::move(*socket));
    links_.emplace(key, link);
    asio::co_spawn(engine_, receive(this, alive_, link), asio::detached);
    // A new interface hears of us at once if we have addresses already.
    if (!listen_.empty()) request_answer(link, config_.announce_delay);
  }
}

void Behaviour::query_round() {
  refresh_interfaces();
  last_query_id_ = static_cast<std::uint16_t>(rng_());
  const auto datagram = query(last_query_id_);
  for (auto& [key, link] : links_) send(*link, datagram);
  // Probe on while rounds still bring peers we had not seen: on a LAN where
  // many nodes start at once an answer can be lost in the burst, and the
  // next round asks again rather than the next interval, minutes later.
  const bool growing = !answered_ || found_in_round_;
  found_in_round_ = false;
  if (growing && probe_ < config_.query_interval) {
    schedule_query(probe_);
    probe_ *= 2;
  } else {
    schedule_query(config_.query_interval);
  }
}

void Behaviour::schedule_query(Duration after) {
  query_timer_.expires_after(after);
  query_timer_.async_wait([this, alive = std::weak_ptr<int>(alive_)](boost::system::error_code ec) {
    if (ec || alive.expired()) return;
    query_round();
  });
}

void Behaviour::send(Link& link, const std::vector<std::uint8_t>& datagram) {
  boost::system::error_code ec;
  // Non-blocking: a full send buffer drops the datagram, as a lossy network would.
  link.socket.send_to(asio::buffer(datagram), asio::ip::udp::endpoint(kGroup, kPort), 0, ec);
}

// ---- answers ----

void Behaviour::on_new_listen_addr(const Multiaddr& address) {
  if (std::find(listen_.begin(), listen_.end(), address) != listen_.end()) return;
  listen_.push_back(address);
  // Announce unsolicited, so peers that asked before we listened learn of us.
  for (auto& [key, link] : links_) request_answer(link, config_.announce_delay);
}

void Behaviour::request_answer(const std::shared_ptr<Link>& link, Duration delay) {
  if (link->answer_pending) return;  // the one already planned covers this
  link->answer_pending = true;
  const auto at = std::max(Clock::now() + delay, link->last_answer + config_.min_answer_interval);
  link->answer_timer.expires_at(at);
  link->answer_timer.async_wait(
      [this, alive = std::weak_ptr<int>(alive_), weak = std::weak_ptr<Link>(link)](boost::system::error_code ec) {
        auto l = weak.lock();
        if (ec || alive.expired() || !l) return;
        l->answer_pending = false;
        answer(*l);
      });
}

void Behaviour::answer(Link& link) {
  link.last_answer = Clock::now();
  std::vector<Multiaddr> ours;
  for (const auto& a : addresses_for(link.iface, listen_))
    if (auto with_id = a.with_p2p(local_)) ours.push_back(std::move(*with_id));
  if (ours.empty()) return;
  // Multicast, with id 0, whoever asked: every peer on the link may use it.
  for (const auto& datagram : answers(0, random_peer_name(rng_), ours, static_cast<std::uint32_t>(config_.ttl.count())))
    send(link, datagram);
}

// ---- what arrives ----

asio::awaitable<void> Behaviour::receive(Behaviour* self, std::weak_ptr<int> alive, std::shared_ptr<Link> link) {
  // One byte more than the largest datagram we read, to notice larger ones.
  std::vector<std::uint8_t> buffer(kMaxPacket + 1);
  asio::steady_timer pause(link->socket.get_executor());
  for (;;) {
    asio::ip::udp::endpoint from;
    auto [ec, n] = co_await link->socket.async_receive_from(asio::buffer(buffer), from,
                                                            asio::as_tuple(asio::use_awaitable));
    if (alive.expired() || !link->socket.is_open() || ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // A transient error (an ICMP report on the socket, memory): go on
      // after a breath rather than spin on it.
      pause.expires_after(std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      if (alive.expired() || !link->socket.is_open()) co_return;
      continue;
    }
    if (n > kMaxPacket) continue;
    self->on_datagram(*link, std::span<const std::uint8_t>(buffer.data(), n), from);
  }
}

void Behaviour::on_datagram(const Link& link, std::span<const std::uint8_t> datagram,
                            const asio::ip::udp::endpoint& from) {
  auto packet = parse(datagram);
  if (!packet || !from.address().is_v4()) return;
  const auto source = from.address().to_v4();
  if (asks_for_service(*packet)) {
    // Our own query comes back through the multicast loop; a second node on
    // this machine sends from the same address but with its own id.
    const bool ours = packet->id == last_query_id_ &&
                      std::any_of(links_.begin(), links_.end(), [&](const auto& l) { return l.second->iface.address == source; });
    if (!ours) {
      for (auto& [key, l] : links_)
        if (l.get() == &link) request_answer(l, Duration::zero());
    }
    return;
  }
  auto found = found_peers(*packet, local_);
  if (found.empty()) return;
  answered_ = true;
  for (auto& f : found) f.address = as_seen_from(f.address, source);
  auto fresh = found_.observe(found, Clock::now());
  if (!fresh.empty()) {
    found_in_round_ = true;
    out_.push_back(swarm::GenerateEvent{Discovered{std::move(fresh)}});
    wake();
  }
  schedule_expiry();
}

// ---- expiry ----

void Behaviour::schedule_expiry() {
  auto next = found_.next_expiry();
  if (!next) return;
  expiry_timer_.expires_at(*next);
  expiry_timer_.async_wait([this, alive = std::weak_ptr<int>(alive_)](boost::system::error_code ec) {
    if (ec || alive.expired()) return;
    expire();
  });
}

void Behaviour::expire() {
  auto gone = found_.expire(Clock::now());
  if (!gone.empty()) {
    out_.push_back(swarm::GenerateEvent{Expired{std::move(gone)}});
    wake();
  }
  schedule_expiry();
}

std::vector<Multiaddr> Behaviour::addresses_of_peer(const PeerId& peer) { return found_.addresses_of(peer); }

std::optional<swarm::ToSwarm> Behaviour::poll() {
  if (out_.empty()) return std::nullopt;
  swarm::ToSwarm r = std::move(out_.front());
  out_.pop_front();
  return r;
}

}  // namespace p2p::mdns
