#include "console/progress.hpp"

#include "console/request.hpp"
#include "console/vault_routes.hpp"
#include "runtime/run_blocking.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <sys/stat.h>

namespace console {

namespace fs = std::filesystem;

std::uint64_t vault_file_size(const fs::path& dir, std::string_view name) {
  const auto target = vault_path(name, dir);
  if (!target) return 0;
  // stat follows a link; only metadata is read, never the contents.
  struct stat st {};
  if (::stat(target->c_str(), &st) != 0) return 0;
  // A directory's (or a device's) size is no upload's progress.
  if (!S_ISREG(st.st_mode)) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

boost::asio::awaitable<Response> check_progress(Request req, std::shared_ptr<engine::EngineState>) {
  std::string name;
  if (auto it = req.query_map.find("name"); it != req.query_map.end()) name = it->second;
  auto task = [name = std::move(name)] { return vault_file_size(fs::path(kVaultDir), name); };
  const std::uint64_t size = co_await runtime::run_blocking(std::move(task));
  co_return json_answer(nlohmann::json{{"size", size}});
}

}  // namespace console
