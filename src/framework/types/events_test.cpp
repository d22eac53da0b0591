#include "framework/types/events.h"

#include <gtest/gtest.h>

#include "engine/abci/types/types.h"

namespace framework::types {
namespace {

StringEvent SE(std::string type, std::vector<Attribute> a) { return {std::move(type), std::move(a)}; }

TEST(Events, FlattenGroupsByType) {
  StringEvents in{SE("b", {{"x", "1"}}), SE("a", {{"y", "2"}}), SE("b", {{"x", "1"}}),
                  SE("c", {})};
  StringEvents out = in.Flatten();
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].Type, "a");
  EXPECT_EQ(out[1].Type, "b");
  ASSERT_EQ(out[1].Attributes.size(), 2u);
  EXPECT_TRUE(out[2].Attributes.empty());
  EXPECT_EQ(out.String(), "\t\t- a\n\t\t\t- y: 2\n\t\t- b\n\t\t\t- x: 1\n\t\t\t- x: 1\n\t\t- c");
  EXPECT_TRUE(StringEvents().Flatten().empty());
  EXPECT_EQ(StringEvents().String(), "");
}

TEST(Events, ToABCIEventsKeepsOrderTypesAndPairs) {
  EventManager em;
  em.EmitEvent(NewEvent("transfer", {{"recipient", "r1"}, {"amount", ""}}));
  em.EmitEvents({NewEvent("empty"), NewEvent("message", {{"action", "send"}})});
  auto abci = em.ABCIEvents();
  ASSERT_EQ(abci.size(), 3u);
  EXPECT_EQ(abci[0].Type, "transfer");
  ASSERT_EQ(abci[0].Attributes.size(), 2u);
  EXPECT_EQ(abci[0].Attributes[0].Key, platform::ToBytes("recipient"));
  EXPECT_EQ(abci[0].Attributes[0].Value, platform::ToBytes("r1"));
  EXPECT_TRUE(abci[0].Attributes[1].Value.empty());
  EXPECT_EQ(abci[1].Type, "empty");
  EXPECT_TRUE(abci[1].Attributes.empty());
  EXPECT_EQ(abci[2].Attributes[0].Value, platform::ToBytes("send"));
  EXPECT_TRUE(ToABCIEvents({}).empty());
}

TEST(Events, MessageLogOfADeliveredTransaction) {
  EventManager em;
  em.EmitEvent(NewEvent(EventTypeMessage, {{AttributeKeyAction, "send"}}));
  em.EmitEvent(NewEvent("transfer", {{"recipient", "r1"}, {"amount", ""}}));
  em.EmitEvent(NewEvent(EventTypeMessage, {{AttributeKeyModule, "bank"}}));
  em.EmitEvent(NewEvent("empty"));
  auto log = NewABCIMessageLog(0, "", em.events());
  std::optional<std::vector<ABCIMessageLog>> logs(std::vector<ABCIMessageLog>{log});
  const std::string want =
      R"([{"msg_index":0,"log":"","events":[{"type":"empty"},)"
      R"({"type":"message","attributes":[{"key":"action","value":"send"},{"key":"module","value":"bank"}]},)"
      R"({"type":"transfer","attributes":[{"key":"recipient","value":"r1"},{"key":"amount"}]}]}])";
  EXPECT_EQ(ABCIMessageLogsString(logs), want);
  EXPECT_EQ(ABCIMessageLogsString(std::nullopt), "");
  EXPECT_EQ(ABCIMessageLogsString(std::vector<ABCIMessageLog>{}), "[]");
  EXPECT_EQ(NewABCIMessageLog(1, "x", {}).MarshalJSON(), R"({"msg_index":1,"log":"x","events":[]})");

  auto parsed = ParseABCILogs(want);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(ABCIMessageLogsString(*parsed), want);
  EXPECT_FALSE(ParseABCILogs("insufficient funds: x").has_value());
  EXPECT_TRUE(ParseABCILogs("[]")->empty());
}

TEST(Events, MessageLogReader) {
  // Keys match ignoring case; null entries read as zero values.
  auto parsed = ParseABCILogs(
      R"([{"MSG_INDEX":2,"Log":"ok","events":[null,{"type":"t","attributes":[{"key":"k"}]}]},null])");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().Text();
  ASSERT_EQ(parsed->size(), 2u);
  EXPECT_EQ((*parsed)[0].MsgIndex, 2);
  EXPECT_EQ((*parsed)[0].Log, "ok");
  ASSERT_EQ((*parsed)[0].Events.size(), 2u);
  EXPECT_EQ((*parsed)[0].Events[1].Type, "t");
  ASSERT_EQ((*parsed)[0].Events[1].Attributes.size(), 1u);
  EXPECT_EQ((*parsed)[0].Events[1].Attributes[0].Key, "k");
  EXPECT_EQ((*parsed)[1].MarshalJSON(), R"({"msg_index":0,"log":"","events":[]})");

  struct Case {
    const char* log;
    const char* want;
  };
  const Case cases[] = {
      {"insufficient funds: x", "invalid character 'i' looking for beginning of value"},
      {"", "unexpected end of JSON input"},
      {"null", "json: cannot unmarshal null into Go value of type types.ABCIMessageLogs"},
      {R"({"msg_index":0})",
       "json: cannot unmarshal object into Go value of type types.ABCIMessageLogs"},
      {R"([{"msg_index":70000}])",
       "json: cannot unmarshal number 70000 into Go struct field ABCIMessageLog.msg_index of type "
       "uint16"},
      {R"([{"msg_index":-1}])",
       "json: cannot unmarshal number -1 into Go struct field ABCIMessageLog.msg_index of type "
       "uint16"},
      {R"([{"events":{}}])",
       "json: cannot unmarshal object into Go struct field ABCIMessageLog.events of type "
       "types.StringEvents"},
      {R"([{"events":[{"attributes":[{"value":1}]}]}])",
       "json: cannot unmarshal number into Go struct field Attribute.events.attributes.value of "
       "type string"},
  };
  for (const auto& c : cases) {
    auto r = ParseABCILogs(c.log);
    ASSERT_FALSE(r.has_value()) << c.log;
    EXPECT_EQ(r.error().Text(), c.want) << c.log;
  }
}

TEST(Events, TxResponseForms) {
  TxResponse r;
  EXPECT_TRUE(r.Empty());
  r.Height = 7;
  r.TxHash = "AB01";
  r.RawLog = "[]";
  r.Logs = ParseABCILogs(r.RawLog).value();
  EXPECT_FALSE(r.Empty());
  EXPECT_EQ(r.String(), "Response:\n  Height: 7\n  TxHash: AB01\n  Raw Log: []\n  Logs: []");
  EXPECT_EQ(r.MarshalJSON(), R"({"height":"7","txhash":"AB01","raw_log":"[]"})");

  TxResponse failed;
  failed.TxHash = "CD";
  failed.Code = 5;
  failed.Codespace = "sdk";
  failed.RawLog = "insufficient funds: x";
  failed.Data = "0AFF";
  failed.GasWanted = 200000;
  failed.GasUsed = 1234;
  EXPECT_EQ(failed.MarshalJSON(),
            R"({"height":"0","txhash":"CD","codespace":"sdk","code":5,"data":"0AFF",)"
            R"("raw_log":"insufficient funds: x","gas_wanted":"200000","gas_used":"1234"})");
}

}  // namespace
}  // namespace framework::types
