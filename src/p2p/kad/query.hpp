#pragma once
// One iterative lookup towards a target key, without I/O: the peers known
// so far ordered by distance, which of them were asked and how they
// answered. The lookup asks the closest peers not asked yet, at most
// `parallelism` at a time, learns closer peers from the answers, and ends
// once each of the K closest peers it still counts (those that did not
// fail) has answered, or when it has nobody left to ask. Plain data of the
// engine thread; the behaviour sends the requests and reports the answers.
#include "p2p/kad/key.hpp"

#include <cstddef>
#include <vector>

namespace p2p::kad {

class ClosestPeers {
 public:
  ClosestPeers(Key target, std::size_t k, std::size_t parallelism, std::size_t max_candidates);

  // A peer worth asking (from the routing table or from an answer); known
  // peers are left as they are. The farthest peers beyond the candidate
  // bound are forgotten, unless they were asked already.
  void add(const PeerId& peer);
  // The peers to ask now; they count as waiting until answered or failed.
  std::vector<PeerId> next();
  void succeeded(const PeerId& peer);
  void failed(const PeerId& peer);

  bool finished() const;
  // The peers that answered, closest first, at most K.
  std::vector<PeerId> closest() const;
  std::size_t waiting() const;
  bool empty() const { return candidates_.empty(); }
  bool contains(const PeerId& peer) const;
  const Key& target() const { return target_; }

 private:
  enum class State { fresh, waiting, succeeded, failed };
  struct Candidate {
    PeerId peer;
    Distance distance;
    State state = State::fresh;
  };
  Candidate* find(const PeerId& peer);

  Key target_;
  std::size_t k_;
  std::size_t parallelism_;
  std::size_t max_candidates_;
  std::vector<Candidate> candidates_;  // nearest first
};

}  // namespace p2p::kad
