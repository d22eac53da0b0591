// Address filters: a set of IP networks, each with an action, and a default action for
// addresses that no network holds. Masks are written as multiaddresses:
// "/ip4/10.0.0.0/ipcidr/8", "/ip6/fe80::/ipcidr/10".
//
// `Filters` is safe for concurrent use: any thread may add, remove and ask at once.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "multiaddr/multiaddr.h"
#include "multiaddr/net/ip.h"
#include "platform/concurrency/mutex.h"

namespace multiaddr::net {

// "invalid multiaddr-filter format"
const platform::Error& ErrInvalidFormat();

// Parses a mask "/ip4/<address>/ipcidr/<bits>" or "/ip6/<address>/ipcidr/<bits>" into its
// network. A text of another shape, or whose address is not of the named family, fails with
// ErrInvalidFormat(); a bad address or length with ParseCIDR's error.
platform::Result<IPNet> NewMask(std::string_view mask);
// The mask text of a network (the inverse of NewMask).
std::string ConvertIPNet(const IPNet& n);

enum class Action { None = 0, Accept = 1, Deny = 2 };

class Filters {
 public:
  // A set whose default action is Accept.
  Filters() = default;

  // Adds `n` with `action`; a network already present (the same address and mask) takes the
  // new action instead.
  void AddFilter(const IPNet& n, Action action) EXCLUDES(mu_);
  // Removes the network; false when it was not present.
  bool RemoveLiteral(const IPNet& n) EXCLUDES(mu_);
  // The action of the last added network that holds the address's IP (its first component
  // after any ip6zone), else the default action: true when that is Deny. An address that does
  // not start with an IP is judged by the default action alone.
  bool AddrBlocked(const Multiaddr& a) const EXCLUDES(mu_);
  // The networks with `action`, in the order they were added.
  std::vector<IPNet> FiltersForAction(Action action) const EXCLUDES(mu_);
  // The action given to exactly this network, if present.
  std::optional<Action> ActionForFilter(const IPNet& n) const EXCLUDES(mu_);

  Action DefaultAction() const EXCLUDES(mu_);
  void SetDefaultAction(Action a) EXCLUDES(mu_);

 private:
  struct Entry {
    IPNet net;
    Action action;
  };
  mutable platform::concurrency::Mutex mu_;
  Action default_ GUARDED_BY(mu_) = Action::Accept;
  std::vector<Entry> filters_ GUARDED_BY(mu_);
};

}  // namespace multiaddr::net
