// The node's HTTP servers are put together from server options: each option adds its handlers
// to a request multiplexer for one node and one listener, and hands on the multiplexer the next
// option registers on (the same one, or a child behind a wrapping handler).
//
// `Serve` builds one multiplexer from a list of options and serves it on one listener until the
// listener is closed or the node's process begins closing; then it stops accepting, lets the
// requests in progress finish for up to 30 seconds and returns.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ipfs/core/node/builder.h"
#include "multiaddr/multiaddr.h"
#include "platform/http/serve_mux.h"

namespace p2p::core::host {
class Host;
}

namespace ipfs::core::corehttp {

using platform::Result;

using ServeOption = std::function<Result<std::shared_ptr<platform::http::ServeMux>>(
    const std::shared_ptr<core::node::IpfsNode>& node, const multiaddr::Multiaddr& listener,
    const std::shared_ptr<platform::http::ServeMux>& mux)>;

// The version this build reports, and its commit text (empty in this build).
inline constexpr const char* kCurrentVersionNumber = "0.5.0-dev";
inline constexpr const char* kCurrentCommit = "";
// "/zuln/0.5.0-dev/": what the node's own API client sends as its User-Agent.
std::string ApiVersion();
// "zuln/0.5.0-dev": the "Server" header of the command API's replies.
std::string ServerHeaderValue();

// The node's libp2p host, or null when the node has none (offline).
std::shared_ptr<p2p::core::host::Host> LibP2PHostOf(const core::node::IpfsNode& node);

// A TCP listener opened before its server is built, so that the address can be announced (the
// repository's "api" file) before Serve runs. Connections are accepted from Listen on; requests
// that arrive before Serve installs the handler wait for it. Any thread may call.
class Listener {
 public:
  // Listens on a /ip4 or /ip6 TCP multiaddress; port 0 picks a free port.
  static Result<std::shared_ptr<Listener>> Listen(const multiaddr::Multiaddr& addr);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The address listened on, with the real port.
  const multiaddr::Multiaddr& Multiaddr() const { return addr_; }
  // "tcp4" or "tcp6", and "host:port".
  const std::string& Network() const { return network_; }
  const std::string& NetAddr() const { return netaddr_; }
  // Stops accepting and drops open connections; Serve on it then returns.
  void Close();
  // Waits until Serve on this listener has built and installed its handler (true), or the
  // listener is closed (false: Serve ended, or it was closed before Serve started). Serve must
  // run or have run on this listener, or someone must close it; any thread may call.
  bool WaitServing();

  // What Serve works on; opaque to everyone else.
  struct State;
  const std::shared_ptr<State>& state() const { return state_; }

 private:
  Listener() = default;
  std::shared_ptr<State> state_;
  multiaddr::Multiaddr addr_;
  std::string network_;
  std::string netaddr_;
};

// How long a closing server waits for its requests, and how often it says it is waiting.
struct ShutdownTimes {
  std::chrono::milliseconds Grace{std::chrono::seconds(30)};
  std::chrono::milliseconds Progress{std::chrono::seconds(5)};
};

// Applies `options` in order on a new multiplexer (each to what the one before returned) and
// returns the top multiplexer, or the first option's error (later options are not applied).
Result<std::shared_ptr<platform::http::ServeMux>> makeHandler(
    const std::shared_ptr<core::node::IpfsNode>& node, const multiaddr::Multiaddr& listener,
    const std::vector<ServeOption>& options);

// What Serve returns when the node's process was closing before the server started.
const platform::Error& ErrProcessClosing();

// Serves `options` on `listener` until the listener is closed or the node's process begins
// closing (then a graceful shutdown of at most `times.Grace`, "context deadline exceeded" when
// requests were still running at its end). The listener is closed on every way out. Blocks the
// calling thread; "failed to start server, process closing" when the node is closing already.
Result<void> Serve(const std::shared_ptr<core::node::IpfsNode>& node, const std::shared_ptr<Listener>& listener,
                   const std::vector<ServeOption>& options, ShutdownTimes times = {});

}  // namespace ipfs::core::corehttp
