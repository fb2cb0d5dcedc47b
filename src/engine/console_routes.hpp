#pragma once
// The console's route table, made here at the composition root: the console
// serves whatever table it is given and knows none of the handlers that
// move data (transfers), so the libraries depend one way only.
#include "console/router.hpp"

#include <vector>

namespace engine {

// Every route, in registration order.
std::vector<console::Route> console_routes();

}  // namespace engine
