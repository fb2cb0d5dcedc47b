// Varints, length-prefixed frames and multiaddrs from untrusted input. The
// same bytes go through every decoder; whatever decodes must re-encode to
// exactly what was read (there is one encoding of each value), and text and
// binary forms of a multiaddr must round-trip.
#include "p2p/core/multiaddr.hpp"
#include "p2p/core/varint.hpp"

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

using namespace p2p;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void varints(std::span<const std::uint8_t> in) {
  auto d = varint::decode(in);
  if (d.status == varint::Status::ok) {
    check(d.consumed >= 1 && d.consumed <= varint::kMaxBytes && d.value <= varint::kMaxValue);
    std::vector<std::uint8_t> again;
    varint::append(again, d.value);
    check(again.size() == d.consumed && std::equal(again.begin(), again.end(), in.begin()));
  }
  auto f = varint::decode_frame(in, 1000);
  if (f.status == varint::FrameStatus::ok) {
    check(f.payload.size() <= 1000 && f.consumed <= in.size());
    check(f.payload.data() + f.payload.size() == in.data() + f.consumed);
  }
}

void multiaddrs(std::span<const std::uint8_t> in) {
  if (auto a = Multiaddr::from_bytes(in)) {
    check(std::equal(a->bytes().begin(), a->bytes().end(), in.begin(), in.end()));
    auto text = Multiaddr::parse(a->to_string());
    check(text && *text == *a);
    (void)a->tcp_endpoint();
    (void)a->peer_id();
  }
  std::string_view s(reinterpret_cast<const char*>(in.data()), in.size());
  if (auto a = Multiaddr::parse(s)) {
    auto again = Multiaddr::parse(a->to_string());
    check(again && *again == *a);
    auto bin = Multiaddr::from_bytes(a->bytes());
    check(bin && *bin == *a);
  }
}

}  // namespace

// The body lives in a C++ function: GCC 12 gives lambdas inside an
// extern "C" function clashing symbol names.
static int fuzz_one(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  varints(in);
  multiaddrs(in);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { return fuzz_one(data, size); }
