#pragma once
// Opens a stored sealed file on several blocking-pool threads at once: the
// calling thread takes windows one after another, and helpers posted to the
// pool join in while windows remain. A retrieval's time to its first byte is
// mostly this deciphering, and the client waits idle meanwhile.
#include "vault/sealed.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

namespace transfers {

struct InPlaceOpening {
  enum class End {
    opened,     // every window opened: read the clear text with vault::copy_opened
    failed,     // a window did not open: `failure` is the lowest such offset
    cancelled,  // `cancelled` answered true first: no failure to report
  };
  End end = End::opened;
  vault::OpenFailure failure;  // when failed
};

// Opens every window where it lies (vault::open_window_in_place). On
// failure the result is the one vault::open_sealed_file reports (the lowest
// offset) and the whole file is wiped. `cancelled` (empty: never) is asked
// before each window, from any of the threads; once it answers true no
// further window opens, and every window that did open is wiped before the
// call returns, so no clear text is left behind. Blocks the calling thread (run it through
// run_blocking); never waits on a helper that has not started, so a busy
// pool only means fewer helpers.
InPlaceOpening open_sealed_in_place(const vault::Key& key, std::span<std::uint8_t> file, std::size_t helpers,
                                    const std::function<bool()>& cancelled = {});

}  // namespace transfers
