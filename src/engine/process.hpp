#pragma once
// The whole process around the engine main: builds the runtime, runs the
// engine main on the calling thread, and ends the process with its status
// (101 on a fault, 1 on a returned error). Never returns.
//
// The node itself runs with the console's default limits; tests build a
// node with short ones to reach every time limit in seconds.
#include "console/config.hpp"

namespace engine {

[[noreturn]] void run_process(int argc, const console::Limits& limits);

// Lowers the calling thread to the peer threads' priority. The engine
// thread calls it once the console is up: from then on its work is the
// peers' (discovery, routing, gossip), which yields to the console as the
// connections' own threads do.
void lower_to_peer_priority();

}  // namespace engine
