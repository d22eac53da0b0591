#include "framework/types/events.h"

#include <algorithm>
#include <map>

#include "engine/abci/types/types.h"
#include "engine/rpc/core/types/responses.h"
#include "framework/types/json_text.h"
#include "platform/encoding/hex.h"
#include "platform/json/record.h"

namespace framework::types {

Event& Event::AppendAttributes(const std::vector<Attribute>& attrs) {
  for (const auto& a : attrs) Attributes.push_back(a.ToKVPair());
  return *this;
}

std::vector<engine::abci::types::Event> ToABCIEvents(const Events& events) {
  std::vector<engine::abci::types::Event> out;
  out.reserve(events.size());
  for (const Event& e : events) {
    engine::abci::types::Event& a = out.emplace_back();
    a.Type = e.Type;
    a.Attributes.reserve(e.Attributes.size());
    for (const KVPair& p : e.Attributes) {
      engine::libs::kv::Pair& kv = a.Attributes.emplace_back();
      kv.Key = p.Key;
      kv.Value = p.Value;
    }
  }
  return out;
}

const std::shared_ptr<EventManager>& EventManager::Discarding() {
  static const auto* none = new std::shared_ptr<EventManager>(new EventManager(false));
  return *none;
}

std::vector<engine::abci::types::Event> EventManager::ABCIEvents() const {
  return ToABCIEvents(events_);
}

Event NewEvent(std::string type, const std::vector<Attribute>& attrs) {
  Event e{std::move(type), {}};
  e.AppendAttributes(attrs);
  return e;
}

StringEvent StringifyEvent(const Event& e) {
  StringEvent out{e.Type, {}};
  for (const auto& p : e.Attributes) {
    out.Attributes.push_back({platform::ToString(p.Key), platform::ToString(p.Value)});
  }
  return out;
}

StringEvents StringifyEvents(const Events& es) {
  StringEvents out;
  for (const auto& e : es) out.push_back(StringifyEvent(e));
  return out.Flatten();
}

StringEvents StringEvents::Flatten() const {
  std::map<std::string, std::vector<Attribute>> by_type;  // byte order of the types
  for (const auto& e : *this) {
    auto& attrs = by_type[e.Type];
    attrs.insert(attrs.end(), e.Attributes.begin(), e.Attributes.end());
  }
  StringEvents out;
  for (auto& [type, attrs] : by_type) out.push_back({type, std::move(attrs)});
  return out;
}

std::string StringEvents::String() const {
  std::string out;
  for (const auto& e : *this) {
    out += "\t\t- " + e.Type + "\n";
    for (const auto& a : e.Attributes) out += "\t\t\t- " + a.String() + "\n";
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

ABCIMessageLog NewABCIMessageLog(uint16_t index, std::string log, const Events& events) {
  return {index, std::move(log), StringifyEvents(events)};
}

std::string ABCIMessageLog::MarshalJSON() const {
  std::string out = "{\"msg_index\":" + std::to_string(MsgIndex) +
                    ",\"log\":" + WriteJSONString(Log) + ",\"events\":[";
  for (size_t i = 0; i < Events.size(); ++i) {
    const auto& e = Events[i];
    if (i) out += ',';
    out += '{';
    bool any = false;
    if (!e.Type.empty()) {
      out += "\"type\":" + WriteJSONString(e.Type);
      any = true;
    }
    if (!e.Attributes.empty()) {
      if (any) out += ',';
      out += "\"attributes\":[";
      for (size_t j = 0; j < e.Attributes.size(); ++j) {
        const auto& a = e.Attributes[j];
        if (j) out += ',';
        out += "{\"key\":" + WriteJSONString(a.Key);
        if (!a.Value.empty()) out += ",\"value\":" + WriteJSONString(a.Value);
        out += '}';
      }
      out += ']';
    }
    out += '}';
  }
  return out + "]}";
}

std::string ABCIMessageLogsString(const std::optional<std::vector<ABCIMessageLog>>& logs) {
  if (!logs) return "";
  std::string out = "[";
  for (size_t i = 0; i < logs->size(); ++i) {
    if (i) out += ',';
    out += (*logs)[i].MarshalJSON();
  }
  return out + "]";
}

namespace {

// The decoding forms of the message log records, with the chain's JSON keys and type names.
struct AttributeJSON {
  std::string Key;
  std::string Value;
  static constexpr auto JsonFields() {
    return platform::json::Fields("types.Attribute",
                                  platform::json::Field("key", &AttributeJSON::Key),
                                  platform::json::Field("value", &AttributeJSON::Value));
  }
};

struct StringEventJSON {
  std::string Type;
  std::vector<AttributeJSON> Attributes;
  static constexpr auto JsonFields() {
    return platform::json::Fields("types.StringEvent",
                                  platform::json::Field("type", &StringEventJSON::Type),
                                  platform::json::Field("attributes", &StringEventJSON::Attributes));
  }
};

// A list whose type errors name the chain's list type ("types.StringEvents") rather than a
// bare slice of its elements.
struct StringEventsJSON {
  std::vector<StringEventJSON> items;
};

struct ABCIMessageLogJSON {
  uint16_t MsgIndex = 0;
  std::string Log;
  StringEventsJSON Events;
  static constexpr auto JsonFields() {
    return platform::json::Fields("types.ABCIMessageLog",
                                  platform::json::Field("msg_index", &ABCIMessageLogJSON::MsgIndex),
                                  platform::json::Field("log", &ABCIMessageLogJSON::Log),
                                  platform::json::Field("events", &ABCIMessageLogJSON::Events));
  }
};

}  // namespace
}  // namespace framework::types

template <>
struct platform::json::Codec<framework::types::StringEventsJSON> {
  static std::string GoType() { return "types.StringEvents"; }
  static void Decode(const Node& n, framework::types::StringEventsJSON& v, DecodeState& st) {
    if (n.IsNull()) {
      v.items.clear();
      return;
    }
    if (n.kind != Node::Kind::kArray) return st.TypeError(n.KindName(), GoType());
    Codec<std::vector<framework::types::StringEventJSON>>::Decode(n, v.items, st);
  }
};

namespace framework::types {

platform::Result<std::vector<ABCIMessageLog>> ParseABCILogs(std::string_view log) {
  namespace pj = platform::json;
  auto root = pj::Parse(log);
  if (!root) return std::unexpected(root.error());
  std::vector<ABCIMessageLog> out;
  pj::DecodeState st;
  // A null log reads as no list at all, which this result can only tell apart from an empty
  // list as a failure: the response builders then leave the logs absent, as for any other text
  // that is not a list.
  if (root->kind != pj::Node::Kind::kArray) {
    st.TypeError(root->KindName(), "types.ABCIMessageLogs");
    return std::unexpected(*st.error());
  }
  out.reserve(root->children.size());
  for (const pj::Node& item : root->children) {
    ABCIMessageLogJSON m;
    pj::Codec<ABCIMessageLogJSON>::Decode(item, m, st);
    ABCIMessageLog& dst = out.emplace_back();
    dst.MsgIndex = m.MsgIndex;
    dst.Log = std::move(m.Log);
    for (auto& e : m.Events.items) {
      StringEvent& se = dst.Events.emplace_back();
      se.Type = std::move(e.Type);
      for (auto& a : e.Attributes) se.Attributes.push_back({std::move(a.Key), std::move(a.Value)});
    }
  }
  if (st.error()) return std::unexpected(*st.error());
  return out;
}

std::string TxResponse::MarshalJSON() const {
  std::string out = "{\"height\":\"" + std::to_string(Height) + "\",\"txhash\":" +
                    WriteJSONString(TxHash);
  if (!Codespace.empty()) out += ",\"codespace\":" + WriteJSONString(Codespace);
  if (Code != 0) out += ",\"code\":" + std::to_string(Code);
  if (!Data.empty()) out += ",\"data\":" + WriteJSONString(Data);
  if (!RawLog.empty()) out += ",\"raw_log\":" + WriteJSONString(RawLog);
  if (Logs && !Logs->empty()) out += ",\"logs\":" + ABCIMessageLogsString(Logs);
  if (!Info.empty()) out += ",\"info\":" + WriteJSONString(Info);
  if (GasWanted != 0) out += ",\"gas_wanted\":\"" + std::to_string(GasWanted) + "\"";
  if (GasUsed != 0) out += ",\"gas_used\":\"" + std::to_string(GasUsed) + "\"";
  if (!Tx.empty()) out += ",\"tx\":" + Tx;
  if (!Timestamp.empty()) out += ",\"timestamp\":" + WriteJSONString(Timestamp);
  return out + "}";
}

std::string TxResponse::String() const {
  std::string out = "Response:\n";
  if (Height > 0) out += "  Height: " + std::to_string(Height) + "\n";
  if (!TxHash.empty()) out += "  TxHash: " + TxHash + "\n";
  if (Code != 0) out += "  Code: " + std::to_string(Code) + "\n";
  if (!Data.empty()) out += "  Data: " + Data + "\n";
  if (!RawLog.empty()) out += "  Raw Log: " + RawLog + "\n";
  if (Logs) out += "  Logs: " + ABCIMessageLogsString(Logs) + "\n";
  if (!Info.empty()) out += "  Info: " + Info + "\n";
  if (GasWanted != 0) out += "  GasWanted: " + std::to_string(GasWanted) + "\n";
  if (GasUsed != 0) out += "  GasUsed: " + std::to_string(GasUsed) + "\n";
  if (!Codespace.empty()) out += "  Codespace: " + Codespace + "\n";
  if (!Timestamp.empty()) out += "  Timestamp: " + Timestamp + "\n";
  size_t end = out.find_last_not_of(" \t\r\n");
  return out.substr(0, end + 1);
}

namespace {

// The raw log as message logs; a log that cannot be read leaves them absent.
std::optional<std::vector<ABCIMessageLog>> ParsedLogs(std::string_view log) {
  auto parsed = ParseABCILogs(log);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// The outcome fields shared by the check and the delivery answers.
template <class Answer>
TxResponse FromAnswer(int64_t height, const engine::libs::bytes::HexBytes& hash,
                      const Answer& answer) {
  TxResponse out;
  out.Height = height;
  out.TxHash = hash.String();
  out.Codespace = answer.Codespace;
  out.Code = answer.Code;
  out.Data = platform::encoding::HexEncodeUpper(answer.Data);
  out.RawLog = answer.Log;
  out.Logs = ParsedLogs(answer.Log);
  out.Info = answer.Info;
  out.GasWanted = answer.GasWanted;
  out.GasUsed = answer.GasUsed;
  return out;
}

TxResponse newTxResponseCheckTx(const engine::rpc::core::types::ResultBroadcastTxCommit& res) {
  return FromAnswer(res.Height, res.Hash, res.CheckTx);
}

TxResponse newTxResponseDeliverTx(const engine::rpc::core::types::ResultBroadcastTxCommit& res) {
  return FromAnswer(res.Height, res.Hash, res.DeliverTx);
}

}  // namespace

TxResponse NewResponseResultTx(const engine::rpc::core::types::ResultTx* res, std::string tx,
                               std::string timestamp) {
  if (res == nullptr) return {};
  TxResponse out = FromAnswer(res->Height, res->Hash, res->TxResult);
  out.Tx = std::move(tx);
  out.Timestamp = std::move(timestamp);
  return out;
}

TxResponse NewResponseFormatBroadcastTxCommit(
    const engine::rpc::core::types::ResultBroadcastTxCommit* res) {
  if (res == nullptr) return {};
  if (res->CheckTx.Code != 0) return newTxResponseCheckTx(*res);
  return newTxResponseDeliverTx(*res);
}

TxResponse NewResponseFormatBroadcastTx(const engine::rpc::core::types::ResultBroadcastTx* res) {
  if (res == nullptr) return {};
  TxResponse out;
  out.TxHash = res->Hash.String();
  out.Code = res->Code;
  out.Data = res->Data.String();
  out.RawLog = res->Log;
  out.Logs = ParsedLogs(res->Log);
  return out;
}

}  // namespace framework::types
