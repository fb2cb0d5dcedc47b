#pragma once
// Noise XX (Noise_XX_25519_ChaChaPoly_SHA256) as a state machine, and the
// frame layout every Noise message travels in. No I/O: bytes in, bytes out.
//
//   frame:  u16 BE length || body            (body <= 65535 bytes)
//
//   XX:     -> e                              initiator, payload empty in libp2p
//           <- e, ee, s, es                   responder, carries its payload
//           -> s, se                          initiator, carries its payload
//   then Split(): the initiator sends with the first key, the responder with
//   the second; both counters start at 0; transport frames use empty AD.
//
// HandshakeState knows nothing of libp2p identities; handshake.hpp adds them.
#include "p2p/transport/noise/crypto.hpp"
#include "p2p/transport/noise/error.hpp"
#include "p2p/transport/buffer_pool.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace p2p::noise {

// The hash, chaining key and cipher of a handshake in progress.
class SymmetricState {
 public:
  SymmetricState();  // InitializeSymmetric(kProtocolName)

  void mix_hash(std::span<const std::uint8_t> data);
  bool mix_key(std::span<const std::uint8_t> ikm);
  // Appends the ciphertext of `plaintext` (or the plaintext itself before
  // any key) to out, and hashes what was appended.
  bool encrypt_and_hash(std::span<const std::uint8_t> plaintext, std::vector<std::uint8_t>& out);
  // Appends the plaintext of `ciphertext` to out; false if it does not
  // authenticate (out is then left as it was).
  bool decrypt_and_hash(std::span<const std::uint8_t> ciphertext, std::vector<std::uint8_t>& out);
  // The two transport ciphers: (initiator -> responder, responder -> initiator).
  std::optional<std::pair<CipherState, CipherState>> split();

  const Hash& hash() const { return h_; }
  bool has_key() const { return cipher_.has_key(); }

 private:
  Hash h_{};
  Key ck_;
  CipherState cipher_;
};

enum class Role { initiator, responder };

class HandshakeState {
 public:
  // `s` is our static key. `prologue` is empty in libp2p. `e` fixes the
  // ephemeral key (test vectors only); otherwise a fresh one is made when
  // the first message needing it is written.
  HandshakeState(Role role, DhKeypair s, std::span<const std::uint8_t> prologue = {},
                 std::optional<DhKeypair> e = std::nullopt);

  Role role() const { return role_; }
  // Whose turn it is: true when we write the next message.
  bool writes_next() const;
  bool finished() const { return step_ == 3; }

  // Appends our next message, carrying `payload`, to out.
  error_code write_message(std::span<const std::uint8_t> payload, std::vector<std::uint8_t>& out);
  // Consumes the peer's next message (a whole frame body) and appends its
  // payload to `payload`. Any failure is final: the handshake is dead.
  error_code read_message(std::span<const std::uint8_t> message, std::vector<std::uint8_t>& payload);

  // The peer's static key, once its message carrying it has been read.
  const std::optional<DhPublic>& remote_static() const { return rs_; }
  const DhPublic& local_static() const { return s_.public_key(); }
  // h: identical on both sides after the last message.
  const Hash& handshake_hash() const { return sym_.hash(); }

  // After finished(): our (send, receive) ciphers. Once only.
  std::optional<std::pair<CipherState, CipherState>> split();

 private:
  bool dh_mix(const DhKeypair& ours, const DhPublic& theirs);
  error_code fail(Error e);

  Role role_;
  int step_ = 0;  // messages done (0..3); -1 once failed
  SymmetricState sym_;
  DhKeypair s_;
  std::optional<DhKeypair> e_;
  std::optional<DhPublic> re_;
  std::optional<DhPublic> rs_;
};

// ---- frames ----

// Writes the 2-byte BE length of a body of n bytes (n <= kMaxFrame).
inline void put_length(std::uint8_t* at, std::size_t n) {
  at[0] = static_cast<std::uint8_t>(n >> 8);
  at[1] = static_cast<std::uint8_t>(n);
}

// Raw bytes from the lower stream, cut into frames. The owner reads into
// space(), reports with commit(), and takes whole frames with next_frame().
// A frame body handed out stays valid, and may be modified in place (for
// in-place decryption), until the next call to space() or release_if_empty().
// The buffer is borrowed from the thread's pool when space() first needs
// it, and can be handed back whenever nothing is buffered.
class FrameReader {
 public:
  explicit FrameReader(std::size_t capacity = kReadBufferSize);

  // The next complete frame's body, consumed; nullopt if more bytes are needed.
  std::optional<std::span<std::uint8_t>> next_frame();
  // True when next_frame() would hand out a frame.
  bool has_frame() const;
  // Where to read more bytes; never empty. Moves a partial frame to the
  // front when the rest of it would not otherwise fit.
  std::span<std::uint8_t> space();
  void commit(std::size_t n) { end_ += n; }
  // Bytes received and not yet handed out.
  std::size_t buffered() const { return end_ - begin_; }
  // Gives the buffer back when nothing is buffered (before a wait).
  void release_if_empty();
  // The size of buffers borrowed from now on.
  void set_capacity(std::size_t capacity);

 private:
  PooledBuffer buf_;
  std::size_t capacity_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace p2p::noise
