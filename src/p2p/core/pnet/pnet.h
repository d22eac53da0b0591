// Private networks: the protector contract, the error kind every private-network failure
// carries, and the switch that makes a pre-shared-key protector mandatory
// (LIBP2P_FORCE_PNET=1).
#pragma once

#include <memory>
#include <string_view>

#include "p2p/core/transport/raw_conn.h"

#include "platform/bytes.h"
#include "platform/error.h"

namespace p2p::core::pnet {

// "privnet: " followed by the text, recognised by IsPNetError.
platform::Error NewError(std::string_view text);
// True for errors made by NewError (and errors wrapping one).
bool IsPNetError(const platform::Error& e);

// "privnet: private network was not configured but is enforced by the environment"
const platform::Error& ErrNotInPrivateNetwork();

// True when LIBP2P_FORCE_PNET held exactly "1" the first time this was asked; it does not change
// afterwards. Hosts and transports refuse to run without a protector while it is true.
bool ForcePrivateNetwork();
// The rule above for one value of the variable (null: not set).
bool ForcePrivateNetworkFrom(const char* value);

// A private-network protector: wraps every raw connection, before security is negotiated, so
// that only peers holding the same pre-shared key can speak. Protect takes over `conn` (the
// result owns and closes it); it may do its own exchange lazily on the first read or write,
// whose failures are then pnet errors. Any thread may call.
class Protector {
 public:
  virtual ~Protector() = default;
  virtual platform::Result<transport::RawConnPtr> Protect(transport::RawConnPtr conn) = 0;
  // Identifies the network's key without revealing it.
  virtual platform::Bytes Fingerprint() const = 0;
};

using ProtectorPtr = std::shared_ptr<Protector>;

}  // namespace p2p::core::pnet
