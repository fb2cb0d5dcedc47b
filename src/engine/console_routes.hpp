#pragma once
// The console's route table, made here at the composition root: the console
// serves whatever table it is given and knows none of the handlers that
// move data (transfers), so the libraries depend one way only.
#include "console/router.hpp"
#include "console/status_cache.hpp"

#include <memory>
#include <vector>

namespace engine {

// Every route, in registration order. /api/status and /metrics answer from
// `status` (which may be null only for a table whose paths alone are read,
// as labels for the counters).
std::vector<console::Route> console_routes(std::shared_ptr<console::StatusCache> status);

}  // namespace engine
