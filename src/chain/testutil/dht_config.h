// Test support: settings of a DHT node that listens on a port of 127.0.0.1 chosen at run time,
// with no prime nodes, no maintenance tick and limits large enough never to bind in a test.
// Included by tests and benchmarks only.
#pragma once

#include "chain/db/dht/krpc.h"

namespace chain::testutil {

inline db::dht::Config LoopbackDhtConfig(int mode = db::dht::StandardMode) {
  using namespace std::chrono_literals;
  db::dht::Config c;
  c.K = 8;
  c.KBucketSize = 8;
  c.Network = "udp4";
  c.Address = "127.0.0.1:0";
  c.KBucketExpiredAfter = 1h;
  c.CheckKBucketPeriod = 0s;
  c.TokenExpiredAfter = 10min;
  c.MaxTransactionCursor = uint64_t(1) << 32;
  c.MaxNodes = 5000;
  c.BlackListMaxSize = 65536;
  c.BlackListExpiredAfter = 1h;
  c.Mode = mode;
  c.Try = 2;
  c.PacketJobLimit = 1024;
  c.PacketWorkerLimit = 4;
  c.RefreshNodeNum = 8;
  c.QueryTimeout = 15s;
  c.MaxTokens = 65536;
  c.MaxPeerHashes = 65536;
  return c;
}

}  // namespace chain::testutil
