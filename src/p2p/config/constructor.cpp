#include "p2p/config/constructor.h"

#include <algorithm>
#include <array>

namespace p2p::config {

namespace {

constexpr std::array<ArgKind, 11> kTransportKinds = {
    ArgKind::Upgrader,  ArgKind::Host,    ArgKind::Network, ArgKind::StreamMuxer,
    ArgKind::SecureTransport, ArgKind::Protector, ArgKind::Filters, ArgKind::PeerID,
    ArgKind::PrivKey,   ArgKind::PubKey,  ArgKind::Peerstore};
constexpr std::array<ArgKind, 6> kSecurityKinds = {ArgKind::Host,    ArgKind::Network, ArgKind::PeerID,
                                                   ArgKind::PrivKey, ArgKind::PubKey,  ArgKind::Peerstore};
constexpr std::array<ArgKind, 4> kMuxKinds = {ArgKind::Host, ArgKind::Network, ArgKind::PeerID,
                                              ArgKind::Peerstore};

bool present(const ArgValue& v) {
  return std::visit(
      [](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return false;
        } else if constexpr (std::is_same_v<T, core::peer::ID>) {
          return !x.empty();
        } else {
          return x != nullptr;
        }
      },
      v);
}

// The checks of acceptance for one family, then the wrapper that feeds and calls the factory.
template <class Iface>
Result<Constructor<Iface>> makeConstructor(ComponentOr<Iface> v, std::span<const ArgKind> table) {
  if (auto* ready = std::get_if<std::shared_ptr<Iface>>(&v)) {
    if (!*ready) return platform::Err("expected a transport or transport constructor, got a <nil>");
    return Constructor<Iface>([c = *ready](const Args&) -> Result<std::shared_ptr<Iface>> { return c; });
  }
  auto f = std::get<Factory<Iface>>(std::move(v));
  if (!f.Call) return platform::Err("expected a transport or transport constructor, got a <nil>");
  for (size_t i = 0; i < f.Params.size(); ++i) {
    if (std::find(table.begin(), table.end(), f.Params[i]) == table.end()) {
      return platform::Err("argument " + std::to_string(i) + " has an unexpected type " +
                           std::string(ArgKindName(f.Params[i])));
    }
  }
  return Constructor<Iface>([f = std::move(f)](const Args& a) -> Result<std::shared_ptr<Iface>> {
    auto wrap = [&](platform::Error e) -> platform::Error {
      if (f.Name.empty()) return e;
      return platform::Error("transport constructor " + f.Name + " failed: " + e.Text());
    };
    std::vector<ArgValue> vals;
    vals.reserve(f.Params.size());
    for (size_t i = 0; i < f.Params.size(); ++i) {
      ArgValue v = Provide(f.Params[i], a);
      // No constructor is called with a hole where it expects a value.
      if (!present(v)) {
        return std::unexpected(wrap(platform::Error("no value for argument " + std::to_string(i) + " of type " +
                                                    std::string(ArgKindName(f.Params[i])))));
      }
      vals.push_back(std::move(v));
    }
    Result<std::shared_ptr<Iface>> r = f.Call(vals);
    if (!r) return std::unexpected(wrap(r.error()));
    if (!*r) return std::unexpected(wrap(platform::Error("unspecified error")));
    return r;
  });
}

}  // namespace

std::string_view ArgKindName(ArgKind k) {
  switch (k) {
    case ArgKind::Upgrader: return "*upgrader.Upgrader";
    case ArgKind::Host: return "host.Host";
    case ArgKind::Network: return "network.Network";
    case ArgKind::StreamMuxer: return "*msmux.Transport";
    case ArgKind::SecureTransport: return "sec.SecureTransport";
    case ArgKind::Protector: return "pnet.Protector";
    case ArgKind::Filters: return "*net.Filters";
    case ArgKind::PeerID: return "peer.ID";
    case ArgKind::PrivKey: return "crypto.PrivKey";
    case ArgKind::PubKey: return "crypto.PubKey";
    case ArgKind::Peerstore: return "peerstore.Peerstore";
  }
  return "unknown";
}

ArgValue Provide(ArgKind k, const Args& a) {
  switch (k) {
    case ArgKind::Upgrader:
      if (a.Upgrader) return a.Upgrader;
      return {};
    case ArgKind::Host:
      if (a.Host) return a.Host;
      return {};
    case ArgKind::Network:
      if (a.Network) return a.Network;
      return {};
    case ArgKind::StreamMuxer:
      if (a.Upgrader && a.Upgrader->Muxer) return a.Upgrader->Muxer;
      return {};
    case ArgKind::SecureTransport:
      if (a.Upgrader && a.Upgrader->Secure) return a.Upgrader->Secure;
      return {};
    case ArgKind::Protector:
      if (a.Upgrader && a.Upgrader->Protector) return a.Upgrader->Protector;
      return {};
    case ArgKind::Filters:
      if (a.Filters) return a.Filters;
      return {};
    case ArgKind::PeerID:
      if (a.Host) return a.Host->ID();
      return {};
    case ArgKind::PrivKey:
      if (a.Host && a.Peerstore) {
        if (auto key = a.Peerstore->PrivKey(a.Host->ID())) return key;
      }
      return {};
    case ArgKind::PubKey:
      if (a.Host && a.Peerstore) {
        if (auto key = a.Peerstore->PubKey(a.Host->ID())) return key;
      }
      return {};
    case ArgKind::Peerstore:
      if (a.Peerstore) return a.Peerstore;
      return {};
  }
  return {};
}

std::span<const ArgKind> transportArgTypes() { return kTransportKinds; }
std::span<const ArgKind> securityArgTypes() { return kSecurityKinds; }
std::span<const ArgKind> muxArgTypes() { return kMuxKinds; }

Result<TptC> TransportConstructor(ComponentOr<core::transport::Transport> v) {
  return makeConstructor<core::transport::Transport>(std::move(v), transportArgTypes());
}
Result<SecC> SecurityConstructor(ComponentOr<core::sec::SecureTransport> v) {
  return makeConstructor<core::sec::SecureTransport>(std::move(v), securityArgTypes());
}
Result<MuxC> MuxerConstructor(ComponentOr<core::mux::Multiplexer> v) {
  return makeConstructor<core::mux::Multiplexer>(std::move(v), muxArgTypes());
}

}  // namespace p2p::config
