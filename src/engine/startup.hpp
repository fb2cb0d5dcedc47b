#pragma once
// The engine main: the fixed start-up sequence, then the engine loop.
//
// Two failure kinds: a Fault (thrown) names the failed step and ends the
// process at once; a returned error ends the engine main, and the process
// prints "Error: " with it and exits with status 1.
#include "console/config.hpp"
#include "runtime/executor_source.hpp"
#include "runtime/line_writer.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace runtime {
class Runtime;
}

namespace engine {

struct Fault : std::runtime_error {
  Fault(const std::string& step, const std::string& cause) : std::runtime_error(step + ": " + cause) {}
};

// Error text on a returned error; never returns otherwise. Runs on the
// engine context (the main thread). The console runs on the runtime's
// workers, the node's peer connections on those `connections` gives.
// Every operator line goes to `output`, which the engine state hands on to
// the console. `limits` bound the console's clients (console/config.hpp).
boost::asio::awaitable<std::optional<std::string>> engine_main(runtime::Runtime& rt,
                                                               runtime::ExecutorSource connections, int argc,
                                                               std::shared_ptr<runtime::LineWriter> output,
                                                               console::Limits limits = {});

// The working directory in quoted form: double quotes around it, backslash
// and quote escaped, control characters written as escapes.
std::string quote_path(const std::string& path);

}  // namespace engine
