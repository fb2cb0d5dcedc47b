#pragma once
// Opens a stored sealed file on several blocking-pool threads at once: the
// calling thread takes windows one after another, and helpers posted to the
// pool join in while windows remain. A retrieval's time to its first byte is
// mostly this deciphering, and the client waits idle meanwhile.
#include "vault/sealed.hpp"

#include <cstddef>
#include <cstdint>
#include <span>

namespace transfers {

// Same result as vault::open_sealed_file. Blocks the calling thread (run it
// through run_blocking); never waits on a helper that has not started, so a
// busy pool only means fewer helpers.
boost::system::result<vault::Bytes, vault::OpenFailure> open_sealed_file_spread(const vault::Key& key,
                                                                                std::span<const std::uint8_t> file,
                                                                                std::size_t helpers);

}  // namespace transfers
