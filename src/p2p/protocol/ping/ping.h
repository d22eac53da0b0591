// The ping service ("/ipfs/ping/1.0.0"): the pinging side writes 32 random bytes and reads the
// same 32 back, timing the exchange; the answering side echoes every 32-byte block until the
// stream fails or stays silent for 60 seconds, and then resets it.
//
// Everything runs as coroutines on the network pool: the handler per answered stream, and per
// Ping call one pinger (which delivers results one at a time on a channel with no room) and
// one abort task that resets the stream when the caller's context ends. The host must outlive
// what it started: the answered streams, and each Ping until its channel is closed.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "p2p/core/host/host.h"
#include "p2p/core/network/network.h"
#include "platform/concurrency/awaitable.h"
#include "platform/concurrency/chan.h"
#include "platform/log/logger.h"

namespace p2p::protocol::ping {

inline constexpr char ID[] = "/ipfs/ping/1.0.0";
inline constexpr size_t PingSize = 32;
// The answering side resets a stream that brings no complete block for this long.
inline constexpr std::chrono::seconds pingTimeout{60};

struct Result {
  std::chrono::nanoseconds RTT{0};  // 0 when the exchange failed
  std::optional<platform::Error> Error;
};

// "ping packet was incorrect!"
const platform::Error& ErrIncorrectPacket();

// Answers pings on `s` (the handler NewPingService registers). Why the stream ended goes to
// `log` at debug level: "ping timeout" after a silence, else the failure's text.
platform::concurrency::Task<void> PingHandler(core::network::StreamPtr s,
                                              platform::log::Logger log = platform::log::Logger());
// The same with another silence limit (tests).
platform::concurrency::Task<void> PingHandlerWithTimeout(core::network::StreamPtr s,
                                                         std::chrono::steady_clock::duration timeout,
                                                         platform::log::Logger log = platform::log::Logger());

// Opens a ping stream to `p` and pings until `ctx` ends: one Result per exchange, in order;
// the channel is closed shortly after `ctx` ends. A stream that cannot be opened gives one
// Result with that error and a closed channel.
platform::concurrency::Task<platform::concurrency::Chan<Result>> Ping(platform::concurrency::Context ctx,
                                                                      core::host::Host& h, core::peer::ID p);

// One exchange on `s`: the round-trip time (the write included), or the failure.
platform::concurrency::Task<platform::Result<std::chrono::nanoseconds>> ping(core::network::NetStream& s);

class PingService {
 public:
  // Registers PingHandler on `h` for ID; `log` is the "ping" logger.
  explicit PingService(core::host::Host& h, platform::log::Logger log = platform::log::Logger());
  platform::concurrency::Task<platform::concurrency::Chan<Result>> Ping(platform::concurrency::Context ctx,
                                                                        core::peer::ID p);
  core::host::Host& Host;

 private:
  platform::log::Logger log_;
};

}  // namespace p2p::protocol::ping
