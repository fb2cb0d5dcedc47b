#include "transfers/retrieval.hpp"

#include "console/config.hpp"
#include "console/request.hpp"
#include "runtime/run_blocking.hpp"
#include "transfers/key_copy.hpp"
#include "transfers/parallel_open.hpp"
#include "util/huge_pages.hpp"
#include "util/print_line.hpp"
#include "vault/sealed.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <iostream>
#include <thread>

namespace transfers {

namespace {

namespace asio = boost::asio;

// The measured length is read in pieces this large, so a cancelled request
// stops within one of them.
constexpr std::size_t kReadPiece = 4 * 1024 * 1024;
// Read size once the file's measured length is in: an upload appending
// meanwhile makes it longer.
constexpr std::size_t kReadMore = 64 * 1024;
// How often a request waiting for answer memory looks again. A Budget wakes
// nobody when it is given back; waits are rare and short against the
// transfer that follows, so a poll is enough.
constexpr std::chrono::milliseconds kBudgetPoll{20};

console::Response not_found() { return console::Response::text(404, "File Not Found"); }
console::Response busy() { return console::Response::text(503, std::string(console::kBusyText)); }
// For a request nobody waits for any more: the framing drops it unread.
console::Response nobody_waits() { return console::Response::empty(500); }

// The clear text, handed out in pieces by the framing layer from the
// stored bytes it was opened in, with the budget they are held against.
class ClearBody final : public console::BodyStream {
 public:
  ClearBody(StoredBytes opened, console::Hold hold)
      : hold_(std::move(hold)),
        opened_(std::move(opened)),
        size_(vault::sealed_layout(opened_.size()).clear_size) {}
  std::uint64_t size() const override { return size_; }
  boost::system::result<std::size_t> read(std::span<std::uint8_t> buf) override {
    const std::size_t n = vault::copy_opened(opened_, pos_, buf);
    pos_ += n;
    return n;
  }

 private:
  console::Hold hold_;  // declared first: given back once the bytes are freed
  StoredBytes opened_;
  std::size_t size_;
  std::size_t pos_ = 0;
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

StoredRead read_stored(const std::filesystem::path& file, console::Hold& hold,
                       const std::function<bool()>& cancelled) {
  const auto stopped = [&cancelled] { return cancelled && cancelled(); };
  StoredRead r;
  // O_NONBLOCK: opening a pipe must not wait for a writer; it changes
  // nothing for a regular file.
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return r;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return r;
  r.size = static_cast<std::size_t>(st.st_size);

  // A second attempt (after waiting for room) already holds what the first
  // measured; a file that grew since is read to that, then on below while
  // the hold can grow.
  std::size_t length = r.size;
  if (length > hold.bytes() && !hold.grow(length - hold.bytes())) {
    if (hold.bytes() == 0) {
      r.end = StoredRead::End::busy;
      return r;
    }
    length = hold.bytes();
  }

  StoredBytes out(length);
  util::prefer_huge_pages(out.data(), out.size());
  std::size_t got = 0;
  while (got < out.size()) {
    if (stopped()) {
      r.end = StoredRead::End::cancelled;
      return r;
    }
    ssize_t n = ::read(fd, out.data() + got, std::min(kReadPiece, out.size() - got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return r;
    }
    if (n == 0) {  // shorter now than measured
      out.resize(got);
      r.end = StoredRead::End::read;
      r.bytes = std::move(out);
      return r;
    }
    got += static_cast<std::size_t>(n);
  }
  // Anything appended since it was measured, in small reads (growing the
  // file-sized buffer in advance would copy it whole), each held first: an
  // upload appending faster than this reads cannot take the budget past its
  // limit, the file is then taken as it stood at that point.
  std::uint8_t more[kReadMore];
  for (;;) {
    if (stopped()) {
      r.end = StoredRead::End::cancelled;
      return r;
    }
    ssize_t n = ::read(fd, more, sizeof more);
    if (n < 0) {
      if (errno == EINTR) continue;
      return r;
    }
    if (n == 0 || !hold.grow(static_cast<std::size_t>(n))) break;
    out.insert(out.end(), more, more + n);
  }
  r.end = StoredRead::End::read;
  r.bytes = std::move(out);
  return r;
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
  const std::optional<std::filesystem::path> file = console::vault_path(name);
  if (!file) co_return not_found();

  const console::RequestScope* scope = req.scope.get();
  std::function<bool()> cancelled;
  if (scope) cancelled = [scope] { return scope->is_cancelled(); };
  // Without a scope nothing is counted (Hold with no budgets always grows).
  console::Hold hold = scope ? console::Hold(scope->connection_answers, scope->node_answers) : console::Hold();

  auto read = [&file, &hold, &cancelled] { return read_stored(*file, hold, cancelled); };
  StoredRead stored = co_await runtime::run_blocking(read);
  if (stored.end == StoredRead::End::busy) {
    // The file is closed meanwhile: a waiting request holds no descriptor.
    if (!co_await wait_for_room(hold, stored.size, *scope)) co_return scope->is_cancelled() ? nobody_waits() : busy();
    stored = co_await runtime::run_blocking(read);
  }
  if (stored.end == StoredRead::End::unreadable) co_return not_found();
  if (stored.end != StoredRead::End::read) co_return nobody_waits();

  // Read first, key second: a missing file is 404 even while locked.
  std::optional<engine::MasterKey> key = co_await copy_master_key(*state);
  if (!key) co_return console::Response::text(401, "Engine Locked");

  // Deciphered where it lies, off the connection's thread, on as many pool
  // threads as the machine has cores.
  auto open = [&key, &stored, &cancelled] {
    return open_sealed_in_place(*key, stored.bytes, std::max(1u, std::thread::hardware_concurrency()) - 1, cancelled);
  };
  const InPlaceOpening opened = co_await runtime::run_blocking(std::move(open));
  key.reset();  // the copy wipes itself
  if (opened.end == InPlaceOpening::End::failed) {
    StoredBytes().swap(stored.bytes);  // wiped already
    util::print_line(std::cout, "❌ Decryption failed at offset " + std::to_string(opened.failure.offset));
    co_return console::Response::text(500, "Decryption Error");
  }
  // Cancelled: what opened is wiped already; the bytes and the hold go with
  // this frame.
  if (opened.end == InPlaceOpening::End::cancelled) co_return nobody_waits();

  console::Response res = console::Response::empty(200);
  res.headers.push_back({"content-type", "application/octet-stream"});
  res.headers.push_back({"content-disposition", content_disposition(name)});
  res.stream = std::make_shared<ClearBody>(std::move(stored.bytes), std::move(hold));
  co_return res;
}

}  // namespace transfers
