// Reachability detection: whether peers can reach this host from the public network. The
// detector learns, as connections open, which peers speak AutoNAT, and at intervals asks up to
// three of them to dial the host back. In one pass a peer that reached the host (at a public
// address) makes it public, one that tried and failed makes it private unless another reached
// it, and anything else counts for nothing; a confidence from 0 to 3 smooths the verdict and
// sets how many peers the next pass asks.
//
// Every wait is a task on the network pool: the background loop, one short task per new
// connection, and the dial-backs of a pass. Close (or the destructor) ends them and waits for
// them; call it from a thread outside the network pool, before the host goes.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "p2p/autonat/client.h"
#include "p2p/core/host/host.h"
#include "p2p/core/network/network.h"
#include "platform/concurrency/context.h"
#include "platform/concurrency/mutex.h"
#include "platform/concurrency/waitgroup.h"
#include "platform/log/logger.h"

namespace p2p::autonat {

enum NATStatus : int { NATStatusUnknown = 0, NATStatusPublic = 1, NATStatusPrivate = 2 };

struct Settings {
  std::chrono::steady_clock::duration AutoNATBootDelay = std::chrono::seconds(15);
  std::chrono::steady_clock::duration AutoNATIdentifyDelay = std::chrono::seconds(5);
  std::chrono::steady_clock::duration AutoNATRefreshInterval = std::chrono::minutes(15);
  std::chrono::steady_clock::duration AutoNATRetryInterval = std::chrono::seconds(90);
  // Bounds a whole pass: opening the dial-back streams and the exchanges on them.
  std::chrono::steady_clock::duration AutoNATRequestTimeout = std::chrono::seconds(30);
  // The dial-back client's final close.
  std::chrono::steady_clock::duration EOFTimeout = autonat::EOFTimeout;
  // A reported address counts as public only when it is one; tests on loopback turn this on.
  bool AllowNonPublicAddrs = false;
};

// "NAT Status is not public".
const platform::Error& ErrNotPublic();

class AutoNAT {
 public:
  virtual ~AutoNAT() = default;
  // The address a peer reached the host at, while the status is public.
  virtual platform::Result<multiaddr::Multiaddr> PublicAddr() = 0;
  virtual NATStatus Status() = 0;
};

class AmbientAutoNAT final : public AutoNAT {
 public:
  // Registers with the host's network and starts the loop; no network work before the first
  // pass. With no address function the host's advertised addresses are sent.
  static std::shared_ptr<AmbientAutoNAT> NewAutoNAT(const platform::concurrency::Context& ctx, core::host::Host& h,
                                                    GetAddrs getAddrs = nullptr, Settings settings = {},
                                                    platform::log::Logger log = {});
  ~AmbientAutoNAT() override;
  AmbientAutoNAT(const AmbientAutoNAT&) = delete;
  AmbientAutoNAT& operator=(const AmbientAutoNAT&) = delete;

  platform::Result<multiaddr::Multiaddr> PublicAddr() override;
  NATStatus Status() override;
  int Confidence();
  const Settings& settings() const { return settings_; }

  // Stops listening for connections, ends the tasks and waits for them. Idempotent.
  void Close();

  // One detection pass (the loop runs these; tests may too).
  platform::concurrency::Task<void> autodetect();
  // The candidates: connected ones shuffled (alone when three or more), then unconnected ones.
  std::vector<core::peer::AddrInfo> getPeers();

 private:
  AmbientAutoNAT(const platform::concurrency::Context& ctx, core::host::Host& h, GetAddrs getAddrs, Settings settings,
                 platform::log::Logger log);
  class Watcher;
  struct Tally;

  platform::concurrency::Task<void> background();
  platform::concurrency::Task<void> identified(core::peer::ID p);
  platform::concurrency::Task<void> dialBack(std::shared_ptr<AutoNATClient> c, platform::concurrency::Context ctx,
                                             core::peer::AddrInfo pi, std::shared_ptr<Tally> tally);
  void onConnected(const core::peer::ID& p);

  platform::concurrency::Context ctx_;
  platform::concurrency::CancelFunc cancel_;
  core::host::Host& host_;
  core::network::Network* net_;
  const GetAddrs getAddrs_;
  const Settings settings_;
  const platform::log::Logger log_;
  std::unique_ptr<Watcher> watcher_;
  platform::concurrency::WaitGroup tasks_;

  platform::concurrency::Mutex mx_;
  std::map<core::peer::ID, std::vector<multiaddr::Multiaddr>> peers_ GUARDED_BY(mx_);
  NATStatus status_ GUARDED_BY(mx_) = NATStatusUnknown;
  std::optional<multiaddr::Multiaddr> addr_ GUARDED_BY(mx_);
  int confidence_ GUARDED_BY(mx_) = 0;
  bool closed_ GUARDED_BY(mx_) = false;
};

}  // namespace p2p::autonat
