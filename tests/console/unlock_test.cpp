/*
 * Checks an unlock from request body to stored key: the body parser and content-type check alone,
 * then the handler against an engine state, then the queue that takes key derivations off the
 * handler's thread. Handlers are coroutines spawned on a local io_context that does nothing until
 * the test runs or polls it, and their results come back through futures. Tests that need work to
 * wait put a Gate at the head of the queue, let time pass or other work run, and then open it. The
 * slot's key and the captured output show whether a derivation took place.
 */
#include "console/unlock.hpp"

#include "support/engine_state.hpp"

#include "vault/master_key.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using console::BodyRefused;
using console::UnlockRequest;

// ---- body shapes -------------------------------------------------------

TEST(UnlockBody, AcceptsBothShapes) {
  struct Case {
    std::string body;
    std::string password;
    std::string hardware_id;
  };
  // The body is an object, or an array with the password first. Unknown fields are skipped along
  // with all they contain, so the "password" inside "more" is neither a duplicate nor a type
  // fault. Length is not checked here: "h" parses as an id, though the route answers 401 to one
  // that is too short.
  const std::vector<Case> cases = {
      {R"({"password":"pw","hardware_id":"12345678"})", "pw", "12345678"},
      {R"({"hardware_id":"12345678","password":""})", "", "12345678"},
      {R"( { "password" : "p" , "hardware_id" : "h" } )", "p", "h"},  // the length rule is the derivation's
      {R"({"password":"p","hardware_id":"12345678","extra":1,"more":{"password":5}})", "p", "12345678"},
      {R"({"extra":[1,{"hardware_id":null}],"password":"p","hardware_id":"x"})", "p", "x"},
      {R"({"pass\u0077ord":"p","hardware_id":"\u00e9\ud83d\ude00"})", "p", "\xC3\xA9\xF0\x9F\x98\x80"},
      {R"({"Password":1,"password":"p","hardware_id":"h"})", "p", "h"},  // names are case-sensitive
      {R"(["pw","12345678"])", "pw", "12345678"},
      {R"(["",""])", "", ""},
      {"{\"password\":\"a\\u0000b\",\"hardware_id\":\"h\"}", std::string("a\0b", 3), "h"},
  };
  for (const auto& c : cases) {
    auto got = console::parse_unlock_body(c.body);
    // The message is evaluated only when the assertion fails, which is when got holds a
    // BodyRefused. Evaluated on success, std::get would throw.
    ASSERT_TRUE(std::holds_alternative<UnlockRequest>(got)) << c.body << ": " << std::get<BodyRefused>(got).reason;
    EXPECT_EQ(std::get<UnlockRequest>(got).password, c.password) << c.body;
    EXPECT_EQ(std::get<UnlockRequest>(got).hardware_id, c.hardware_id) << c.body;
  }
}

TEST(UnlockBody, RefusesWithTheRightStatus) {
  struct Case {
    std::string body;
    unsigned status;
    std::string reason_has;
  };
  // The whole body has to be read before a shape fault can be answered: {"password":1, has a wrong
  // type first, but the missing end makes it 400, not 422. Among shape faults the first one met is
  // reported, and {} names password, the first of the two missing fields.
  const std::vector<Case> cases = {
      // not JSON at all: 400
      {"", 400, "unexpected end of input"},
      {"{", 400, "parse error"},
      {"password=pw&hardware_id=12345678", 400, "parse error"},
      {R"({"password":"pw","hardware_id":"12345678"} x)", 400, "parse error"},
      {R"({"password":"pw","hardware_id":"12345678",})", 400, "parse error"},
      {R"({'password':'pw'})", 400, "parse error"},
      {"{\"password\":\"\xFF\",\"hardware_id\":\"12345678\"}", 400, "parse error"},  // not UTF-8
      {"{\"password\":\"a\nb\",\"hardware_id\":\"12345678\"}", 400, "parse error"},  // raw control character
      {R"({"password":"pw","hardware_id":"12345678"}{})", 400, "parse error"},
      // a syntax error after a shape fault is still a syntax error
      {R"({"password":1,)", 400, "parse error"},
      // well-formed but not an UnlockRequest: 422
      {R"({"password":"pw"})", 422, "missing field `hardware_id`"},
      {R"({"hardware_id":"12345678"})", 422, "missing field `password`"},
      {R"({})", 422, "missing field `password`"},
      {R"({"password":1,"hardware_id":"12345678"})", 422, "invalid type: integer, expected a string"},
      {R"({"password":"pw","hardware_id":null})", 422, "invalid type: null"},
      {R"({"password":"pw","hardware_id":["12345678"]})", 422, "invalid type: sequence"},
      {R"({"password":"pw","hardware_id":{"a":"b"}})", 422, "invalid type: map"},
      {R"({"password":true,"hardware_id":"12345678"})", 422, "invalid type: boolean"},
      {R"({"password":1.5,"hardware_id":"12345678"})", 422, "invalid type: floating point"},
      {R"({"password":"a","password":"b","hardware_id":"12345678"})", 422, "duplicate field `password`"},
      {R"({"password":"a","hardware_id":"12345678","hardware_id":"12345678"})", 422, "duplicate field `hardware_id`"},
      {R"({"password":1,"password":"b","hardware_id":"12345678"})", 422, "invalid type"},  // the first fault counts
      {R"(["pw"])", 422, "invalid length 1"},
      {R"([])", 422, "invalid length 0"},
      {R"(["pw","12345678","x"])", 422, "trailing elements"},
      {R"(["pw",12345678])", 422, "invalid type: integer"},
      {R"("pw")", 422, "invalid type: string, expected struct UnlockRequest"},
      {"42", 422, "invalid type: integer"},
      {"null", 422, "invalid type: null"},
      {"true", 422, "invalid type: boolean"},
  };
  for (const auto& c : cases) {
    auto got = console::parse_unlock_body(c.body);
    ASSERT_TRUE(std::holds_alternative<BodyRefused>(got)) << c.body;
    const auto& r = std::get<BodyRefused>(got);
    EXPECT_EQ(r.status, c.status) << c.body << ": " << r.reason;
    // Only a part of the reason is compared, so the rest of its wording may change without
    // touching the table.
    EXPECT_NE(r.reason.find(c.reason_has), std::string::npos) << c.body << ": " << r.reason;
  }
}

TEST(UnlockBody, RefusalsNeverQuoteTheBody) {
  // The JSON reader's own messages quote the bytes it read last; the
  // password must not come back in the answer.
  for (const std::string body : {R"({"password":"s3cr3t-pw)", R"({"password":"s3cr3t-pw" "hardware_id":"x"})",
                                 R"({"password":s3cr3t-pw})", "{\"password\":\"s3cr3t-pw\x01\"}",
                                 R"(["s3cr3t-pw",s3cr3t-pw])"}) {
    auto got = console::parse_unlock_body(body);
    ASSERT_TRUE(std::holds_alternative<BodyRefused>(got)) << body;
    const auto answer = console::refusal_answer(std::get<BodyRefused>(got));
    EXPECT_EQ(answer.status, 400u) << body;
    EXPECT_TRUE(answer.body.starts_with("Failed to parse the request body as JSON: ")) << answer.body;
    EXPECT_EQ(answer.body.find("s3cr3t"), std::string::npos) << answer.body;
    // The JSON library puts this tag in its exception texts, so finding it would mean that such a
    // text had been passed on.
    EXPECT_EQ(answer.body.find("json.exception"), std::string::npos) << answer.body;
  }
}

TEST(UnlockBody, DeepNestingIsReadWithoutRecursion) {
  // Within the body limit: a million levels of nesting, well-formed or not.
  const std::string deep = std::string(1'000'000, '[') + std::string(1'000'000, ']');
  // Well-formed, so the answer is about shape: an array that does not hold two strings. A reader
  // that called itself once per level would need a million stack frames here.
  auto got = console::parse_unlock_body(deep);
  ASSERT_TRUE(std::holds_alternative<BodyRefused>(got));
  EXPECT_EQ(std::get<BodyRefused>(got).status, 422u);
  // Both fields are valid and come first, yet the unclosed rest makes the body no JSON at all, so
  // 400 wins over accepting them.
  const std::string open = R"({"password":"p","hardware_id":"12345678","x":)" + std::string(1'000'000, '{');
  got = console::parse_unlock_body(open);
  ASSERT_TRUE(std::holds_alternative<BodyRefused>(got));
  EXPECT_EQ(std::get<BodyRefused>(got).status, 400u);
}

// Parameters after ";", outer spaces and case do not matter. A "+json" suffix needs a name before
// it, so "application/+json" is refused, and the suffix has to end the type, so
// "application/json+xml" is too.
TEST(UnlockContentType, JsonAndPlusJsonOnly) {
  for (const char* ok : {"application/json", "application/json; charset=utf-8", "Application/JSON",
                         "application/vnd.api+json", "application/ld+JSON;q=1", " application/json "})
    EXPECT_TRUE(console::is_json_content_type(ok)) << ok;
  for (const char* no : {"", "text/plain", "text/json", "application/jsonx", "application/x-www-form-urlencoded",
                         "application/+json", "application", "json", "application/json+xml", "multipart/form-data"})
    EXPECT_FALSE(console::is_json_content_type(no)) << no;
}

// ---- the handler against a real slot -----------------------------------

struct EngineContext {
  asio::io_context engine;  // made before the state bound to it
};

// Base classes are built in the order listed and destroyed in reverse. EngineContext must stay
// first, or the state would get an executor from a context that does not exist yet and would
// outlive it at the end.
struct Slot : EngineContext, test_support::TestEngineState {
  Slot() : TestEngineState(engine.get_executor()) {}

  static console::Request request(std::string body, std::string content_type = "application/json") {
    console::Request req;
    req.method = "POST";
    req.path = "/api/unlock";
    // An empty content type leaves the header out altogether, which is how the 415 case without a
    // header is made.
    if (!content_type.empty()) req.headers.push_back({"content-type", content_type});
    req.body = std::move(body);
    return req;
  }

  console::Response post(std::string body, std::string content_type = "application/json") {
    asio::io_context io;
    auto fut = asio::co_spawn(io, console::unlock(request(std::move(body), std::move(content_type)), state),
                              asio::use_future);
    // Returns when the handler has finished, so the get() below does not block; it rethrows
    // whatever the handler threw.
    io.run();
    return fut.get();
  }

};

// Computes the expected key with the same function the engine library offers, so these tests check
// which key is stored, not the derivation itself. The result is dereferenced unchecked: pass only
// ids the derivation accepts, which seven characters are not.
std::vector<std::uint8_t> derived(std::string_view pw, std::string_view id) {
  auto k = vault::derive_master_key(pw, id);
  return std::vector<std::uint8_t>(k->data(), k->data() + 32);
}

TEST(UnlockRoute, StoresTheDerivedKeyAndReplacesIt) {
  Slot s;
  EXPECT_EQ(s.post(R"({"password":"","hardware_id":"abcdefgh"})").status, 200u);
  EXPECT_EQ(s.key(), derived("", "abcdefgh"));
  // The slot is already unlocked at this point. A second unlock is not refused but replaces the
  // key, here with the array form and a "+json" type.
  const auto ok = s.post(R"(["second","0123456789abcdefXYZ"])", "application/vnd.x+json; charset=utf-8");
  EXPECT_EQ(ok.status, 200u);
  EXPECT_TRUE(ok.body.empty());
  EXPECT_EQ(s.key(), derived("second", "0123456789abcdefXYZ"));
}

TEST(UnlockRoute, FailuresAndRefusalsLeaveTheSlotAsItWas) {
  Slot s;
  // Seven characters are one too few for the derivation and eight are enough, as the next post
  // shows.
  EXPECT_EQ(s.post(R"({"password":"pw","hardware_id":"1234567"})").status, 401u);
  EXPECT_EQ(s.key(), std::nullopt);
  ASSERT_EQ(s.post(R"({"password":"pw","hardware_id":"12345678"})").status, 200u);
  // The slot is filled before the table runs, so a failure that cleared or changed the key would
  // show in every row.
  const auto before = s.key();

  struct Case {
    std::string body, content_type;
    unsigned status;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {R"({"password":"x","hardware_id":""})", "application/json", 401, ""},
      {R"({"password":"x","hardware_id":"12345678"})", "text/plain", 415,
       "Expected request with `Content-Type: application/json`"},
      {R"({"password":"x","hardware_id":"12345678"})", "", 415, "Expected request with `Content-Type: application/json`"},
      {"{", "application/json", 400, "Failed to parse the request body as JSON: "},
      {R"({"password":5,"hardware_id":"12345678"})", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: "},
  };
  for (const auto& c : cases) {
    const auto r = s.post(c.body, c.content_type);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_TRUE(r.body.starts_with(c.prefix)) << r.body;
    // Any string starts with an empty prefix, so for the 401 row the check above proves nothing
    // and the body is tested here.
    if (c.prefix.empty()) {
      EXPECT_TRUE(r.body.empty());
    }
    EXPECT_EQ(s.key(), before) << c.body;
  }
}

TEST(UnlockRoute, ConcurrentUnlocksEachStoreTheirKey) {
  Slot s;
  asio::io_context io;
  std::vector<std::future<console::Response>> answers;
  std::set<std::vector<std::uint8_t>> keys;
  for (int i = 0; i < 6; ++i) {
    const std::string pw = "pw" + std::to_string(i);
    keys.insert(derived(pw, "12345678"));
    // Spawning only queues the coroutine, so all six requests are waiting when run() starts.
    answers.push_back(asio::co_spawn(
        io, console::unlock(Slot::request(R"({"password":")" + pw + R"(","hardware_id":"12345678"})"), s.state),
        asio::use_future));
  }
  (void)s.printed.out();
  io.run();
  const std::string out = s.printed.out();
  for (auto& a : answers) EXPECT_EQ(a.get().status, 200u);
  // A successful unlock prints one line, so six line ends mean that no request was merged with
  // another or skipped.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 6);
  // Which request stores last is left open; the slot only has to hold one of the six keys whole,
  // not a mixture.
  EXPECT_EQ(keys.count(*s.key()), 1u);  // the last one stored
}

// ---- derivations off the connection threads ------------------------------

// Holds a queue's thread until released, so what is queued behind it waits.
struct Gate {
  // Must be declared before opened, whose initializer takes its future from it.
  std::promise<void> open_;
  std::shared_future<void> opened = open_.get_future().share();
  std::function<void()> work() {
    // Captures a copy of the shared future, because std::function needs a callable that can be
    // copied and a plain future cannot be.
    return [f = opened] { f.wait(); };
  }
  // Call it once: a second set_value throws. If a test ends early without it, destroying the
  // promise also ends the wait.
  void open() { open_.set_value(); }
};

TEST(DeriveQueue, RunsWorkInArrivalOrderOnItsOwnThread) {
  console::DeriveQueue q(1);
  asio::io_context io;
  // order and ran_on have no lock. The work runs one piece at a time on one thread, and the test
  // reads them only after run() has returned.
  std::vector<int> order;
  std::set<std::thread::id> ran_on;
  std::vector<std::future<bool>> ran;
  for (int i = 0; i < 5; ++i) {
    // i is captured by value because the work runs after the loop has moved on.
    std::function<void()> work = [&, i] {
      order.push_back(i);
      ran_on.insert(std::this_thread::get_id());
    };
    ran.push_back(asio::co_spawn(io, q.run(std::move(work), std::chrono::steady_clock::now() + 1h), asio::use_future));
  }
  io.run();
  // The result of run() tells whether the work was executed; false would mean it was dropped.
  for (auto& r : ran) EXPECT_TRUE(r.get());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  ASSERT_EQ(ran_on.size(), 1u);
  EXPECT_NE(*ran_on.begin(), std::this_thread::get_id());
}

// What waited past its deadline never runs, and is gone (with whatever it
// owned: an unlock's secrets) before its caller resumes.
TEST(DeriveQueue, WorkNotTakenByItsDeadlineIsDroppedUnrun) {
  console::DeriveQueue q(1);
  Gate gate;
  asio::io_context io;
  auto first = asio::co_spawn(io, q.run(gate.work(), std::chrono::steady_clock::now() + 1h), asio::use_future);
  // The use count shows who still holds the work: the lambda adds a second owner, and the count
  // falls back to 1 when the lambda is destroyed.
  auto owned = std::make_shared<int>(0);
  bool ran = false;
  // Stays -1 if the coroutine never gets past its wait, which the last check would catch.
  long owners_at_resume = -1;
  // A coroutine lambda reads its captures through the lambda object, so late must be a variable
  // that lives until run() is done. A temporary would be gone before the coroutine first resumes.
  auto late = [&]() -> asio::awaitable<bool> {
    std::function<void()> work = [owned, &ran] { ran = true; };
    const bool r = co_await q.run(std::move(work), std::chrono::steady_clock::now() + 1ms);
    owners_at_resume = owned.use_count();
    co_return r;
  };
  auto second = asio::co_spawn(io, late(), asio::use_future);
  // poll() runs what is ready and does not block. It brings the gate's work into the queue first
  // and the late work behind it.
  io.poll();  // both queued
  // Lets the 1 ms deadline pass while the gate still holds the thread, so the late work has
  // expired by the time the thread is free.
  std::this_thread::sleep_for(20ms);
  gate.open();
  io.run();
  EXPECT_TRUE(first.get());
  EXPECT_FALSE(second.get());
  EXPECT_FALSE(ran);
  EXPECT_EQ(owners_at_resume, 1);
}

TEST(UnlockRoute, NoTurnInTimeAnswers503AndChangesNothing) {
  Slot s;
  console::DeriveQueue q(1);
  Gate gate;
  asio::io_context io;
  auto held = asio::co_spawn(io, q.run(gate.work(), std::chrono::steady_clock::now() + 1h), asio::use_future);
  // unlock_on takes the queue and the longest wait as arguments, so the test can use a queue it
  // holds shut and a limit of 1 ms instead of whatever unlock() uses.
  auto answer = asio::co_spawn(
      io, console::unlock_on(q, 1ms, Slot::request(R"({"password":"pw","hardware_id":"12345678"})"), s.state),
      asio::use_future);
  (void)s.printed.out();
  (void)s.printed.err();
  io.poll();
  std::this_thread::sleep_for(20ms);
  gate.open();
  io.run();
  // Nothing on either stream: giving up is not reported as an unlock, nor as a failed one.
  EXPECT_EQ(s.printed.err(), "");
  EXPECT_EQ(s.printed.out(), "");
  // The work ahead did run, so the 503 comes from the wait and not from a queue that had stopped.
  EXPECT_TRUE(held.get());
  const auto r = answer.get();
  EXPECT_EQ(r.status, 503u);
  EXPECT_EQ(r.body, "Server busy");
  ASSERT_EQ(r.headers.size(), 1u);
  EXPECT_EQ(r.headers[0].value, "text/plain; charset=utf-8");
  EXPECT_EQ(s.key(), std::nullopt);
}

// A request the framing cancelled (its client left) while it queued is
// never derived: nothing printed, nothing stored.
TEST(UnlockRoute, ACancelledRequestIsNotDerived) {
  Slot s;
  console::DeriveQueue q(1);
  auto req = Slot::request(R"({"password":"pw","hardware_id":"12345678"})");
  req.scope = std::make_shared<console::RequestScope>();
  // Set before the handler starts, so the request counts as abandoned from the beginning. With a
  // limit of one hour and nothing ahead in the queue, the 503 can only come from this flag.
  req.scope->cancelled = true;
  asio::io_context io;
  auto answer = asio::co_spawn(io, console::unlock_on(q, 1h, std::move(req), s.state), asio::use_future);
  (void)s.printed.out();
  (void)s.printed.err();
  io.run();
  EXPECT_EQ(s.printed.err(), "");
  EXPECT_EQ(s.printed.out(), "");
  EXPECT_EQ(answer.get().status, 503u);
  EXPECT_EQ(s.key(), std::nullopt);
}

// While an unlock waits for its derivation, the thread that runs its
// handler goes on serving other requests.
TEST(UnlockRoute, TheHandlersThreadServesOthersWhileTheKeyIsDerived) {
  Slot s;
  console::DeriveQueue q(1);
  Gate gate;
  asio::io_context io;
  auto held = asio::co_spawn(io, q.run(gate.work(), std::chrono::steady_clock::now() + 1h), asio::use_future);
  auto answer = asio::co_spawn(
      io, console::unlock_on(q, 1h, Slot::request(R"({"password":"pw","hardware_id":"12345678"})"), s.state),
      asio::use_future);
  auto other = [&]() -> asio::awaitable<bool> {
    asio::steady_timer t(io, 5ms);
    co_await t.async_wait(asio::use_awaitable);
    // Getting the slot for reading while the unlock is pending shows that the unlock does not hold
    // it exclusively during its wait.
    auto slot = co_await s.state->master_key->read();
    co_return slot->has_value();
  };
  auto other_done = asio::co_spawn(io, other(), asio::use_future);
  while (other_done.wait_for(0s) != std::future_status::ready) io.run_one_for(100ms);
  EXPECT_FALSE(other_done.get());  // still locked
  // The other request is done and the unlock is not, so they really overlapped. Without this
  // check, a handler that blocked first and served the other afterwards could pass.
  EXPECT_NE(answer.wait_for(0s), std::future_status::ready);
  gate.open();
  (void)s.printed.out();
  io.run();
  // Printed only after the gate opened, and exactly once.
  EXPECT_EQ(s.printed.out(), "✅ Engine Unlocked! Master Key is now active in RAM.\n");
  EXPECT_TRUE(held.get());
  EXPECT_EQ(answer.get().status, 200u);
  EXPECT_EQ(s.key(), derived("pw", "12345678"));
}

}  // namespace
