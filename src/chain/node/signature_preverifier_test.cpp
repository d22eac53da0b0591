// Signatures verified ahead of the check, outside the application's lock: a check (and the
// block's delivery) gives the same answer, gas and state whether the signature was found in the
// memory of verified signatures or verified in full; only true facts enter that memory; and the
// ahead-of-time reads of committed accounts go on beside checks and commits.
#include "chain/node/signature_preverifier.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "chain/node/app.h"
#include "chain/testutil/app_fixture.h"
#include "engine/abci/client/local_client.h"
#include "engine/crypto/secp256k1/secp256k1.h"
#include "framework/x/auth/types/stdtx.h"

namespace chain::node {
namespace {

namespace ft = framework::types;
namespace fx = framework::x;
namespace at = framework::x::auth::types;
namespace abci = engine::abci::types;
namespace secp = engine::crypto::secp256k1;
using testutil::AppFixture;
using testutil::TestKey;

constexpr int64_t kUnit = 1'000'000;

// The accounts of every fixture: a validator, two funded senders (the second with its key
// stored by a transfer in block 1) and a recipient; `stranger` has no account.
struct Keys {
  TestKey val{71}, alice{72}, carol{73}, bob{74}, stranger{75}, other{76};
};

// Block 2 stores carol's key; the check state then sits on height 2.
void Start(AppFixture& f, const Keys& k) {
  f.InitChain(testutil::AppState(f.app->Codec(),
                                 {{&k.val, 1000 * kUnit}, {&k.alice, 100 * kUnit}, {&k.carol, 100 * kUnit}, {&k.bob, kUnit}},
                                 &k.val, 500 * kUnit));
  f.Block(1, {});
  auto first = f.Encode(testutil::SignedTx({fx::testutil::SendMsg(k.carol.addr, k.bob.addr, 1)}, at::NewStdFee(200000, {}),
                                           {{&k.carol, f.Number(k.carol.addr), 0}}));
  auto r = f.Block(2, {first});
  ASSERT_EQ(r.size(), 1u);
  ASSERT_EQ(r[0].Code, 0u) << r[0].Log;
}

// A transfer of `amount` from `from` to bob with the given signer fields.
struct Transfer {
  const TestKey* from;
  int64_t amount;
  fx::testutil::Signer signer;
  std::string chainID = "copyright";
};

at::StdTx Build(const Transfer& t) {
  return testutil::SignedTx({fx::testutil::SendMsg(t.from->addr, TestKey(74).addr, t.amount)}, at::NewStdFee(200000, {}),
                            {t.signer}, "", t.chainID);
}

abci::ResponseCheckTx Check(AppFixture& f, const platform::Bytes& tx) {
  abci::RequestCheckTx req;
  req.Tx = tx;
  return f.app->CheckTx(req);
}

struct Outcome {
  uint32_t lastCode = 0;                // the last check's code
  std::vector<std::string> checks;      // each check's whole answer
  std::vector<std::string> deliveries;  // each delivery's whole answer in the block after
  platform::Bytes appHash;
  std::vector<int64_t> balances;
};

TEST(SignaturePreVerifier, ChecksAnswerTheSameWithAndWithoutIt) {
  const Keys k;
  struct Case {
    const char* name;
    const TestKey* sender;
    // Transactions checked in order (all but the last are the pending ones before it); the
    // block after delivers all of them in the same order.
    std::function<std::vector<at::StdTx>(AppFixture&)> txs;
    // Whether, after the pre-verification, the check of the last transaction finds its
    // signature in the memory: under the sender's key, over the sign bytes of its committed
    // account.
    bool remembered;
  };
  auto number = [&](AppFixture& f, const TestKey& key) { return f.Number(key.addr); };
  const Case cases[] = {
      {"good, the key carried by the transaction", &k.alice,
       [&](AppFixture& f) { return std::vector{Build({&k.alice, 5, {&k.alice, number(f, k.alice), 0}})}; }, true},
      {"good, the key already stored", &k.carol,
       [&](AppFixture& f) { return std::vector{Build({&k.carol, 5, {&k.carol, number(f, k.carol), 1, false}})}; }, true},
      {"bad signature (another key signed)", &k.alice,
       [&](AppFixture& f) {
         auto tx = Build({&k.alice, 5, {&k.other, number(f, k.alice), 0, false}});
         tx.Signatures[0].PubKey = k.alice.pub;
         return std::vector{tx};
       },
       false},
      {"signature of another transaction of the same sender, which was verified ahead", &k.alice,
       [&](AppFixture& f) {
         auto real = Build({&k.alice, 5, {&k.alice, number(f, k.alice), 0}});
         auto forged = Build({&k.alice, 50 * kUnit, {&k.alice, number(f, k.alice), 0}});
         forged.Signatures = real.Signatures;
         f.app->PreVerifyTx(f.Encode(real));
         return std::vector{forged};
       },
       false},
      {"wrong sequence", &k.carol,
       [&](AppFixture& f) { return std::vector{Build({&k.carol, 5, {&k.carol, number(f, k.carol), 2, false}})}; }, false},
      {"wrong account number", &k.alice,
       [&](AppFixture& f) { return std::vector{Build({&k.alice, 5, {&k.alice, number(f, k.alice) + 1, 0}})}; }, false},
      {"wrong chain id", &k.alice,
       [&](AppFixture& f) { return std::vector{Build({&k.alice, 5, {&k.alice, number(f, k.alice), 0}, "other"})}; },
       false},
      {"unknown account", &k.stranger,
       [&](AppFixture&) { return std::vector{Build({&k.stranger, 0, {&k.stranger, 0, 0}})}; }, false},
      {"a carried key that is not the signer's", &k.alice,
       [&](AppFixture& f) {
         auto tx = Build({&k.alice, 5, {&k.alice, number(f, k.alice), 0}});
         tx.Signatures[0].PubKey = k.other.pub;
         return std::vector{tx};
       },
       false},
      {"two of one sender pending", &k.alice,
       [&](AppFixture& f) {
         return std::vector{Build({&k.alice, 5, {&k.alice, number(f, k.alice), 0}}),
                            Build({&k.alice, 6, {&k.alice, number(f, k.alice), 1}})};
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Once pre-verifying ahead of every check, once never; each with the memory emptied first,
    // so that the second verifies every signature in full.
    auto run = [&](bool preVerify, bool* remembered) {
      secp::ForgetVerifiedSignatures();
      AppFixture f;
      Start(f, k);
      const uint64_t committedNumber = f.Number(c.sender->addr);
      auto acc = f.app->AccountKeeper().GetAccount(f.QueryCtx(), c.sender->addr);
      const uint64_t committedSequence = acc ? acc->GetSequence() : 0;
      Outcome out;
      const auto txs = c.txs(f);
      std::vector<platform::Bytes> raw;
      for (const auto& tx : txs) raw.push_back(f.Encode(tx));
      for (size_t i = 0; i < raw.size(); ++i) {
        if (preVerify) f.app->PreVerifyTx(raw[i]);
        if (remembered && i + 1 == raw.size()) {
          const auto& tx = txs[i];
          *remembered = secp::VerifiedSignatureRemembered(
              dynamic_cast<const secp::PubKeySecp256k1&>(*c.sender->pub),
              at::StdSignBytes("copyright", committedNumber, committedSequence, tx.Fee, tx.Msgs, tx.Memo),
              tx.Signatures[0].Signature);
        }
        const auto answer = Check(f, raw[i]);
        out.lastCode = answer.Code;
        out.checks.push_back(answer.MarshalJSON());
      }
      for (const auto& r : f.Block(3, raw)) out.deliveries.push_back(r.MarshalJSON());
      out.appHash = f.app->LastCommitID().Hash;
      for (const TestKey* key : {&k.alice, &k.carol, &k.bob, &k.stranger}) out.balances.push_back(f.Balance(key->addr));
      return out;
    };
    bool remembered = false;
    const Outcome ahead = run(true, &remembered);
    const Outcome alone = run(false, nullptr);
    EXPECT_EQ(remembered, c.remembered);
    // Only a transaction the check accepts has its signature verified ahead.
    EXPECT_EQ(alone.lastCode == 0, c.remembered);
    EXPECT_EQ(ahead.checks, alone.checks);
    EXPECT_EQ(ahead.deliveries, alone.deliveries);
    EXPECT_EQ(ahead.appHash, alone.appHash);
    EXPECT_EQ(ahead.balances, alone.balances);
  }
}


// One thread that runs what it is given, one call at a time, as an RPC thread offers and checks.
class OfferThread {
 public:
  OfferThread() : thread_([this] { Loop(); }) {}
  ~OfferThread() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  // Runs `job` there and returns once it is done.
  void Run(std::function<void()> job) {
    std::unique_lock lock(mu_);
    job_ = std::move(job);
    cv_.notify_all();
    cv_.wait(lock, [&] { return !job_; });
  }

 private:
  void Loop() {
    std::unique_lock lock(mu_);
    while (true) {
      cv_.wait(lock, [&] { return job_ || stop_; });
      if (stop_) return;
      job_();
      job_ = nullptr;
      cv_.notify_all();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::function<void()> job_;
  bool stop_ = false;
  std::thread thread_;
};

// The check (or a delivery) that follows a pre-verification on the same thread takes the
// transaction as it was decoded there only when its bytes are the very bytes verified, and the
// sender's account as it was read there only from the same version: another transaction after
// it is decoded from its own bytes, and a block committed in between makes the check read the
// account anew, so answers, balances and the app hash are those of a run that never
// pre-verified.
TEST(SignaturePreVerifier, WhatWasDecodedAheadServesOnlyTheSameBytes) {
  const Keys k;
  struct Step {
    enum Kind { PreVerify, Check, Block } kind;
    int tx;  // index into the transfers below (Block: delivered alone in a block of its own)
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<int> block;  // delivered in the block after the steps
    // Offers and checks on a thread of their own, blocks on the test's, as in the node; else
    // all on the test's thread, where a delivery may find what an offer left.
    bool offersApart = false;
  };
  const Case cases[] = {
      {"the same bytes checked and delivered", {{Step::PreVerify, 0}, {Step::Check, 0}}, {0}},
      {"another transfer checked: signed for a later sequence", {{Step::PreVerify, 0}, {Step::Check, 1}}, {}},
      {"another transfer delivered without a check", {{Step::PreVerify, 0}}, {2}},
      {"another sender's transfer checked and delivered", {{Step::PreVerify, 0}, {Step::Check, 3}}, {3}},
      {"verified twice, the second checked", {{Step::PreVerify, 2}, {Step::PreVerify, 0}, {Step::Check, 0}}, {0}},
      {"verified, checked, then a second check of other bytes",
       {{Step::PreVerify, 0}, {Step::Check, 0}, {Step::Check, 2}}, {0}},
      // What was read ahead for a check outlives the block between.
      {"a block moves the sender's sequence between the read and the check",
       {{Step::PreVerify, 2}, {Step::Block, 0}, {Step::Check, 2}}, {2}, true},
      {"a block of another sender between the read and the check",
       {{Step::PreVerify, 0}, {Step::Block, 3}, {Step::Check, 0}}, {0}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = [&](bool preVerify) {
      secp::ForgetVerifiedSignatures();
      AppFixture f;
      Start(f, k);
      const uint64_t alice = f.Number(k.alice.addr);
      const std::vector<platform::Bytes> raw = {
          f.Encode(Build({&k.alice, 5, {&k.alice, alice, 0}})),
          f.Encode(Build({&k.alice, 5, {&k.alice, alice, 4}})),
          f.Encode(Build({&k.alice, 7, {&k.alice, alice, 0}})),
          f.Encode(Build({&k.carol, 9, {&k.carol, f.Number(k.carol.addr), 1, false}})),
      };
      Outcome out;
      int64_t height = 3;
      OfferThread offers;
      auto offer = [&](const std::function<void()>& job) { c.offersApart ? offers.Run(job) : job(); };
      for (const auto& step : c.steps) {
        const auto& tx = raw[static_cast<size_t>(step.tx)];
        switch (step.kind) {
          case Step::PreVerify:
            if (preVerify) offer([&] { f.app->PreVerifyTx(tx); });
            break;
          case Step::Check:
            offer([&] { out.checks.push_back(Check(f, tx).MarshalJSON()); });
            break;
          case Step::Block:
            for (const auto& r : f.Block(height++, {tx})) out.deliveries.push_back(r.MarshalJSON());
            break;
        }
      }
      std::vector<platform::Bytes> block;
      for (int i : c.block) block.push_back(raw[static_cast<size_t>(i)]);
      for (const auto& r : f.Block(height, block)) out.deliveries.push_back(r.MarshalJSON());
      out.appHash = f.app->LastCommitID().Hash;
      for (const TestKey* key : {&k.alice, &k.carol, &k.bob}) out.balances.push_back(f.Balance(key->addr));
      return out;
    };
    const Outcome ahead = run(true);
    const Outcome alone = run(false);
    EXPECT_EQ(ahead.checks, alone.checks);
    EXPECT_EQ(ahead.deliveries, alone.deliveries);
    EXPECT_EQ(ahead.appHash, alone.appHash);
    EXPECT_EQ(ahead.balances, alone.balances);
  }
}


// One block through the engine's in-process client, as the block executor drives it; answers
// the deliveries' codes.
std::vector<uint32_t> BlockThrough(engine::abci::client::LocalClient& client, int64_t height,
                                   const std::vector<platform::Bytes>& txs) {
  abci::RequestBeginBlock begin;
  begin.Header.ChainID = "copyright";
  begin.Header.Height = height;
  begin.Header.Time = platform::proto::Time::Unix(1'700'000'000 + height * 5, 0);
  EXPECT_TRUE(client.BeginBlockSync(begin));
  std::vector<uint32_t> codes;
  auto status = std::make_shared<abci::StatusMap>();
  for (const auto& tx : txs) {
    abci::RequestDeliverTx deliver;
    deliver.Tx = tx;
    auto r = client.DeliverTxSync(deliver);
    codes.push_back(r ? r->Code : 999);
    abci::RecordTxStatus(*status, tx, codes.back());
  }
  abci::RequestEndBlock end;
  end.Height = height;
  end.Status = status;
  EXPECT_TRUE(client.EndBlockSync(end));
  EXPECT_TRUE(client.CommitSync());
  return codes;
}

// Threads offer transfers as the pool does (verified ahead outside the lock, then checked)
// through the engine's in-process client while blocks run and commit through it without a
// pause: every check accepts, every transfer is delivered, and the balances add up. Each
// sender's next transfer goes out once its last one is committed, so the ahead-of-time reads
// race the commits that move the sequences. (Under the race detector this also shows that those
// reads share nothing with the application's thread.)
TEST(SignaturePreVerifier, OffersAheadBesideBlocksAndCommits) {
  constexpr int kThreads = 3, kSendersPerThread = 8, kRounds = 4;
  constexpr int kSenders = kThreads * kSendersPerThread;
  AppFixture f;
  TestKey val{71}, to{74};
  std::vector<std::unique_ptr<TestKey>> senders;
  std::vector<std::pair<const TestKey*, int64_t>> balances{{&val, 1000 * kUnit}};
  for (int i = 0; i < kSenders; ++i) {
    senders.push_back(std::make_unique<TestKey>(uint8_t(100 + i)));
    balances.emplace_back(senders.back().get(), kUnit);
  }
  f.InitChain(testutil::AppState(f.app->Codec(), balances, &val, 500 * kUnit));
  f.Block(1, {});
  // Signed before any thread starts: the fixture reads account numbers without the lock.
  std::vector<std::vector<platform::Bytes>> txs(kSenders);
  for (int i = 0; i < kSenders; ++i) {
    const TestKey& key = *senders[size_t(i)];
    for (int r = 0; r < kRounds; ++r) {
      txs[size_t(i)].push_back(f.Encode(testutil::SignedTx({fx::testutil::SendMsg(key.addr, to.addr, 1)},
                                                           at::NewStdFee(200000, {}),
                                                           {{&key, f.Number(key.addr), uint64_t(r)}})));
    }
  }
  auto mtx = std::make_shared<platform::concurrency::Mutex>();
  engine::abci::client::LocalClient client(mtx, f.app);

  std::mutex queueMu;
  std::vector<platform::Bytes> queue;  // checked, waiting for a block
  std::atomic<int> committedRounds{0};
  std::atomic<bool> stop{false};
  std::vector<std::string> refused(kThreads);
  {
    std::vector<std::jthread> offerers;
    for (int t = 0; t < kThreads; ++t) {
      offerers.emplace_back([&, t] {
        for (int r = 0; r < kRounds; ++r) {
          while (committedRounds.load() < r) {
            if (stop.load()) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
          for (int j = 0; j < kSendersPerThread; ++j) {
            const auto& tx = txs[size_t(t * kSendersPerThread + j)][size_t(r)];
            client.PreVerifyTx(tx);
            abci::RequestCheckTx req;
            req.Tx = tx;
            auto answer = client.CheckTxSync(req);
            if (!answer || answer->Code != 0) {
              refused[size_t(t)] = "round " + std::to_string(r) + ": " + (answer ? answer->Log : answer.error().Text());
              stop = true;
              return;
            }
            std::lock_guard lock(queueMu);
            queue.push_back(tx);
          }
        }
      });
    }
    // Blocks one after another, each with what was checked by then, until every round is in.
    int64_t height = 2;
    int delivered = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    while (delivered < kSenders * kRounds && !stop.load() && std::chrono::steady_clock::now() < deadline) {
      std::vector<platform::Bytes> block;
      {
        std::lock_guard lock(queueMu);
        block.swap(queue);
      }
      for (uint32_t code : BlockThrough(client, height++, block)) EXPECT_EQ(code, 0u);
      delivered += int(block.size());
      committedRounds = delivered / kSenders;
    }
    stop = true;
    EXPECT_EQ(delivered, kSenders * kRounds);
  }
  for (const auto& r : refused) EXPECT_EQ(r, "");
  for (const auto& key : senders) EXPECT_EQ(f.Balance(key->addr), kUnit - kRounds);
  EXPECT_EQ(f.Balance(to.addr), kSenders * kRounds);
}

}  // namespace
}  // namespace chain::node
