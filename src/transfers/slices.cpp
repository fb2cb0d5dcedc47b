#include "transfers/slices.hpp"

#include "runtime/run_blocking.hpp"
#include "transfers/key_copy.hpp"
#include "util/print_line.hpp"

#include <boost/asio/post.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <functional>
#include <iostream>
#include <mutex>
#include <system_error>

namespace transfers {

namespace {

constexpr std::string_view kVaultDir = "downloads";
constexpr std::string_view kDefaultName = "unknown";
// What a write that accepts nothing reports: there is no errno to print.
constexpr std::string_view kWroteNothing = "failed to write whole buffer";
// Bytes per write() of an append. One 2 MiB write() copies into the page
// cache far slower than the same bytes in pieces of 256 KiB to 1 MiB
// (measured on ext4 under a 6.18 kernel: a busy upload of 2 MiB slices
// spent 4.1 ms of CPU per MB in one piece, 2.3 ms in 512 KiB pieces).
constexpr std::size_t kWritePiece = 512 * 1024;

std::string os_text(int err) { return std::error_code(err, std::system_category()).message(); }

// Appends to one file take turns around their write loop (see append_whole).
// Striped by inode: two files rarely share a stripe, and when they do the
// cost is only that their writes queue, as the kernel queues them anyway.
std::mutex& append_turn(const struct stat& st) {
  static std::array<std::mutex, 64> stripes;
  const std::size_t h = std::hash<std::uint64_t>{}(static_cast<std::uint64_t>(st.st_ino) * 31 + st.st_dev);
  return stripes[h % stripes.size()];
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now; a failing close (delayed write error on some file systems)
  // is a write failure too.
  int close() {
    int r = ::close(fd_);
    fd_ = -1;
    return r;
  }

 private:
  int fd_;
};

}  // namespace

std::string slice_name(const console::QueryMap& query) {
  auto it = query.find("name");
  return it == query.end() ? std::string(kDefaultName) : it->second;
}

std::optional<AppendFailure> append_whole(const std::filesystem::path& file, std::span<const std::uint8_t> bytes) {
  Fd fd(::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (fd.get() < 0) return AppendFailure{AppendFailure::open, os_text(errno)};

  if (!bytes.empty()) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return AppendFailure{AppendFailure::write, os_text(errno)};
    std::lock_guard turn(append_turn(st));
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(fd.get(), bytes.data() + done, std::min(kWritePiece, bytes.size() - done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return AppendFailure{AppendFailure::write, os_text(errno)};
      }
      if (n == 0) return AppendFailure{AppendFailure::write, std::string(kWroteNothing)};
      done += static_cast<std::size_t>(n);
    }
  }
  if (fd.close() != 0 && errno != EINTR) return AppendFailure{AppendFailure::write, os_text(errno)};
  return std::nullopt;
}

void start_sealing(std::string slice, vault::Nonce nonce, engine::MasterKey key,
                   runtime::Sender<engine::EngineCommand> tx) {
  auto task = [slice = std::move(slice), nonce, key = std::move(key), tx = std::move(tx)]() mutable {
    auto clear = std::span(reinterpret_cast<const std::uint8_t*>(slice.data()), slice.size());
    auto packet = vault::seal_chunk(key, nonce, clear);
    key.wipe();
    std::string().swap(slice);
    if (!packet) {
      util::print_line(std::cerr, "❌ Encryption failed: Error");
      return;
    }
    // A closed channel hands the packet back; it is dropped here.
    (void)tx.send(std::move(*packet));
  };
  boost::asio::post(runtime::blocking_pool(), std::move(task));
}

boost::asio::awaitable<console::Response> send_slice(console::Request req, std::shared_ptr<engine::EngineState> state) {
  const std::string name = slice_name(req.query_map);
  if (!console::is_plain_name(name)) co_return console::Response::empty(500);

  std::filesystem::path file = std::filesystem::path(kVaultDir) / name;
  auto append = [&file, &body = req.body] {
    return append_whole(file, std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
  };
  std::optional<AppendFailure> failed = co_await runtime::run_blocking(std::move(append));
  if (failed) {
    util::print_line(std::cout, (failed->step == AppendFailure::open ? "❌ File Error: " : "❌ Write Error: ") + failed->reason);
    co_return console::Response::empty(500);
  }

  vault::Nonce nonce = vault::fresh_nonce();
  std::optional<engine::MasterKey> key = co_await copy_master_key(*state);
  if (key) start_sealing(std::move(req.body), nonce, std::move(*key), state->engine_tx);
  co_return console::Response::empty(200);
}

}  // namespace transfers
