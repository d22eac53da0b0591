// The first-generation light client against a real network: four validators, each a whole node
// with its RPC server, on loopback ports chosen at run time. The verifier follows the chain
// across a change of the validator set that a transaction asks for, and refuses forged headers.
#include <gtest/gtest.h>

#include <atomic>

#include "engine/lite/client/provider.h"
#include "engine/lite/errors.h"
#include "engine/lite/proxy/validate.h"
#include "engine/lite/proxy/verifier.h"
#include "engine/lite/test_app.h"
#include "engine/rpc/client/http.h"
#include "engine/state/test_util.h"

namespace engine::lite {
namespace {

using engine::node::testing::Eventually;
using engine::node::testing::TestNode;
using engine::types::SignedHeader;

// A source's node calls, counted.
class CountingClient final : public client::SignStatusClient {
 public:
  explicit CountingClient(std::shared_ptr<client::SignStatusClient> inner) : inner_(std::move(inner)) {}
  std::atomic<int> calls{0};
  platform::Result<client::Ptr<client::ctypes::ResultBlock>> Block(std::optional<int64_t> h) override {
    ++calls;
    return inner_->Block(h);
  }
  platform::Result<client::Ptr<client::ctypes::ResultBlockResults>> BlockResults(std::optional<int64_t> h) override {
    ++calls;
    return inner_->BlockResults(h);
  }
  platform::Result<client::Ptr<client::ctypes::ResultCommit>> Commit(std::optional<int64_t> h) override {
    ++calls;
    return inner_->Commit(h);
  }
  platform::Result<client::Ptr<client::ctypes::ResultStatus>> Status() override {
    ++calls;
    return inner_->Status();
  }
  platform::Result<client::Ptr<client::ctypes::ResultTx>> Tx(const platform::Bytes& hash, bool prove) override {
    ++calls;
    return inner_->Tx(hash, prove);
  }
  platform::Result<client::Ptr<client::ctypes::ResultTxSearch>> TxSearch(const std::string& q, bool prove, int64_t page,
                                                                         int64_t perPage) override {
    ++calls;
    return inner_->TxSearch(q, prove, page, perPage);
  }
  platform::Result<client::Ptr<client::ctypes::ResultValidators>> Validators(std::optional<int64_t> h, int64_t page,
                                                                             int64_t perPage) override {
    ++calls;
    return inner_->Validators(h, page, perPage);
  }

 private:
  std::shared_ptr<client::SignStatusClient> inner_;
};

// `sh` with its header changed by `edit` and signed anew by `signers` for `chainID`.
SignedHeader Forge(const SignedHeader& sh, engine::types::ValidatorSet& signers, const std::string& chainID,
                   const std::function<void(engine::types::Header&)>& edit) {
  auto hd = std::make_shared<engine::types::Header>(*sh.Header);
  edit(*hd);
  engine::types::BlockID id{libs::bytes::HexBytes(hd->Hash()), sh.Commit->BlockID.PartsHeader};
  SignedHeader out;
  out.Header = hd;
  out.Commit = engine::state::testing::SignCommit(signers, chainID, hd->Height, id, hd->Time);
  return out;
}

std::shared_ptr<engine::types::ValidatorSet> OutsideSet() {
  std::vector<engine::types::ValidatorPtr> vs;
  for (uint8_t s = 20; s < 24; ++s) {
    auto v = std::make_shared<engine::types::Validator>();
    v->PubKey = engine::types::testing::Key(s).PubKey();
    v->Address = libs::bytes::HexBytes(v->PubKey->Address());
    v->VotingPower = 10;
    vs.push_back(v);
  }
  return engine::types::ValidatorSet::New(vs);
}

class LiteNetwork : public ::testing::Test {
 protected:
  void SetUp() override {
    auto genesis = node::testing::TestGenesis(4);
    chainID = genesis.ChainID;
    std::string peers;
    for (uint8_t i = 0; i < 4; ++i) {
      auto n = testing::StartAppNode(genesis, i + 1, std::make_shared<testing::ValidatorUpdateApp>(),
                                     [&](config::Config& c) {
                                       c.FastSyncMode = false;
                                       c.P2P->PersistentPeers = peers;
                                     });
      ASSERT_TRUE(n.has_value()) << n.error().Text();
      if (!peers.empty()) peers += ",";
      peers += (*n)->node->NodeInfo().ID() + "@" + (*n)->node->P2PListenAddress();
      nodes.push_back(std::move(*n));
    }
    auto c = rpc::client::HTTP::New("tcp://" + nodes[0]->rpcAddr, "/websocket");
    ASSERT_TRUE(c.has_value()) << c.error().Text();
    http = std::shared_ptr<rpc::client::HTTP>(std::move(*c));
  }

  int64_t Height() {
    auto st = http->Status();
    return st ? (*st)->SyncInfo.LatestBlockHeight : 0;
  }
  bool ReachHeight(int64_t h) {
    return Eventually([&] { return Height() >= h; }, std::chrono::seconds(120));
  }

  std::string chainID;
  std::vector<std::unique_ptr<TestNode>> nodes;
  std::shared_ptr<rpc::client::HTTP> http;
};

TEST_F(LiteNetwork, FollowsAValidatorSetChangeAndRefusesForgeries) {
  ASSERT_TRUE(ReachHeight(3));
  platform::testing::TempDir root;
  auto source = std::make_shared<CountingClient>(client::FromRPCClient(http));

  // Seeded from height 1, then certified at 3.
  auto v = proxy::NewVerifier(chainID, root.path.string(), source, nullptr, 10);
  ASSERT_TRUE(v.has_value()) << v.error().Text();
  auto sh3 = proxy::GetCertifiedCommit(3, *http, **v);
  ASSERT_TRUE(sh3.has_value()) << sh3.error().Text();
  EXPECT_EQ(sh3->Header->Height, 3);
  auto oldHash = sh3->Header->ValidatorsHash;

  // Validator 1's power goes from 10 to 30 in the block that holds the transaction; the set of
  // two heights later is the new one.
  auto tx = http->BroadcastTxCommit(platform::ToBytes("val:1!30"));
  ASSERT_TRUE(tx.has_value()) << tx.error().Text();
  ASSERT_EQ((*tx)->DeliverTx.Code, 0u);
  const int64_t H = (*tx)->Height;
  ASSERT_GT(H, 0);
  ASSERT_TRUE(ReachHeight(H + 5));
  auto vals = http->Validators(H + 2, 1, 100);
  ASSERT_TRUE(vals.has_value());
  int64_t total = 0;
  for (const auto& val : (*vals)->Validators) total += val->VotingPower;
  ASSERT_EQ(total, 60);

  // A jump from 3 past the change: the trusted set no longer vouches, so the verifier trusts
  // the full commit below the target first.
  auto far = proxy::GetCertifiedCommit(H + 4, *http, **v);
  ASSERT_TRUE(far.has_value()) << far.error().Text();
  EXPECT_NE(far->Header->ValidatorsHash, oldHash);
  EXPECT_EQ(far->Header->ValidatorsHash, libs::bytes::HexBytes(engine::types::ValidatorSet::New((*vals)->Validators)->Hash()));
  EXPECT_EQ((*v)->LastTrustedHeight(), H + 4);
  // The block the node answers is the certified one.
  auto block = http->Block(H + 4);
  ASSERT_TRUE(block.has_value());
  EXPECT_TRUE(proxy::ValidateBlock((*block)->Block, *far));

  // A second verifier, from an empty folder, walks every height one by one across the change.
  platform::testing::TempDir root2;
  auto walker = proxy::NewVerifier(chainID, root2.path.string(), client::FromRPCClient(http), nullptr, 3);
  ASSERT_TRUE(walker.has_value()) << walker.error().Text();
  for (int64_t h = 2; h <= H + 4; ++h) {
    auto sh = proxy::GetCertifiedCommit(h, *http, **walker);
    ASSERT_TRUE(sh.has_value()) << h << ": " << sh.error().Text();
    EXPECT_EQ((*walker)->LastTrustedHeight(), h);
  }

  // Forgeries of the next height, none of which may enter the trusted store.
  const int64_t T = H + 4, F = H + 5;
  auto real = http->Commit(F);
  ASSERT_TRUE(real.has_value());
  const SignedHeader& realSH = (*real)->SignedHeader;
  auto realSet = engine::types::ValidatorSet::New((*http->Validators(F, 1, 100))->Validators);
  auto outside = OutsideSet();
  struct Forgery {
    const char* name;
    SignedHeader sh;
  };
  std::vector<Forgery> forgeries;
  // Signed by keys outside the trusted set, claiming their own set.
  forgeries.push_back({"outside set", Forge(realSH, *outside, chainID, [&](engine::types::Header& h) {
                         h.ValidatorsHash = libs::bytes::HexBytes(outside->Hash());
                         h.AppHash = libs::bytes::HexBytes(platform::Bytes(8, 0xee));
                       })});
  // Claiming the trusted set, signed by outside keys.
  forgeries.push_back({"outside signatures", Forge(realSH, *outside, chainID, [&](engine::types::Header& h) {
                         h.AppHash = libs::bytes::HexBytes(platform::Bytes(8, 0xee));
                       })});
  // The trusted validators' own signatures, for another chain.
  forgeries.push_back({"other chain id", Forge(realSH, *realSet, "other-chain", [&](engine::types::Header& h) {
                         h.ChainID = "other-chain";
                       })});
  // This chain's header, signed for another chain.
  forgeries.push_back({"signed for another chain", Forge(realSH, *realSet, "other-chain", [&](engine::types::Header& h) {
                         h.AppHash = libs::bytes::HexBytes(platform::Bytes(8, 0xee));
                       })});
  for (const auto& f : forgeries) {
    auto r = (*v)->Verify(f.sh);
    EXPECT_FALSE(r.has_value()) << f.name;
    EXPECT_EQ((*v)->LastTrustedHeight(), T) << f.name;
  }
  auto outsideErr = (*v)->Verify(forgeries[0].sh);
  ASSERT_FALSE(outsideErr.has_value());
  EXPECT_NE(outsideErr.error().Text().find("Validator set is different."), std::string::npos) << outsideErr.error().Text();
  auto chainErr = (*v)->Verify(forgeries[2].sh);
  ASSERT_FALSE(chainErr.has_value());
  EXPECT_EQ(chainErr.error().Text(), "BaseVerifier chainID is " + chainID + ", cannot verify chainID other-chain");
  // The real header of that height still passes.
  auto ok = (*v)->Verify(realSH);
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();

  // Built again over the same folder: the trust is there, the source is not asked.
  v->reset();
  source->calls = 0;
  auto again = proxy::NewVerifier(chainID, root.path.string(), source, nullptr, 10);
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  EXPECT_EQ(source->calls, 0);
  EXPECT_GE((*again)->LastTrustedHeight(), T);
}

}  // namespace
}  // namespace engine::lite
