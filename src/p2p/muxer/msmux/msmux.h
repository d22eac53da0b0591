// The stream-multiplexer negotiator: agrees with the peer, over multistream-select on a secured
// connection, on one of several multiplexers and starts it. The dialing side proposes in the
// order of preference; the listening side takes the first proposal it has. The whole
// negotiation must end within NegotiateTimeout (60 s).
//
// Also here: the table of multiplexers by protocol ID and the ordering of that table by a
// list of preferred names (the LIBP2P_MUX_PREFS rule of node construction).
//
// Add every multiplexer before the first negotiation; afterwards any thread may call.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "p2p/core/mux/mux.h"
#include "p2p/multistream/multistream.h"

namespace p2p::muxer::msmux {

namespace core = p2p::core;
using platform::Result;
using platform::concurrency::Task;

inline constexpr std::chrono::seconds DefaultNegotiateTimeout{60};

class Transport {
 public:
  std::chrono::steady_clock::duration NegotiateTimeout = DefaultNegotiateTimeout;

  // Offers `m` under `path`, after the multiplexers added before it.
  void AddTransport(const std::string& path, core::mux::MultiplexerPtr m);
  const std::vector<std::string>& OrderPreference() const { return order_; }

  // Negotiates over `c` and starts the chosen multiplexer on it; `isServer` on the listening
  // side. On failure the caller still owns `c`.
  Task<Result<core::mux::MuxedConnPtr>> NewConn(core::transport::RawConnPtr c, bool isServer);

 private:
  multistream::Muxer<core::mux::MultiplexerPtr> mux_;
  std::map<std::string, core::mux::MultiplexerPtr> tpts_;
  std::vector<std::string> order_;
};

// A multiplexer with the protocol ID it is offered under.
struct Entry {
  std::string id;
  core::mux::MultiplexerPtr muxer;
};

// Orders `available` by `prefs` (names separated by white space; the empty text:
// `defaultOrder`): each
// name still available is taken once, in that order; names that are unknown or repeated are
// returned in the second list (the caller warns about them). Available multiplexers that the
// order does not name are left out.
std::pair<std::vector<Entry>, std::vector<std::string>> OrderByPrefs(
    const std::vector<Entry>& available, std::string_view prefs,
    const std::vector<std::string>& defaultOrder);

}  // namespace p2p::muxer::msmux
