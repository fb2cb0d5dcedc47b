// The URL path below /static comes from any client; whatever it holds, the
// resolver must name only plain segments inside the root. No disk access.
#include "console/request.hpp"
#include "console/static_files.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

// The body lives in a C++ function: GCC 12 gives lambdas inside an
// extern "C" function clashing symbol names.
static int fuzz_one(const std::uint8_t* data, std::size_t size) {
  const std::string_view rest(reinterpret_cast<const char*>(data), size);
  const auto path = console::resolve_static_path(rest);
  if (!path) return 0;
  if (!rest.empty() && rest.front() != '/') std::abort();
  for (const auto& seg : path->segments) {
    if (!console::is_plain_name(seg)) std::abort();        // no "", ".", "..", '/', '\', NUL
    if (seg.find(':') != std::string::npos) std::abort();  // no drive or stream names
    if (!console::is_valid_utf8(seg)) std::abort();
  }
  if (path->directory_form != (!rest.empty() && rest.back() == '/')) std::abort();
  (void)console::content_type_for(path->segments.empty() ? std::string_view{} : path->segments.back());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { return fuzz_one(data, size); }
