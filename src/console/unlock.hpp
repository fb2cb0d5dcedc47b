#pragma once
// POST /api/unlock: reads an UnlockRequest from the JSON body, derives the
// Master Key (Argon2id: tens of milliseconds of CPU and 19 MiB) on a thread
// of its own while the handler waits, and stores it under the slot's
// exclusive lock. The connection threads never derive: a flood of unlocks
// queues for the derivation threads and does not slow other requests or
// the peer-to-peer connections that share those threads.
//
// Body shapes accepted: {"password": "...", "hardware_id": "..."} (other
// members ignored) or ["password", "hardware_id"]. Refusals before any
// derivation, with nothing printed:
//   415  content type not application/json or application/*+json
//   400  not well-formed JSON
//   422  well-formed, but a member missing, given twice or not a string
// (413 and the broken-off 400 are the framing's, before the handler runs.)
// After the body is read: 200 stored, 401 derivation failed, 503 "Server
// busy" (plain text) when no derivation thread took it in time, or when
// the framing cancelled it (its client left) before its turn came.
//
// Neither the password nor the identifier nor the key is ever printed or
// echoed in a refusal; the parsed strings are wiped when they go.
#include "console/config.hpp"
#include "console/message.hpp"
#include "engine/state/state.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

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

// Threads that run the derivations, away from the connection threads. At
// most one derivation per thread runs at once, so a flood costs at most
// that many times 19 MiB; the others wait in a queue, in arrival order,
// holding only their inputs. The threads run at a lower priority than the
// rest of the process, so a request or a peer's frame that wants a core
// gets it first.
class DeriveQueue {
 public:
  explicit DeriveQueue(unsigned threads);
  // Lets the running work end; queued work is dropped unrun.
  ~DeriveQueue();
  DeriveQueue(const DeriveQueue&) = delete;
  DeriveQueue& operator=(const DeriveQueue&) = delete;

  // The process's own, made on first use: one thread per two processors,
  // at least one and at most four.
  static DeriveQueue& shared();

  // Runs `work` on one of the threads and resumes the caller on its own
  // executor: true once it has run; false when no thread took it by
  // `deadline` (a thread finds that out when it comes to it, so the answer
  // may come up to one running work item later). Either way `work` is
  // destroyed before the caller resumes, so what it owns (the secrets of
  // an unlock) is gone by then. The caller's executor must outlive the
  // call, as with run_blocking.
  boost::asio::awaitable<bool> run(std::function<void()> work, std::chrono::steady_clock::time_point deadline);

 private:
  struct Job;
  void serve(std::stop_token stop);

  std::mutex mu_;
  std::condition_variable_any ready_;
  std::deque<std::unique_ptr<Job>> queue_;
  std::vector<std::jthread> threads_;  // last: they stop and join before the queue goes
};

// The route handler. Answers 200 (stored), 401 (derivation failed), 503
// (no turn within kDeriveTurnWait), or one of the refusals above.
boost::asio::awaitable<Response> unlock(Request req, std::shared_ptr<engine::EngineState> state);

// The same on a given queue with a given wait for a turn (tests).
boost::asio::awaitable<Response> unlock_on(DeriveQueue& queue, std::chrono::milliseconds turn_wait, Request req,
                                           std::shared_ptr<engine::EngineState> state);

}  // namespace console
