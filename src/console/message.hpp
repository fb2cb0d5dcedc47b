#pragma once
// The request and response every console handler sees, whatever the
// framing (HTTP/1.1 or HTTP/2). Handlers never touch a socket.
#include "console/budget.hpp"

#include <boost/system/result.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace console {

struct Header {
  std::string name;  // lower case
  std::string value;
};

// What the framing shares with one request's handler, for as long as
// either needs it. A Request built by hand (unit tests) has none: no
// budget applies and it is never cancelled.
struct RequestScope {
  // Set by the framing once nobody waits for the answer (its HTTP/2 stream
  // was reset, its connection closed). Long work checks it between pieces
  // and stops, giving back what it holds.
  std::atomic<bool> cancelled{false};
  // Answer memory (a retrieval's file): this connection's and the node's,
  // and how long a request may wait for room in them.
  std::shared_ptr<Budget> connection_answers;
  std::shared_ptr<Budget> node_answers;
  std::chrono::milliseconds budget_wait{0};

  bool is_cancelled() const { return cancelled.load(std::memory_order_acquire); }
};

struct Request {
  std::string method;  // as sent: "GET", "HEAD", "POST", ...
  std::string path;    // the target up to '?', still percent-encoded
  std::string query;   // after the first '?' (without it); empty when absent
  std::vector<Header> headers;
  std::string body;    // read only for routes that take a body

  // Filled by the router before the handler runs:
  std::map<std::string, std::string> query_map;  // decoded query, on routes that take one
  std::string path_name;                         // the percent-decoded `:name` segment, on routes with one

  std::shared_ptr<RequestScope> scope;  // set by the framing; null in unit tests

  // First header of that (lower-case) name.
  std::optional<std::string_view> header(std::string_view name) const {
    for (const auto& h : headers)
      if (h.name == name) return std::string_view(h.value);
    return std::nullopt;
  }
};

// A body produced piece by piece (a static file), read on the connection's
// worker thread as the framing layer sends it.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  virtual std::uint64_t size() const = 0;
  // Fills the front of buf with the next piece; 0 at the end.
  virtual boost::system::result<std::size_t> read(std::span<std::uint8_t> buf) = 0;
};

struct Response {
  unsigned status = 200;
  std::vector<Header> headers;         // content-type, allow, ...; content-length is the framing's
  std::string body;
  std::shared_ptr<BodyStream> stream;  // when set, sent in place of body

  static Response empty(unsigned status) { return Response{status, {}, {}, nullptr}; }
  static Response text(unsigned status, std::string body) {
    return Response{status, {{"content-type", "text/plain; charset=utf-8"}}, std::move(body), nullptr};
  }
  static Response html(std::string body) {
    return Response{200, {{"content-type", "text/html; charset=utf-8"}}, std::move(body), nullptr};
  }
  static Response json(std::string body) {
    return Response{200, {{"content-type", "application/json"}}, std::move(body), nullptr};
  }
};

}  // namespace console
