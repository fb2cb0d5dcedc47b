#include "transfers/retrieval.hpp"

#include "console/config.hpp"
#include "console/request.hpp"
#include "runtime/run_blocking.hpp"
#include "transfers/key_copy.hpp"
#include "transfers/parallel_open.hpp"
#include "vault/sealed.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/crypto.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace transfers {

namespace {

namespace asio = boost::asio;

// How often a request waiting for answer memory looks again. A Budget wakes
// nobody when it is given back; waits are rare and short against the
// transfer that follows, so a poll is enough.
constexpr std::chrono::milliseconds kBudgetPoll{20};

console::Response not_found() { return console::Response::text(404, "File Not Found"); }
console::Response busy() { return console::Response::text(503, std::string(console::kBusyText)); }
// For a request nobody waits for any more: the framing drops it unread.
console::Response nobody_waits() { return console::Response::empty(500); }

void print_failure(runtime::LineWriter& output, std::uint64_t offset) {
  output.out("❌ Decryption failed at offset " + std::to_string(offset));
}

// The clear text of a file whose tags have all passed, made one chunk at a
// time as the framing reads it (on the connection's thread): the chunk is
// read again and opened whole before any of it is handed out.
class ClearBody final : public console::BodyStream {
 public:
  ClearBody(StoredFile file, engine::MasterKey key, console::Hold hold, std::shared_ptr<runtime::LineWriter> output)
      : hold_(std::move(hold)),
        file_(std::move(file)),
        key_(std::move(key)),
        clear_size_(vault::sealed_layout(static_cast<std::size_t>(file_.length())).clear_size),
        buffer_len_(answer_memory(file_.length())),
        output_(std::move(output)) {}
  ~ClearBody() override {
    if (!buffer_) return;
    OPENSSL_cleanse(buffer_, buffer_len_);
    ::munmap(buffer_, buffer_len_);
  }
  ClearBody(const ClearBody&) = delete;
  ClearBody& operator=(const ClearBody&) = delete;

  std::uint64_t size() const override { return clear_size_; }

  boost::system::result<std::size_t> read(std::span<std::uint8_t> buf) override {
    if (broken_) return broken_;
    if (pos_ >= clear_size_ || buf.empty()) return 0;
    const std::size_t window = pos_ / vault::CLEAR_CHUNK_LEN, within = pos_ % vault::CLEAR_CHUNK_LEN;
    if (window != opened_) {
      if (auto failed = open(window); failed) {
        broken_ = failed;  // told once; the framing cuts the answer off
        key_.wipe();
        return failed;
      }
    }
    const std::size_t chunk_clear = std::min(vault::CLEAR_CHUNK_LEN, clear_size_ - window * vault::CLEAR_CHUNK_LEN);
    const std::size_t n = std::min(buf.size(), chunk_clear - within);
    std::memcpy(buf.data(), buffer_ + vault::NONCE_LEN + within, n);
    pos_ += n;
    return n;
  }

 private:
  // Reads window `index` into the buffer and opens it there; an error when
  // it cannot be read or no longer opens (what is in the buffer is wiped).
  boost::system::error_code open(std::size_t index) {
    if (!buffer_) {
      void* p = ::mmap(nullptr, buffer_len_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED) return {errno, boost::system::system_category()};
      buffer_ = static_cast<std::uint8_t*>(p);
    }
    const std::uint64_t offset = std::uint64_t{index} * vault::SEALED_CHUNK_LEN;
    const auto len = static_cast<std::size_t>(std::min<std::uint64_t>(vault::SEALED_CHUNK_LEN, file_.length() - offset));
    const std::span chunk(buffer_, len);
    opened_ = kNone;
    if (!read_exactly(file_.fd(), offset, chunk)) {
      OPENSSL_cleanse(buffer_, buffer_len_);
      return make_error_code(boost::system::errc::io_error);  // cut short since it was measured, or unreadable
    }
    if (auto failure = vault::open_window_in_place(key_, chunk, 0)) {
      OPENSSL_cleanse(buffer_, buffer_len_);
      print_failure(*output_, offset);
      return failure->reason;
    }
    opened_ = index;
    if ((index + 1) * vault::CLEAR_CHUNK_LEN >= clear_size_) key_.wipe();  // the last chunk: the key is done with
    return {};
  }

  static constexpr std::size_t kNone = SIZE_MAX;
  console::Hold hold_;  // declared first: given back once the buffer is gone
  StoredFile file_;
  engine::MasterKey key_;
  std::size_t clear_size_;
  std::size_t buffer_len_;
  std::uint8_t* buffer_ = nullptr;  // mapped on the first read, so only a body that is sent faults it in
  std::size_t opened_ = kNone;      // the window the buffer holds opened
  std::size_t pos_ = 0;
  boost::system::error_code broken_;
  std::shared_ptr<runtime::LineWriter> output_;
};

// Waits until `hold` can take `size` more bytes: true once it has, false when
// the request's budget_wait ran out or the request was cancelled first.
asio::awaitable<bool> wait_for_room(console::Hold& hold, std::size_t size, const console::RequestScope& scope) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + scope.budget_wait;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    if (scope.is_cancelled()) co_return false;
    if (hold.grow(size)) co_return true;
    const auto now = Clock::now();
    if (now >= deadline) co_return false;
    timer.expires_after(std::min<Clock::duration>(kBudgetPoll, deadline - now));
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

bool is_attr_char(unsigned char c) {
  // RFC 8187's attr-char: what an extended value may carry unescaped.
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_control(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }

}  // namespace

std::optional<StoredFile> StoredFile::open(const std::filesystem::path& file) {
  // O_NONBLOCK: opening a pipe must not wait for a writer; it changes
  // nothing for a regular file.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  return StoredFile(fd, static_cast<std::uint64_t>(st.st_size));
}

StoredFile::~StoredFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::size_t answer_memory(std::uint64_t length) {
  return static_cast<std::size_t>(std::min<std::uint64_t>(length, vault::SEALED_CHUNK_LEN));
}

bool fits_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) { return is_control(static_cast<unsigned char>(c)); });
}

std::string content_disposition(std::string_view name) {
  std::string out = "attachment; filename=\"";
  if (fits_header_value(name)) {
    // As it is, quotes included: the name is the one the upload gave.
    out.append(name);
    out.push_back('"');
    return out;
  }
  for (char c : name) out.push_back(is_control(static_cast<unsigned char>(c)) ? '_' : c);
  out.append("\"; filename*=UTF-8''");
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_attr_char(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    }
  }
  return out;
}

boost::asio::awaitable<console::Response> get_file(console::Request req, std::shared_ptr<engine::EngineState> state) {
  const std::string& name = req.path_name;
  const std::optional<std::filesystem::path> path = console::vault_path(name);
  if (!path) co_return not_found();

  const console::RequestScope* scope = req.scope.get();
  std::function<bool()> cancelled;
  if (scope) cancelled = [scope] { return scope->is_cancelled(); };

  auto open = [&path] { return StoredFile::open(*path); };
  std::optional<StoredFile> file = co_await runtime::run_blocking(open);
  if (!file) co_return not_found();

  // Without a scope nothing is counted (Hold with no budgets always grows).
  console::Hold hold = scope ? console::Hold(scope->connection_answers, scope->node_answers) : console::Hold();
  const std::size_t memory = answer_memory(file->length());
  if (!hold.grow(memory)) {
    // The file is closed meanwhile: a waiting request holds no descriptor.
    file.reset();
    if (!co_await wait_for_room(hold, memory, *scope)) co_return scope->is_cancelled() ? nobody_waits() : busy();
    file = co_await runtime::run_blocking(open);
    if (!file) co_return not_found();
    // Measured anew: the room waited for is what this length needs, or more.
    if (const std::size_t now = answer_memory(file->length()); now > memory && !hold.grow(now - memory))
      co_return busy();
  }

  // Opened first, key second: a missing file is 404 even while locked.
  std::optional<engine::MasterKey> key = co_await copy_master_key(*state);
  if (!key) co_return console::Response::text(401, "Engine Locked");

  // Every tag checked before anything is sent, off the connection's
  // thread, on as many pool threads as the machine has cores (each reads
  // into a piece of its own, all within what the chunk buffer holds).
  const std::size_t threads =
      std::clamp<std::size_t>(memory / piece_size(file->length()), 1, std::max(1u, std::thread::hardware_concurrency()));
  auto verify = [&key, &file, &cancelled, threads] {
    return verify_sealed_file(*key, file->fd(), file->length(), threads - 1, cancelled);
  };
  const TagVerdict verdict = co_await runtime::run_blocking(std::move(verify));
  switch (verdict.end) {
    case TagVerdict::End::passed:
      break;
    case TagVerdict::End::failed:
      print_failure(*state->output, verdict.failure.offset);
      co_return console::Response::text(500, "Decryption Error");
    case TagVerdict::End::unreadable:
      co_return not_found();
    case TagVerdict::End::cancelled:
      co_return nobody_waits();
  }

  console::Response res = console::Response::empty(200);
  res.headers.push_back({"content-type", "application/octet-stream"});
  res.headers.push_back({"content-disposition", content_disposition(name)});
  res.stream = std::make_shared<ClearBody>(std::move(*file), std::move(*key), std::move(hold), state->output);
  co_return res;
}

}  // namespace transfers
