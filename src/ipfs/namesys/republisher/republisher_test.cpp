#include <gtest/gtest.h>

#include <thread>

#include "ipfs/keystore/keystore.h"
#include "ipfs/namesys/publisher.h"
#include "ipfs/namesys/republisher/republisher.h"
#include "p2p/ipns/validator.h"
#include "p2p/routing/offline/offline.h"
#include "platform/datastore/leveldb.h"
#include "platform/testing/temp_dir.h"

namespace ipfs::namesys::republisher {
namespace {

namespace crypto = p2p::core::crypto;
namespace cc = platform::concurrency;
namespace ds = platform::datastore;
using namespace std::chrono_literals;

constexpr const char* kHello = "/ipfs/QmT78zSuBmuS4z925WZfrqQ1qHaJ56DQaTfyMUF7F8ff5o";

crypto::PrivKeyPtr Ed25519(uint8_t seed) {
  return crypto::GenerateKeyPairWithReader(1, 0, [seed](std::span<uint8_t> out) {
           for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(seed + i);
           return platform::Result<void>{};
         })
      .value()
      .first;
}

struct Fixture {
  platform::testing::TempDir dir{"repub"};
  std::shared_ptr<ds::Datastore> d = ds::LevelDatastore::Open(dir.File("ds"), {}).value();
  std::shared_ptr<p2p::routing::offline::OfflineRouter> router = std::make_shared<p2p::routing::offline::OfflineRouter>(
      d, [] {
        auto v = std::make_shared<p2p::record::NamespacedValidator>();
        v->namespaces["ipns"] = std::make_shared<p2p::ipns::Validator>();
        return v;
      }());
  std::shared_ptr<NameSystem> ns = NewNameSystem(router, d, 0);
  std::shared_ptr<keystore::Keystore> ks = keystore::FSKeystore::NewFSKeystore(dir.File("keystore")).value();
  crypto::PrivKeyPtr self = Ed25519(1);

  p2p::ipns::IpnsEntry Stored(const crypto::PrivKey& k) {
    auto raw = d->Get(IpnsDsKey(p2p::core::peer::IDFromPrivateKey(k).value())).value();
    p2p::ipns::IpnsEntry e;
    EXPECT_TRUE(e.Unmarshal(raw));
    return e;
  }
  Time EolOf(const crypto::PrivKey& k) { return p2p::ipns::GetEOL(Stored(k)).value(); }
};

TEST(Republisher, RefreshesEndOfLifeKeepsSequenceAndSkipsKeysThatNeverPublished) {
  Fixture f;
  auto ctx = cc::Background();
  auto k1 = Ed25519(2);
  ASSERT_TRUE(f.ks->Put("k1", k1));
  ASSERT_TRUE(f.ks->Put("never", Ed25519(3)));
  ASSERT_TRUE(f.ns->Publish(ctx, *f.self, kHello));
  ASSERT_TRUE(f.ns->Publish(ctx, *f.self, "/ipfs/QmUNLLsPACCz1vLxQVkXqqLX5R1X345qqfHbsf67hvA3Nn"));
  Context ttlCtx = cc::WithValue(ctx, PublishTTLKey(), std::chrono::nanoseconds(1h));
  ASSERT_TRUE(f.ns->PublishWithEOL(ttlCtx, *k1, kHello, Time::Now().Add(std::chrono::nanoseconds(10min).count())));

  Republisher r(f.ns, f.d, f.self, f.ks);
  r.SetRecordLifetime(48h);
  ASSERT_TRUE(r.republishEntries(ctx));
  for (const auto* k : {f.self.get(), k1.get()}) {
    auto e = f.Stored(*k);
    EXPECT_GT(f.EolOf(*k), Time::Now().Add(std::chrono::nanoseconds(47h).count()));
    EXPECT_FALSE(e.Ttl) << "a republish carries no publish TTL";
  }
  EXPECT_EQ(f.Stored(*f.self).GetSequence(), 1u);
  EXPECT_EQ(f.Stored(*k1).GetSequence(), 0u);
  EXPECT_EQ(platform::ToString(f.Stored(*k1).GetValue()), kHello);
}

TEST(Republisher, AFailureOnTheNodesOwnKeyStillRefreshesTheKeystoreKeys) {
  Fixture f;
  auto ctx = cc::Background();
  auto k1 = Ed25519(4);
  ASSERT_TRUE(f.ks->Put("k1", k1));
  ASSERT_TRUE(f.ns->PublishWithEOL(ctx, *k1, kHello, Time::Now().Add(std::chrono::nanoseconds(10min).count())));
  // The node's own stored record is damaged: its republish fails with the parse error.
  ASSERT_TRUE(f.d->Put(IpnsDsKey(p2p::core::peer::IDFromPrivateKey(*f.self).value()), platform::Bytes{0x0a, 0x7f}));

  Republisher r(f.ns, f.d, f.self, f.ks);
  auto res = r.republishEntries(ctx);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Text(), "unexpected EOF");
  EXPECT_GT(f.EolOf(*k1), Time::Now().Add(std::chrono::nanoseconds(23h).count()));
}

TEST(Republisher, RunPassesAtItsIntervalAndStopsWithItsContext) {
  Fixture f;
  auto ctx = cc::Background();
  ASSERT_TRUE(f.ns->PublishWithEOL(ctx, *f.self, kHello, Time::Now().Add(std::chrono::nanoseconds(1min).count())));
  Time first = f.EolOf(*f.self);

  auto r = std::make_shared<Republisher>(f.ns, f.d, f.self, nullptr);
  r->SetInterval(50ms);  // shorter than the initial delay, so the first pass comes after it
  auto [rctx, cancel] = cc::WithCancel(ctx);
  std::thread loop([r, c = rctx] { r->Run(c); });
  bool refreshed = false;
  for (int i = 0; i < 1000 && !refreshed; ++i) {
    std::this_thread::sleep_for(10ms);
    refreshed = f.EolOf(*f.self) > first.Add(std::chrono::nanoseconds(1h).count());
  }
  cancel();
  loop.join();
  EXPECT_TRUE(refreshed);
}

}  // namespace
}  // namespace ipfs::namesys::republisher
