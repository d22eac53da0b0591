#include "engine/types/event_bus.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "engine/crypto/ed25519/ed25519.h"
#include "engine/libs/log/testing.h"
#include "engine/libs/log/tmfmt_logger.h"
#include "engine/types/codec.h"
#include "platform/amino/amino.h"
#include "platform/amino/prefix.h"
#include "platform/encoding/hex.h"

namespace engine::types {
namespace {

using libs::pubsub::Events;
using platform::concurrency::Context;

abci::types::Event AppEvent(std::string type, std::vector<std::pair<std::string, std::string>> attrs) {
  abci::types::Event ev;
  ev.Type = std::move(type);
  for (auto& [k, v] : attrs) {
    libs::kv::Pair p;
    p.Key = platform::ToBytes(k);
    p.Value = platform::ToBytes(v);
    ev.Attributes.push_back(std::move(p));
  }
  return ev;
}

TEST(EventQueriesTest, QueriesForEventsAndTransactions) {
  InitEventQueries();
  auto q = QueryForEvent("Tx");
  EXPECT_EQ(q->String(), "tm.event='Tx'");
  EXPECT_TRUE(*q->Matches(Events{{"tm.event", {"NewBlock", "Tx"}}}));
  EXPECT_FALSE(*q->Matches(Events{{"tm.event", {"NewBlock"}}}));
  EXPECT_EQ(EventQuery().NewBlock->String(), "tm.event='NewBlock'");
  EXPECT_EQ(EventQuery().ValidBlock->String(), "tm.event='ValidBlock'");
  EXPECT_EQ(EventQueryTxFor({})->String(),
            "tm.event='Tx' AND tx.hash='E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855'");
}

TEST(EventQueriesTest, RoundStateEncodesWithItsRegisteredPrefix) {
  platform::amino::Codec cdc;
  RegisterEventDatas(cdc);
  cdc.Seal();
  auto rs = std::make_shared<const EventDataRoundState>([] {
    EventDataRoundState r;
    r.Height = 5;
    r.Round = 1;
    r.Step = "RoundStepPropose";
    return r;
  }());
  const auto bz = cdc.MustMarshalBinaryBare(std::shared_ptr<const TMEventData>(rs));
  const auto prefix = platform::amino::NameToDisfix("zidudodaro/event/RoundState").prefix;
  ASSERT_GE(bz.size(), 4u);
  EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), bz.begin()));
  EXPECT_EQ(bz[4], 0x08);  // field 1, height
  std::shared_ptr<const TMEventData> back;
  ASSERT_TRUE(cdc.UnmarshalBinaryBare(bz, back).has_value());
  const auto* r = dynamic_cast<const EventDataRoundState*>(back.get());
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Step, "RoundStepPropose");
}

// Vote and validator-set payloads travel with their registered prefixes, their votes and
// validators in their own record forms, and come back whole in both forms.
TEST(EventQueriesTest, VoteAndValidatorUpdatesRoundTrip) {
  InitCodec();  // validator hashes use the package codec
  platform::amino::Codec cdc;
  RegisterBlockAmino(cdc);
  RegisterEventDatas(cdc);
  cdc.Seal();
  auto vote = std::make_shared<Vote>();
  vote->Type = SignedMsgType::kPrevote;
  vote->Height = 3;
  vote->Timestamp = platform::gotext::Time::Unix(1600000000, 0);
  vote->Signature = platform::Bytes{1, 2, 3};
  auto ev = std::make_shared<EventDataVote>();
  ev->Vote = vote;
  auto vals = std::make_shared<EventDataValidatorSetUpdates>();
  vals->ValidatorUpdates = {
      Validator::New(crypto::ed25519::GenPrivKeyFromSeed(platform::Bytes(32, 9)).PubKey(), 7)};
  struct Case {
    std::shared_ptr<const TMEventData> data;
    std::string_view name;
    std::string bodyHex;  // what follows the prefix
  };
  const platform::Bytes voteBody = Cdc().MustMarshalBinaryBare(*vote);
  const Case cases[] = {
      {ev, kEventDataVoteName,
       "0A" + platform::encoding::HexEncodeUpper(platform::Bytes{uint8_t(voteBody.size())}) +
           platform::encoding::HexEncodeUpper(voteBody)},
      {vals, kEventDataValidatorSetUpdatesName, ""},
  };
  for (const auto& c : cases) {
    const auto bz = cdc.MustMarshalBinaryBare(c.data);
    const auto prefix = platform::amino::NameToDisfix(c.name).prefix;
    ASSERT_GE(bz.size(), 4u);
    EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), bz.begin())) << c.name;
    if (!c.bodyHex.empty()) {
      EXPECT_EQ(platform::encoding::HexEncodeUpper(platform::ByteView(bz).subspan(4)), c.bodyHex);
    }
    std::shared_ptr<const TMEventData> back;
    ASSERT_TRUE(cdc.UnmarshalBinaryBare(bz, back).has_value()) << c.name;
    EXPECT_EQ(cdc.MustMarshalBinaryBare(back), bz) << c.name;
    const std::string text = cdc.MustMarshalJSON(c.data);
    std::shared_ptr<const TMEventData> fromJson;
    ASSERT_TRUE(cdc.UnmarshalJSON(text, fromJson).has_value()) << text;
    EXPECT_EQ(cdc.MustMarshalJSON(fromJson), text);
  }
  const std::string voteText = cdc.MustMarshalJSON(std::shared_ptr<const TMEventData>(ev));
  EXPECT_EQ(voteText.rfind(R"({"type":"zidudodaro/event/Vote","value":{"Vote":{"type":1,"height":"3",)", 0), 0u) << voteText;
  std::shared_ptr<const TMEventData> decoded;
  ASSERT_TRUE(cdc.UnmarshalBinaryBare(
                     cdc.MustMarshalBinaryBare(std::shared_ptr<const TMEventData>(vals)), decoded)
                  .has_value());
  const auto* upd = dynamic_cast<const EventDataValidatorSetUpdates*>(decoded.get());
  ASSERT_NE(upd, nullptr);
  ASSERT_EQ(upd->ValidatorUpdates.size(), 1u);
  EXPECT_EQ(upd->ValidatorUpdates[0]->VotingPower, 7);
  EXPECT_EQ(upd->ValidatorUpdates[0]->HashBytes(), vals->ValidatorUpdates[0]->HashBytes());
}

TEST(EventTagsTest, ApplicationEventsBecomeCompositeKeys) {
  const auto logger = libs::log::NewNopLogger();
  const auto tags = ValidateAndStringifyEvents(
      {AppEvent("", {{"a", "1"}}), AppEvent("transfer", {{"sender", "x"}, {"", "dropped"}, {"amount", ""}}),
       AppEvent("transfer", {{"sender", "y"}})},
      logger);
  EXPECT_EQ(tags, (Events{{"transfer.sender", {"x", "y"}}, {"transfer.amount", {""}}}));
}

struct BusFixture {
  EventBus bus;
  BusFixture() {
    InitEventQueries();
    EXPECT_TRUE(bus.Start().has_value());
  }
  ~BusFixture() { (void)bus.Stop(); }
};

libs::pubsub::Message Next(const libs::pubsub::SubscriptionPtr& sub) {
  auto r = sub->Out().Recv();
  EXPECT_TRUE(r.ok);
  return r.value;
}

TEST(EventBusTest, TransactionAndBlockTags) {
  BusFixture f;
  auto txSub = f.bus.SubscribeUnbuffered(Context(), "indexer", EventQuery().Tx);
  auto blockSub = f.bus.SubscribeUnbuffered(Context(), "rpc", EventQuery().NewBlock);
  ASSERT_TRUE(txSub.has_value() && blockSub.has_value());
  EXPECT_EQ(f.bus.NumClients(), 2);

  std::thread publisher([&] {
    EventDataTx tx;
    tx.TxResult.Height = 7;
    tx.TxResult.Tx = platform::ToBytes("hello");
    tx.TxResult.Result.Events.push_back(AppEvent("app", {{"k", "v"}}));
    EXPECT_TRUE(f.bus.PublishEventTx(tx).has_value());
    EventDataNewBlock nb;
    nb.ResultBeginBlock.Events.push_back(AppEvent("tm", {{"event", "X"}}));
    nb.ResultEndBlock.Events.push_back(AppEvent("end", {{"k", "e"}}));
    EXPECT_TRUE(f.bus.PublishEventNewBlock(nb).has_value());
  });
  const auto txMsg = Next(*txSub);
  const auto& tags = txMsg.Events();
  EXPECT_EQ(tags.at("tx.height"), std::vector<std::string>{"7"});
  ASSERT_EQ(tags.at("tx.hash").size(), 1u);
  EXPECT_EQ(tags.at("tx.hash")[0], platform::encoding::HexEncodeUpper(TxHash(platform::ToBytes("hello"))));
  EXPECT_EQ(tags.at("tm.event"), std::vector<std::string>{"Tx"});
  EXPECT_EQ(tags.at("app.k"), std::vector<std::string>{"v"});
  auto data = std::any_cast<std::shared_ptr<const TMEventData>>(txMsg.Data());
  EXPECT_EQ(dynamic_cast<const EventDataTx*>(data.get())->TxResult.Height, 7);

  const auto blockMsg = Next(*blockSub);
  EXPECT_EQ(blockMsg.Events().at("tm.event"), (std::vector<std::string>{"X", "NewBlock"}));
  EXPECT_EQ(blockMsg.Events().at("end.k"), std::vector<std::string>{"e"});
  publisher.join();
}

TEST(EventBusTest, RoundEventsCarryOnlyTheEventTag) {
  BusFixture f;
  auto sub = f.bus.Subscribe(Context(), "c", EventQuery().Vote, {4});
  ASSERT_TRUE(sub.has_value());
  EventDataVote v;
  ASSERT_TRUE(f.bus.PublishEventVote(v).has_value());
  const auto msg = Next(*sub);
  EXPECT_EQ(msg.Events(), (Events{{"tm.event", {"Vote"}}}));
  EXPECT_EQ(f.bus.Subscribe(Context(), "c", EventQuery().Vote).error().Text(), "already subscribed");
  ASSERT_TRUE(f.bus.Unsubscribe(Context(), "c", EventQuery().Vote).has_value());
  EXPECT_EQ(f.bus.UnsubscribeAll(Context(), "c").error().Text(), "subscription not found");
}

TEST(EventBusTest, SlowUnbufferedSubscriberSlowsThePublisherAndLosesNothing) {
  BusFixture f;
  auto sub = f.bus.SubscribeUnbuffered(Context(), "slow", EventQuery().NewRoundStep);
  ASSERT_TRUE(sub.has_value());
  constexpr int kEvents = 50;
  std::atomic<int> published{0};
  std::thread publisher([&] {
    for (int i = 0; i < kEvents; ++i) {
      EventDataRoundState rs;
      rs.Height = i + 1;
      EXPECT_TRUE(f.bus.PublishEventNewRoundStep(rs).has_value());
      published++;
    }
  });
  // While nobody reads, the loop holds the first event and takes no further command.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_LE(published.load(), 1);
  for (int i = 0; i < kEvents; ++i) {
    auto msg = Next(*sub);
    auto data = std::any_cast<std::shared_ptr<const TMEventData>>(msg.Data());
    EXPECT_EQ(dynamic_cast<const EventDataRoundState*>(data.get())->Height, i + 1);
  }
  publisher.join();
  EXPECT_EQ(published.load(), kEvents);
}

using libs::log::testing::CaptureWriter;

// A transaction's skipped events are logged at debug level with the transaction's text, and
// nothing is logged for a transaction none of whose events is skipped (the transaction's
// logger is made only when a line needs it).
TEST(EventBusTest, SkippedTransactionEventsAreLoggedWithTheTransaction) {
  struct Case {
    const char* name;
    std::vector<abci::types::Event> events;
    std::vector<std::string> logged;  // messages in order
    Events appTags;
  };
  const std::string emptyType = "Got an event with an empty type (skipping)";
  const std::string emptyKey = "Got an event attribute with an empty key(skipping)";
  const Case cases[] = {
      {"nothing skipped", {AppEvent("app", {{"k", "v"}})}, {}, {{"app.k", {"v"}}}},
      {"no events", {}, {}, {}},
      {"an empty type", {AppEvent("", {{"k", "v"}}), AppEvent("app", {{"k", "v"}})}, {emptyType}, {{"app.k", {"v"}}}},
      {"an empty key", {AppEvent("app", {{"", "x"}, {"k", "v"}})}, {emptyKey}, {{"app.k", {"v"}}}},
      {"both, twice",
       {AppEvent("", {}), AppEvent("app", {{"", "x"}}), AppEvent("", {{"k", "v"}})},
       {emptyType, emptyKey, emptyType},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = std::make_shared<CaptureWriter>();
    EventBus bus;
    bus.SetLogger(libs::log::NewTMLogger(w));
    ASSERT_TRUE(bus.Start().has_value());
    InitEventQueries();
    auto sub = bus.Subscribe(Context(), "c", EventQuery().Tx, {1});
    ASSERT_TRUE(sub.has_value());
    EventDataTx tx;
    tx.TxResult.Height = 3;
    tx.TxResult.Tx = platform::ToBytes("hello");
    tx.TxResult.Result.Events = c.events;
    ASSERT_TRUE(bus.PublishEventTx(tx).has_value());
    auto tags = Next(*sub).Events();
    (void)bus.Stop();
    tags.erase("tm.event");
    tags.erase("tx.hash");
    tags.erase("tx.height");
    EXPECT_EQ(tags, c.appTags);
    std::vector<std::string> skipped;
    for (const auto& line : w->lines) {
      if (line.find("skipping") == std::string::npos) continue;
      EXPECT_EQ(line.rfind("D[", 0), 0u) << line;
      EXPECT_NE(line.find("tx=" + TxString(tx.TxResult.Tx)), std::string::npos) << line;
      skipped.push_back(line.substr(line.find("] ") + 2, line.find("skipping)") + 9 - line.find("] ") - 2));
    }
    EXPECT_EQ(skipped, c.logged);
  }
}

TEST(NopEventBusTest, EverythingSucceeds) {
  NopEventBus nop;
  EXPECT_TRUE(nop.Subscribe(Context(), "x", QueryForEvent("Tx")).has_value());
  EXPECT_TRUE(nop.PublishEventNewBlock({}).has_value());
  EXPECT_TRUE(nop.PublishEventTx({}).has_value());
  EXPECT_TRUE(nop.PublishEventLock({}).has_value());
  EXPECT_TRUE(nop.UnsubscribeAll(Context(), "x").has_value());
}

}  // namespace
}  // namespace engine::types
