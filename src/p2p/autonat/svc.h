// The answering side of AutoNAT ("/libp2p/autonat/1.0.0"): a peer asks this host to dial it back
// and learns from the answer whether it can be reached. For each request (one DIAL frame, one
// DIAL_RESPONSE frame, then the stream is closed) the service:
//   - refuses a request that is not a DIAL with a peer record, or whose peer record names
//     another peer than the one on the stream (E_BAD_REQUEST);
//   - keeps only the listed addresses whose IP is the IP it sees the requester at, so it never
//     dials a third party on someone's behalf, and only public ones (unless AllowPrivateAddrs,
//     for tests on loopback); none left: E_DIAL_REFUSED;
//   - throttles: at most ThrottlePeerMax requests per peer and ThrottleGlobalMax in all within
//     each ThrottleInterval; beyond: E_DIAL_REFUSED;
//   - dials back from its own dialing host (so the dial says nothing about the main host's
//     existing connections), bounded by DialTimeout: OK with the address it reached, or
//     E_DIAL_ERROR with the dial's failure.
//
// Every request is a coroutine on the network pool. Close removes the handler, ends the
// requests in flight, waits for them and closes the dialing host; call it from a thread outside
// the network pool, before the main host goes. Thread-safe.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>

#include "p2p/autonat/client.h"
#include "p2p/autonat/svc_settings.h"
#include "p2p/core/host/host.h"
#include "platform/concurrency/waitgroup.h"
#include "platform/log/logger.h"

namespace p2p::autonat {


class AutoNATService final : public std::enable_shared_from_this<AutoNATService> {
 public:
  // Serves on `h`, dialling back from `dialer`, which the service owns from now on. The service
  // ends with `ctx` or Close, whichever comes first.
  static std::shared_ptr<AutoNATService> New(const platform::concurrency::Context& ctx,
                                             std::shared_ptr<core::host::Host> h,
                                             std::shared_ptr<core::host::Host> dialer, ServiceSettings settings = {},
                                             platform::log::Logger log = {});
  ~AutoNATService();
  AutoNATService(const AutoNATService&) = delete;
  AutoNATService& operator=(const AutoNATService&) = delete;

  void Close();

  // The answer to one request from `p`, seen at `observed` (the dial-back included). Public for
  // tests of the rules without a stream.
  platform::concurrency::Task<pb::Message> Answer(core::peer::ID p, multiaddr::Multiaddr observed, pb::Message req);

  core::host::Host& Dialer() { return *dialer_; }

 private:
  AutoNATService(const platform::concurrency::Context& ctx, std::shared_ptr<core::host::Host> h,
                 std::shared_ptr<core::host::Host> dialer, ServiceSettings settings, platform::log::Logger log);
  platform::concurrency::Task<void> handleStream(core::network::StreamPtr s);
  platform::concurrency::Task<void> counted(platform::concurrency::Task<void> t);
  bool admit();
  // Counts a request of `p`; false when the peer's or the global allowance is used up.
  bool allow(const core::peer::ID& p);

  platform::concurrency::Context ctx_;
  platform::concurrency::CancelFunc cancel_;
  std::shared_ptr<core::host::Host> host_;
  std::shared_ptr<core::host::Host> dialer_;
  const ServiceSettings settings_;
  const platform::log::Logger log_;
  platform::concurrency::WaitGroup tasks_;

  std::mutex mu_;
  bool closed_ = false;                          // guarded by mu_
  std::chrono::steady_clock::time_point window_;  // guarded by mu_
  int global_ = 0;                               // guarded by mu_
  std::map<core::peer::ID, int> perPeer_;        // guarded by mu_
};

// The response a service sends: type DIAL_RESPONSE with the status, its text and the address.
pb::Message newDialResponse(int32_t status, std::string text, const multiaddr::Multiaddr* addr = nullptr);

}  // namespace p2p::autonat
