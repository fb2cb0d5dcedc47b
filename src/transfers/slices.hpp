#pragma once
// POST /send_slice?name=<file>, and each message of the channel
// /send_slices?name=<file>: one slice of an upload. The body is appended
// to downloads/<name> as it came; then, while the engine is unlocked, a copy
// is sealed on the blocking pool and handed to the engine channel as one
// packet. The answer waits for the write (the file is closed before it);
// /send_slice's never waits for the sealing, a channel message's waits for
// the engine to keep up (Handover::paced). A failed append leaves the file
// as it was before it (see append_whole).
//
// Runs on a console worker; file I/O and sealing go to the blocking pool.
// A background sealing task owns everything it touches (slice copy, nonce,
// key copy, its own engine_tx), so it may outlive the request and the
// connection.
#include "console/message.hpp"
#include "console/request.hpp"
#include "engine/state/state.hpp"
#include "vault/sealed.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace transfers {

// The name a slice request targets: the query's `name` (the decoder keeps
// the last of repeated keys), "unknown" without one. Not yet checked
// against the plain-name rule.
std::string slice_name(const console::QueryMap& query);

// Why an append failed; `reason` is the operating system's text.
struct AppendFailure {
  enum Step { open, write } step;
  std::string reason;
};

// Appends all of `bytes` at the end of `file`, creating it if missing and
// never truncating what was there before, and closes it. Blocking; call it
// on the blocking pool.
//
// Whole: each call lands whole at the end of the file even when other calls
// append to the same file at the same time: O_APPEND places every write()
// at the end, and calls on one file (same device and inode) take turns
// around their write loop, so a short write's remainder cannot be split
// from its first part by another slice.
//
// All or nothing: when a write fails (an error, or a write that accepts
// nothing) or the flush at the end reports a delayed write error, the file
// is cut back to the length it had when this call's turn began, so what
// was stored before still opens and a retry of the same slice lands where
// it belongs. That length is exact because every writer of the vault is
// in this process and appends only through here, inside its turn: nobody
// can grow the file between the measure and the cut, and the slices queued
// behind this one append after the cut. Not made safe: another process
// writing the same file (its bytes may land after ours and be cut with
// them); a cut that itself fails (the bytes stay; the write error is still
// answered); and an error reported by the very last close, after the flush
// succeeded (nothing is left to cut then, as nothing was pending).
//
// No file from a failure: a call that created the file and then fails
// removes it again, unless another call opened it meanwhile (that call's
// answer must stay true, even for an empty body). Opening a name and
// registering its inode, and checking that register and removing the name,
// happen under one process-wide lock, so an append to the same name either
// opened this file before the check (and keeps it) or creates a new one
// after the removal.
//
// An empty `bytes` only creates the file.
// `length_after`, when given, receives the file's length once this call's
// bytes are in (on success only).
std::optional<AppendFailure> append_whole(const std::filesystem::path& file, std::span<const std::uint8_t> bytes,
                                          std::uint64_t* length_after = nullptr);

// Seals `slice` under `key` with `nonce` on the blocking pool and sends the
// packet (nonce | ciphertext | tag) on `tx`, without waiting. The task owns
// all four; the key copy is wiped when it ends. A sealing failure prints
// "❌ Encryption failed: Error" on `output`'s standard error and sends
// nothing; a closed channel drops the packet silently.
void start_sealing(std::string slice, vault::Nonce nonce, engine::MasterKey key,
                   runtime::Sender<engine::EngineCommand> tx, std::shared_ptr<runtime::LineWriter> output);

// What storing one slice came to: the status /send_slice answers, the
// console line printed for a failure (empty otherwise, and for a refused
// name, which prints nothing) and the file's length afterwards (0 when
// there is no file).
struct SliceOutcome {
  unsigned status;
  std::string error;
  std::uint64_t length;
};

// How the sealed copy reaches the engine channel.
enum class Handover {
  background,  // sealed on the pool while the request goes on (/send_slice)
  paced,       // sealed and queued before the outcome, which then waits
               // (a few seconds at most) until the engine channel holds at
               // most a few packets: an upload over one channel cannot run
               // ahead of the engine and pile its slices up in memory
};

// One slice's whole treatment, shared by both routes: the name rule, the
// append, the failure's console line, and the sealing when unlocked
// (relative to the working directory: downloads/).
boost::asio::awaitable<SliceOutcome> store_slice(std::string name, std::string slice,
                                                 std::shared_ptr<engine::EngineState> state, Handover handover);

// POST /send_slice: one slice per request; the answer is the status only.
boost::asio::awaitable<console::Response> send_slice(console::Request req, std::shared_ptr<engine::EngineState> state);

// The message channel /send_slices?name=<file> (WebSocket): each binary
// message is one slice of that file, stored as /send_slice stores a body,
// and answered with one text message once it is appended:
// {"status":200,"size":<length>} or {"status":500,"size":<length>,
// "error":"<the console line>"} ("error" absent for a refused name).
boost::asio::awaitable<std::string> receive_slice(const console::Request& upgrade, std::string slice,
                                                  std::shared_ptr<engine::EngineState> state);

}  // namespace transfers
