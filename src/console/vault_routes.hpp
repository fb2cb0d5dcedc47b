#pragma once
// GET /vault lists the plain files of the vault directory; GET /delete
// removes one of them. Both work on the directory alone (no lock, no key)
// and never answer an error status: an unreadable vault lists as [], and
// every deletion request, done or not, answers the JSON string "Deleted".
//
// Only names that pass is_plain_name() are joined to the directory, so no
// request reaches a path outside it.
#include "console/config.hpp"
#include "console/message.hpp"
#include "engine/state/state.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace console {

// The vault directory, relative to the working directory.

struct VaultEntry {
  std::string name;  // UTF-8 (ill-formed bytes replaced by U+FFFD)
  std::uint64_t size = 0;

  // "syncing" for an empty file, "ready" otherwise.
  std::string_view status() const { return size == 0 ? "syncing" : "ready"; }
};

// Blocking. The entries of dir that are neither directories nor symbolic
// links (read without following links), sorted by the bytes of their
// names. Entries whose metadata cannot be read are left out; an enumeration
// that fails midway keeps what it found; a dir that cannot be opened gives
// an empty list.
std::vector<VaultEntry> list_vault_dir(const std::filesystem::path& dir);

// [{"name":..,"size":..,"status":..}, ...], compact.
std::string vault_json(const std::vector<VaultEntry>& entries);

// Blocking. Removes dir/name if name is a plain name and names something
// that is not a directory; every failure is ignored.
void delete_in_vault(const std::filesystem::path& dir, std::string_view name);

// The handlers. list_vault runs the listing on the blocking pool; delete
// removes on the request's own worker thread (one unlink).
boost::asio::awaitable<Response> list_vault(Request req, std::shared_ptr<engine::EngineState> state);
boost::asio::awaitable<Response> delete_file(Request req, std::shared_ptr<engine::EngineState> state);

}  // namespace console
