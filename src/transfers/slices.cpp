#include "transfers/slices.hpp"

#include "runtime/run_blocking.hpp"
#include "transfers/key_copy.hpp"

#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <functional>
#include <mutex>
#include <system_error>
#include <unordered_map>

namespace transfers {

namespace {

constexpr std::string_view kDefaultName = "unknown";
// What a write that accepts nothing reports: there is no errno to print.
constexpr std::string_view kWroteNothing = "failed to write whole buffer";
// Bytes per write() of an append. One 2 MiB write() copies into the page
// cache far slower than the same bytes in pieces of 256 KiB to 1 MiB
// (measured on ext4 under a 6.18 kernel: a busy upload of 2 MiB slices
// spent 4.1 ms of CPU per MB in one piece, 2.3 ms in 512 KiB pieces).
constexpr std::size_t kWritePiece = 512 * 1024;

// A paced slice waits for the engine channel to hold at most this many
// packets (the page keeps as many slices unanswered), for at most this long.
constexpr std::size_t kPacedBacklog = 8;
constexpr std::chrono::seconds kPacedWait{5};

std::string os_text(int err) { return std::error_code(err, std::system_category()).message(); }

// One file on disk, whatever name or link led to it.
struct InodeKey {
  dev_t dev;
  ino_t ino;
  bool operator==(const InodeKey&) const = default;
};

struct InodeHash {
  std::size_t operator()(const InodeKey& k) const {
    return std::hash<std::uint64_t>{}(static_cast<std::uint64_t>(k.ino) * 31 + static_cast<std::uint64_t>(k.dev));
  }
};

InodeKey key_of(const struct stat& st) { return InodeKey{st.st_dev, st.st_ino}; }

// Appends to one file take turns around their write loop (see append_whole).
// Striped by inode: two files rarely share a stripe, and when they do the
// cost is only that their writes queue, as the kernel queues them anyway.
std::mutex& append_turn(const InodeKey& key) {
  static std::array<std::mutex, 64> stripes;
  return stripes[InodeHash{}(key) % stripes.size()];
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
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

// One append's hold on its file, from open to release.
struct Opened {
  Fd fd;
  InodeKey key{};
  bool created = false;  // this call made the file (it did not exist)
};

// The appends in flight, per inode: who may remove a file that a failed
// append created. Opening, registering, checking and removing all happen
// under mu_, so "nobody else has it open" cannot turn false between the
// check and the removal.
class InFlight {
 public:
  // Opens `file` for appending and registers the inode; 0, or the errno.
  int open(const std::filesystem::path& file, Opened& out) {
    std::lock_guard lk(mu_);
    // O_NONBLOCK only for the open: a FIFO with no reader must fail at
    // once (ENXIO) rather than block every upload behind this lock.
    constexpr int kFlags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK;
    int fd = ::open(file.c_str(), kFlags | O_EXCL, 0666);
    out.created = fd >= 0;
    if (fd < 0 && errno == EEXIST) fd = ::open(file.c_str(), kFlags, 0666);
    if (fd < 0) return errno;
    out.fd.reset(fd);
    struct stat st {};
    if (::fcntl(fd, F_SETFL, O_APPEND) != 0 || ::fstat(fd, &st) != 0) {
      const int err = errno;
      // Nobody else can have opened it yet: the lock is still held.
      if (out.created) ::unlink(file.c_str());
      return err;
    }
    out.key = key_of(st);
    Entry& e = entries_[out.key];
    if (e.holders++ > 0) e.shared = true;
    return 0;
  }

  // Ends the hold. After a failure, a file this call created is removed
  // when nobody else opened it meanwhile, it is still empty, and the name
  // still leads to it (a /delete and a new upload may have replaced it).
  void release(const std::filesystem::path& file, const Opened& o, bool failed) {
    std::lock_guard lk(mu_);
    auto it = entries_.find(o.key);
    const bool alone = !it->second.shared;
    if (--it->second.holders == 0) entries_.erase(it);
    if (!failed || !o.created || !alone) return;
    struct stat now {};
    if (::lstat(file.c_str(), &now) == 0 && key_of(now) == o.key && S_ISREG(now.st_mode) && now.st_size == 0)
      ::unlink(file.c_str());
  }

 private:
  struct Entry {
    int holders = 0;
    bool shared = false;  // another append opened it while this entry lived
  };
  std::mutex mu_;
  std::unordered_map<InodeKey, Entry, InodeHash> entries_;
};

InFlight& in_flight() {
  static InFlight registry;
  return registry;
}

void cut_back(int fd, off_t length) {
  // If this fails too the bytes stay; the caller still answers the failure.
  while (::ftruncate(fd, length) != 0 && errno == EINTR) {
  }
}

// Writes all of `bytes` at the end of fd, inside its turn; on failure the
// file is cut back to its length before.
std::optional<AppendFailure> append_in_turn(int fd, std::span<const std::uint8_t> bytes, std::uint64_t* length_after) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return AppendFailure{AppendFailure::write, os_text(errno)};
  const off_t before = st.st_size;
  auto failed = [&](std::string reason) {
    cut_back(fd, before);
    return AppendFailure{AppendFailure::write, std::move(reason)};
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, std::min(kWritePiece, bytes.size() - done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(os_text(errno));
    }
    if (n == 0) return failed(std::string(kWroteNothing));
    done += static_cast<std::size_t>(n);
  }
  // Some file systems (NFS, FUSE) report a delayed write error only when a
  // descriptor is closed. Closing a duplicate flushes while the original
  // stays open for the cut. Without a spare descriptor the final close
  // still reports such an error, only without the cut.
  if (int probe = ::dup(fd); probe >= 0 && ::close(probe) != 0 && errno != EINTR) return failed(os_text(errno));
  if (length_after) *length_after = static_cast<std::uint64_t>(before) + done;
  return std::nullopt;
}

}  // namespace

std::string slice_name(const console::QueryMap& query) {
  auto it = query.find("name");
  return it == query.end() ? std::string(kDefaultName) : it->second;
}

std::optional<AppendFailure> append_whole(const std::filesystem::path& file, std::span<const std::uint8_t> bytes,
                                          std::uint64_t* length_after) {
  Opened opened;
  if (int err = in_flight().open(file, opened); err != 0) return AppendFailure{AppendFailure::open, os_text(err)};

  std::optional<AppendFailure> failed;
  if (!bytes.empty()) {
    std::lock_guard turn(append_turn(opened.key));
    failed = append_in_turn(opened.fd.get(), bytes, length_after);
  } else if (struct stat st {}; length_after && ::fstat(opened.fd.get(), &st) == 0) {
    *length_after = static_cast<std::uint64_t>(st.st_size);
  }
  in_flight().release(file, opened, failed.has_value());
  if (!failed && opened.fd.close() != 0 && errno != EINTR) failed = AppendFailure{AppendFailure::write, os_text(errno)};
  return failed;
}

namespace {

// Seals a slice and queues the packet (runs on the blocking pool).
void seal_and_queue(std::string& slice, const vault::Nonce& nonce, engine::MasterKey& key,
                    runtime::Sender<engine::EngineCommand>& tx, runtime::LineWriter& output) {
  auto clear = std::span(reinterpret_cast<const std::uint8_t*>(slice.data()), slice.size());
  auto packet = vault::seal_chunk(key, nonce, clear);
  key.wipe();
  std::string().swap(slice);
  if (!packet) {
    output.err("❌ Encryption failed: Error");
    return;
  }
  // A closed channel hands the packet back; it is dropped here.
  (void)tx.send(std::move(*packet));
}

}  // namespace

void start_sealing(std::string slice, vault::Nonce nonce, engine::MasterKey key,
                   runtime::Sender<engine::EngineCommand> tx, std::shared_ptr<runtime::LineWriter> output) {
  auto task = [slice = std::move(slice), nonce, key = std::move(key), tx = std::move(tx),
               output = std::move(output)]() mutable { seal_and_queue(slice, nonce, key, tx, *output); };
  boost::asio::post(runtime::blocking_pool(), std::move(task));
}

boost::asio::awaitable<SliceOutcome> store_slice(std::string name, std::string slice,
                                                 std::shared_ptr<engine::EngineState> state, Handover handover) {
  const std::optional<std::filesystem::path> file = console::vault_path(name);
  if (!file) co_return SliceOutcome{500, {}, 0};

  auto append = [&file, &slice] {
    SliceOutcome out{200, {}, 0};
    if (auto failed = append_whole(*file, std::span(reinterpret_cast<const std::uint8_t*>(slice.data()), slice.size()),
                                   &out.length)) {
      out.status = 500;
      out.error = (failed->step == AppendFailure::open ? "❌ File Error: " : "❌ Write Error: ") + failed->reason;
      std::error_code ignored;
      const auto length = std::filesystem::file_size(*file, ignored);
      out.length = ignored ? 0 : length;
    }
    return out;
  };
  SliceOutcome out = co_await runtime::run_blocking(std::move(append));
  if (out.status != 200) {
    state->output->out(out.error);
    co_return out;
  }

  vault::Nonce nonce = vault::fresh_nonce();
  std::optional<engine::MasterKey> key = co_await copy_master_key(*state);
  if (!key) co_return out;
  if (handover == Handover::background) {
    start_sealing(std::move(slice), nonce, std::move(*key), state->engine_tx, state->output);
    co_return out;
  }
  co_await runtime::run_blocking([&] { seal_and_queue(slice, nonce, *key, state->engine_tx, *state->output); });
  // Past the limit the sender goes on: the engine is slow, not gone, and a
  // stalled upload helps nobody more than a few packets queued.
  (void)co_await state->engine_tx.caught_up(kPacedBacklog, kPacedWait);
  co_return out;
}

boost::asio::awaitable<console::Response> send_slice(console::Request req, std::shared_ptr<engine::EngineState> state) {
  const SliceOutcome out =
      co_await store_slice(slice_name(req.query_map), std::move(req.body), std::move(state), Handover::background);
  co_return console::Response::empty(out.status);
}

boost::asio::awaitable<std::string> receive_slice(const console::Request& upgrade, std::string slice,
                                                  std::shared_ptr<engine::EngineState> state) {
  const SliceOutcome out =
      co_await store_slice(slice_name(upgrade.query_map), std::move(slice), std::move(state), Handover::paced);
  nlohmann::json answer{{"status", out.status}, {"size", out.length}};
  if (!out.error.empty()) answer["error"] = out.error;
  co_return answer.dump();
}

}  // namespace transfers
