#include "p2p/discovery/mdns/dns.h"

#include <cctype>

namespace p2p::discovery::mdns {

using platform::Bytes;
using platform::ByteView;
using platform::Result;

namespace {

constexpr size_t kHeaderSize = 12;
constexpr size_t kMinQuestion = 5;  // root name, type, class
constexpr size_t kMinRR = 11;       // root name, type, class, ttl, length
constexpr size_t kMaxName = 255;
constexpr size_t kMaxLabel = 63;

std::unexpected<platform::Error> bad(const std::string& what) { return platform::Err("dns: " + what); }

class Reader {
 public:
  explicit Reader(ByteView b) : b_(b) {}
  size_t pos() const { return pos_; }
  size_t remaining() const { return b_.size() - pos_; }
  bool u8(uint8_t& v) {
    if (remaining() < 1) return false;
    v = b_[pos_++];
    return true;
  }
  bool u16(uint16_t& v) {
    if (remaining() < 2) return false;
    v = uint16_t(b_[pos_] << 8 | b_[pos_ + 1]);
    pos_ += 2;
    return true;
  }
  bool u32(uint32_t& v) {
    if (remaining() < 4) return false;
    v = uint32_t(b_[pos_]) << 24 | uint32_t(b_[pos_ + 1]) << 16 | uint32_t(b_[pos_ + 2]) << 8 | b_[pos_ + 3];
    pos_ += 4;
    return true;
  }
  bool bytes(size_t n, Bytes& out) {
    if (remaining() < n) return false;
    out.assign(b_.begin() + pos_, b_.begin() + pos_ + n);
    pos_ += n;
    return true;
  }
  bool skip(size_t n) {
    if (remaining() < n) return false;
    pos_ += n;
    return true;
  }

  // A name at the current position; `limit` is where the enclosing data ends (the name's
  // own bytes, not those a pointer leads to, must lie before it).
  Result<Name> name(size_t limit) {
    Name out;
    size_t wire = 1;  // the root label
    size_t at = pos_;
    // Every pointer must lead strictly before the label sequence it interrupts, so a name
    // cannot loop; the backward walk is also bounded by the message's length.
    size_t floor = pos_;
    bool jumped = false;
    for (;;) {
      if (at >= (jumped ? b_.size() : limit)) return bad("name runs past its data");
      const uint8_t len = b_[at];
      if ((len & 0xC0) == 0xC0) {
        if (at + 1 >= (jumped ? b_.size() : limit)) return bad("name runs past its data");
        const size_t to = size_t(len & 0x3F) << 8 | b_[at + 1];
        if (to >= floor) return bad("name pointer does not point backwards");
        if (!jumped) pos_ = at + 2;
        jumped = true;
        floor = to;
        at = to;
        continue;
      }
      if ((len & 0xC0) != 0) return bad("unknown label type");
      if (len == 0) {
        if (!jumped) pos_ = at + 1;
        return out;
      }
      if (len > kMaxLabel) return bad("label too long");
      if (at + 1 + len > (jumped ? b_.size() : limit)) return bad("label runs past its data");
      wire += 1 + len;
      if (wire > kMaxName) return bad("name too long");
      out.emplace_back(reinterpret_cast<const char*>(b_.data() + at + 1), len);
      at += 1 + len;
    }
  }

 private:
  ByteView b_;
  size_t pos_ = 0;
};

Result<RR> readRR(Reader& r, size_t size) {
  RR rr;
  auto n = r.name(size);
  if (!n) return std::unexpected(n.error());
  rr.name = std::move(*n);
  uint16_t cls = 0, rdlen = 0;
  if (!r.u16(rr.type) || !r.u16(cls) || !r.u32(rr.ttl) || !r.u16(rdlen)) return bad("record header truncated");
  rr.cacheFlush = (cls & 0x8000) != 0;
  rr.rrclass = cls & 0x7FFF;
  if (rdlen > r.remaining()) return bad("record data runs past the message");
  const size_t end = r.pos() + rdlen;
  switch (rr.type) {
    case TypeA:
    case TypeAAAA: {
      const size_t want = rr.type == TypeA ? 4 : 16;
      if (rdlen != want) return bad("address of the wrong length");
      r.bytes(want, rr.ip);
      break;
    }
    case TypePTR: {
      auto t = r.name(end);
      if (!t) return std::unexpected(t.error());
      rr.target = std::move(*t);
      break;
    }
    case TypeSRV: {
      if (!r.u16(rr.priority) || !r.u16(rr.weight) || !r.u16(rr.port) || r.pos() > end) {
        return bad("service record truncated");
      }
      auto t = r.name(end);
      if (!t) return std::unexpected(t.error());
      rr.target = std::move(*t);
      break;
    }
    case TypeTXT: {
      while (r.pos() < end) {
        uint8_t len = 0;
        r.u8(len);
        if (r.pos() + len > end) return bad("text string runs past its record");
        Bytes s;
        r.bytes(len, s);
        rr.txt.emplace_back(s.begin(), s.end());
      }
      break;
    }
    default:
      r.bytes(rdlen, rr.rdata);
      break;
  }
  if (r.pos() > end) return bad("record data longer than declared");
  // A name inside the data may end before the declared length; the rest is skipped.
  r.skip(end - r.pos());
  return rr;
}

void put16(Bytes& out, uint16_t v) {
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v));
}
void put32(Bytes& out, uint32_t v) {
  put16(out, uint16_t(v >> 16));
  put16(out, uint16_t(v));
}

Result<void> putName(Bytes& out, const Name& n) {
  size_t wire = 1;
  for (const auto& l : n) {
    if (l.empty() || l.size() > kMaxLabel) return bad("label of length " + std::to_string(l.size()));
    wire += 1 + l.size();
    if (wire > kMaxName) return bad("name too long");
  }
  for (const auto& l : n) {
    out.push_back(uint8_t(l.size()));
    out.insert(out.end(), l.begin(), l.end());
  }
  out.push_back(0);
  return {};
}

Result<void> putRR(Bytes& out, const RR& rr) {
  if (auto r = putName(out, rr.name); !r) return r;
  put16(out, rr.type);
  put16(out, uint16_t((rr.rrclass & 0x7FFF) | (rr.cacheFlush ? 0x8000 : 0)));
  put32(out, rr.ttl);
  const size_t lenAt = out.size();
  put16(out, 0);
  switch (rr.type) {
    case TypeA:
    case TypeAAAA:
      if (rr.ip.size() != (rr.type == TypeA ? 4u : 16u)) return bad("address of the wrong length");
      out.insert(out.end(), rr.ip.begin(), rr.ip.end());
      break;
    case TypePTR:
      if (auto r = putName(out, rr.target); !r) return r;
      break;
    case TypeSRV:
      put16(out, rr.priority);
      put16(out, rr.weight);
      put16(out, rr.port);
      if (auto r = putName(out, rr.target); !r) return r;
      break;
    case TypeTXT:
      for (const auto& s : rr.txt) {
        if (s.size() > 255) return bad("text string too long");
        out.push_back(uint8_t(s.size()));
        out.insert(out.end(), s.begin(), s.end());
      }
      break;
    default:
      out.insert(out.end(), rr.rdata.begin(), rr.rdata.end());
      break;
  }
  const size_t len = out.size() - lenAt - 2;
  if (len > 0xFFFF) return bad("record data too long");
  out[lenAt] = uint8_t(len >> 8);
  out[lenAt + 1] = uint8_t(len);
  return {};
}

}  // namespace

std::string NameString(const Name& n) {
  std::string s;
  for (const auto& l : n) s += l + ".";
  return s.empty() ? "." : s;
}

Name ParseName(const std::string& s) {
  Name out;
  size_t start = 0;
  while (start < s.size()) {
    size_t dot = s.find('.', start);
    if (dot == std::string::npos) dot = s.size();
    if (dot > start) out.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
  return out;
}

bool NameEqual(const Name& a, const Name& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].size() != b[i].size()) return false;
    for (size_t j = 0; j < a[i].size(); ++j) {
      if (std::tolower(static_cast<unsigned char>(a[i][j])) != std::tolower(static_cast<unsigned char>(b[i][j]))) {
        return false;
      }
    }
  }
  return true;
}

Result<Message> Unpack(ByteView b) {
  if (b.size() < kHeaderSize) return bad("message shorter than its header");
  Reader r(b);
  Message m;
  uint16_t flags = 0, qd = 0, an = 0, ns = 0, ar = 0;
  r.u16(m.id);
  r.u16(flags);
  r.u16(qd);
  r.u16(an);
  r.u16(ns);
  r.u16(ar);
  m.response = (flags & 0x8000) != 0;
  m.opcode = uint8_t((flags >> 11) & 0xF);
  m.authoritative = (flags & 0x0400) != 0;
  m.rcode = uint8_t(flags & 0xF);
  // Counts are believed only as far as the bytes that remain could hold them.
  if (size_t(qd) * kMinQuestion + (size_t(an) + ns + ar) * kMinRR > r.remaining()) {
    return bad("counts exceed the message");
  }
  m.questions.reserve(qd);
  for (uint16_t i = 0; i < qd; ++i) {
    Question q;
    auto n = r.name(b.size());
    if (!n) return std::unexpected(n.error());
    q.name = std::move(*n);
    uint16_t cls = 0;
    if (!r.u16(q.type) || !r.u16(cls)) return bad("question truncated");
    q.unicastResponse = (cls & 0x8000) != 0;
    q.qclass = cls & 0x7FFF;
    m.questions.push_back(std::move(q));
  }
  for (auto [count, list] : {std::pair{an, &m.answers}, std::pair{ns, &m.authorities}, std::pair{ar, &m.additionals}}) {
    list->reserve(count);
    for (uint16_t i = 0; i < count; ++i) {
      auto rr = readRR(r, b.size());
      if (!rr) return std::unexpected(rr.error());
      list->push_back(std::move(*rr));
    }
  }
  return m;
}

Result<Bytes> Pack(const Message& m) {
  Bytes out;
  out.reserve(512);
  put16(out, m.id);
  uint16_t flags = uint16_t((m.response ? 0x8000 : 0) | (m.opcode & 0xF) << 11 | (m.authoritative ? 0x0400 : 0) |
                            (m.rcode & 0xF));
  put16(out, flags);
  for (size_t n : {m.questions.size(), m.answers.size(), m.authorities.size(), m.additionals.size()}) {
    if (n > 0xFFFF) return bad("too many entries");
    put16(out, uint16_t(n));
  }
  for (const auto& q : m.questions) {
    if (auto r = putName(out, q.name); !r) return std::unexpected(r.error());
    put16(out, q.type);
    put16(out, uint16_t((q.qclass & 0x7FFF) | (q.unicastResponse ? 0x8000 : 0)));
  }
  for (const auto* list : {&m.answers, &m.authorities, &m.additionals}) {
    for (const auto& rr : *list) {
      if (auto r = putRR(out, rr); !r) return std::unexpected(r.error());
    }
  }
  return out;
}

}  // namespace p2p::discovery::mdns
