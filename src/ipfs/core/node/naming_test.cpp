#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ipfs/core/node/builder.h"
#include "ipfs/core/node/naming.h"

namespace ipfs::core::node {
namespace {

using namespace std::chrono_literals;
namespace crypto = p2p::core::crypto;
namespace peer = p2p::core::peer;

TEST(RecordValidator, PublicKeysAndNamespaces) {
  auto kp = crypto::GenerateKeyPair(1, 0).value();
  auto other = crypto::GenerateKeyPair(1, 0).value();
  auto id = peer::IDFromPublicKey(*kp.second).value();
  auto pub = crypto::MarshalPublicKey(*kp.second).value();
  auto otherPub = crypto::MarshalPublicKey(*other.second).value();
  auto v = RecordValidator(nullptr);
  const std::string key = "/pk/" + id.raw();
  EXPECT_TRUE(v->Validate(key, pub).has_value());
  EXPECT_EQ(v->Validate(key, otherPub).error().Text(), "public key does not match storage key");
  EXPECT_FALSE(v->Validate(key, platform::ToBytes("junk")).has_value());
  EXPECT_EQ(v->Validate("/ipns/x", pub).error().Text(), "invalid record keytype");
  EXPECT_EQ(v->Validate("/other/x", pub).error().Text(), "invalid record keytype");
  EXPECT_EQ(v->Validate("nokey", pub).error().Text(), "invalid record keytype");
  EXPECT_EQ(v->Select(key, {pub, pub}).value(), 0);
}

TEST(Naming, SettingsTable) {
  struct Case {
    config::Ipns in;
    bool debug;
    std::string err;
    IpnsSettings want;
  };
  const Case cases[] = {
      {{"", "", 0}, false, "", {128, 0ns, 0ns}},
      {{"", "", 7}, false, "", {7, 0ns, 0ns}},
      {{"", "", -1}, false, "cannot specify negative resolve cache size", {}},
      {{"1m", "", 0}, false, "", {128, 1min, 0ns}},
      {{"24h", "-5h", 0}, false, "", {128, 24h, -5h}},
      {{"30s", "", 0}, false, "config setting IPNS.RepublishPeriod is not between 1min and 1day: 30s", {}},
      {{"25h", "", 0}, false, "config setting IPNS.RepublishPeriod is not between 1min and 1day: 25h0m0s", {}},
      {{"30s", "", 0}, true, "", {128, 30s, 0ns}},
      {{"soon", "", 0}, false, "failure to parse config setting IPNS.RepublishPeriod: ", {}},
      {{"", "later", 0}, false, "failure to parse config setting IPNS.RecordLifetime: ", {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.in.RepublishPeriod + "|" + tc.in.RecordLifetime);
    SetDebug(tc.debug);
    auto r = CheckNaming(tc.in);
    SetDebug(false);
    if (tc.err.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      EXPECT_EQ(r->ResolveCacheSize, tc.want.ResolveCacheSize);
      EXPECT_EQ(r->RepublishPeriod, tc.want.RepublishPeriod);
      EXPECT_EQ(r->RecordLifetime, tc.want.RecordLifetime);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Text().rfind(tc.err, 0), 0u) << r.error().Text();
    }
  }
}

TEST(Providers, SettingsTable) {
  struct Case {
    std::string interval, strategy;
    bool strategic;
    std::string err;
    ReproviderStrategy want;
    std::chrono::milliseconds every;
  };
  const Case cases[] = {
      {"", "", false, "", ReproviderStrategy::kAll, 12h},
      {"1h", "all", false, "", ReproviderStrategy::kAll, 1h},
      {"0", "roots", false, "", ReproviderStrategy::kRoots, 0ms},
      {"", "pinned", false, "", ReproviderStrategy::kPinned, 12h},
      {"", "Pinned", false, "unknown reprovider strategy 'Pinned'", {}, {}},
      {"abc", "Pinned", false, "time: invalid duration \"abc\"", {}, {}},
      {"abc", "Pinned", true, "", ReproviderStrategy::kAll, 12h},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.interval + "|" + tc.strategy);
    config::Config c;
    c.Reprovider = {tc.interval, tc.strategy};
    c.Experimental.StrategicProviding = tc.strategic;
    auto r = CheckProviders(c);
    if (tc.err.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      EXPECT_EQ(r->Strategic, tc.strategic);
      EXPECT_EQ(r->Strategy, tc.want);
      EXPECT_EQ(r->Interval, tc.every);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Text(), tc.err);
    }
  }
}

class FakeRepublisher final : public Republisher {
 public:
  std::atomic<int64_t> interval{0}, lifetime{0};
  std::atomic<bool> running{false}, stopped{false};
  void SetInterval(std::chrono::nanoseconds d) override { interval = d.count(); }
  void SetRecordLifetime(std::chrono::nanoseconds d) override { lifetime = d.count(); }
  void Run(Context ctx) override {
    running = true;
    ctx.Done().Recv();
    stopped = true;
  }
};

// An online node runs the republisher as a child of its base process, with the configured
// period, from start to stop.
TEST(Naming, RepublisherRunsWithTheNode) {
  auto kp = crypto::GenerateKeyPair(1, 0).value();
  std::ostringstream out;
  auto c = config::InitWithKey(out, kp.first).value();
  c.Ipns.RepublishPeriod = "2h";
  auto rp = std::make_shared<FakeRepublisher>();
  BuildCfg b;
  b.Online = true;
  b.Repo = std::make_shared<repo::Mock>(c, std::make_shared<platform::datastore::MapDatastore>());
  b.Host = [](const HostInputs&, Lifecycle&) -> Result<OnlineParts> { return OnlineParts{}; };
  b.MakeRepublisher = [rp]() -> Result<std::shared_ptr<Republisher>> { return rp; };
  auto n = NewNode(platform::concurrency::Background(), b);
  ASSERT_TRUE(n.has_value()) << n.error().Text();
  EXPECT_EQ(rp->interval, std::chrono::nanoseconds(2h).count());
  EXPECT_EQ(rp->lifetime, std::chrono::nanoseconds(24h).count());
  for (int i = 0; i < 2000 && !rp->running; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(rp->running);
  ASSERT_TRUE((*n)->Close().has_value());
  EXPECT_TRUE(rp->stopped);

  // Without a private key an online node cannot sign its records.
  c.Identity.PrivKey.clear();
  b.Repo = std::make_shared<repo::Mock>(c, std::make_shared<platform::datastore::MapDatastore>());
  auto bad = NewNode(platform::concurrency::Background(), b);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(),
            "an online node needs the private key of its identity, and the configuration has none");
}

}  // namespace
}  // namespace ipfs::core::node
