// The connection manager contract, and the manager that manages nothing: hosts built without a
// connection manager get a NullConnMgr, may tag, protect and trim freely, and nothing is ever
// recorded or closed. Stateless; any thread.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "p2p/core/network/network.h"
#include "p2p/core/peer/peer.h"
#include "platform/concurrency/context.h"

namespace p2p::core::connmgr {

struct TagInfo {
  std::chrono::system_clock::time_point FirstSeen{};
  int Value = 0;
  std::map<std::string, int> Tags;
  std::map<std::string, std::chrono::system_clock::time_point> Conns;
};

class ConnManager {
 public:
  virtual ~ConnManager() = default;
  virtual platform::Result<void> Close() = 0;
  virtual TagInfo GetTagInfo(const peer::ID& p) = 0;
  virtual network::Notifiee& Notifee() = 0;
  virtual void Protect(const peer::ID& p, std::string_view tag) = 0;
  virtual void TagPeer(const peer::ID& p, std::string_view tag, int weight) = 0;
  virtual void TrimOpenConns(const platform::concurrency::Context& ctx) = 0;
  // True while other tags still protect the peer.
  virtual bool Unprotect(const peer::ID& p, std::string_view tag) = 0;
  virtual void UntagPeer(const peer::ID& p, std::string_view tag) = 0;
  virtual void UpsertTag(const peer::ID& p, std::string_view tag, const std::function<int(int)>& update) = 0;
};

class NullConnMgr final : public ConnManager {
 public:
  platform::Result<void> Close() override { return {}; }
  // A fresh, all-empty record for every peer.
  TagInfo GetTagInfo(const peer::ID&) override { return TagInfo{}; }
  network::Notifiee& Notifee() override { return network::GlobalNoopNotifiee(); }
  void Protect(const peer::ID&, std::string_view) override {}
  void TagPeer(const peer::ID&, std::string_view, int) override {}
  void TrimOpenConns(const platform::concurrency::Context&) override {}
  bool Unprotect(const peer::ID&, std::string_view) override { return false; }
  void UntagPeer(const peer::ID&, std::string_view) override {}
  // The update function is not called.
  void UpsertTag(const peer::ID&, std::string_view, const std::function<int(int)>&) override {}
};

}  // namespace p2p::core::connmgr
