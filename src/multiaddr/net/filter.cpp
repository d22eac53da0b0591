#include "multiaddr/net/filter.h"

#include <algorithm>
#include <string>

namespace multiaddr::net {

namespace cc = platform::concurrency;

const platform::Error& ErrInvalidFormat() {
  static const auto* e = new platform::Error("invalid multiaddr-filter format");
  return *e;
}

platform::Result<IPNet> NewMask(std::string_view mask) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    auto slash = mask.find('/', start);
    parts.push_back(mask.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (parts.size() != 5 || !parts[0].empty() || parts[3] != "ipcidr") {
    return platform::Err(ErrInvalidFormat());
  }
  const bool ip4 = parts[1] == "ip4";
  if (!ip4 && parts[1] != "ip6") return platform::Err(ErrInvalidFormat());
  // The address must be of the family the mask names.
  const bool dotted = parts[2].find(':') == std::string_view::npos;
  if (ip4 != dotted) return platform::Err(ErrInvalidFormat());
  return ParseCIDR(std::string(parts[2]) + "/" + std::string(parts[4]));
}

std::string ConvertIPNet(const IPNet& n) {
  return std::string(n.IP.size() == 4 ? "/ip4/" : "/ip6/") + IPString(n.IP) + "/ipcidr/" +
         std::to_string(n.Ones());
}

void Filters::AddFilter(const IPNet& n, Action action) {
  cc::ScopedLock lock(mu_);
  for (auto& e : filters_) {
    if (e.net == n) {
      e.action = action;
      return;
    }
  }
  filters_.push_back(Entry{n, action});
}

bool Filters::RemoveLiteral(const IPNet& n) {
  cc::ScopedLock lock(mu_);
  auto it = std::find_if(filters_.begin(), filters_.end(), [&n](const Entry& e) { return e.net == n; });
  if (it == filters_.end()) return false;
  filters_.erase(it);
  return true;
}

bool Filters::AddrBlocked(const Multiaddr& a) const {
  std::optional<platform::Bytes> ip;
  ForEach(a, [&ip](const Component& c) {
    int code = c.Protocol().Code;
    if (code == P_IP6ZONE) return true;
    if (code == P_IP4 || code == P_IP6) ip = platform::Bytes(c.RawValue().begin(), c.RawValue().end());
    return false;
  });
  cc::ScopedLock lock(mu_);
  Action action = default_;
  if (ip) {
    for (const auto& e : filters_)
      if (e.net.Contains(*ip)) action = e.action;
  }
  return action == Action::Deny;
}

std::vector<IPNet> Filters::FiltersForAction(Action action) const {
  cc::ScopedLock lock(mu_);
  std::vector<IPNet> out;
  for (const auto& e : filters_)
    if (e.action == action) out.push_back(e.net);
  return out;
}

std::optional<Action> Filters::ActionForFilter(const IPNet& n) const {
  cc::ScopedLock lock(mu_);
  for (const auto& e : filters_)
    if (e.net == n) return e.action;
  return std::nullopt;
}

Action Filters::DefaultAction() const {
  cc::ScopedLock lock(mu_);
  return default_;
}

void Filters::SetDefaultAction(Action a) {
  cc::ScopedLock lock(mu_);
  default_ = a;
}

}  // namespace multiaddr::net
