#pragma once
// Unsigned varint as multiformats defines it (LEB128: 7 bits per byte, low
// group first, 0x80 on every byte but the last), limited to 9 bytes and so to
// 63-bit values. Decoding is strict: a value written with more bytes than it
// needs is refused, because peers must never be able to give one message two
// encodings. Protobuf varints share the layout.
//
// Also the varint-length-prefixed message frame that multistream-select,
// Kademlia, gossipsub and AutoNAT use: uvarint(len) || payload.
//
// Pure codecs: no I/O, no allocation on the decode side.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace p2p::varint {

inline constexpr std::size_t kMaxBytes = 9;
inline constexpr std::uint64_t kMaxValue = (std::uint64_t{1} << 63) - 1;

enum class Status {
  ok,         // value and consumed are set
  need_more,  // the bytes so far are a valid beginning; feed more
  malformed,  // longer than 9 bytes, or not minimal
};

struct Decoded {
  Status status = Status::need_more;
  std::uint64_t value = 0;
  std::size_t consumed = 0;  // bytes the varint took (only when ok)
};

// Reads one varint from the start of `in`.
Decoded decode(std::span<const std::uint8_t> in);

// Number of bytes encode() writes for v (1..9). v must be <= kMaxValue.
std::size_t encoded_size(std::uint64_t v);

// Writes v at the start of `out` and returns the byte count; v must be
// <= kMaxValue (larger values are a programming error and abort).
std::size_t encode(std::uint64_t v, std::span<std::uint8_t, kMaxBytes> out);

// Appends the encoding of v to out.
void append(std::vector<std::uint8_t>& out, std::uint64_t v);

// ---- length-prefixed frames ----

enum class FrameStatus {
  ok,         // payload and consumed are set
  need_more,  // incomplete; feed more
  malformed,  // the length prefix is not a valid varint
  too_large,  // the announced length exceeds max_len
};

struct Frame {
  FrameStatus status = FrameStatus::need_more;
  std::span<const std::uint8_t> payload;  // points into the input
  std::size_t consumed = 0;               // prefix + payload (only when ok)
  std::uint64_t announced = 0;            // the length read from the prefix, once known
};

// Cuts one uvarint(len) || payload frame from the start of `in`. A frame
// longer than max_len is refused as soon as its prefix is read, so a peer
// cannot make us wait for (or buffer) a huge body.
Frame decode_frame(std::span<const std::uint8_t> in, std::size_t max_len);

// Appends uvarint(payload.size()) || payload to out.
void append_frame(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> payload);

}  // namespace p2p::varint
