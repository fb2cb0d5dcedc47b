/*
 * Reads the byte counters of chosen TCP sockets from the kernel over a sock_diag netlink socket,
 * and adds them up over time. tcp_socket_bytes() runs dump() once for each address family that
 * occurs among the wanted keys; dump() walks the replies and keeps the sockets asked for.
 * TrafficTally::update() takes the figures per connection and keeps the total from dropping when a
 * connection closes.
 */
#include "console/status_sockets.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <set>

namespace console {

namespace {

namespace ip = boost::asio::ip;

constexpr int kTcpEstablished = 1;  // the kernel's TCP_ESTABLISHED

// Two fields of the kernel's struct tcp_info (Linux 4.1 on) that the C
// library's older copy of the struct lacks: they follow tcpi_total_retrans
// and the two pacing rates.
constexpr std::size_t kBytesAckedOffset = offsetof(tcp_info, tcpi_total_retrans) + 4 + 16;
constexpr std::size_t kBytesReceivedOffset = kBytesAckedOffset + 8;
// tcpi_total_retrans sits at offset 100: 100 + 4 + 16 = 120, which puts the received bytes at 128.
// Another layout of the struct stops the build here instead of yielding wrong figures.
static_assert(kBytesAckedOffset == 120);

std::optional<std::uint64_t> field_at(const void* data, std::size_t size, std::size_t offset) {
  // The field must fit whole: the one at 120 needs at least 128 bytes of data.
  if (size < offset + 8) return std::nullopt;
  std::uint64_t value = 0;
  std::memcpy(&value, static_cast<const char*>(data) + offset, 8);
  return value;
}

// Owns a descriptor, so that each of dump()'s early returns closes the netlink socket.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The kernel's words are in network byte order, as are Asio's address bytes, so they are copied
// unchanged; the ports do need ntohs.
ip::address address_of(int family, const __be32* words) {
  if (family == AF_INET) {
    ip::address_v4::bytes_type b{};
    std::memcpy(b.data(), words, 4);
    return ip::address_v4(b);
  }
  ip::address_v6::bytes_type b{};
  std::memcpy(b.data(), words, 16);
  return ip::address_v6(b);
}

// One dump of a family's established TCP sockets with their tcp_info;
// false when the kernel refused.
bool dump(int family, const std::set<SocketKey>& wanted, std::map<SocketKey, SocketBytes>& out) {
  Fd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (fd.get() < 0) return false;

  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  ask.request.sdiag_family = static_cast<std::uint8_t>(family);
  ask.request.sdiag_protocol = IPPROTO_TCP;
  ask.request.idiag_states = 1u << kTcpEstablished;
  // Extensions are numbered from 1 and their bits from 0, hence the - 1. Without this bit the
  // replies need not carry a tcp_info.
  ask.request.idiag_ext = 1u << (INET_DIAG_INFO - 1);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) return false;

  // Aligned because the bytes are read in place as nlmsghdr.
  alignas(nlmsghdr) std::array<char, 32768> buf;
  for (;;) {
    const ssize_t n = ::recv(fd.get(), buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    int left = static_cast<int>(n);
    // One recv may bring several messages, and a dump may take several recvs; only NLMSG_DONE ends
    // it successfully.
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE) return true;
      if (h->nlmsg_type == NLMSG_ERROR) return false;
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      const ip::tcp::endpoint local(address_of(family, msg->id.idiag_src), ntohs(msg->id.idiag_sport));
      const ip::tcp::endpoint remote(address_of(family, msg->id.idiag_dst), ntohs(msg->id.idiag_dport));
      const SocketKey key{local, remote};
      if (!wanted.contains(key)) continue;
      // What remains of the message after its fixed part is the list of attributes.
      int attr_left = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof(inet_diag_msg)));
      for (auto* a = reinterpret_cast<rtattr*>(const_cast<inet_diag_msg*>(msg) + 1); RTA_OK(a, attr_left);
           a = RTA_NEXT(a, attr_left)) {
        if (a->rta_type != INET_DIAG_INFO) continue;
        // An older kernel's tcp_info is shorter: its fields stay 0.
        SocketBytes bytes;
        bytes.sent = field_at(RTA_DATA(a), RTA_PAYLOAD(a), kBytesAckedOffset).value_or(0);
        bytes.received = field_at(RTA_DATA(a), RTA_PAYLOAD(a), kBytesReceivedOffset).value_or(0);
        out[key] = bytes;
      }
    }
  }
}

}  // namespace

std::optional<std::map<SocketKey, SocketBytes>> tcp_socket_bytes(const std::vector<SocketKey>& wanted) {
  std::map<SocketKey, SocketBytes> out;
  // An empty map is a success with nothing found, while nullopt means that the kernel could not be
  // asked.
  if (wanted.empty()) return out;
  const std::set<SocketKey> keys(wanted.begin(), wanted.end());
  bool v4 = false, v6 = false;
  for (const auto& [local, remote] : keys) (local.address().is_v4() ? v4 : v6) = true;
  // If either family fails, the figures already read for the other are dropped too.
  if (v4 && !dump(AF_INET, keys, out)) return std::nullopt;
  if (v6 && !dump(AF_INET6, keys, out)) return std::nullopt;
  return out;
}

SocketBytes TrafficTally::update(const std::vector<std::pair<std::uint64_t, std::optional<SocketBytes>>>& open) {
  std::lock_guard lock(mutex_);
  std::unordered_map<std::uint64_t, SocketBytes> now;
  for (const auto& [id, bytes] : open) {
    if (bytes) now[id] = *bytes;
    else if (auto it = last_.find(id); it != last_.end()) now[id] = it->second;
  }
  // Connections that are gone move their last known bytes into closed_. With 1 at 100 and 2 at 50
  // before, and now only 1 at 120, closed_ grows by 50 and the total is 170.
  for (const auto& [id, bytes] : last_) {
    if (now.contains(id)) continue;
    closed_.received += bytes.received;
    closed_.sent += bytes.sent;
  }
  last_ = std::move(now);
  SocketBytes total = closed_;
  for (const auto& [id, bytes] : last_) {
    total.received += bytes.received;
    total.sent += bytes.sent;
  }
  return total;
}

}  // namespace console
