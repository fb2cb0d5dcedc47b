/*
 * Checks the 12-byte Yamux frame header in both directions: encode_header must lay out fixed
 * bytes, and decode_header must give back the same Header, ask for more input or refuse it.
 * Well-formed cases go through both functions, while malformed ones are written as raw bytes.
 * decode_header looks at the header alone, so the announced length is not compared with the bytes
 * present.
 */
#include "p2p/transport/yamux/codec.hpp"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace {

using namespace p2p::yamux;
using Bytes = std::vector<std::uint8_t>;

TEST(YamuxCodec, EncodesBigEndianLayout) {
  // The fields sit in the order version (1 byte), type (1), flags (2), stream id (4), length (4).
  // SYN 1 with FIN 4 gives flags 00 05.
  Header h{kVersion, FrameType::window_update, kSyn | kFin, 0x01020304, 0xA0B0C0D0};
  auto out = encode_header(h);
  std::array<std::uint8_t, kHeaderSize> want{0x00, 0x01, 0x00, 0x05, 0x01, 0x02, 0x03, 0x04, 0xA0, 0xB0, 0xC0, 0xD0};
  EXPECT_EQ(out, want);
  auto d = decode_header(out);
  ASSERT_EQ(d.status, DecodeStatus::frame);
  EXPECT_EQ(d.header, h);
}

TEST(YamuxCodec, AcceptsEveryWellFormedKind) {
  const Header good[] = {
      {kVersion, FrameType::data, 0, 1, 0},
      {kVersion, FrameType::data, kSyn, 3, 65536},
      {kVersion, FrameType::data, kAck | kFin, 2, 7},
      {kVersion, FrameType::data, kRst, 0xFFFFFFFF, 0},
      {kVersion, FrameType::window_update, kSyn, 5, 0},
      {kVersion, FrameType::window_update, kFin | kRst, 4, 0xFFFFFFFF},
      {kVersion, FrameType::ping, kSyn, 0, 0xDEADBEEF},
      {kVersion, FrameType::ping, kAck, 0, 0},
      {kVersion, FrameType::go_away, 0, 0, 2},
      {kVersion, FrameType::go_away, 0, 0, 77},  // unknown codes are the peer's business
  };
  for (const auto& h : good) {
    auto d = decode_header(encode_header(h));
    EXPECT_EQ(d.status, DecodeStatus::frame) << d.problem;
    EXPECT_EQ(d.header, h);
  }
}

// Each row breaks a rule on version, type, flags or stream id: data and window updates need a
// nonzero id, ping and go-away need id 0, and a ping with no flags or with SYN|FIN is refused.
TEST(YamuxCodec, RejectsMalformedHeaders) {
  struct Case {
    const char* name;
    Bytes bytes;
  };
  const Case bad[] = {
      {"version 1", {1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}},
      {"type 4", {0, 4, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}},
      {"type 255", {0, 255, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}},
      {"flag 0x10", {0, 0, 0, 0x10, 0, 0, 0, 1, 0, 0, 0, 0}},
      {"flag 0x8000", {0, 1, 0x80, 0, 0, 0, 0, 1, 0, 0, 0, 0}},
      {"SYN with ACK", {0, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0, 0}},
      {"data on stream 0", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5}},
      {"window update on stream 0", {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5}},
      {"ping on stream 1", {0, 2, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0}},
      {"ping without flags", {0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"ping SYN|FIN", {0, 2, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"go-away on stream 2", {0, 3, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0}},
  };
  for (const auto& c : bad) {
    auto d = decode_header(c.bytes);
    EXPECT_EQ(d.status, DecodeStatus::malformed) << c.name;
    // A refusal must come with a text saying why.
    EXPECT_FALSE(d.problem.empty()) << c.name;
  }
}

TEST(YamuxCodec, ShortInputNeedsMore) {
  auto full = encode_header({kVersion, FrameType::data, 0, 1, 3});
  for (std::size_t n = 0; n < kHeaderSize; ++n)
    EXPECT_EQ(decode_header(std::span(full).first(n)).status, DecodeStatus::need_more) << n;
  // Bytes past the header (the body) do not disturb it.
  Bytes longer(full.begin(), full.end());
  longer.insert(longer.end(), {9, 9, 9});
  EXPECT_EQ(decode_header(longer).status, DecodeStatus::frame);
}

}  // namespace
