#include "multiaddr/madns/madns.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netdb.h>
#include <resolv.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include <fmt/format.h>

namespace multiaddr::madns {

using platform::Err;
using platform::Result;
using platform::concurrency::Context;

namespace {

bool Resolvable(const Component& c) {
  int code = c.Protocol().Code;
  return code == P_DNS || code == P_DNS4 || code == P_DNS6 || code == P_DNSADDR;
}

size_t AddrLen(const Multiaddr& m) { return Split(m).size(); }

// Every a encapsulating every b, a major.
std::vector<Multiaddr> Cross(const std::vector<Multiaddr>& a, const std::vector<Multiaddr>& b) {
  std::vector<Multiaddr> out;
  out.reserve(a.size() * b.size());
  for (const auto& x : a)
    for (const auto& y : b) out.push_back(x.Encapsulate(y));
  return out;
}

std::string Dotted(const IPAddr& a) {
  return fmt::format("{}.{}.{}.{}", a.ip[12], a.ip[13], a.ip[14], a.ip[15]);
}

std::string IPv6Text(const IPAddr& a) {
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, a.ip.data(), buf, sizeof buf);
  // The multiaddress transcoder writes the canonical form; reparse to get it.
  auto c = NewComponent("ip6", buf);
  return c ? c->Value() : std::string(buf);
}

class System final : public Backend {
 public:
  Result<std::vector<IPAddr>> LookupIPAddr(const Context& ctx, std::string_view host) override {
    if (auto e = ctx.Err()) return std::unexpected(*e);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    std::string name(host);
    int rc = getaddrinfo(name.c_str(), nullptr, &hints, &res);
    if (auto e = ctx.Err()) {
      if (res) freeaddrinfo(res);
      return std::unexpected(*e);
    }
    if (rc != 0) return Err(fmt::format("lookup {}: {}", host, gai_strerror(rc)));
    std::vector<IPAddr> out;
    for (addrinfo* p = res; p != nullptr; p = p->ai_next) {
      IPAddr a;
      if (p->ai_family == AF_INET) {
        auto* sa = reinterpret_cast<sockaddr_in*>(p->ai_addr);
        a.ip[10] = a.ip[11] = 0xff;
        std::memcpy(a.ip.data() + 12, &sa->sin_addr, 4);
      } else if (p->ai_family == AF_INET6) {
        auto* sa = reinterpret_cast<sockaddr_in6*>(p->ai_addr);
        std::memcpy(a.ip.data(), &sa->sin6_addr, 16);
        if (sa->sin6_scope_id != 0) a.zone = std::to_string(sa->sin6_scope_id);
      } else {
        continue;
      }
      bool seen = false;
      for (const auto& o : out) seen = seen || o.ip == a.ip;
      if (!seen) out.push_back(a);
    }
    freeaddrinfo(res);
    return out;
  }

  Result<std::vector<std::string>> LookupTXT(const Context& ctx, std::string_view name) override {
    if (auto e = ctx.Err()) return std::unexpected(*e);
    struct __res_state state {};
    if (res_ninit(&state) != 0) return Err("lookup: resolver initialisation failed");
    std::vector<unsigned char> answer(65536);
    std::string n(name);
    int len = res_nquery(&state, n.c_str(), ns_c_in, ns_t_txt, answer.data(), int(answer.size()));
    int herr = state.res_h_errno;
    res_nclose(&state);
    if (auto e = ctx.Err()) return std::unexpected(*e);
    if (len < 0) {
      if (herr == HOST_NOT_FOUND || herr == NO_DATA) return Err(fmt::format("lookup {}: no such host", name));
      return Err(fmt::format("lookup {}: {}", name, hstrerror(herr)));
    }
    auto texts = TXTAnswerTexts(std::span<const uint8_t>(answer.data(), std::min(size_t(len), answer.size())));
    if (!texts) return Err(fmt::format("lookup {}: {}", name, texts.error().Text()));
    return texts;
  }
};

}  // namespace

Result<std::vector<std::string>> TXTAnswerTexts(std::span<const uint8_t> answer) {
  ns_msg msg;
  if (answer.size() > size_t(std::numeric_limits<int>::max()) ||
      ns_initparse(answer.data(), int(answer.size()), &msg) != 0) {
    return Err("malformed answer");
  }
  std::vector<std::string> out;
  for (int i = 0; i < ns_msg_count(msg, ns_s_an); ++i) {
    ns_rr rr;
    if (ns_parserr(&msg, ns_s_an, i, &rr) != 0 || ns_rr_type(rr) != ns_t_txt) continue;
    const unsigned char* p = ns_rr_rdata(rr);
    const unsigned char* end = p + ns_rr_rdlen(rr);
    std::string text;
    bool whole = true;
    while (p < end) {
      size_t l = *p++;
      if (l > size_t(end - p)) {
        whole = false;
        break;
      }
      text.append(reinterpret_cast<const char*>(p), l);
      p += l;
    }
    if (whole) out.push_back(std::move(text));
  }
  return out;
}

IPAddr IPAddr::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  IPAddr r;
  r.ip[10] = r.ip[11] = 0xff;
  r.ip[12] = a;
  r.ip[13] = b;
  r.ip[14] = c;
  r.ip[15] = d;
  return r;
}

bool IPAddr::IsV4() const {
  for (int i = 0; i < 10; ++i)
    if (ip[size_t(i)] != 0) return false;
  return ip[10] == 0xff && ip[11] == 0xff;
}

std::shared_ptr<Backend> SystemBackend() { return std::make_shared<System>(); }

Resolver& DefaultResolver() {
  static Resolver r(SystemBackend());
  return r;
}

bool Matches(const Multiaddr& m) {
  bool found = false;
  ForEach(m, [&](const Component& c) {
    found = Resolvable(c);
    return !found;
  });
  return found;
}

Result<std::vector<Multiaddr>> Resolver::Resolve(const Context& ctx, const Multiaddr& m) const {
  std::vector<Multiaddr> results;
  std::optional<Multiaddr> rest = m;
  while (rest) {
    auto [before, from] = SplitFunc(*rest, Resolvable);
    rest = from;
    if (before) {
      if (results.empty()) {
        results.push_back(*before);
      } else {
        for (auto& r : results) r = r.Encapsulate(*before);
      }
    }
    if (!rest) break;
    auto [comp, after] = SplitFirst(*rest);
    rest = after;
    std::string name = comp->Value();
    std::vector<Multiaddr> found;
    int code = comp->Protocol().Code;
    if (code == P_DNS || code == P_DNS4 || code == P_DNS6) {
      auto ips = Backend->LookupIPAddr(ctx, name);
      if (!ips) return std::unexpected(ips.error());
      for (const auto& ip : *ips) {
        std::string text;
        if (ip.IsV4()) {
          if (code == P_DNS6) continue;
          text = "/ip4/" + Dotted(ip);
        } else {
          if (code == P_DNS4) continue;
          text = "/ip6/" + IPv6Text(ip);
        }
        auto a = NewMultiaddr(text);
        if (!a) return std::unexpected(a.error());
        found.push_back(std::move(*a));
      }
    } else if (code == P_DNSADDR) {
      auto txts = Backend->LookupTXT(ctx, "_dnsaddr." + name);
      if (!txts) return std::unexpected(txts.error());
      size_t want = rest ? AddrLen(*rest) : 0;
      for (const auto& t : *txts) {
        if (!t.starts_with("dnsaddr=")) continue;
        auto a = NewMultiaddr(std::string_view(t).substr(8));
        if (!a) continue;
        if (rest) {
          auto parts = Split(*a);
          if (parts.size() < want) continue;
          std::vector<Multiaddr> tail(parts.end() - long(want), parts.end());
          if (!Join(tail).Equal(*rest)) continue;
        }
        found.push_back(std::move(*a));
      }
      // The part after the dnsaddr component only filtered the records; each found address
      // already ends with it.
      rest.reset();
    } else {
      throw platform::Panic("unreachable");
    }
    if (found.empty()) return std::vector<Multiaddr>{};
    results = results.empty() ? std::move(found) : Cross(results, found);
  }
  return results;
}

}  // namespace multiaddr::madns
