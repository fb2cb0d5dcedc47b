/*
 * Keeps the candidates of a lookup in one list sorted by distance and moves each from fresh to
 * waiting and on to succeeded or failed. add feeds the list, while next hands out peers and marks
 * them. Those peers must be reported back through succeeded or failed, because finished stays
 * false while one of the closest K is waiting.
 */
#include "p2p/kad/query.hpp"

#include <algorithm>

namespace p2p::kad {

ClosestPeers::ClosestPeers(Key target, std::size_t k, std::size_t parallelism, std::size_t max_candidates)
    : target_(target), k_(k), parallelism_(parallelism), max_candidates_(std::max(max_candidates, k)) {}

ClosestPeers::Candidate* ClosestPeers::find(const PeerId& peer) {
  auto it = std::find_if(candidates_.begin(), candidates_.end(), [&](const Candidate& c) { return c.peer == peer; });
  return it == candidates_.end() ? nullptr : &*it;
}

void ClosestPeers::add(const PeerId& peer) {
  if (find(peer)) return;
  Candidate c{peer, distance(Key::of(peer), target_)};
  auto at = std::upper_bound(candidates_.begin(), candidates_.end(), c.distance,
                             [](const Distance& d, const Candidate& x) { return d < x.distance; });
  candidates_.insert(at, std::move(c));
  if (candidates_.size() <= max_candidates_) return;
  // Forget the farthest peer nobody has asked; waiting ones must stay to
  // take their answers.
  for (auto it = candidates_.end(); it != candidates_.begin();) {
    --it;
    // Answered and failed peers can go as well, even the one just added. If all are waiting, the
    // list stays above its bound.
    if (it->state != State::waiting) {
      candidates_.erase(it);
      return;
    }
  }
}

// Failed peers do not count towards K, so farther ones move up. With K 3, parallelism 2 and the
// states succeeded, failed, fresh, waiting, fresh, one request is out already and only the third
// peer is returned.
std::vector<PeerId> ClosestPeers::next() {
  std::vector<PeerId> out;
  std::size_t in_flight = waiting();
  std::size_t counted = 0;
  for (auto& c : candidates_) {
    if (counted == k_ || in_flight >= parallelism_) break;
    if (c.state == State::failed) continue;
    ++counted;
    if (c.state != State::fresh) continue;
    c.state = State::waiting;
    ++in_flight;
    out.push_back(c.peer);
  }
  return out;
}

void ClosestPeers::succeeded(const PeerId& peer) {
  if (auto* c = find(peer); c && c->state == State::waiting) c->state = State::succeeded;
}

void ClosestPeers::failed(const PeerId& peer) {
  if (auto* c = find(peer); c && c->state == State::waiting) c->state = State::failed;
}

// An empty list, or one where all failed, is finished too. With K 2, the states succeeded, failed,
// succeeded, fresh end the lookup.
bool ClosestPeers::finished() const {
  std::size_t counted = 0;
  for (const auto& c : candidates_) {
    if (counted == k_) break;
    if (c.state == State::failed) continue;
    if (c.state != State::succeeded) return false;
    ++counted;
  }
  return true;
}

std::vector<PeerId> ClosestPeers::closest() const {
  std::vector<PeerId> out;
  for (const auto& c : candidates_) {
    if (out.size() == k_) break;
    if (c.state == State::succeeded) out.push_back(c.peer);
  }
  return out;
}

bool ClosestPeers::contains(const PeerId& peer) const {
  return std::any_of(candidates_.begin(), candidates_.end(), [&](const Candidate& c) { return c.peer == peer; });
}

std::size_t ClosestPeers::waiting() const {
  return static_cast<std::size_t>(
      std::count_if(candidates_.begin(), candidates_.end(), [](const Candidate& c) { return c.state == State::waiting; }));
}

}  // namespace p2p::kad
