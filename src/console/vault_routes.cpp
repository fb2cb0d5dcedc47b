#include "console/vault_routes.hpp"

#include "console/request.hpp"
#include "runtime/run_blocking.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <system_error>
#include <unistd.h>

namespace console {

namespace fs = std::filesystem;

std::vector<VaultEntry> list_vault_dir(const fs::path& dir) {
  std::vector<VaultEntry> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // symlink_status reads the entry itself, never a link's target.
    std::error_code stat_ec;
    const fs::file_status st = it->symlink_status(stat_ec);
    if (stat_ec) continue;
    if (fs::is_directory(st) || fs::is_symlink(st)) continue;
    std::error_code size_ec;
    std::uint64_t size = 0;
    if (fs::is_regular_file(st)) {
      size = it->file_size(size_ec);
      if (size_ec) continue;
    }
    out.push_back(VaultEntry{utf8_lossy(it->path().filename().native()), size});
  }
  // std::string compares as unsigned bytes, a prefix first.
  std::stable_sort(out.begin(), out.end(), [](const VaultEntry& a, const VaultEntry& b) { return a.name < b.name; });
  return out;
}

std::string vault_json(const std::vector<VaultEntry>& entries) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& e : entries)
    list.push_back({{"name", e.name}, {"size", e.size}, {"status", std::string(e.status())}});
  return compact_json(list);
}

void delete_in_vault(const fs::path& dir, std::string_view name) {
  const auto target = vault_path(name, dir);
  if (!target) return;
  // unlink, not std::filesystem::remove: that would also take an empty
  // directory of this name, and directories are not the vault's files.
  // A symbolic link is removed itself; its target is never touched.
  (void)::unlink(target->c_str());
}

boost::asio::awaitable<Response> list_vault(Request, std::shared_ptr<engine::EngineState>) {
  auto task = [] { return vault_json(list_vault_dir(fs::path(kVaultDir))); };
  std::string body = co_await runtime::run_blocking(std::move(task));
  co_return Response::json(std::move(body));
}

boost::asio::awaitable<Response> delete_file(Request req, std::shared_ptr<engine::EngineState>) {
  if (auto name = req.query_map.find("name"); name != req.query_map.end())
    delete_in_vault(fs::path(kVaultDir), name->second);
  co_return json_answer(nlohmann::json("Deleted"));
}

}  // namespace console
