#pragma once
// The gossip mode of p2p_testpeer (included by p2p_testpeer.cpp only; the
// tools folder builds every .cpp as a program of its own):
//
//   p2p_testpeer --gossip <topic> [--listen <multiaddr>] [--seed <64 hex>] [--quiet]
//
// Subscribes to <topic>, listens (default /ip4/127.0.0.1/tcp/0) and reads
// commands from stdin, one per line, answering each with one line:
//   dial <multiaddr>/p2p/<id>  -> CONNECTED <id> | ERROR dial <text>
//   publish <count> <size>     -> PUBLISHED <ok> <refused> <first_ns> <last_ns> <last error|->
//   publish_hex <hex>          -> the same, for one message of those bytes
//   wait <n> [timeout_ms]      -> RECEIVED <messages> <bytes> <first_ns> <last_ns>
//                                 | TIMEOUT <messages> <bytes>
//   peers                      -> PEERS <n> <ids,comma-separated|->
//   mesh                       -> MESH <n>
//   quit                       -> exits 0 (as does the end of stdin)
// and prints at any time LISTEN <addr>/p2p/<id>, INBOUND <id>,
// SUBSCRIBED <id> <topic>, and per delivered message (not with --quiet)
// MESSAGE <author> <size> <sha256 hex> <recv_ns>. Published data: bytes 0..7
// are a big-endian counter unique in the process, the rest 0xab.
#include "p2p/gossipsub/behaviour.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/sha.h>

#include <ctime>
#include <iostream>
#include <sstream>
#include <thread>

namespace gossip_mode {

namespace asio = boost::asio;
namespace swarm = p2p::swarm;
namespace gs = p2p::gossipsub;

inline std::uint64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

inline std::string hex(std::span<const std::uint8_t> bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

inline std::optional<std::vector<std::uint8_t>> unhex(const std::string& s) {
  if (s.size() % 2) return std::nullopt;
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < s.size(); i += 2) {
    auto digit = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    const int hi = digit(s[i]), lo = digit(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return out;
}

class Peer {
 public:
  Peer(asio::io_context& engine, swarm::Swarm& s, std::shared_ptr<gs::Behaviour> gossip, std::string topic, bool quiet)
      : engine_(engine), swarm_(s), gossip_(std::move(gossip)), topic_(std::move(topic)), quiet_(quiet) {}

  // Reads stdin on a thread of its own; each line runs on the engine.
  void start_reading() {
    std::thread([this] {
      std::string text;
      while (std::getline(std::cin, text)) {
        asio::co_spawn(engine_, command(text), asio::detached);
      }
      asio::post(engine_, [] {
        std::cout.flush();
        std::_Exit(0);
      });
    }).detach();
  }

  asio::awaitable<void> events() {
    for (;;) {
      auto ev = co_await swarm_.next_event();
      if (auto* e = std::get_if<swarm::NewListenAddr>(&ev)) {
        say("LISTEN " + e->address.to_string() + "/p2p/" + swarm_.local_peer_id().to_base58());
      } else if (auto* c = std::get_if<swarm::ConnectionEstablished>(&ev)) {
        if (c->endpoint.role == swarm::Role::listener) say("INBOUND " + c->peer.to_base58());
        if (auto d = dials_.find(c->connection); d != dials_.end()) {
          say("CONNECTED " + c->peer.to_base58());
          dials_.erase(d);
        }
      } else if (auto* f = std::get_if<swarm::OutgoingConnectionError>(&ev)) {
        if (auto d = dials_.find(f->connection); d != dials_.end()) {
          say("ERROR dial " + f->error.message());
          dials_.erase(d);
        }
      } else if (auto* b = std::get_if<swarm::BehaviourEvent>(&ev)) {
        if (auto* m = b->get<gs::MessageEvent>()) {
          delivered(*m);
        } else if (auto* s = b->get<gs::Subscribed>()) {
          say("SUBSCRIBED " + s->peer.to_base58() + " " + s->topic);
        }
      }
    }
  }

 private:
  static void say(const std::string& text) { std::cout << text << std::endl; }

  void delivered(const gs::MessageEvent& m) {
    const auto now = monotonic_ns();
    if (received_ == 0) first_ns_ = now;
    last_ns_ = now;
    ++received_;
    received_bytes_ += m.data.size();
    if (!quiet_) {
      std::uint8_t digest[SHA256_DIGEST_LENGTH];
      SHA256(m.data.data(), m.data.size(), digest);
      say("MESSAGE " + m.author.to_base58() + " " + std::to_string(m.data.size()) + " " + hex(digest) + " " +
          std::to_string(now));
    }
    std::erase_if(waiters_, [&](const std::shared_ptr<Waiter>& w) {
      if (received_ < w->n) return false;
      w->timer.cancel();
      return true;
    });
  }

  struct Waiter {
    std::uint64_t n;
    asio::steady_timer timer;
  };

  asio::awaitable<void> command(std::string text) {
    std::istringstream in(text);
    std::string verb;
    in >> verb;
    if (verb == "dial") {
      std::string address;
      in >> address;
      auto ma = p2p::Multiaddr::parse(address);
      if (!ma) co_return say("ERROR dial cannot parse " + address);
      auto id = swarm_.dial(*ma);
      if (!id) co_return say("ERROR dial " + id.error().message());
      dials_.insert(*id);
    } else if (verb == "publish" || verb == "publish_hex") {
      std::uint64_t count = 1, size = 0;
      std::vector<std::uint8_t> fixed;
      if (verb == "publish") {
        in >> count >> size;
      } else {
        std::string h;
        in >> h;
        auto bytes = unhex(h);
        if (!bytes) co_return say("ERROR bad hex");
        fixed = std::move(*bytes);
      }
      std::uint64_t ok = 0, refused = 0;
      std::string last_error = "-";
      const auto first = monotonic_ns();
      std::vector<std::uint8_t> data;
      for (std::uint64_t i = 0; i < count; ++i) {
        if (verb == "publish") {
          data.assign(size, 0xab);
          std::uint8_t counter[8];
          for (int k = 0; k < 8; ++k) counter[k] = static_cast<std::uint8_t>(published_ >> (8 * (7 - k)));
          // Short messages keep the counter's low bytes.
          for (std::size_t k = 0; k < std::min<std::size_t>(8, size); ++k) data[k] = counter[8 - std::min<std::size_t>(8, size) + k];
          ++published_;
        } else {
          data = fixed;
        }
        auto r = gossip_->publish(topic_, data);
        if (r) {
          ++ok;
        } else {
          ++refused;
          last_error = r.error().message();
          for (auto& c : last_error)
            if (c == ' ') c = '_';
        }
        // Let the swarm take what is queued before the next one.
        co_await asio::post(engine_, asio::use_awaitable);
      }
      say("PUBLISHED " + std::to_string(ok) + " " + std::to_string(refused) + " " + std::to_string(first) + " " +
          std::to_string(monotonic_ns()) + " " + last_error);
    } else if (verb == "wait") {
      std::uint64_t n = 0, timeout_ms = 60000;
      in >> n;
      if (!(in >> timeout_ms)) timeout_ms = 60000;
      if (received_ < n) {
        auto w = std::make_shared<Waiter>(Waiter{n, asio::steady_timer(engine_)});
        w->timer.expires_after(std::chrono::milliseconds(timeout_ms));
        waiters_.push_back(w);
        auto [ec] = co_await w->timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (!ec) {
          std::erase(waiters_, w);
          co_return say("TIMEOUT " + std::to_string(received_) + " " + std::to_string(received_bytes_));
        }
      }
      say("RECEIVED " + std::to_string(received_) + " " + std::to_string(received_bytes_) + " " +
          std::to_string(first_ns_) + " " + std::to_string(last_ns_));
    } else if (verb == "peers") {
      auto peers = gossip_->topic_peers(topic_);
      std::string list;
      for (const auto& p : peers) list += (list.empty() ? "" : ",") + p.to_base58();
      say("PEERS " + std::to_string(peers.size()) + " " + (list.empty() ? "-" : list));
    } else if (verb == "mesh") {
      say("MESH " + std::to_string(gossip_->mesh_peers(topic_).size()));
    } else if (verb == "quit") {
      std::cout.flush();
      std::_Exit(0);
    } else if (!verb.empty()) {
      say("ERROR unknown command " + verb);
    }
  }

  asio::io_context& engine_;
  swarm::Swarm& swarm_;
  std::shared_ptr<gs::Behaviour> gossip_;
  std::string topic_;
  bool quiet_;
  std::set<swarm::ConnectionId> dials_;
  std::vector<std::shared_ptr<Waiter>> waiters_;
  std::uint64_t published_ = 0;
  std::uint64_t received_ = 0, received_bytes_ = 0, first_ns_ = 0, last_ns_ = 0;
};

}  // namespace gossip_mode
