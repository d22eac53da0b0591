// The transport: listens for TCP connections and dials peers, and turns each raw connection
// into a ready peer: connection filters, the secret connection with the node key, the peer's
// identity, the exchange of handshake records and their checks. A connection that fails any
// step is closed and reported as a typed rejection.
//
// Threads: the accept thread and one thread per accepted connection, all owned by the
// transport and joined by Close. Accept is called by one thread (the switch's accept thread);
// Dial, Cleanup and NetAddress by any.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/p2p/conn/connection.h"
#include "engine/p2p/conn/net_conn.h"
#include "engine/p2p/key.h"
#include "engine/p2p/netaddress.h"
#include "engine/p2p/node_info.h"
#include "engine/p2p/peer.h"
#include "platform/concurrency/chan.h"
#include "platform/concurrency/mutex.h"
#include "platform/concurrency/thread.h"

namespace engine::p2p {

// A refused connection. Its text is chosen by the first mark that applies.
struct ErrRejected {
  NetAddressPtr addr;    // set for the self mark only
  std::string connAddr;  // the refused connection's remote address, when known
  platform::Error err{""};
  ID id;
  bool isAuthFailure = false;
  bool isDuplicate = false;
  bool isFiltered = false;
  bool isIncompatible = false;
  bool isNodeInfoInvalid = false;
  bool isSelf = false;

  std::string Text() const;
  // The error value: its text, with the kind in its code (see IsErrRejected).
  platform::Error Error() const;
  const NetAddressPtr& Addr() const { return addr; }
};

// What Accept and Dial report: the error value and, for a refusal, its record.
struct TransportError {
  platform::Error err;
  std::optional<ErrRejected> rejected;
};
template <class T>
using TransportResult = std::expected<T, TransportError>;

// "transport has been closed" and "filter timed out", and the kind tests.
platform::Error ErrTransportClosed();
platform::Error ErrFilterTimeout();
bool IsErrTransportClosed(const platform::Error& e);
bool IsErrFilterTimeout(const platform::Error& e);
bool IsErrRejected(const platform::Error& e);

// The remote addresses of connections that passed the filters and are not cleaned up.
class ConnSet {
 public:
  bool Has(const conn::NetConn& c) const;
  bool HasIP(const IP& ip) const;
  void Remove(const conn::NetConn& c);
  void RemoveAddr(const std::string& addr);
  void Set(const conn::NetConn& c, std::vector<IP> ips);

 private:
  mutable platform::concurrency::Mutex mu_;
  std::map<std::string, std::vector<IP>> conns_ GUARDED_BY(mu_);
};

// A check of a new connection; an error refuses it.
using ConnFilterFunc = std::function<std::optional<platform::Error>(const ConnSet&, const conn::NetConn&,
                                                                    const std::vector<IP>&)>;
// Refuses a second connection from an IP already connected.
ConnFilterFunc ConnDuplicateIPFilter();

// What the switch uses of a transport.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual TransportResult<PeerPtr> Accept(const peerConfig& cfg) = 0;
  virtual TransportResult<PeerPtr> Dial(const p2p::NetAddress& addr, const peerConfig& cfg) = 0;
  virtual void Cleanup(const PeerPtr& peer) = 0;
  virtual NetAddressPtr NetAddress() const = 0;
};

class MultiplexTransport final : public Transport {
 public:
  // The time-outs are fixed; tests may shorten them before Listen.
  struct Timeouts {
    std::chrono::milliseconds dial{1000};
    std::chrono::milliseconds filter{5000};
    std::chrono::milliseconds handshake{3000};
  };

  MultiplexTransport(DefaultNodeInfo nodeInfo, NodeKey nodeKey, conn::MConnConfig mConfig);
  ~MultiplexTransport() override;

  void SetConnFilters(std::vector<ConnFilterFunc> filters) { connFilters_ = std::move(filters); }
  void SetTimeouts(Timeouts t) { timeouts_ = t; }

  // Listens on the address's dial form; port 0 picks a free port, which NetAddress then shows.
  platform::Result<void> Listen(const p2p::NetAddress& addr);
  // As Listen, on a listener the caller opened (so that it knows the port beforehand).
  platform::Result<void> Listen(std::unique_ptr<conn::TcpListener> listener, const p2p::NetAddress& addr);
  platform::Result<void> Close();

  TransportResult<PeerPtr> Accept(const peerConfig& cfg) override;
  TransportResult<PeerPtr> Dial(const p2p::NetAddress& addr, const peerConfig& cfg) override;
  void Cleanup(const PeerPtr& peer) override;
  NetAddressPtr NetAddress() const override;

  const DefaultNodeInfo& NodeInfo() const { return nodeInfo_; }

 private:
  struct accept {
    NetAddressPtr netAddr;
    conn::NetConnPtr conn;
    DefaultNodeInfo nodeInfo;
    std::optional<TransportError> err;
  };

  void acceptPeers();
  void acceptOne(conn::NetConnPtr c);
  std::optional<TransportError> filterConn(const conn::NetConnPtr& c);
  TransportResult<std::pair<conn::NetConnPtr, DefaultNodeInfo>> upgrade(const conn::NetConnPtr& c,
                                                                       const p2p::NetAddress* dialed);
  void cleanup(const conn::NetConnPtr& c);
  PeerPtr wrapPeer(conn::NetConnPtr c, const DefaultNodeInfo& ni, const peerConfig& cfg, NetAddressPtr socketAddr);

  DefaultNodeInfo nodeInfo_;
  NodeKey nodeKey_;
  conn::MConnConfig mConfig_;
  Timeouts timeouts_;
  std::vector<ConnFilterFunc> connFilters_;
  std::shared_ptr<ConnSet> conns_ = std::make_shared<ConnSet>();

  mutable platform::concurrency::Mutex mu_;
  NetAddressPtr netAddr_ GUARDED_BY(mu_);
  std::unique_ptr<conn::TcpListener> listener_;
  platform::concurrency::Chan<accept> acceptc_;
  platform::concurrency::Chan<platform::concurrency::Empty> closec_;
  std::atomic<bool> closed_{false};
  platform::concurrency::ThreadGroup threads_;
};

}  // namespace engine::p2p
