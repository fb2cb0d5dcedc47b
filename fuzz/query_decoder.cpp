// Query strings come straight from the request target of any client.
#include "console/request.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

// The body lives in a C++ function: GCC 12 gives lambdas inside an
// extern "C" function clashing symbol names.
static int fuzz_one(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  auto map = console::decode_query(raw);
  if (!map) std::abort();  // every input decodes under the form rules
  for (const auto& [key, value] : *map) {
    // Handlers rely on decoded text being UTF-8.
    if (!console::is_valid_utf8(key) || !console::is_valid_utf8(value)) std::abort();
  }
  // A single pair without '&', '=', '+' or '%' comes back as written.
  if (size > 0 && raw.find_first_of("&=+%") == std::string_view::npos && console::is_valid_utf8(raw)) {
    if (map->size() != 1 || map->begin()->first != raw || !map->begin()->second.empty()) std::abort();
  }
  // The lossy decoder is idempotent on its own output.
  const std::string once = console::utf8_lossy(raw);
  if (console::utf8_lossy(once) != once) std::abort();
  (void)console::percent_decode_segment(raw);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { return fuzz_one(data, size); }
