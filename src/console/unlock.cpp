#include "console/unlock.hpp"

#include "vault/master_key.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <utility>

namespace console {

namespace {

void wipe(std::string& s) {
  // The whole capacity: a shorter string may sit where a longer one was.
  if (s.capacity() != 0) OPENSSL_cleanse(s.data(), s.capacity());
  s.clear();
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Reads the JSON as events and never builds a document: deep nesting costs
// a bit per level, and no copy of the secrets is made beyond the two kept.
// Shape faults are noted (the first one counts) and parsing goes on, so a
// syntax error anywhere still answers 400.
class UnlockSax {
 public:
  using json = nlohmann::json;

  bool null() { return value("null", nullptr); }
  bool boolean(bool) { return value("boolean", nullptr); }
  bool number_integer(json::number_integer_t) { return value("integer", nullptr); }
  bool number_unsigned(json::number_unsigned_t) { return value("integer", nullptr); }
  bool number_float(json::number_float_t, const json::string_t&) { return value("floating point", nullptr); }
  bool string(json::string_t& s) { return value("string", &s); }
  bool binary(json::binary_t&) { return value("binary", nullptr); }
  bool start_object(std::size_t) {
    value("map", nullptr);
    if (depth_ == 0) root_ = Root::Object;
    ++depth_;
    return true;
  }
  bool key(json::string_t& k) {
    if (depth_ == 1) key_ = k;
    return true;
  }
  bool end_object() {
    if (--depth_ == 0) {
      if (!password_) shape("missing field `password`");
      else if (!hardware_id_) shape("missing field `hardware_id`");
    }
    return true;
  }
  bool start_array(std::size_t) {
    value("sequence", nullptr);
    if (depth_ == 0) root_ = Root::Array;
    ++depth_;
    return true;
  }
  bool end_array() {
    if (--depth_ == 0 && elements_ < 2)
      shape("invalid length " + std::to_string(elements_) + ", expected struct UnlockRequest with 2 elements");
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    syntax_ = describe(ex.what());
    return false;
  }

  std::optional<std::string> syntax_;
  std::optional<std::string> shape_;
  std::optional<std::string> password_;
  std::optional<std::string> hardware_id_;

 private:
  enum class Root { None, Object, Array };

  // "[json.exception.parse_error.101] parse error at line 1, column 9: ...;
  // last read: '<bytes>'": the tag and the quoted bytes go, since the bytes
  // may be part of the password.
  static std::string describe(std::string_view what) {
    if (auto close = what.find("] "); what.starts_with("[json.exception") && close != std::string_view::npos)
      what.remove_prefix(close + 2);
    if (auto last = what.find("; last read:"); last != std::string_view::npos) what = what.substr(0, last);
    return std::string(what);
  }

  void shape(std::string why) {
    if (!shape_) shape_ = std::move(why);
  }

  // Called for each value at the current depth, before a container opens.
  bool value(std::string_view kind, json::string_t* s) {
    if (depth_ == 0) {
      if (kind != "map" && kind != "sequence")
        shape("invalid type: " + std::string(kind) + ", expected struct UnlockRequest");
      return true;
    }
    if (depth_ != 1) return true;
    std::optional<std::string>* slot = nullptr;
    std::string_view name;
    if (root_ == Root::Object) {
      if (key_ == "password") slot = &password_, name = "password";
      else if (key_ == "hardware_id") slot = &hardware_id_, name = "hardware_id";
      if (!slot) return true;  // other members are ignored
      if (*slot) {
        shape("duplicate field `" + std::string(name) + "`");
        return true;
      }
    } else {
      const std::size_t index = elements_++;
      if (index >= 2) {
        if (index == 2) shape("trailing elements, expected struct UnlockRequest with 2 elements");
        return true;
      }
      slot = index == 0 ? &password_ : &hardware_id_;
    }
    if (!s) {
      shape("invalid type: " + std::string(kind) + ", expected a string");
      // Counts as given, so a later duplicate is still a duplicate.
      slot->emplace();
      return true;
    }
    slot->emplace(std::move(*s));
    return true;
  }

  std::size_t depth_ = 0;
  Root root_ = Root::None;
  std::string key_;
  std::size_t elements_ = 0;
};

}  // namespace

UnlockRequest::UnlockRequest(UnlockRequest&& o) noexcept
    : password(std::move(o.password)), hardware_id(std::move(o.hardware_id)) {
  wipe(o.password);
  wipe(o.hardware_id);
}

UnlockRequest& UnlockRequest::operator=(UnlockRequest&& o) noexcept {
  if (this != &o) {
    wipe(password);
    wipe(hardware_id);
    password = std::move(o.password);
    hardware_id = std::move(o.hardware_id);
    wipe(o.password);
    wipe(o.hardware_id);
  }
  return *this;
}

UnlockRequest::~UnlockRequest() {
  wipe(password);
  wipe(hardware_id);
}

bool is_json_content_type(std::string_view value) {
  std::string_view mime = trim(value.substr(0, value.find(';')));
  const std::size_t slash = mime.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view type = mime.substr(0, slash);
  const std::string_view subtype = mime.substr(slash + 1);
  if (!iequals(type, "application")) return false;
  if (iequals(subtype, "json")) return true;
  // A structured-syntax suffix: "vnd.example+json".
  return subtype.size() > 5 && iequals(subtype.substr(subtype.size() - 5), "+json");
}

std::variant<UnlockRequest, BodyRefused> parse_unlock_body(std::string_view body) {
  UnlockSax sax;
  nlohmann::json::sax_parse(body, &sax);
  UnlockRequest out;
  if (sax.password_) out.password = std::move(*sax.password_);
  if (sax.hardware_id_) out.hardware_id = std::move(*sax.hardware_id_);
  if (sax.password_) wipe(*sax.password_);
  if (sax.hardware_id_) wipe(*sax.hardware_id_);
  if (sax.syntax_) return BodyRefused{400, std::move(*sax.syntax_)};
  if (sax.shape_) return BodyRefused{422, std::move(*sax.shape_)};
  return out;
}

Response refusal_answer(const BodyRefused& r) {
  std::string text(r.status == 400 ? kJsonSyntaxPrefix : kJsonShapePrefix);
  text += r.reason;
  return Response::text(r.status, std::move(text));
}

struct DeriveQueue::Job {
  // The handler is moved in by construction: this Asio's move assignment
  // of any_completion_handler recurses without end.
  Job(std::function<void()> w, std::chrono::steady_clock::time_point d,
      boost::asio::any_completion_handler<void(bool)> h, boost::asio::any_io_executor ex)
      : work(std::move(w)), deadline(d), done(std::move(h)), resume_on(std::move(ex)) {}

  std::function<void()> work;
  std::chrono::steady_clock::time_point deadline;
  boost::asio::any_completion_handler<void(bool)> done;
  // The caller's executor, tracked: its context keeps running while the
  // caller waits here with nothing else pending.
  boost::asio::any_io_executor resume_on;
};

DeriveQueue::DeriveQueue(unsigned threads) {
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this](std::stop_token stop) { serve(stop); });
}

DeriveQueue::~DeriveQueue() {
  threads_.clear();  // each finishes what it runs, then stops and is joined
  queue_.clear();
}

DeriveQueue& DeriveQueue::shared() {
  static DeriveQueue queue(std::clamp(std::thread::hardware_concurrency() / 2, 1u, 4u));
  return queue;
}

boost::asio::awaitable<bool> DeriveQueue::run(std::function<void()> work,
                                              std::chrono::steady_clock::time_point deadline) {
  auto start = [this, deadline](auto handler, std::function<void()> w) {
    boost::asio::any_io_executor ex = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                                          boost::asio::execution::outstanding_work.tracked);
    auto job = std::make_unique<Job>(std::move(w), deadline,
                                     boost::asio::any_completion_handler<void(bool)>(std::move(handler)), std::move(ex));
    {
      std::lock_guard lk(mu_);
      queue_.push_back(std::move(job));
    }
    ready_.notify_one();
  };
  co_return co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(bool)>(
      start, boost::asio::use_awaitable, std::move(work));
}

void DeriveQueue::serve(std::stop_token stop) {
  // This thread only (Linux keeps a nice value per thread): while a
  // connection thread wants the core, it gets nearly all of it.
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
  for (;;) {
    std::unique_ptr<Job> job;
    {
      std::unique_lock lk(mu_);
      if (!ready_.wait(lk, stop, [this] { return !queue_.empty(); })) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    const bool in_time = std::chrono::steady_clock::now() <= job->deadline;
    if (in_time) {
      // The work reports its own failures; one that escapes (no memory)
      // must not end the process.
      try {
        job->work();
      } catch (...) {
      }
    }
    job->work = nullptr;
    auto ex = job->resume_on;
    boost::asio::post(ex, [job = std::move(job), in_time]() mutable {
      auto done = std::move(job->done);
      job.reset();
      std::move(done)(in_time);
    });
  }
}

boost::asio::awaitable<Response> unlock(Request req, std::shared_ptr<engine::EngineState> state) {
  return unlock_on(DeriveQueue::shared(), kDeriveTurnWait, std::move(req), std::move(state));
}

boost::asio::awaitable<Response> unlock_on(DeriveQueue& queue, std::chrono::milliseconds turn_wait, Request req,
                                           std::shared_ptr<engine::EngineState> state) {
  const auto content_type = req.header("content-type");
  if (!content_type || !is_json_content_type(*content_type)) {
    wipe(req.body);
    co_return Response::text(415, std::string(kExpectJson));
  }
  auto parsed = parse_unlock_body(req.body);
  wipe(req.body);
  if (auto* refused = std::get_if<BodyRefused>(&parsed)) co_return refusal_answer(*refused);

  // The work owns the secrets from here on; they are wiped when it goes,
  // whether it ran or was refused a turn.
  using Derived = boost::system::result<util::SecretBytes<32>, vault::DeriveError>;
  auto derived = std::make_shared<std::optional<Derived>>();
  std::function<void()> work = [creds = std::make_shared<UnlockRequest>(std::move(std::get<UnlockRequest>(parsed))),
                                derived, scope = req.scope] {
    // A client that left while it queued costs no derivation.
    if (scope && scope->is_cancelled()) return;
    derived->emplace(vault::derive_master_key(creds->password, creds->hardware_id));
  };
  const bool ran = co_await queue.run(std::move(work), std::chrono::steady_clock::now() + turn_wait);
  if (!ran) co_return Response::text(503, std::string(kBusyText));
  if (!*derived && req.scope && req.scope->is_cancelled()) co_return Response::text(503, std::string(kBusyText));

  // No result at all: the derivation ran out of memory before libargon2 could say so.
  const std::string reason = !*derived ? "Hashing error: Memory allocation error"
                             : !**derived ? (*derived)->error().reason
                                          : std::string();
  if (!reason.empty()) {
    state->output->err(std::string(kUnlockFailedPrefix) + reason);
    co_return Response::empty(401);
  }
  {
    auto slot = co_await state->master_key->write();
    *slot = std::move(**derived).value();
    // Printed while the lock is held: a reader that sees the new key comes after this line.
    state->output->out(std::string(kUnlockedLine));
  }
  derived->reset();
  co_return Response::empty(200);
}

}  // namespace console
