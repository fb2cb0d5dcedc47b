#include "p2p/core/varint.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace p2p::varint {
namespace {

std::vector<std::uint8_t> hex(const std::string& h) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

struct Known {
  std::uint64_t value;
  const char* encoding;
};

// Examples from the multiformats unsigned-varint description, plus the edges.
const Known kKnown[] = {
    {0, "00"},         {1, "01"},           {127, "7f"},
    {128, "8001"},     {255, "ff01"},       {300, "ac02"},
    {16384, "808001"}, {kMaxValue, "ffffffffffffffff7f"},
};

TEST(Varint, KnownEncodingsRoundTrip) {
  for (const auto& k : kKnown) {
    SCOPED_TRACE(k.encoding);
    const auto bytes = hex(k.encoding);
    std::vector<std::uint8_t> out;
    append(out, k.value);
    EXPECT_EQ(out, bytes);
    EXPECT_EQ(encoded_size(k.value), bytes.size());

    // Trailing bytes belong to whatever follows and are not consumed.
    auto with_tail = bytes;
    with_tail.push_back(0x01);
    const auto d = decode(with_tail);
    ASSERT_EQ(d.status, Status::ok);
    EXPECT_EQ(d.value, k.value);
    EXPECT_EQ(d.consumed, bytes.size());

    // Every proper prefix is a valid beginning, not an error.
    for (std::size_t n = 0; n < bytes.size(); ++n)
      EXPECT_EQ(decode(std::span(bytes).first(n)).status, Status::need_more) << n;
  }
}

TEST(Varint, RejectsPaddedAndOverlongEncodings) {
  const char* bad[] = {
      "8000",                  // 0 written in two bytes
      "8100",                  // 1 with a zero group after it
      "ff8000",                // 127 padded
      "ffffffffffffffffff01",  // a 10th byte: beyond 63 bits
      "808080808080808080",    // nine bytes, all with the continuation bit
  };
  for (const char* b : bad) EXPECT_EQ(decode(hex(b)).status, Status::malformed) << b;
}

TEST(VarintFrame, CutsFramesAndRefusesOversizeEarly) {
  // Two frames back to back: "abc" then "".
  const auto two = hex("03616263" "00");
  auto f = decode_frame(two, 16);
  ASSERT_EQ(f.status, FrameStatus::ok);
  EXPECT_EQ(std::string(f.payload.begin(), f.payload.end()), "abc");
  EXPECT_EQ(f.consumed, 4u);
  auto g = decode_frame(std::span(two).subspan(f.consumed), 16);
  ASSERT_EQ(g.status, FrameStatus::ok);
  EXPECT_TRUE(g.payload.empty());

  // Body still arriving.
  auto part = decode_frame(hex("036162"), 16);
  EXPECT_EQ(part.status, FrameStatus::need_more);
  EXPECT_EQ(part.announced, 3u);
  EXPECT_EQ(decode_frame({}, 16).status, FrameStatus::need_more);

  // 300 bytes announced, limit 299: refused from the prefix alone.
  auto big = decode_frame(hex("ac02"), 299);
  EXPECT_EQ(big.status, FrameStatus::too_large);
  EXPECT_EQ(big.announced, 300u);

  EXPECT_EQ(decode_frame(hex("8000"), 16).status, FrameStatus::malformed);

  std::vector<std::uint8_t> out;
  const std::uint8_t body[] = {'a', 'b', 'c'};
  append_frame(out, body);
  EXPECT_EQ(out, hex("03616263"));
}

}  // namespace
}  // namespace p2p::varint
