#include "transfers/retrieval.hpp"

#include "console/request.hpp"
#include "runtime/run_blocking.hpp"
#include "transfers/key_copy.hpp"
#include "transfers/parallel_open.hpp"
#include "util/huge_pages.hpp"
#include "vault/sealed.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <thread>

namespace transfers {

namespace {

constexpr std::string_view kVaultDir = "downloads";
// Read size once the file's measured length is in: an upload appending
// meanwhile makes it longer.
constexpr std::size_t kReadMore = 64 * 1024;

console::Response not_found() { return console::Response::text(404, "File Not Found"); }

// The clear text, handed out in pieces by the framing layer from the
// stored bytes it was opened in.
class ClearBody final : public console::BodyStream {
 public:
  explicit ClearBody(StoredBytes opened)
      : opened_(std::move(opened)), size_(vault::sealed_layout(opened_.size()).clear_size) {}
  std::uint64_t size() const override { return size_; }
  boost::system::result<std::size_t> read(std::span<std::uint8_t> buf) override {
    const std::size_t n = vault::copy_opened(opened_, pos_, buf);
    pos_ += n;
    return n;
  }

 private:
  StoredBytes opened_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

bool is_attr_char(unsigned char c) {
  // RFC 8187's attr-char: what an extended value may carry unescaped.
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_control(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }

}  // namespace

std::optional<StoredBytes> read_whole(const std::filesystem::path& file) {
  // O_NONBLOCK: opening a pipe must not wait for a writer; it changes
  // nothing for a regular file.
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;

  StoredBytes out(static_cast<std::size_t>(st.st_size));
  util::prefer_huge_pages(out.data(), out.size());
  std::size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) {  // shorter now than measured
      out.resize(got);
      return out;
    }
    got += static_cast<std::size_t>(n);
  }
  // Anything appended since it was measured, in small reads: growing the
  // file-sized buffer in advance would copy it whole.
  std::uint8_t more[kReadMore];
  for (;;) {
    ssize_t n = ::read(fd, more, sizeof more);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) return out;
    out.insert(out.end(), more, more + n);
  }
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
  if (!console::is_plain_name(name)) co_return not_found();

  std::filesystem::path file = std::filesystem::path(kVaultDir) / name;
  auto read = [&file] { return read_whole(file); };
  std::optional<StoredBytes> stored = co_await runtime::run_blocking(std::move(read));
  if (!stored) co_return not_found();

  // Read first, key second: a missing file is 404 even while locked.
  std::optional<engine::MasterKey> key = co_await copy_master_key(*state);
  if (!key) co_return console::Response::text(401, "Engine Locked");

  // Deciphered where it lies, off the connection's thread, on as many pool
  // threads as the machine has cores.
  auto open = [&key, &stored] {
    return open_sealed_in_place(*key, *stored, std::max(1u, std::thread::hardware_concurrency()) - 1);
  };
  std::optional<vault::OpenFailure> failed = co_await runtime::run_blocking(std::move(open));
  key.reset();  // the copy wipes itself
  if (failed) {
    StoredBytes().swap(*stored);  // wiped already
    std::cout << ("❌ Decryption failed at offset " + std::to_string(failed->offset) + "\n") << std::flush;
    co_return console::Response::text(500, "Decryption Error");
  }

  console::Response res = console::Response::empty(200);
  res.headers.push_back({"content-type", "application/octet-stream"});
  res.headers.push_back({"content-disposition", content_disposition(name)});
  res.stream = std::make_shared<ClearBody>(std::move(*stored));
  co_return res;
}

}  // namespace transfers
