// The `name` of /delete and /check_progress comes from any client's query
// string. Each input is used as a name against a scratch vault that holds
// one file, beside a folder and a file that no name may ever reach.
#include "console/progress.hpp"
#include "console/request.hpp"
#include "console/vault_routes.hpp"

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace {

namespace fs = std::filesystem;

struct Scratch {
  fs::path root = fs::temp_directory_path() / ("tavrin-fuzz-vault-" + std::to_string(::getpid()));
  fs::path vault = root / "downloads";
  Scratch() {
    fs::create_directories(vault);
    fs::create_directories(root / "outside");
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  // Puts back whatever an input removed (only "keep" may go).
  void refill() const {
    if (!fs::exists(vault / "keep")) std::ofstream(vault / "keep") << "12345";
    if (!fs::exists(root / "outside" / "keep")) std::ofstream(root / "outside" / "keep") << "x";
    if (!fs::exists(root / "keep")) std::ofstream(root / "keep") << "x";
  }
};

const Scratch& scratch() {
  static const Scratch s;
  return s;
}

}  // namespace

// The body lives in a C++ function: GCC 12 gives lambdas inside an
// extern "C" function clashing symbol names.
static int fuzz_one(const std::uint8_t* data, std::size_t size) {
  const std::string_view name(reinterpret_cast<const char*>(data), size);
  const Scratch& s = scratch();
  s.refill();
  const bool plain = console::is_plain_name(name);
  const std::uint64_t size_seen = console::vault_file_size(s.vault, name);
  if (!plain && size_seen != 0) std::abort();
  if (name == "keep" && size_seen != 5) std::abort();
  console::delete_in_vault(s.vault, name);
  // Nothing outside the vault is ever touched, nor the vault itself.
  if (!fs::exists(s.root / "outside" / "keep") || !fs::exists(s.root / "keep") || !fs::is_directory(s.vault))
    std::abort();
  // Inside it, only the file of exactly that name goes.
  if (fs::exists(s.vault / "keep") == (name == "keep")) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { return fuzz_one(data, size); }
