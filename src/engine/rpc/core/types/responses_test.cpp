#include "engine/rpc/core/types/responses.h"

#include <gtest/gtest.h>

#include "engine/types/codec.h"
#include "engine/types/test_util.h"
#include "platform/amino/amino.h"

namespace engine::rpc::core::types {
namespace {

TEST(RPCResults, BroadcastResultJSON) {
  engine::types::InitCodec();
  ResultBroadcastTx res{4, {0x0a, 0xff}, "unauthorized", {0xab, 0x01}};
  auto json = engine::types::Cdc().MarshalJSON(res);
  ASSERT_TRUE(json.has_value()) << json.error().Text();
  EXPECT_EQ(*json, R"({"code":4,"data":"0AFF","log":"unauthorized","hash":"AB01"})");

  // Async mode: only the hash is set.
  auto async = engine::types::Cdc().MarshalJSON(ResultBroadcastTx{0, {}, "", {0xef}});
  ASSERT_TRUE(async.has_value());
  EXPECT_EQ(*async, R"({"code":0,"data":"","log":"","hash":"EF"})");
}

}  // namespace
}  // namespace engine::rpc::core::types

namespace engine::rpc::core::types {
namespace {

TEST(RPCResults, RecordsJSON) {
  engine::types::InitCodec();
  const auto& cdc = engine::types::Cdc();

  ResultStatus st;
  st.NodeInfo.Network = "test-chain";
  st.NodeInfo.Other.TxIndex = "on";
  st.SyncInfo.LatestBlockHash = libs::bytes::HexBytes(platform::Bytes{0xab});
  st.SyncInfo.LatestBlockHeight = 5;
  st.SyncInfo.LatestBlockTime = platform::gotext::Time::Unix(0, 0);
  st.ValidatorInfo.VotingPower = 10;
  auto s = cdc.MarshalJSON(st);
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  EXPECT_NE(s->find(R"("sync_info":{"latest_block_hash":"AB","latest_app_hash":"","latest_block_height":"5","latest_block_time":"1970-01-01T00:00:00Z","catching_up":false})"),
            std::string::npos)
      << *s;
  EXPECT_NE(s->find(R"("validator_info":{"address":"","pub_key":null,"voting_power":"10"})"), std::string::npos) << *s;

  ResultUnconfirmedTxs u{2, 7, 20, {platform::ToBytes("a"), platform::ToBytes("b")}};
  EXPECT_EQ(cdc.MarshalJSON(u).value(), R"({"n_txs":"2","total":"7","total_bytes":"20","txs":["YQ==","Yg=="]})");
  EXPECT_EQ(cdc.MarshalJSON(ResultUnconfirmedTxs{0, 0, 0, {}}).value(),
            R"({"n_txs":"0","total":"0","total_bytes":"0","txs":null})");

  ResultNetInfo ni;
  ni.Listening = true;
  ni.Listeners = {"Listener(@)"};
  Peer p;
  p.RemoteIP = "127.0.0.1";
  p.ConnectionStatus.Channels.push_back({0x20, 100, 1, 5, 300});
  ni.Peers.push_back(p);
  ni.NPeers = 1;
  auto n = cdc.MarshalJSON(ni);
  ASSERT_TRUE(n.has_value()) << n.error().Text();
  EXPECT_NE(n->find(R"("Channels":[{"ID":32,"SendQueueCapacity":"100","SendQueueSize":"1","Priority":"5","RecentlySent":"300"}])"),
            std::string::npos)
      << *n;
  EXPECT_NE(n->find(R"("n_peers":"1")"), std::string::npos);

  EXPECT_EQ(cdc.MarshalJSON(ResultHealth{}).value(), "{}");
  EXPECT_EQ(cdc.MarshalJSON(ResultConsensusState{RawJSON{R"({"height/round/step":"1/0/1"})"}}).value(),
            R"({"round_state":{"height/round/step":"1/0/1"}})");
  EXPECT_EQ(cdc.MarshalJSON(ResultBlock{}).value(),
            R"({"block_id":{"hash":"","parts":{"total":"0","hash":""}},"block":null})");

  // A result record read back by a client is the same record.
  ResultValidators vals;
  vals.BlockHeight = 3;
  vals.Validators.push_back(engine::types::Validator::New(engine::types::testing::Key(1).PubKey(), 10));
  auto vj = cdc.MarshalJSON(vals);
  ASSERT_TRUE(vj.has_value()) << vj.error().Text();
  ResultValidators back;
  ASSERT_TRUE(cdc.UnmarshalJSON(*vj, back).has_value());
  EXPECT_EQ(back.BlockHeight, 3);
  ASSERT_EQ(back.Validators.size(), 1u);
  EXPECT_EQ(back.Validators[0]->VotingPower, 10);

  ResultTx tx;
  tx.Hash = libs::bytes::HexBytes(platform::Bytes{1});
  EXPECT_EQ(cdc.MarshalJSON(tx).value().find("proof"), std::string::npos);
}

}  // namespace
}  // namespace engine::rpc::core::types
