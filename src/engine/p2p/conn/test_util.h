// Test helpers: two ends of a real TCP connection on the loopback interface.
#pragma once

#include <gtest/gtest.h>

#include <thread>
#include <utility>

#include "engine/p2p/conn/net_conn.h"

namespace engine::p2p::conn::testing {

// {dialled end, accepted end}.
inline std::pair<NetConnPtr, NetConnPtr> TcpPair() {
  auto l = TcpListener::Listen("127.0.0.1:0");
  EXPECT_TRUE(l) << l.error().Text();
  NetConnPtr accepted;
  std::thread t([&] {
    auto a = (*l)->Accept();
    EXPECT_TRUE(a);
    if (a) accepted = *a;
  });
  auto d = DialTcp((*l)->Addr(), std::chrono::seconds(5));
  EXPECT_TRUE(d) << d.error().Text();
  t.join();
  return {d ? *d : nullptr, accepted};
}

}  // namespace engine::p2p::conn::testing
