#include "p2p/mdns/codec.hpp"

namespace p2p::mdns {

namespace {

constexpr std::size_t kHeaderSize = 12;
constexpr std::size_t kMaxLabel = 63;
constexpr std::size_t kMaxName = 255;
// Pointers followed while reading one name; a loop never ends otherwise.
constexpr int kMaxJumps = 32;

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}

  bool u16(std::uint16_t& v) {
    if (pos_ + 2 > in_.size()) return false;
    v = static_cast<std::uint16_t>(in_[pos_] << 8 | in_[pos_ + 1]);
    pos_ += 2;
    return true;
  }
  bool u32(std::uint32_t& v) {
    std::uint16_t hi = 0, lo = 0;
    if (!u16(hi) || !u16(lo)) return false;
    v = std::uint32_t{hi} << 16 | lo;
    return true;
  }
  // A name at the current position (pointers may lead anywhere earlier).
  bool name(std::string& out) { return name_at(pos_, out, true); }

  std::size_t pos() const { return pos_; }
  void skip(std::size_t n) { pos_ += n; }
  std::span<const std::uint8_t> bytes() const { return in_; }

 private:
  bool name_at(std::size_t at, std::string& out, bool advance) {
    out.clear();
    int jumps = 0;
    std::size_t p = at;
    std::size_t length = 0;
    for (;;) {
      if (p >= in_.size()) return false;
      const std::uint8_t len = in_[p];
      if ((len & 0xc0) == 0xc0) {
        if (p + 1 >= in_.size() || ++jumps > kMaxJumps) return false;
        const std::size_t target = static_cast<std::size_t>(len & 0x3f) << 8 | in_[p + 1];
        if (advance) {
          pos_ = p + 2;
          advance = false;
        }
        // Only backwards: a pointer to itself or beyond cannot be a name.
        if (target >= p) return false;
        p = target;
        continue;
      }
      if ((len & 0xc0) != 0) return false;  // the reserved label kinds
      if (len == 0) {
        if (advance) pos_ = p + 1;
        return true;
      }
      if (p + 1 + len > in_.size()) return false;
      length += len + 1;
      if (length > kMaxName) return false;
      if (!out.empty()) out.push_back('.');
      out.append(reinterpret_cast<const char*>(in_.data() + p + 1), len);
      p += 1 + len;
    }
  }

  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
};

bool read_record(Reader& r, Record& rec) {
  std::uint16_t rdlength = 0;
  if (!r.name(rec.name) || !r.u16(rec.type) || !r.u16(rec.klass) || !r.u32(rec.ttl) || !r.u16(rdlength)) return false;
  const std::size_t start = r.pos();
  const std::size_t end = start + rdlength;
  if (end > r.bytes().size()) return false;
  const auto rdata = r.bytes().subspan(start, rdlength);
  switch (rec.type) {
    case kPtr: {
      Reader sub = r;  // names in rdata may point anywhere earlier in the packet
      if (!sub.name(rec.target) || sub.pos() > end) return false;
      break;
    }
    case kTxt:
      for (std::size_t i = 0; i < rdata.size();) {
        const std::size_t n = rdata[i];
        if (i + 1 + n > rdata.size()) return false;
        rec.strings.emplace_back(reinterpret_cast<const char*>(rdata.data() + i + 1), n);
        i += 1 + n;
      }
      break;
    case kA:
      if (rdata.size() != 4) return false;
      std::copy(rdata.begin(), rdata.end(), rec.ipv4.begin());
      break;
    case kSrv: {
      Reader sub = r;
      std::uint16_t priority = 0, weight = 0;
      if (!sub.u16(priority) || !sub.u16(weight) || !sub.u16(rec.port) || !sub.name(rec.target) || sub.pos() > end)
        return false;
      break;
    }
    default:
      rec.raw.assign(rdata.begin(), rdata.end());
  }
  r.skip(rdlength);
  return true;
}

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

bool put_name(std::vector<std::uint8_t>& out, std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  std::size_t length = 0;
  while (!name.empty()) {
    const std::size_t dot = name.find('.');
    const std::string_view label = name.substr(0, dot);
    if (label.empty() || label.size() > kMaxLabel) return false;
    length += label.size() + 1;
    if (length > kMaxName) return false;
    out.push_back(static_cast<std::uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
    name = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
  }
  out.push_back(0);
  return true;
}

bool put_record(std::vector<std::uint8_t>& out, const Record& rec) {
  if (!put_name(out, rec.name)) return false;
  put16(out, rec.type);
  put16(out, rec.klass);
  put16(out, static_cast<std::uint16_t>(rec.ttl >> 16));
  put16(out, static_cast<std::uint16_t>(rec.ttl));
  std::vector<std::uint8_t> rdata;
  switch (rec.type) {
    case kPtr:
      if (!put_name(rdata, rec.target)) return false;
      break;
    case kTxt:
      for (const auto& s : rec.strings) {
        if (s.size() > 255) return false;
        rdata.push_back(static_cast<std::uint8_t>(s.size()));
        rdata.insert(rdata.end(), s.begin(), s.end());
      }
      if (rec.strings.empty()) rdata.push_back(0);  // a TXT record holds at least one string
      break;
    case kA:
      rdata.assign(rec.ipv4.begin(), rec.ipv4.end());
      break;
    case kSrv:
      put16(rdata, 0);  // priority
      put16(rdata, 0);  // weight
      put16(rdata, rec.port);
      if (!put_name(rdata, rec.target)) return false;
      break;
    default:
      rdata = rec.raw;
  }
  if (rdata.size() > 0xffff) return false;
  put16(out, static_cast<std::uint16_t>(rdata.size()));
  out.insert(out.end(), rdata.begin(), rdata.end());
  return true;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::optional<Packet> parse(std::span<const std::uint8_t> datagram) {
  if (datagram.size() < kHeaderSize || datagram.size() > kMaxPacket) return std::nullopt;
  Reader r(datagram);
  Packet p;
  std::uint16_t counts[4] = {};
  if (!r.u16(p.id) || !r.u16(p.flags)) return std::nullopt;
  for (auto& c : counts)
    if (!r.u16(c)) return std::nullopt;
  // Every entry takes at least 5 bytes: counts beyond that are lies.
  const std::size_t total = std::size_t{counts[0]} + counts[1] + counts[2] + counts[3];
  if (total * 5 > datagram.size()) return std::nullopt;
  for (std::uint16_t i = 0; i < counts[0]; ++i) {
    Question q;
    if (!r.name(q.name) || !r.u16(q.type) || !r.u16(q.klass)) return std::nullopt;
    p.questions.push_back(std::move(q));
  }
  std::vector<Record>* sections[3] = {&p.answers, &p.authorities, &p.additionals};
  for (int s = 0; s < 3; ++s) {
    for (std::uint16_t i = 0; i < counts[s + 1]; ++i) {
      Record rec;
      if (!read_record(r, rec)) return std::nullopt;
      sections[s]->push_back(std::move(rec));
    }
  }
  return p;
}

std::optional<std::vector<std::uint8_t>> encode(const Packet& p) {
  std::vector<std::uint8_t> out;
  put16(out, p.id);
  put16(out, p.flags);
  for (std::size_t n : {p.questions.size(), p.answers.size(), p.authorities.size(), p.additionals.size()}) {
    if (n > 0xffff) return std::nullopt;
    put16(out, static_cast<std::uint16_t>(n));
  }
  for (const auto& q : p.questions) {
    if (!put_name(out, q.name)) return std::nullopt;
    put16(out, q.type);
    put16(out, q.klass);
  }
  for (const auto* section : {&p.answers, &p.authorities, &p.additionals})
    for (const auto& rec : *section)
      if (!put_record(out, rec)) return std::nullopt;
  return out;
}

bool same_name(std::string_view a, std::string_view b) {
  if (!a.empty() && a.back() == '.') a.remove_suffix(1);
  if (!b.empty() && b.back() == '.') b.remove_suffix(1);
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

}  // namespace p2p::mdns
