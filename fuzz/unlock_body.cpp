// The unlock route's JSON body comes from any client of the console.
#include "console/unlock.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

// The body lives in a C++ function: GCC 12 gives lambdas inside an
// extern "C" function clashing symbol names.
static int fuzz_one(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  (void)console::is_json_content_type(body);
  auto got = console::parse_unlock_body(body);
  if (auto* refused = std::get_if<console::BodyRefused>(&got)) {
    if (refused->status != 400 && refused->status != 422) std::abort();
    // A refusal never quotes what was read: the body may hold the password.
    if (refused->reason.find("last read") != std::string::npos) std::abort();
    const auto answer = console::refusal_answer(*refused);
    if (answer.status != refused->status) std::abort();
    return 0;
  }
  // Accepted: the two strings are what a well-formed reader sees; written
  // back out as an object they read the same again.
  const auto& req = std::get<console::UnlockRequest>(got);
  const std::string again = nlohmann::json{{"password", req.password}, {"hardware_id", req.hardware_id}}.dump();
  auto round = console::parse_unlock_body(again);
  const auto* back = std::get_if<console::UnlockRequest>(&round);
  if (!back || back->password != req.password || back->hardware_id != req.hardware_id) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { return fuzz_one(data, size); }
