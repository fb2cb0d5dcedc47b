/*
 * Runs both sides of AutoNAT from swarm callbacks and one timer, queuing actions in out_ for
 * poll() to hand over in order. A request goes from serve() through judge() to a dial, and
 * dial_backs_ remembers whom to answer until a connection or a failure with that dial's id
 * arrives. A probe goes from the timer to a connected server's handler, and its result through
 * probe_done() into the confidence. Both sides read connections_, so it has to follow connections
 * as they open and close.
 */
#include "p2p/autonat/behaviour.hpp"

#include <algorithm>

namespace p2p::autonat {

namespace {

// Gives nullopt for an address with no ip4 or ip6 part, such as one made of a DNS name, so callers
// treat it as unusable.
std::optional<boost::asio::ip::address> first_ip(const Multiaddr& a) {
  for (const auto& c : a.components()) {
    if (c.protocol != Protocol::ip4 && c.protocol != Protocol::ip6) continue;
    boost::system::error_code ec;
    auto ip = boost::asio::ip::make_address(c.value_text(), ec);
    if (!ec) return ip;
  }
  return std::nullopt;
}

}  // namespace

// With a ceiling of 3, the first public answer flips unknown to public at confidence 0 and three
// more raise it to 3. Private answers then count down 2, 1, 0, and only the fourth in a row flips
// the status.
Reachability Confidence::observe(Reachability answer) {
  if (answer == Reachability::unknown) return status_;
  if (answer == status_) {
    confidence_ = std::min(confidence_ + 1, max_);
  } else if (confidence_ > 0) {
    --confidence_;
  } else {
    status_ = answer;
  }
  return status_;
}

Behaviour::Behaviour(asio::any_io_executor engine, PeerId local, Config config)
    : config_(std::make_shared<const Config>(std::move(config))),
      local_(std::move(local)),
      limiter_(*config_),
      confidence_(config_->confidence_max),
      timer_(engine) {
  schedule_probe(config_->first_probe_after);
}

// Cancelling ends a pending wait with an error. A wait that had already completed still runs its
// callback later, and the expired alive_ stops that one before it touches this object.
Behaviour::~Behaviour() { timer_.cancel(); }

std::unique_ptr<Behaviour::Handler> Behaviour::make_handler(const swarm::ConnectionInfo&) {
  return std::make_unique<handler::Handler>(config_);
}

void Behaviour::on_connection_established(const swarm::ConnectionInfo& info, std::size_t) {
  connections_[info.peer][info.id] = info.endpoint;
  // The swarm gives the new connection the id of the dial request, which is how a dial-back is
  // told from other connections.
  if (dial_backs_.contains(info.id)) finish_dial_back(info.id, info.endpoint.remote.with_p2p(info.peer));
}

void Behaviour::on_connection_closed(const swarm::ConnectionInfo& info, std::size_t) {
  auto it = connections_.find(info.peer);
  if (it == connections_.end()) return;
  it->second.erase(info.id);
  if (it->second.empty()) connections_.erase(it);
}

void Behaviour::on_dial_failure(const std::optional<PeerId>&, swarm::ConnectionId id, boost::system::error_code) {
  if (dial_backs_.contains(id)) finish_dial_back(id, std::nullopt);
}

void Behaviour::on_handler_event(const PeerId& peer, swarm::ConnectionId id, handler::ToBehaviour event) {
  std::visit(swarm::Overloaded{
                 [&](handler::Inbound& inbound) { serve(peer, id, inbound); },
                 [&](handler::ProbeDone& done) { probe_done(done); },
             },
             event);
}

void Behaviour::serve(const PeerId& peer, swarm::ConnectionId id, const handler::Inbound& inbound) {
  auto conns = connections_.find(peer);
  // The connection may have closed while the event was on its way; then there is no one to answer
  // and no observed address to judge by.
  if (conns == connections_.end() || !conns->second.contains(id)) return;
  const Multiaddr& observed = conns->second.at(id).remote;
  // dial_backs_ is keyed by dial, not by client, hence the scan.
  const bool dialling = std::any_of(dial_backs_.begin(), dial_backs_.end(), [&](const auto& d) { return d.second.client == peer; });
  Verdict v = judge(inbound.request, peer, observed, dialling, limiter_, *config_, Clock::now());
  if (v.status != Message::OK) {
    out_.push_back(notify_handler(peer, id, handler::Reply{inbound.id, response(v.status, v.text)}));
    return;
  }
  // A new connection, not the one the request came on: only that shows the
  // addresses are reachable.
  swarm::DialRequest dial;
  dial.addresses = std::move(v.addresses);
  // Recorded before the dial is queued, because the outcome is matched by dial.id alone and dial
  // is moved from on the next line.
  dial_backs_.emplace(dial.id, DialBack{peer, id, inbound.id});
  out_.push_back(std::move(dial));
}

// The dial must be in dial_backs_: the iterator is used unchecked, and both callers test for it
// first.
void Behaviour::finish_dial_back(swarm::ConnectionId dial, std::optional<Multiaddr> reached) {
  auto it = dial_backs_.find(dial);
  DialBack back = std::move(it->second);
  dial_backs_.erase(it);
  Message answer = reached ? response(Message::OK, "", reached) : response(Message::E_DIAL_ERROR, "dial failed");
  out_.push_back(notify_handler(back.client, back.asked_on, handler::Reply{back.request, std::move(answer)}));
  // Queued after the answer, which travels on asked_on, so closing the dialled connection does not
  // cut the answer off.
  if (reached) out_.push_back(swarm::CloseConnection{back.client, dial});
}

void Behaviour::schedule_probe(Clock::duration after) {
  // Setting a new expiry cancels the wait before it, so at most one probe stays scheduled and the
  // latest call wins.
  timer_.expires_after(after);
  timer_.async_wait([this, alive = std::weak_ptr<int>(alive_)](boost::system::error_code ec) {
    if (ec || alive.expired()) return;  // the behaviour may be gone by then
    probe();
    wake();
  });
}

void Behaviour::probe() {
  const auto now = Clock::now();
  probe_in_flight_.reset();  // one that never came back (its connection went) is given up
  // A server: a connected peer, not asked lately, at a global address.
  std::optional<std::pair<PeerId, swarm::ConnectionId>> server;
  for (const auto& [peer, conns] : connections_) {
    if (!config_->use_connected) break;
    if (auto last = last_asked_.find(peer); last != last_asked_.end() && now - last->second < config_->throttle_server_period)
      continue;
    for (const auto& [id, endpoint] : conns) {
      if (dial_backs_.contains(id)) continue;
      auto ip = first_ip(endpoint.remote);
      if (!ip || (config_->only_global_ips && !is_global(*ip))) continue;
      server.emplace(peer, id);
      break;
    }
    if (server) break;
  }
  std::vector<Multiaddr> candidates;
  for (const auto& a : listen_) {
    auto ip = first_ip(a);
    if (ip && (!config_->only_global_ips || is_global(*ip))) candidates.push_back(a);
  }
  if (!server || candidates.empty()) {
    schedule_probe(config_->retry_interval);  // nobody to ask, or nothing worth asking about
    return;
  }
  // Noted when asking, not when answered, so a silent server is passed over for the throttle
  // period too.
  last_asked_[server->first] = now;
  Message request;
  request.set_type(Message::DIAL);
  auto* info = request.mutable_dial()->mutable_peer();
  info->set_id(local_.bytes().data(), local_.bytes().size());
  for (const auto& a : candidates) info->add_addrs(a.bytes().data(), a.bytes().size());
  probe_in_flight_ = next_probe_++;
  out_.push_back(notify_handler(server->first, server->second, handler::Probe{*probe_in_flight_, std::move(request)}));
  // Should the answer never come, the next probe still does.
  schedule_probe(config_->probe_timeout + config_->retry_interval);
}

void Behaviour::probe_done(const handler::ProbeDone& done) {
  // Drops an answer to a probe already given up, which would otherwise count towards the
  // confidence and move the timer.
  if (!probe_in_flight_ || done.probe != *probe_in_flight_) return;
  probe_in_flight_.reset();
  Reachability answer = Reachability::unknown;
  std::optional<Multiaddr> address;
  if (done.response && done.response->has_dialresponse()) {
    const auto& r = done.response->dialresponse();
    if (r.status() == Message::OK && r.has_addr()) {
      address = Multiaddr::from_bytes(std::span(reinterpret_cast<const std::uint8_t*>(r.addr().data()), r.addr().size()));
      // An OK whose address does not parse stays unknown. So do refusals and failed probes: they
      // tell about the server or the stream, not about our reachability.
      if (address) answer = Reachability::public_;
    } else if (r.status() == Message::E_DIAL_ERROR) {
      answer = Reachability::private_;
    }
  }
  const Reachability before = confidence_.status();
  const Reachability after = confidence_.observe(answer);
  if (after != before) out_.push_back(swarm::GenerateEvent{StatusChanged{before, after, address}});
  // Replaces the fallback that probe() set. With the defaults, the next probe comes after 900 s at
  // full confidence and after 90 s otherwise.
  schedule_probe(confidence_.at_ceiling() ? config_->refresh_interval : config_->retry_interval);
}

std::optional<swarm::ToSwarm> Behaviour::poll() {
  if (out_.empty()) return std::nullopt;
  swarm::ToSwarm r = std::move(out_.front());
  out_.pop_front();
  return r;
}

}  // namespace p2p::autonat
