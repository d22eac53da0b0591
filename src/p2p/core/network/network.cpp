#include "p2p/core/network/network.h"

namespace p2p::core::network {

const platform::Error& ErrNoRemoteAddrs() {
  // With a code, so that errors wrapping it under a text of their own still match it.
  static const auto* e = new platform::Error("p2p/network", 1, "no remote addresses");
  return *e;
}
const platform::Error& ErrNoConn() {
  static const auto* e = new platform::Error("no usable connection to peer");
  return *e;
}
const platform::Error& ErrEOF() {
  static const auto* e = new platform::Error("EOF");
  return *e;
}

NoopNotifiee& GlobalNoopNotifiee() {
  static NoopNotifiee n;
  return n;
}

namespace {
const platform::concurrency::ContextKey<std::string> kNoDial{"no-dial"};
const platform::concurrency::ContextKey<std::chrono::nanoseconds> kDialPeerTimeout{"dial-peer-timeout"};
}  // namespace

platform::concurrency::Context WithNoDial(const platform::concurrency::Context& ctx,
                                          std::string reason) {
  return platform::concurrency::WithValue(ctx, kNoDial, std::move(reason));
}

std::optional<std::string> GetNoDial(const platform::concurrency::Context& ctx) {
  return ctx.Value(kNoDial);
}

platform::concurrency::Context WithDialPeerTimeout(const platform::concurrency::Context& ctx,
                                                   std::chrono::nanoseconds timeout) {
  return platform::concurrency::WithValue(ctx, kDialPeerTimeout, timeout);
}

std::chrono::nanoseconds GetDialPeerTimeout(const platform::concurrency::Context& ctx) {
  return ctx.Value(kDialPeerTimeout).value_or(std::chrono::nanoseconds(DialPeerTimeout));
}

}  // namespace p2p::core::network
