#include "framework/types/events.h"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>

#include "engine/abci/types/types.h"
#include "framework/types/json_text.h"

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

// Object member by key, matched without regard to case as the chain's JSON reader does.
const nlohmann::json* Member(const nlohmann::json& obj, std::string_view key) {
  const nlohmann::json* loose = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (it.key() == key) return &it.value();
    if (!loose && it.key().size() == key.size() &&
        std::equal(key.begin(), key.end(), it.key().begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      loose = &it.value();
    }
  }
  return loose;
}

bool ReadText(const nlohmann::json* v, std::string& out) {
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

}  // namespace

platform::Result<std::vector<ABCIMessageLog>> ParseABCILogs(std::string_view log) {
  nlohmann::json v = nlohmann::json::parse(log, nullptr, false);
  if (v.is_discarded()) return platform::Err("invalid character in message logs");
  if (!v.is_array()) return platform::Err("json: cannot unmarshal into message logs");
  std::vector<ABCIMessageLog> out;
  auto bad = [] { return platform::Err("json: cannot unmarshal message log"); };
  for (const auto& item : v) {
    ABCIMessageLog m;
    if (!item.is_object()) {
      if (item.is_null()) {
        out.push_back(m);
        continue;
      }
      return bad();
    }
    if (const auto* idx = Member(item, "msg_index"); idx && !idx->is_null()) {
      if (!idx->is_number_unsigned() || idx->get<uint64_t>() > UINT16_MAX) return bad();
      m.MsgIndex = static_cast<uint16_t>(idx->get<uint64_t>());
    }
    if (!ReadText(Member(item, "log"), m.Log)) return bad();
    if (const auto* evs = Member(item, "events"); evs && !evs->is_null()) {
      if (!evs->is_array()) return bad();
      for (const auto& e : *evs) {
        StringEvent se;
        if (!e.is_object()) return bad();
        if (!ReadText(Member(e, "type"), se.Type)) return bad();
        if (const auto* attrs = Member(e, "attributes"); attrs && !attrs->is_null()) {
          if (!attrs->is_array()) return bad();
          for (const auto& a : *attrs) {
            Attribute at;
            if (!a.is_object() || !ReadText(Member(a, "key"), at.Key) ||
                !ReadText(Member(a, "value"), at.Value)) {
              return bad();
            }
            se.Attributes.push_back(std::move(at));
          }
        }
        m.Events.push_back(std::move(se));
      }
    }
    out.push_back(std::move(m));
  }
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

}  // namespace framework::types
