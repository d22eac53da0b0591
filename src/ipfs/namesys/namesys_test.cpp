#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>

#include "ipfs/config/config.h"
#include "ipfs/core/node/builder.h"
#include "ipfs/namesys/namesys.h"
#include "ipfs/namesys/publisher.h"
#include "ipfs/repo/repo.h"
#include "p2p/ipns/validator.h"
#include "p2p/routing/offline/offline.h"
#include "platform/concurrency/context.h"
#include "platform/datastore/leveldb.h"
#include "platform/testing/temp_dir.h"

namespace ipfs::namesys {
namespace {

namespace crypto = p2p::core::crypto;
namespace cc = platform::concurrency;
namespace ds = platform::datastore;
using std::chrono::nanoseconds;
using namespace std::chrono_literals;

constexpr const char* kEmptyDir = "/ipfs/QmUNLLsPACCz1vLxQVkXqqLX5R1X345qqfHbsf67hvA3Nn";
constexpr const char* kHello = "/ipfs/QmT78zSuBmuS4z925WZfrqQ1qHaJ56DQaTfyMUF7F8ff5o";

crypto::PrivKeyPtr Ed25519(uint8_t seed) {
  return crypto::GenerateKeyPairWithReader(1, 0, [seed](std::span<uint8_t> out) {
           for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(seed + i);
           return platform::Result<void>{};
         })
      .value()
      .first;
}

std::string NameOf(const crypto::PrivKey& k) { return p2p::core::peer::IDFromPrivateKey(k).value().String(); }

// A wall clock the test moves by hand.
struct HandClock {
  std::shared_ptr<std::atomic<int64_t>> ns = std::make_shared<std::atomic<int64_t>>(1'700'000'000'000'000'000);
  std::function<Time()> Fn() const {
    return [n = ns] { return Time::UnixNano(n->load()); };
  }
  void Advance(nanoseconds d) { ns->fetch_add(d.count()); }
  Time Now() const { return Time::UnixNano(ns->load()); }
};

// The offline router over a real LevelDB, counting the searches that reach it.
struct Store {
  platform::testing::TempDir dir{"namesys"};
  std::shared_ptr<ds::Datastore> d = ds::LevelDatastore::Open(dir.File("ds"), {}).value();
  std::shared_ptr<p2p::routing::offline::OfflineRouter> router = std::make_shared<p2p::routing::offline::OfflineRouter>(
      d, [] {
        auto v = std::make_shared<p2p::record::NamespacedValidator>();
        v->namespaces["ipns"] = std::make_shared<p2p::ipns::Validator>();
        v->namespaces["pk"] = std::make_shared<p2p::record::PublicKeyValidator>();
        return v;
      }());
};

class CountingStore final : public p2p::core::routing::ValueStore {
 public:
  explicit CountingStore(std::shared_ptr<p2p::core::routing::ValueStore> s) : s_(std::move(s)) {}
  platform::Result<platform::Bytes> GetValue(const Context& c, std::string_view k,
                                             const std::vector<p2p::core::routing::Option>& o) override {
    return s_->GetValue(c, k, o);
  }
  platform::Result<void> PutValue(const Context& c, std::string_view k, platform::ByteView v,
                                  const std::vector<p2p::core::routing::Option>& o) override {
    std::lock_guard l(mu);
    puts.push_back(std::string(k.substr(0, k.find('/', 1))));
    return s_->PutValue(c, k, v, o);
  }
  platform::Result<Chan<platform::Bytes>> SearchValue(const Context& c, std::string_view k,
                                                      const std::vector<p2p::core::routing::Option>& o) override {
    searches++;
    return s_->SearchValue(c, k, o);
  }
  std::atomic<int> searches{0};
  std::mutex mu;
  std::vector<std::string> puts;

 private:
  std::shared_ptr<p2p::core::routing::ValueStore> s_;
};

// DNS answers from a table; every name asked is recorded.
struct StubDNS {
  std::shared_ptr<std::map<std::string, std::vector<std::string>>> txt =
      std::make_shared<std::map<std::string, std::vector<std::string>>>();
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<std::string>> asked = std::make_shared<std::vector<std::string>>();
  LookupTXTFunc Fn() const {
    return [t = txt, m = mu, a = asked](const std::string& fqdn) -> Result<std::vector<std::string>> {
      std::lock_guard l(*m);
      a->push_back(fqdn);
      auto it = t->find(fqdn);
      if (it == t->end()) return platform::Err("lookup " + fqdn + ": no such host");
      return it->second;
    };
  }
};

std::string ErrText(const std::optional<platform::Error>& e) { return e ? e->Text() : ""; }

p2p::ipns::IpnsEntry StoredRecord(ds::Datastore& d, const crypto::PrivKey& k) {
  auto raw = d.Get(IpnsDsKey(p2p::core::peer::IDFromPrivateKey(k).value())).value();
  p2p::ipns::IpnsEntry e;
  EXPECT_TRUE(e.Unmarshal(raw));
  return e;
}

TEST(NameSystemNode, OfflineNodeOverLevelDBPublishesAndResolvesItsOwnName) {
  platform::testing::TempDir dir("namesys-node");
  std::ostringstream out;
  auto cfg = config::InitWithKey(out, Ed25519(7)).value();
  auto d = ds::LevelDatastore::Open(dir.File("datastore"), {}).value();
  auto n = core::node::NewNode(cc::Background(), core::node::BuildCfg{.Repo = std::make_shared<repo::Mock>(cfg, d)});
  ASSERT_TRUE(n) << n.error().Text();
  auto node = *n;
  ASSERT_TRUE(node->Namesys);
  auto ctx = cc::Background();

  ASSERT_TRUE(InitializeKeyspace(ctx, *node->Namesys, *node->Pinning, *node->PrivateKey));
  auto pinned = node->Pinning->IsPinned(ctx, platform::cid::Decode(kEmptyDir + 6).value());
  ASSERT_TRUE(pinned);
  EXPECT_TRUE(pinned->second);
  EXPECT_EQ(pinned->first, "recursive");

  std::string name = "/ipns/" + node->Identity.String();
  auto [p, err] = node->Namesys->Resolve(ctx, name);
  EXPECT_EQ(p, kEmptyDir) << ErrText(err);
  EXPECT_FALSE(err);

  // Sequence: the first record 0, the same path keeps it, another path adds 1.
  EXPECT_EQ(StoredRecord(*d, *node->PrivateKey).GetSequence(), 0u);
  ASSERT_TRUE(node->Namesys->Publish(ctx, *node->PrivateKey, kEmptyDir));
  EXPECT_EQ(StoredRecord(*d, *node->PrivateKey).GetSequence(), 0u);
  ASSERT_TRUE(node->Namesys->Publish(ctx, *node->PrivateKey, kHello));
  EXPECT_EQ(StoredRecord(*d, *node->PrivateKey).GetSequence(), 1u);
  ASSERT_TRUE(node->Namesys->Publish(ctx, *node->PrivateKey, kHello));
  EXPECT_EQ(StoredRecord(*d, *node->PrivateKey).GetSequence(), 1u);
  // The offline name system has no cache, so this answer comes from the router's record.
  auto [p2, err2] = node->Namesys->Resolve(ctx, name + "/a/b");
  EXPECT_EQ(p2, std::string(kHello) + "/a/b") << ErrText(err2);
  ASSERT_TRUE(node->Close());

  // The stored record outlives the node: a new node over the same folder goes on from it.
  auto again = core::node::NewNode(cc::Background(), core::node::BuildCfg{.Repo = std::make_shared<repo::Mock>(
                                                          cfg, ds::LevelDatastore::Open(dir.File("datastore"), {}).value())});
  ASSERT_TRUE(again) << again.error().Text();
  auto [p3, err3] = (*again)->Namesys->Resolve(ctx, name);
  EXPECT_EQ(p3, kHello) << ErrText(err3);
  ASSERT_TRUE((*again)->Namesys->Publish(ctx, *(*again)->PrivateKey, kEmptyDir));
  EXPECT_EQ(StoredRecord(*(*again)->Datastore, *(*again)->PrivateKey).GetSequence(), 2u);
  ASSERT_TRUE((*again)->Close());
}

TEST(NameSystemPublish, PublicKeyGoesToRoutingOnlyWhenTheNameCannotCarryIt) {
  Store s;
  auto counting = std::make_shared<CountingStore>(s.router);
  auto ns = NewNameSystem(counting, s.d, 0, {.LookupTXT = StubDNS{}.Fn()});
  auto ctx = cc::Background();
  auto ed = Ed25519(9);
  ASSERT_TRUE(ns->Publish(ctx, *ed, kHello));
  EXPECT_EQ(counting->puts, std::vector<std::string>{"/ipns"});
  EXPECT_FALSE(StoredRecord(*s.d, *ed).PubKey);

  auto rsa = crypto::GenerateKeyPair(0, 2048).value().first;
  counting->puts.clear();
  ASSERT_TRUE(ns->Publish(ctx, *rsa, kHello));
  auto puts = counting->puts;
  std::sort(puts.begin(), puts.end());
  EXPECT_EQ(puts, (std::vector<std::string>{"/ipns", "/pk"}));
  // The stored copy has no key; the routed one has it, and the name resolves through it.
  EXPECT_FALSE(StoredRecord(*s.d, *rsa).PubKey);
  auto id = p2p::core::peer::IDFromPrivateKey(*rsa).value();
  auto routed = s.router->GetValue(ctx, p2p::ipns::RecordKey(id));
  ASSERT_TRUE(routed) << routed.error().Text();
  p2p::ipns::IpnsEntry e;
  ASSERT_TRUE(e.Unmarshal(*routed));
  EXPECT_TRUE(e.PubKey);
  auto [p, err] = ns->Resolve(ctx, "/ipns/" + id.String());
  EXPECT_EQ(p, kHello) << ErrText(err);

  // The datastore key: upper-case base32 without padding, decodable in either case.
  auto key = IpnsDsKey(id).String();
  EXPECT_EQ(key.find('='), std::string::npos);
  EXPECT_EQ(key.rfind("/ipns/", 0), 0u);
  for (char c : key.substr(6)) EXPECT_TRUE((c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7')) << key;
  std::string lower = key.substr(6);
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  EXPECT_EQ(PeerIDFromDsKey(lower).value(), id);
  EXPECT_EQ(PeerIDFromDsKey(key.substr(6)).value(), id);
}

TEST(NameSystemPublish, ListPublishedSkipsWhatDoesNotParse) {
  Store s;
  IpnsPublisher pub(s.router, s.d);
  auto ctx = cc::Background();
  auto a = Ed25519(70), b = Ed25519(71);
  ASSERT_TRUE(pub.Publish(ctx, *a, kHello));
  ASSERT_TRUE(pub.Publish(ctx, *b, kEmptyDir));
  ASSERT_TRUE(s.d->Put(ds::Key("/ipns/NOTBASE32!"), StoredRecord(*s.d, *a).Marshal()));
  ASSERT_TRUE(s.d->Put(ds::Key("/ipns/GARBAGE"), platform::Bytes{0x0a, 0x7f}));
  auto all = pub.ListPublished(ctx);
  ASSERT_TRUE(all) << all.error().Text();
  ASSERT_EQ(all->size(), 2u);
  auto ida = p2p::core::peer::IDFromPrivateKey(*a).value();
  auto idb = p2p::core::peer::IDFromPrivateKey(*b).value();
  EXPECT_EQ(all->at(ida).GetValue(), platform::ToBytes(kHello));
  EXPECT_EQ(all->at(idb).GetValue(), platform::ToBytes(kEmptyDir));
  // GetPublished: the stored copy, or none for a key that never published.
  EXPECT_EQ(pub.GetPublished(ctx, ida, false).value()->GetValue(), platform::ToBytes(kHello));
  EXPECT_FALSE(pub.GetPublished(ctx, p2p::core::peer::IDFromPrivateKey(*Ed25519(72)).value(), true).value());
}

TEST(NameSystemCache, LifetimesFollowTTLAndEndOfLifeOnAHandDrivenClock) {
  Store s;
  HandClock clock;
  auto counting = std::make_shared<CountingStore>(s.router);
  // Records are signed against the real clock (the router checks them against it), so the hand
  // clock starts at the real time.
  clock.ns->store(Time::Now().UnixNanos());
  auto ns = NewNameSystem(counting, s.d, 128, {.LookupTXT = StubDNS{}.Fn(), .Now = clock.Fn()});
  auto other = NewNameSystem(s.router, s.d, 0, {.LookupTXT = StubDNS{}.Fn()});
  auto ctx = cc::Background();

  struct Case {
    const char* what;
    std::optional<nanoseconds> publishTTL;
    nanoseconds eolIn;
    nanoseconds cachedFor;  // 0: not cached
  };
  std::vector<Case> cases = {
      {"no TTL: 60 seconds", std::nullopt, 24h, 60s},
      {"TTL of an hour", 1h, 24h, 1h},
      {"end of life before the TTL", 1h, 10min, 10min},
  };
  uint8_t seed = 20;
  for (const auto& c : cases) {
    auto k = Ed25519(seed++);
    std::string name = "/ipns/" + NameOf(*k);
    Context pctx = c.publishTTL ? cc::WithValue(ctx, PublishTTLKey(), *c.publishTTL) : ctx;
    // Published through another instance, so the cache under test learns it by resolving.
    ASSERT_TRUE(other->PublishWithEOL(pctx, *k, kHello, Time::Now().Add(c.eolIn.count())));
    auto rec = StoredRecord(*s.d, *k);
    if (c.publishTTL) {
      EXPECT_EQ(rec.Ttl, static_cast<uint64_t>(c.publishTTL->count())) << c.what;
    } else {
      EXPECT_FALSE(rec.Ttl) << c.what;
    }
    int before = counting->searches;
    EXPECT_EQ(ns->Resolve(ctx, name).first, kHello) << c.what;
    EXPECT_EQ(ns->Resolve(ctx, name + "/sub").first, std::string(kHello) + "/sub") << c.what;
    EXPECT_EQ(counting->searches, before + 1) << c.what << ": the second look-up is served by the cache";
    clock.Advance(c.cachedFor - 1s);
    EXPECT_EQ(ns->Resolve(ctx, name).first, kHello);
    EXPECT_EQ(counting->searches, before + 1) << c.what;
    clock.Advance(2s);
    EXPECT_EQ(ns->Resolve(ctx, name).first, kHello);
    EXPECT_EQ(counting->searches, before + 2) << c.what << ": an entry past its end of life is looked up again";
    clock.ns->store(Time::Now().UnixNanos());
  }

  // A publish through the name system fills its cache; a cache of size 0 never holds anything.
  auto k = Ed25519(40);
  ASSERT_TRUE(ns->Publish(ctx, *k, kEmptyDir));
  int before = counting->searches;
  EXPECT_EQ(ns->Resolve(ctx, "/ipns/" + NameOf(*k)).first, kEmptyDir);
  EXPECT_EQ(counting->searches, before);
  auto uncached = std::make_shared<CountingStore>(s.router);
  auto none = NewNameSystem(uncached, s.d, 0, {.LookupTXT = StubDNS{}.Fn()});
  ASSERT_TRUE(none->Publish(ctx, *k, kHello));
  EXPECT_EQ(none->Resolve(ctx, "/ipns/" + NameOf(*k)).first, kHello);
  EXPECT_EQ(none->Resolve(ctx, "/ipns/" + NameOf(*k)).first, kHello);
  EXPECT_EQ(uncached->searches, 2);

  // A publish whose end of life has passed is signed and stored, but the router's own check
  // refuses the expired record, the failure comes back, and nothing is cached.
  auto late = Ed25519(41);
  auto past = NewNameSystem(counting, s.d, 128, {.LookupTXT = StubDNS{}.Fn()});
  auto r = past->PublishWithEOL(ctx, *late, kHello, Time::Now().Add(-1'000'000'000));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), p2p::ipns::ErrExpiredRecord().Text());
  EXPECT_EQ(StoredRecord(*s.d, *late).GetValue(), platform::ToBytes(kHello));
  auto [p, err] = past->Resolve(ctx, "/ipns/" + NameOf(*late));
  EXPECT_EQ(p, "");
  EXPECT_TRUE(err);
}

TEST(NameSystemResolve, DirectPathsDNSLinkProquintAndTheirFailures) {
  Store s;
  StubDNS dns;
  (*dns.txt)["example.com."] = {"v=spf1 -all", "dnslink=/ipfs/QmUNLLsPACCz1vLxQVkXqqLX5R1X345qqfHbsf67hvA3Nn"};
  (*dns.txt)["both.org."] = {"dnslink=/ipfs/QmUNLLsPACCz1vLxQVkXqqLX5R1X345qqfHbsf67hvA3Nn"};
  (*dns.txt)["_dnslink.both.org."] = {"dnslink=/ipfs/QmT78zSuBmuS4z925WZfrqQ1qHaJ56DQaTfyMUF7F8ff5o"};
  (*dns.txt)["_dnslink.cid.net."] = {"other=x", "QmT78zSuBmuS4z925WZfrqQ1qHaJ56DQaTfyMUF7F8ff5o"};
  (*dns.txt)["_dnslink.name.eth.eth.link."] = {"dnslink=/ipfs/QmUNLLsPACCz1vLxQVkXqqLX5R1X345qqfHbsf67hvA3Nn"};
  (*dns.txt)["_dnslink.junk.io."] = {"nodnslink", "dnslink=not a path", "dnslink"};
  auto counting = std::make_shared<CountingStore>(s.router);
  auto ns = NewNameSystem(counting, s.d, 128, {.LookupTXT = dns.Fn()});
  auto ctx = cc::Background();
  auto cidPeer = p2p::core::peer::IDFromPrivateKey(*Ed25519(50)).value();
  std::string proquintPath = EncodeProquint(platform::AsBytes(std::string_view(kHello)));

  struct Case {
    std::string name;
    std::string want;
    std::string wantErr;
  };
  std::vector<Case> cases = {
      {"QmT78zSuBmuS4z925WZfrqQ1qHaJ56DQaTfyMUF7F8ff5o", kHello, ""},
      {std::string(kHello) + "/a/b", std::string(kHello) + "/a/b", ""},
      {"/ipfs/notacid", "", "invalid path \"/ipfs/notacid\": invalid CID: "},
      {"/ipfs/", "", "invalid path \"/ipfs/\": not enough path components"},
      {"notacid/a", "", "invalid path \"/ipfs/notacid/a\": invalid CID: "},
      {"/ipns/example.com", kEmptyDir, ""},
      {"/ipns/example.com/a/b", std::string(kEmptyDir) + "/a/b", ""},
      {"/ipns/both.org", kHello, ""},
      {"/ipns/cid.net", kHello, ""},
      {"/ipns/name.eth", kEmptyDir, ""},
      {"/ipns/junk.io", "", "could not resolve name"},
      {"/ipns/missing.com", "", "could not resolve name"},
      {"/ipns/" + proquintPath, kHello, ""},
      {"/ipns/", "", "not a valid proquint string"},
      {"/ipns/" + platform::cid::Cid::NewV1(0x72, cidPeer.Bytes()).value().String(), "", "not a valid proquint string"},
      {"/ipns/not..a.domain", "", "not a valid proquint string"},
  };
  for (const auto& c : cases) {
    auto [p, err] = ns->Resolve(ctx, c.name);
    EXPECT_EQ(p, c.want) << c.name;
    if (c.wantErr.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << ErrText(err);
    } else {
      EXPECT_EQ(ErrText(err).substr(0, c.wantErr.size()), c.wantErr) << c.name << ": " << ErrText(err);
    }
  }
  // DNSLink answers are never cached; both names of a domain are asked. A resolution answered
  // by one of its two look-ups returns while the other may still be under way, so an earlier
  // case's second look-up can still be recorded after this point: look for the two names.
  size_t asked = [&] {
    std::lock_guard l(*dns.mu);
    return dns.asked->size();
  }();
  EXPECT_EQ(ns->Resolve(ctx, "/ipns/example.com").first, kEmptyDir);
  {
    std::lock_guard l(*dns.mu);
    std::vector<std::string> since(dns.asked->begin() + static_cast<std::ptrdiff_t>(asked), dns.asked->end());
    EXPECT_EQ(std::ranges::count(since, "example.com."), 1) << since.size();
    EXPECT_EQ(std::ranges::count(since, "_dnslink.example.com."), 1) << since.size();
  }
  EXPECT_EQ(counting->searches, 0);

  // The domain check.
  for (auto good : {"example.com", "a-b.example.co.uk.", "x.eth", "x.onion", "EXAMPLE.COM"}) EXPECT_TRUE(IsDomain(good)) << good;
  for (auto bad : {"com", "example.nosuchtld", "-a.com", "a-.com", "a..com", "a_b.com", ""}) EXPECT_FALSE(IsDomain(bad)) << bad;
  // Proquint round trip and refusals.
  EXPECT_EQ(EncodeProquint(platform::Bytes{0x7f, 0x00, 0x00, 0x01}), "lusab-babad");
  EXPECT_EQ(DecodeProquint("lusab-babad").value(), (platform::Bytes{0x7f, 0x00, 0x00, 0x01}));
  for (auto bad : {"lusab-", "lusa", "lusab_babad", "lusac"}) EXPECT_FALSE(DecodeProquint(bad)) << bad;
}

TEST(NameSystemResolve, RecursionStopsAtTheDepthLimit) {
  Store s;
  StubDNS dns;
  // a0.com -> /ipns/a1.com -> ... -> a39.com -> the empty directory.
  for (int i = 0; i < 40; ++i) {
    (*dns.txt)["_dnslink.a" + std::to_string(i) + ".com."] = {"dnslink=/ipns/a" + std::to_string(i + 1) + ".com"};
  }
  (*dns.txt)["_dnslink.a40.com."] = {std::string("dnslink=") + kEmptyDir};
  auto ns = NewNameSystem(s.router, s.d, 0, {.LookupTXT = dns.Fn()});
  auto ctx = cc::Background();

  auto [one, err1] = ns->Resolve(ctx, "/ipns/a0.com", {Depth(1)});
  EXPECT_EQ(one, "/ipns/a1.com");
  EXPECT_EQ(ErrText(err1), ErrResolveRecursion().Text());

  auto [all, errAll] = ns->Resolve(ctx, "/ipns/a0.com", {Depth(UnlimitedDepth)});
  EXPECT_EQ(all, kEmptyDir) << ErrText(errAll);

  auto [def, errDef] = ns->Resolve(ctx, "/ipns/a0.com");
  EXPECT_EQ(def, "/ipns/a32.com");
  EXPECT_EQ(ErrText(errDef), ErrResolveRecursion().Text());

  auto [shortChain, errShort] = ns->Resolve(ctx, "/ipns/a30.com");
  EXPECT_EQ(shortChain, kEmptyDir) << ErrText(errShort);

  // The streaming form ends with the same answer, and a cancelled context ends it.
  auto stream = ns->ResolveAsync(ctx, "/ipns/a35.com");
  std::vector<ResolveResult> got;
  for (;;) {
    auto [r, ok] = stream.Recv();
    if (!ok) break;
    got.push_back(r);
  }
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().Path, kEmptyDir);
  auto [cctx, cancel] = cc::WithCancel(ctx);
  cancel();
  auto ended = ns->ResolveAsync(cctx, "/ipns/a0.com");
  for (int i = 0; i < 100; ++i) {
    auto [r, ok] = ended.Recv();
    if (!ok) break;
  }
  SUCCEED();
}

TEST(NameSystemResolve, BadRecordsInRoutingGiveErrorsNotCrashes) {
  Store s;
  auto ns = NewNameSystem(s.router, s.d, 0, {.LookupTXT = StubDNS{}.Fn()});
  auto ctx = cc::Background();
  auto k = Ed25519(60);
  auto id = p2p::core::peer::IDFromPrivateKey(*k).value();
  // No record at all: the router's not-found.
  auto [p, err] = ns->Resolve(ctx, "/ipns/" + id.String());
  EXPECT_EQ(p, "");
  EXPECT_EQ(ErrText(err), p2p::core::routing::ErrNotFound().Text());
  // A record whose value is not a path.
  auto rec = p2p::ipns::Create(*k, platform::AsBytes("not a path"), 0, Time::Now().Add(3600'000'000'000)).value();
  ASSERT_TRUE(s.router->PutValue(ctx, p2p::ipns::RecordKey(id), rec.Marshal()));
  auto [p2, err2] = ns->Resolve(ctx, "/ipns/" + id.String());
  EXPECT_EQ(p2, "");
  EXPECT_NE(ErrText(err2).find("invalid path"), std::string::npos) << ErrText(err2);
  // An old-style record holding a bare multihash resolves to its version-0 CID.
  auto helloCid = platform::cid::Decode(kHello + 6).value();
  auto old = p2p::ipns::Create(*k, helloCid.Hash(), 1, Time::Now().Add(3600'000'000'000)).value();
  ASSERT_TRUE(s.router->PutValue(ctx, p2p::ipns::RecordKey(id), old.Marshal()));
  EXPECT_EQ(ns->Resolve(ctx, "/ipns/" + id.String()).first, kHello);
  // The router refuses records that fail validation.
  EXPECT_FALSE(s.router->PutValue(ctx, p2p::ipns::RecordKey(id), platform::Bytes{0x0a, 0x7f}));
}

size_t ThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(NameSystemResolve, ManyConcurrentResolutionsRunAsTasksNotThreads) {
  Store s;
  StubDNS dns;
  constexpr int kNames = 300;
  for (int i = 0; i < kNames; ++i) {
    (*dns.txt)["_dnslink.n" + std::to_string(i) + ".com."] = {"dnslink=/ipns/m" + std::to_string(i) + ".com"};
    (*dns.txt)["_dnslink.m" + std::to_string(i) + ".com."] = {std::string("dnslink=") + kHello};
  }
  auto ns = NewNameSystem(s.router, s.d, 128, {.LookupTXT = dns.Fn()});
  auto ctx = cc::Background();
  ASSERT_EQ(ns->Resolve(ctx, "/ipns/n0.com").first, kHello);  // the shared pools are up now
  size_t base = ThreadCount();
  std::vector<Chan<ResolveResult>> streams;
  for (int i = 0; i < kNames; ++i) streams.push_back(ns->ResolveAsync(ctx, "/ipns/n" + std::to_string(i) + ".com"));
  size_t peak = ThreadCount();
  int resolved = 0;
  for (auto& st : streams) {
    std::string last;
    for (;;) {
      auto [r, ok] = st.Recv();
      if (!ok) break;
      last = r.Path;
    }
    if (last == kHello) ++resolved;
    peak = std::max(peak, ThreadCount());
  }
  EXPECT_EQ(resolved, kNames);
  // Hundreds of resolutions, each several tasks deep, add no thread of their own.
  EXPECT_LE(peak, base + 2) << "threads before " << base;
}

}  // namespace
}  // namespace ipfs::namesys
