#pragma once
// Opens a stored sealed file on several blocking-pool threads at once: the
// calling thread takes windows one after another, and helpers posted to the
// pool join in while windows remain. A retrieval's time to its first byte is
// mostly this deciphering, and the client waits idle meanwhile.
#include "vault/sealed.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace transfers {

// Opens every window where it lies (vault::open_window_in_place): nullopt
// when they all open, the clear text then read with vault::copy_opened;
// otherwise the failure vault::open_sealed_file reports (the lowest offset),
// with the whole file wiped. Blocks the calling thread (run it through
// run_blocking); never waits on a helper that has not started, so a busy
// pool only means fewer helpers.
std::optional<vault::OpenFailure> open_sealed_in_place(const vault::Key& key, std::span<std::uint8_t> file,
                                                       std::size_t helpers);

}  // namespace transfers
