#include "engine/process.hpp"

#include "engine/startup.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <google/protobuf/stubs/logging.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>

namespace engine {

namespace {

[[noreturn]] void fault(const std::string& message) {
  std::cout.flush();
  std::cerr << "fatal: " << message << std::endl;
  std::_Exit(101);
}

void discard_log(google::protobuf::LogLevel, const char*, int, const std::string&) {}

}  // namespace

void run_process(int argc, const console::Limits& limits) {
  // Libraries keep their diagnostics to themselves.
  google::protobuf::SetLogHandler(&discard_log);

  std::unique_ptr<runtime::Runtime> rt;
  try {
    rt = std::make_unique<runtime::Runtime>();
  } catch (const std::exception& e) {
    fault(std::string("Failed building the Runtime: ") + e.what());
  }

  int status = 0;
  boost::asio::co_spawn(rt->engine(), engine_main(*rt, argc, limits),
                        [&](std::exception_ptr ep, std::optional<std::string> error) {
                          if (ep) {
                            try {
                              std::rethrow_exception(ep);
                            } catch (const std::exception& e) {
                              fault(e.what());
                            }
                          }
                          if (error) {
                            std::cout.flush();
                            std::cerr << "Error: " << *error << std::endl;
                            status = 1;
                          }
                          rt->engine().stop();
                        });
  rt->run_engine();
  std::_Exit(status);
}

}  // namespace engine
