// The names the transfer routes take from a client: the upload's query
// string and the retrieval's path segment. Whatever they hold, an accepted
// name must stay one entry directly inside downloads/, and the attachment
// header made from it must be a valid field value that still names it.
// No disk access.
#include "console/request.hpp"
#include "transfers/retrieval.hpp"
#include "transfers/slices.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace {

void check_stays_inside(const std::string& name) {
  if (!console::is_plain_name(name)) return;
  const std::filesystem::path p = std::filesystem::path("downloads") / name;
  if (p.parent_path() != "downloads" || p.filename() != name) std::abort();
}

// Undoes the %XX escapes of the extended form.
std::string unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

void check_header(const std::string& name) {
  if (!console::is_plain_name(name)) return;
  const std::string v = transfers::content_disposition(name);
  if (!transfers::fits_header_value(v)) std::abort();
  if (v.find('\r') != std::string::npos || v.find('\n') != std::string::npos) std::abort();
  if (transfers::fits_header_value(name)) {
    if (v != "attachment; filename=\"" + name + "\"") std::abort();
    return;
  }
  constexpr std::string_view kExt = "; filename*=UTF-8''";
  const auto at = v.rfind(kExt);
  if (at == std::string::npos || unescape(std::string_view(v).substr(at + kExt.size())) != name) std::abort();
}

}  // namespace

// The body lives in a C++ function: GCC 12 gives lambdas inside an
// extern "C" function clashing symbol names.
static int fuzz_one(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);

  // Upload: the whole input as a query string.
  if (auto query = console::decode_query(raw)) {
    const std::string name = transfers::slice_name(*query);
    check_stays_inside(name);
    check_header(name);  // a stored name is later asked for by retrieval
  }
  // Retrieval: the whole input as the `:name` path segment.
  if (auto name = console::percent_decode_segment(raw)) {
    check_stays_inside(*name);
    check_header(*name);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { return fuzz_one(data, size); }
