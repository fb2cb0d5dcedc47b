#pragma once
// The sealed unit: ChaCha20-Poly1305 exactly as RFC 8439 defines it, keyed
// directly by the Master Key, with no associated data (the tag covers the
// ciphertext alone; nothing about file, position or peer is bound in).
//
//   SealedChunk:  nonce (12) | ciphertext (n) | Poly1305 tag (16)    n + 28 bytes
//
// No magic, version, length or key id. The nonce is random for every single
// sealing, never a counter, so sealing the same text twice gives different
// bytes.
//
// A stored sealed file is a bare concatenation of SealedChunks, every one
// holding CLEAR_CHUNK_LEN clear bytes except the last. Nothing in a chunk
// says how long it is: the file is cut by fixed windows of SEALED_CHUNK_LEN
// bytes, so a writer that uses any other chunk size produces a file whose
// windows straddle chunk borders and fail to open.
//
// All four operations are pure functions over caller-owned buffers: any
// thread, any number at once, no locks. Each call owns one cipher context
// (freed, and cleansed by OpenSSL, before it returns). The key stays in the
// caller's self-wiping buffer; nothing here copies it.
#include "util/secret_bytes.hpp"

#include <boost/assert/source_location.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

namespace vault {

inline constexpr std::size_t NONCE_LEN = 12;
inline constexpr std::size_t TAG_LEN = 16;
// Clear bytes in every chunk of a stored file except the last (4 MiB).
inline constexpr std::size_t CLEAR_CHUNK_LEN = 4 * 1024 * 1024;
// The window by which a stored file is cut: one full chunk, 4,194,332 bytes.
inline constexpr std::size_t SEALED_CHUNK_LEN = CLEAR_CHUNK_LEN + NONCE_LEN + TAG_LEN;
// RFC 8439's bound: a 32-bit block counter starting at 1 covers 2^38 - 64
// bytes. Sealing refuses clear texts of this length or more.
inline constexpr std::uint64_t kClearLimit = (std::uint64_t{1} << 38) - 64;

// The Master Key's type (engine::MasterKey is the same type).
using Key = util::SecretBytes<32>;
using Nonce = std::array<std::uint8_t, NONCE_LEN>;
using NonceView = std::span<const std::uint8_t, NONCE_LEN>;
using Bytes = std::vector<std::uint8_t>;

enum class Errc {
  too_long = 1,    // clear text at or above kClearLimit
  body_too_short,  // fewer bytes than the tag
  auth_failed,     // tag does not verify: other key, altered, cut or misaligned bytes
  cipher_failed,   // the cipher library itself failed (allocation, missing provider)
};
const boost::system::error_category& error_category();
inline boost::system::error_code make_error_code(Errc e) { return {static_cast<int>(e), error_category()}; }

// 12 bytes from OpenSSL's RAND_bytes. In OpenSSL 3 that draws from a DRBG
// instance private to the calling thread (seeded from the primary DRBG,
// which the OS entropy source seeds), so drawing takes no shared lock. If
// the generator ever fails the process aborts: a predictable or repeated
// nonce would expose every message sealed with it.
Nonce fresh_nonce();

// nonce | ciphertext | tag. The caller draws the nonce with fresh_nonce()
// and never reuses it. Fails only with Errc::too_long (or cipher_failed).
boost::system::result<Bytes> seal_chunk(const Key& key, NonceView nonce, std::span<const std::uint8_t> clear);

// body = ciphertext | tag. Returns the clear text, or body_too_short /
// auth_failed; on failure no clear byte is released (the scratch output is
// wiped before it is freed).
boost::system::result<Bytes> open_chunk(const Key& key, NonceView nonce, std::span<const std::uint8_t> body);

// The chunk that did not open: its position in the file (where its nonce
// starts) and why.
struct OpenFailure {
  std::uint64_t offset = 0;
  boost::system::error_code reason;
};
[[noreturn]] void throw_exception_from_error(const OpenFailure& e, const boost::source_location& loc);

// Opens a stored sealed file window by window:
//   - fewer than 12 bytes left at a window start: ignored, the file ends;
//   - otherwise the window runs to min(offset + SEALED_CHUNK_LEN, size) and
//     must open as one chunk, else the whole call fails at offset.
// So a 1-11 byte tail after a full chunk (or as the whole file) is dropped,
// while bytes after a short last chunk fall into that chunk's window and
// make it fail. Whole chunks removed from the end or swapped go unnoticed:
// nothing binds a chunk to its position.
// Output is reserved once at the file's size and each chunk is deciphered
// straight into place; on failure everything gathered so far is wiped.
boost::system::result<Bytes, OpenFailure> open_sealed_file(const Key& key, std::span<const std::uint8_t> file);

// The same, window by window, for callers that share the windows out among
// threads: every window deciphers on its own, where it lies, so the file
// opens exactly when each of its windows does, and fails at the lowest
// offset of those that do not.
struct SealedLayout {
  std::size_t windows = 0;     // windows to open (a 0-11 byte tail is none)
  std::size_t clear_size = 0;  // the clear text's length once they all open
};
SealedLayout sealed_layout(std::size_t file_size);
// Opens window `index` where it lies: its clear text takes the place of
// its ciphertext, from index * SEALED_CHUNK_LEN + NONCE_LEN on, so a file
// opens without a second file-sized buffer. On failure that place may hold
// unverified bytes: the caller wipes.
std::optional<OpenFailure> open_window_in_place(const Key& key, std::span<std::uint8_t> file, std::size_t index);
// Checks a chunk's tag without deciphering it: Poly1305 over the
// ciphertext under the one-time key that ChaCha20 draws from the nonce, as
// opening does, fed piece by piece so the chunk need not be held whole.
// About a third of the work of opening it. Passing says only that these
// bytes, as fed, would open: whoever later deciphers them must open them
// again (bytes read anew may differ).
class TagCheck {
 public:
  TagCheck(const Key& key, NonceView nonce);
  ~TagCheck();
  TagCheck(const TagCheck&) = delete;
  TagCheck& operator=(const TagCheck&) = delete;

  // The ciphertext, in order, in pieces of any size.
  void update(std::span<const std::uint8_t> ciphertext);
  // Errc{} when the tag is the one these bytes carry, auth_failed when it
  // is not, cipher_failed when the library failed. Once only.
  Errc finish(std::span<const std::uint8_t, TAG_LEN> tag);

 private:
  struct State;
  std::unique_ptr<State> state_;
};


}  // namespace vault

namespace boost::system {
template <>
struct is_error_code_enum<vault::Errc> : std::true_type {};
}  // namespace boost::system
