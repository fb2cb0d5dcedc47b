#pragma once
// GET /check_progress?name=<file>: the length on disk of one vault file,
// {"size":N}. The file's length is the upload's progress; nothing else
// counts it. Every failure (refused name, missing or unreadable file, not
// a regular file) answers a size of 0, never an error status.
#include "console/message.hpp"
#include "engine/state/state.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

namespace console {

// Blocking. The size of dir/name, following a symbolic link to its
// target; 0 for a name that is not plain, for anything but a regular file
// (a directory, a device) and for any failure.
std::uint64_t vault_file_size(const std::filesystem::path& dir, std::string_view name);

// The handler; the metadata is read on the blocking pool.
boost::asio::awaitable<Response> check_progress(Request req, std::shared_ptr<engine::EngineState> state);

}  // namespace console
