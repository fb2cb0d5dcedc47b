#pragma once
// POST /api/unlock: reads an UnlockRequest from the JSON body, derives the
// Master Key (Argon2id, inline on the worker thread that runs the handler:
// tens of milliseconds) and stores it under the slot's exclusive lock.
//
// Body shapes accepted: {"password": "...", "hardware_id": "..."} (other
// members ignored) or ["password", "hardware_id"]. Refusals before any
// derivation, with nothing printed:
//   415  content type not application/json or application/*+json
//   400  not well-formed JSON
//   422  well-formed, but a member missing, given twice or not a string
// (413 and the broken-off 400 are the framing's, before the handler runs.)
//
// Neither the password nor the identifier nor the key is ever printed or
// echoed in a refusal; the parsed strings are wiped when they go.
#include "console/message.hpp"
#include "engine/state.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <variant>

namespace console {

inline constexpr std::string_view kUnlockedLine = "✅ Engine Unlocked! Master Key is now active in RAM.";
inline constexpr std::string_view kUnlockFailedPrefix = "❌ Unlock failed: ";
inline constexpr std::string_view kExpectJson = "Expected request with `Content-Type: application/json`";
inline constexpr std::string_view kJsonSyntaxPrefix = "Failed to parse the request body as JSON: ";
inline constexpr std::string_view kJsonShapePrefix = "Failed to deserialize the JSON body into the target type: ";

// The two secrets of an unlock; both are overwritten when it goes.
struct UnlockRequest {
  UnlockRequest() = default;
  UnlockRequest(UnlockRequest&&) noexcept;
  UnlockRequest& operator=(UnlockRequest&&) noexcept;
  UnlockRequest(const UnlockRequest&) = delete;
  UnlockRequest& operator=(const UnlockRequest&) = delete;
  ~UnlockRequest();

  std::string password;
  std::string hardware_id;
};

// application/json or application/<anything>+json, parameters allowed,
// letter case ignored.
bool is_json_content_type(std::string_view value);

// Why a body is not an UnlockRequest: the status (400 or 422) and the text
// after the fixed prefix. The text never quotes the body.
struct BodyRefused {
  unsigned status;
  std::string reason;
};

// Pure: the body's JSON read into an UnlockRequest, or the refusal.
std::variant<UnlockRequest, BodyRefused> parse_unlock_body(std::string_view body);

// The plain-text answer for a refusal (prefix + reason).
Response refusal_answer(const BodyRefused& r);

// The route handler. Answers 200 (stored), 401 (derivation failed), or one
// of the refusals above.
boost::asio::awaitable<Response> unlock(Request req, std::shared_ptr<engine::EngineState> state);

}  // namespace console
