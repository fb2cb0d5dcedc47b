#pragma once
// Settings and wire constants of the Noise security layer (its names are
// in protocol.hpp).
#include "p2p/transport/noise/protocol.hpp"

#include <chrono>
#include <cstddef>
#include <string_view>

namespace p2p::noise {

// What the identity key signs, followed by our static X25519 public key.
inline constexpr std::string_view kStaticKeySignaturePrefix = "noise-libp2p-static-key:";

inline constexpr std::size_t kKeySize = 32;    // X25519 keys, cipher keys
inline constexpr std::size_t kHashSize = 32;   // SHA-256
inline constexpr std::size_t kTagSize = 16;    // Poly1305
inline constexpr std::size_t kLengthSize = 2;  // u16 BE frame prefix
// Largest frame body (handshake message or ciphertext) the 2-byte prefix allows.
inline constexpr std::size_t kMaxFrame = 65535;
// Largest plaintext one transport frame carries; larger writes are split.
inline constexpr std::size_t kMaxPlaintext = kMaxFrame - kTagSize;
// Receive buffer of a channel: room for several whole frames, so one read
// from the socket usually yields more than one and a frame is rarely moved.
// Borrowed from the thread's pool while bytes are buffered, so an idle
// channel holds none.
inline constexpr std::size_t kReadBufferSize = 4 * (kLengthSize + kMaxFrame);
// During the handshake: one message at a time.
inline constexpr std::size_t kHandshakeReadBufferSize = kLengthSize + kMaxFrame;
// Frames encrypted before they go to the socket together in one write: on
// loopback and fast links the cost per system call, not per byte, decides
// throughput.
inline constexpr std::size_t kFramesPerWrite = 4;
// Where one write's frames are sealed; borrowed for that write only.
inline constexpr std::size_t kWriteBufferSize = kFramesPerWrite * (kLengthSize + kMaxFrame);

// Time the whole three-message handshake may take.
inline constexpr std::chrono::seconds kHandshakeTimeout{10};

struct Config {
  // Deadline for the handshake; on expiry the stream is reset.
  std::chrono::steady_clock::duration handshake_timeout = kHandshakeTimeout;
};

}  // namespace p2p::noise
