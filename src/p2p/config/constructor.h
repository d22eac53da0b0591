// Component constructors of host assembly: how a transport, a security transport or a stream
// multiplexer reaches the configuration record, either ready-made or as a factory that is fed
// parts of the host under assembly.
//
// A factory is a typed record, not a function found by reflection: it declares its name (the
// text "transport constructor %s failed: %s" prints; empty when it has none), the kinds of its
// parameters in order, and a call that receives the values of those kinds. MakeFactory builds
// such a record from any callable whose parameter types are among the eleven kinds below and
// whose result is a pointer to the family's component (or a Result of one); a callable whose
// result does not offer the family's interface does not compile. Each family accepts only some
// kinds (transportArgTypes, securityArgTypes, muxArgTypes): a factory declaring another kind
// is refused when its option is created, with "argument %d has an unexpected type %s".
//
// The family tables are constant; records are plain values that any thread may copy.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "multiaddr/net/filter.h"
#include "p2p/core/crypto/key.h"
#include "p2p/core/host/host.h"
#include "p2p/core/mux/mux.h"
#include "p2p/core/network/network.h"
#include "p2p/core/peer/peer.h"
#include "p2p/core/peerstore/peerstore.h"
#include "p2p/core/pnet/pnet.h"
#include "p2p/core/sec/sec.h"
#include "p2p/core/transport/transport.h"
#include "p2p/muxer/msmux/msmux.h"
#include "p2p/transport/upgrader/upgrader.h"
#include "platform/error.h"

namespace p2p::config {

using platform::Result;

// The kinds of values a constructor may ask for.
enum class ArgKind : int {
  Upgrader,         // the upgrader under assembly
  Host,             // the basic host under assembly
  Network,          // the host's network (the swarm)
  StreamMuxer,      // the upgrader's stream multiplexer negotiator
  SecureTransport,  // the upgrader's security transport
  Protector,        // the upgrader's private-network protector
  Filters,          // the address filter set
  PeerID,           // the host's peer id
  PrivKey,          // the host's private key, as its peer store holds it
  PubKey,           // the host's public key, as its peer store holds it
  Peerstore,        // the host's peer store
};

// The type name printed for a kind ("*upgrader.Upgrader", "peer.ID", ...).
std::string_view ArgKindName(ArgKind k);

// The values the providers hand out: what exists of the host under assembly. Absent members
// (no upgrader for security and multiplexer constructors, no protector without a private
// network) make a constructor that asks for them fail instead of being called.
struct Args {
  std::shared_ptr<transport::upgrader::Upgrader> Upgrader;
  std::shared_ptr<core::host::Host> Host;
  std::shared_ptr<core::network::Network> Network;
  std::shared_ptr<core::peerstore::Peerstore> Peerstore;
  multiaddr::net::Filters* Filters = nullptr;
};

// The value of one kind, read from `a` (the peer id through the host, the keys through the
// peer store); none when `a` has nothing to give.
using ArgValue = std::variant<std::monostate, std::shared_ptr<transport::upgrader::Upgrader>,
                              std::shared_ptr<core::host::Host>, std::shared_ptr<core::network::Network>,
                              std::shared_ptr<muxer::msmux::Transport>, core::sec::SecureTransportPtr,
                              core::pnet::ProtectorPtr, multiaddr::net::Filters*, core::peer::ID,
                              core::crypto::PrivKeyPtr, core::crypto::PubKeyPtr,
                              std::shared_ptr<core::peerstore::Peerstore>>;
ArgValue Provide(ArgKind k, const Args& a);

// The families and the kinds each accepts.
std::span<const ArgKind> transportArgTypes();
std::span<const ArgKind> securityArgTypes();
std::span<const ArgKind> muxArgTypes();

template <class Iface>
struct Factory {
  std::string Name;
  std::vector<ArgKind> Params;
  // Receives one value per declared parameter, in order, none of them empty.
  std::function<Result<std::shared_ptr<Iface>>(std::span<const ArgValue>)> Call;
};

// A component or its factory, as options take them.
template <class Iface>
using ComponentOr = std::variant<std::shared_ptr<Iface>, Factory<Iface>>;

// What assembly calls: builds the component from the host and upgrader under assembly.
template <class Iface>
using Constructor = std::function<Result<std::shared_ptr<Iface>>(const Args&)>;
using TptC = Constructor<core::transport::Transport>;
using SecC = Constructor<core::sec::SecureTransport>;
using MuxC = Constructor<core::mux::Multiplexer>;

// The constructor rules: a ready component is returned as it is; a factory is accepted when
// each declared kind is one its family takes; a null component or a factory without a call is
// "expected a transport or transport constructor, got a <nil>".
Result<TptC> TransportConstructor(ComponentOr<core::transport::Transport> v);
Result<SecC> SecurityConstructor(ComponentOr<core::sec::SecureTransport> v);
Result<MuxC> MuxerConstructor(ComponentOr<core::mux::Multiplexer> v);

namespace detail {

template <class T>
struct ArgTraits;
#define ZULN_CONFIG_ARG(T, K)                     \
  template <>                                     \
  struct ArgTraits<T> {                           \
    static constexpr ArgKind kind = ArgKind::K;   \
  }
ZULN_CONFIG_ARG(std::shared_ptr<transport::upgrader::Upgrader>, Upgrader);
ZULN_CONFIG_ARG(std::shared_ptr<core::host::Host>, Host);
ZULN_CONFIG_ARG(std::shared_ptr<core::network::Network>, Network);
ZULN_CONFIG_ARG(std::shared_ptr<muxer::msmux::Transport>, StreamMuxer);
ZULN_CONFIG_ARG(core::sec::SecureTransportPtr, SecureTransport);
ZULN_CONFIG_ARG(core::pnet::ProtectorPtr, Protector);
ZULN_CONFIG_ARG(multiaddr::net::Filters*, Filters);
ZULN_CONFIG_ARG(core::peer::ID, PeerID);
ZULN_CONFIG_ARG(core::crypto::PrivKeyPtr, PrivKey);
ZULN_CONFIG_ARG(core::crypto::PubKeyPtr, PubKey);
ZULN_CONFIG_ARG(std::shared_ptr<core::peerstore::Peerstore>, Peerstore);
#undef ZULN_CONFIG_ARG

template <class T>
struct ResultPtr {
  static constexpr bool ok = false;
};
template <class T>
struct ResultPtr<std::shared_ptr<T>> {
  static constexpr bool ok = true;
  using element = T;
};
template <class T>
struct ResultPtr<Result<std::shared_ptr<T>>> {
  static constexpr bool ok = true;
  using element = T;
};

template <class Sig>
struct FnTraits;
template <class R, class... A>
struct FnTraits<R(A...)> {
  using result = R;
  using args = std::tuple<std::decay_t<A>...>;
};
template <class R, class... A>
struct FnTraits<R (*)(A...)> : FnTraits<R(A...)> {};
template <class C, class R, class... A>
struct FnTraits<R (C::*)(A...) const> : FnTraits<R(A...)> {};
template <class C, class R, class... A>
struct FnTraits<R (C::*)(A...)> : FnTraits<R(A...)> {};
template <class F>
struct Callable : FnTraits<decltype(&F::operator())> {};
template <class R, class... A>
struct Callable<R (*)(A...)> : FnTraits<R(A...)> {};
template <class R, class... A>
struct Callable<R(A...)> : FnTraits<R(A...)> {};

}  // namespace detail

// A factory record for `fn` under `name`; its parameter kinds come from fn's parameter types.
template <class Iface, class F>
Factory<Iface> MakeFactory(std::string name, F fn) {
  using Tr = detail::Callable<std::decay_t<F>>;
  using R = typename Tr::result;
  static_assert(detail::ResultPtr<R>::ok,
                "expected transport constructor to return a transport and, optionally, an error");
  static_assert(std::is_base_of_v<Iface, typename detail::ResultPtr<R>::element>,
                "transport constructor returns a type which doesn't implement the family's interface");
  using Tuple = typename Tr::args;
  Factory<Iface> f;
  f.Name = std::move(name);
  [&]<size_t... I>(std::index_sequence<I...>) {
    f.Params = {detail::ArgTraits<std::tuple_element_t<I, Tuple>>::kind...};
    f.Call = [fn = std::move(fn)](std::span<const ArgValue> v) -> Result<std::shared_ptr<Iface>> {
      R r = fn(std::get<std::tuple_element_t<I, Tuple>>(v[I])...);
      if constexpr (std::is_same_v<R, std::shared_ptr<typename detail::ResultPtr<R>::element>>) {
        return std::shared_ptr<Iface>(std::move(r));
      } else {
        if (!r) return std::unexpected(r.error());
        return std::shared_ptr<Iface>(std::move(*r));
      }
    };
  }(std::make_index_sequence<std::tuple_size_v<Tuple>>{});
  return f;
}

}  // namespace p2p::config
