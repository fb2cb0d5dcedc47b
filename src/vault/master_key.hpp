#pragma once
// Master Key derivation: Argon2id (RFC 9106, version 0x13) over the user's
// password and hardware identifier, with parameters fixed in code.
//
//   salt   = first min(16, n) bytes of hardware_id (n >= 8 required)
//   input  = password bytes, then every byte of hardware_id
//   output = 32 bytes, the Master Key itself
//
// Nothing is verified: any password gives a key, and a wrong one only shows
// later when sealed data fails its tag. The identifier's bytes are cut where
// they fall (a multi-byte character may be split by the 16-byte salt cut).
// CPU-bound and blocking (19 MiB of working memory, two passes: tens of
// milliseconds): it runs on the calling thread and takes no lock.
#include "util/secret_bytes.hpp"

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vault {

inline constexpr std::uint32_t kArgonMemoryKiB = 19456;
inline constexpr std::uint32_t kArgonPasses = 2;
inline constexpr std::uint32_t kArgonLanes = 1;
inline constexpr std::size_t kMinSaltLen = 8;
inline constexpr std::size_t kMaxSaltLen = 16;

// The reason text the unlock route prints after "❌ Unlock failed: ".
struct DeriveError {
  std::string reason;
};
[[noreturn]] void throw_exception_from_error(const DeriveError& e, const boost::source_location& loc);

// The 32-byte Master Key, or why not:
//   "Hashing error: salt invalid: value to short"  identifier under 8 bytes
//   "Hashing error: " + libargon2's description     any other libargon2 error
// The result buffer wipes itself; the concatenated input is wiped here.
boost::system::result<util::SecretBytes<32>, DeriveError> derive_master_key(std::string_view password,
                                                                             std::string_view hardware_id);

}  // namespace vault
