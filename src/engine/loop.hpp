#pragma once
// The engine loop: the rest of the process's life after start-up. Each
// iteration waits until the engine channel, the node or the status desk
// (the console's requests for a status snapshot) has something, then
// handles one item from one of them; the order in which they are tried is
// drawn at random each time, so a burst on one side cannot starve the
// others. End of the engine channel only removes it from the wait; the
// loop itself never ends.
#include "engine/node.hpp"
#include "engine/state/state.hpp"

#include <boost/asio/awaitable.hpp>

namespace engine {

// One node event: a new listen address is printed on `output`; each entry
// of an mDNS discovery, in order, is printed, added to Kademlia and made an
// explicit gossip peer (which dials it). Every other event is ignored.
void handle_event(Node& node, const p2p::swarm::SwarmEvent& event, runtime::LineWriter& output);

// Runs on the engine context; never returns unless cancelled (tests do).
// Answers the console's status requests queued on `desk`.
asio::awaitable<void> run_engine_loop(Node& node, runtime::Receiver<EngineCommand>& engine_rx, StatusDesk& desk,
                                      runtime::LineWriter& output);

}  // namespace engine
