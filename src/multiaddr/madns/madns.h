// Resolution of DNS multiaddresses: /dns4/<name>, /dns6/<name> and /dns/<name> become the host's
// IPv4, IPv6 or all addresses, /dnsaddr/<name> the multiaddresses published as "dnsaddr=" TXT
// records of "_dnsaddr.<name>". `Resolve` keeps no state; any number of calls may run at once on
// one Resolver.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "multiaddr/multiaddr.h"
#include "platform/concurrency/context.h"
#include "platform/error.h"

namespace multiaddr::madns {

inline constexpr int P_DNS = ::multiaddr::P_DNS;
inline constexpr int P_DNS4 = ::multiaddr::P_DNS4;
inline constexpr int P_DNS6 = ::multiaddr::P_DNS6;
inline constexpr int P_DNSADDR = ::multiaddr::P_DNSADDR;

// An address found for a host: 16 bytes (IPv4 in IPv4-mapped form) and an optional zone.
struct IPAddr {
  std::array<uint8_t, 16> ip{};
  std::string zone;
  static IPAddr V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  bool IsV4() const;
};

// The DNS look-ups a Resolver needs. The context bounds each look-up's time.
class Backend {
 public:
  virtual ~Backend() = default;
  // The A and AAAA records of a host.
  virtual platform::Result<std::vector<IPAddr>> LookupIPAddr(const platform::concurrency::Context& ctx,
                                                             std::string_view host) = 0;
  // The TXT records of a name, one text per record.
  virtual platform::Result<std::vector<std::string>> LookupTXT(const platform::concurrency::Context& ctx,
                                                               std::string_view name) = 0;
};

// The TXT texts of a DNS answer message as the resolver library returns it: each TXT record of
// the answer section gives one text, its length-prefixed strings joined; records of other types
// are skipped, and so is a record whose strings overrun its data (a cut text could name another
// address or path than the one published). A message that does not parse is an error.
platform::Result<std::vector<std::string>> TXTAnswerTexts(std::span<const uint8_t> answer);

// The system's resolver (getaddrinfo and the resolver library). A look-up itself cannot be
// interrupted: the context is checked before and after it, and the system's own time-outs bound it.
std::shared_ptr<Backend> SystemBackend();

class Resolver {
 public:
  explicit Resolver(std::shared_ptr<madns::Backend> backend) : Backend(std::move(backend)) {}

  // The concrete addresses `m` stands for: an address without DNS component gives itself; a
  // name without usable records gives an empty list; backend errors are returned unchanged.
  platform::Result<std::vector<Multiaddr>> Resolve(const platform::concurrency::Context& ctx,
                                                   const Multiaddr& m) const;

  std::shared_ptr<madns::Backend> Backend;
};

// The resolver every caller in the process uses, over the system backend.
Resolver& DefaultResolver();

// True when some component is a DNS one.
bool Matches(const Multiaddr& m);

}  // namespace multiaddr::madns
