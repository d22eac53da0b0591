// Events of a call and the records that carry a transaction's outcome.
//
// Handlers emit typed events with text attributes on the context's EventManager; the events
// are flattened by type into the per-message logs whose JSON list is the raw log of a delivered
// transaction. An EventManager belongs to one request context and is used by one thread at a
// time; everything else here is a value.
#pragma once

#include <cstdint>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bytes.h"
#include "platform/error.h"

namespace engine::abci::types {
struct Event;
}  // namespace engine::abci::types

namespace engine::rpc::core::types {
struct ResultTx;
struct ResultBroadcastTx;
struct ResultBroadcastTxCommit;
}  // namespace engine::rpc::core::types

namespace framework::types {

inline constexpr const char* EventTypeMessage = "message";
inline constexpr const char* AttributeKeyAction = "action";
inline constexpr const char* AttributeKeyModule = "module";
inline constexpr const char* AttributeKeySender = "sender";
inline constexpr const char* AttributeKeyAmount = "amount";

// An attribute as bytes, the form events take towards the engine.
struct KVPair {
  platform::Bytes Key;
  platform::Bytes Value;
};

struct Attribute {
  std::string Key;
  std::string Value;  // left out of JSON when empty

  std::string String() const { return Key + ": " + Value; }
  KVPair ToKVPair() const { return {platform::ToBytes(Key), platform::ToBytes(Value)}; }
};

struct Event {
  std::string Type;
  std::vector<KVPair> Attributes;

  Event& AppendAttributes(const std::vector<Attribute>& attrs);
};

Event NewEvent(std::string type, const std::vector<Attribute>& attrs = {});

using Events = std::vector<Event>;

// The events as the engine's records: same length, order, types and attribute pairs.
std::vector<engine::abci::types::Event> ToABCIEvents(const Events& events);

class EventManager {
 public:
  EventManager() = default;
  // A manager that keeps nothing, for work whose events nobody reads (a mempool check): what is
  // emitted into it is dropped, and callers that see Keeps() false may skip building events at
  // all. It never changes, so one instance serves every thread at once.
  static const std::shared_ptr<EventManager>& Discarding();

  bool Keeps() const { return keeps_; }
  const Events& events() const { return events_; }
  void EmitEvent(Event e) {
    if (keeps_) events_.push_back(std::move(e));
  }
  void EmitEvents(const Events& es) {
    if (keeps_) events_.insert(events_.end(), es.begin(), es.end());
  }
  std::vector<engine::abci::types::Event> ABCIEvents() const;

 private:
  explicit EventManager(bool keeps) : keeps_(keeps) {}

  bool keeps_ = true;
  Events events_;
};

struct StringEvent {
  std::string Type;                   // left out of JSON when empty
  std::vector<Attribute> Attributes;  // left out of JSON when empty
};

struct StringEvents : std::vector<StringEvent> {
  using std::vector<StringEvent>::vector;
  // One event per type, types in byte order, each with the attributes of every event of that
  // type in the order met.
  StringEvents Flatten() const;
  // "\t\t- <type>\n" then "\t\t\t- <key>: <value>\n" per attribute; trailing line breaks cut.
  std::string String() const;
};

StringEvent StringifyEvent(const Event& e);
StringEvents StringifyEvents(const Events& es);

struct ABCIMessageLog {
  uint16_t MsgIndex = 0;
  std::string Log;
  types::StringEvents Events;  // always written, [] when empty

  std::string MarshalJSON() const;
};

ABCIMessageLog NewABCIMessageLog(uint16_t index, std::string log, const Events& events);

// An absent list (nullopt) writes as the empty text; a present one as its compact JSON array.
std::string ABCIMessageLogsString(const std::optional<std::vector<ABCIMessageLog>>& logs);
// A JSON array of message logs.
platform::Result<std::vector<ABCIMessageLog>> ParseABCILogs(std::string_view log);

struct Result {
  platform::Bytes Data;
  std::string Log;
  types::Events Events;
};

struct GasInfo {
  uint64_t GasWanted = 0;
  uint64_t GasUsed = 0;
};

// A transaction's outcome as clients see it. `Tx` is the transaction's JSON in the codec's typed
// form, already encoded by the caller (absent when empty).
struct TxResponse {
  int64_t Height = 0;
  std::string TxHash;
  std::string Codespace;
  uint32_t Code = 0;
  std::string Data;
  std::string RawLog;
  std::optional<std::vector<ABCIMessageLog>> Logs;
  std::string Info;
  int64_t GasWanted = 0;
  int64_t GasUsed = 0;
  std::string Tx;
  std::string Timestamp;

  // Keys in field order; height and gas figures as decimal texts; empty fields left out.
  std::string MarshalJSON() const;
  std::string String() const;
  bool Empty() const { return TxHash.empty() && !Logs.has_value(); }
};

// The builders below read an RPC result that may be absent (null), which gives an empty
// TxResponse. Hashes and data become upper-case hexadecimal; Logs is the raw log read as message
// logs, left absent when the log is not a JSON array of them (an error text, for instance).

// A stored transaction: height, hash and the delivery answer, with the caller's transaction
// (its JSON in the codec's typed form) and block time (RFC 3339 text).
TxResponse NewResponseResultTx(const engine::rpc::core::types::ResultTx* res, std::string tx,
                               std::string timestamp);
// A commit-mode broadcast: built from the check answer when the check failed, otherwise from the
// delivery answer; height and hash always come from the result.
TxResponse NewResponseFormatBroadcastTxCommit(
    const engine::rpc::core::types::ResultBroadcastTxCommit* res);
// A sync or async broadcast: hash, code, data and log of the result; height 0, no codespace,
// info or gas.
TxResponse NewResponseFormatBroadcastTx(const engine::rpc::core::types::ResultBroadcastTx* res);

}  // namespace framework::types
