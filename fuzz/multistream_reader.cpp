// multistream-select from an untrusted peer. The input is everything the
// peer sends before closing its side; the first byte picks what we play:
//   even  we are the listener (accepting "/a" and "/b/1.0.0")
//   odd   we are the dialer (proposing "/x", "/a", "/b/1.0.0")
// Either way the negotiation must end (agreement or an error) without reading
// past the last message it consumed. The codec's own decoder also runs over
// the input, and must agree on sizes.
#include "p2p/transport/memory_stream.hpp"
#include "p2p/transport/multistream.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>

namespace ms = p2p::multistream;

namespace {

void decode_all(std::span<const std::uint8_t> in) {
  while (!in.empty()) {
    auto d = ms::decode_message(in);
    if (d.status != ms::Status::ok) return;
    if (d.consumed == 0 || d.consumed > in.size() || d.line.size() + 1 > ms::kMaxMessageSize) std::abort();
    ms::decode_list(d.line);
    in = in.subspan(d.consumed);
  }
}

// How many bytes a successful negotiation consumes, worked out with the codec
// alone: the header, then messages up to the agreed one.
std::size_t expected_consumption(std::span<const std::uint8_t> in, bool we_listen,
                                 const std::vector<std::string>& ours) {
  std::size_t used = 0, next = 0;
  bool header = true;
  while (used < in.size()) {
    auto d = ms::decode_message(in.subspan(used));
    if (d.status != ms::Status::ok) break;
    used += d.consumed;
    if (header) {
      header = false;
      continue;
    }
    if (we_listen) {
      if (std::find(ours.begin(), ours.end(), d.line) != ours.end()) return used;
    } else {
      if (next < ours.size() && d.line == ours[next]) return used;
      ++next;
    }
  }
  return SIZE_MAX;
}

}  // namespace

// The body lives in a C++ function: GCC 12 gives lambdas inside an
// extern "C" function clashing symbol names.
static int fuzz_one(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool we_listen = (data[0] & 1) == 0;
  std::span<const std::uint8_t> peer_bytes(data + 1, size - 1);
  decode_all(peer_bytes);

  boost::asio::io_context io;
  auto [us, peer] = p2p::make_memory_pipe(io.get_executor(), 1 << 20);
  bool finished = false;
  boost::asio::co_spawn(
      io,
      [&, us = us.get(), peer = peer.get()]() -> boost::asio::awaitable<void> {
        (void)co_await peer->write(peer_bytes);
        (void)co_await peer->close_write();
        if (we_listen) {
          std::vector<std::string> listed{"/a", "/b/1.0.0"};
          auto r = co_await ms::accept(
              *us, [](std::string_view p) { return p == "/a" || p == "/b/1.0.0"; }, listed);
          if (r && *r != "/a" && *r != "/b/1.0.0") std::abort();
          if (r && us->readable_bytes() != peer_bytes.size() - expected_consumption(peer_bytes, true, listed))
            std::abort();
        } else {
          std::vector<std::string> proposals{"/x", "/a", "/b/1.0.0"};
          auto r = co_await ms::select(*us, proposals);
          if (r && *r != "/x" && *r != "/a" && *r != "/b/1.0.0") std::abort();
          if (r && us->readable_bytes() != peer_bytes.size() - expected_consumption(peer_bytes, false, proposals))
            std::abort();
        }
        finished = true;
      },
      boost::asio::detached);
  io.run();
  if (!finished) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { return fuzz_one(data, size); }
