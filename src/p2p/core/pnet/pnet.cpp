#include "p2p/core/pnet/pnet.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace p2p::core::pnet {

namespace {
// Private-network errors are told apart by this codespace, which wrapping keeps.
constexpr const char* kCodespace = "privnet";
}  // namespace

platform::Error NewError(std::string_view text) {
  return platform::Error(kCodespace, 1, "privnet: " + std::string(text));
}

bool IsPNetError(const platform::Error& e) { return e.Codespace() == kCodespace; }

const platform::Error& ErrNotInPrivateNetwork() {
  static const auto* e =
      new platform::Error(NewError("private network was not configured but is enforced by the environment"));
  return *e;
}

bool ForcePrivateNetworkFrom(const char* value) { return value != nullptr && std::strcmp(value, "1") == 0; }

bool ForcePrivateNetwork() {
  static const bool force = ForcePrivateNetworkFrom(std::getenv("LIBP2P_FORCE_PNET"));
  return force;
}

}  // namespace p2p::core::pnet
