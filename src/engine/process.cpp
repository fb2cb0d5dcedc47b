#include "engine/process.hpp"

#include "engine/startup.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <google/protobuf/stubs/logging.h>

#include <sys/resource.h>
#include <unistd.h>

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

// Peer connection work yields to the console when the processors are
// short: each of those threads runs at a lower priority than the rest of
// the process (on Linux a thread's nice value is its own).
constexpr int kPeerThreadNice = 10;

void lower_peer_threads(runtime::Runtime& peers) {
  for (std::size_t i = 0; i < peers.worker_count(); ++i) boost::asio::post(peers.next_worker(), lower_to_peer_priority);
}

}  // namespace

void lower_to_peer_priority() { (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kPeerThreadNice); }

void run_process(int argc, const console::Limits& limits) {
  // Libraries keep their diagnostics to themselves.
  google::protobuf::SetLogHandler(&discard_log);

  std::unique_ptr<runtime::Runtime> rt;
  // The peer connections' worker threads, apart from the console's (only
  // its workers run; its engine context stays idle). A LAN full of nodes
  // starting together brings a burst of handshakes and Kademlia answers;
  // on shared threads every console request would queue behind that
  // burst, on threads of their own the scheduler serves both.
  std::unique_ptr<runtime::Runtime> peers;
  try {
    rt = std::make_unique<runtime::Runtime>();
    peers = std::make_unique<runtime::Runtime>();
    lower_peer_threads(*peers);
  } catch (const std::exception& e) {
    fault(std::string("Failed building the Runtime: ") + e.what());
  }

  int status = 0;
  boost::asio::co_spawn(rt->engine(), engine_main(*rt, peers->worker_source(), argc, limits),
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
