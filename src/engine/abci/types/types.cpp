#include "engine/abci/types/types.h"

#include <algorithm>

#include "platform/crypto/hash.h"
#include "platform/encoding/hex.h"
#include "platform/json/writer.h"
#include "platform/proto/json_read.h"
#include "platform/proto/message.h"
#include "platform/proto/registry.h"

namespace engine::abci::types {

ZULN_PROTO_RECORD_DEFINE(Version)
ZULN_PROTO_RECORD_DEFINE(PartSetHeader)
ZULN_PROTO_RECORD_DEFINE(BlockID)
ZULN_PROTO_RECORD_DEFINE(Header)
ZULN_PROTO_RECORD_DEFINE(Validator)
ZULN_PROTO_RECORD_DEFINE(VoteInfo)
ZULN_PROTO_RECORD_DEFINE(LastCommitInfo)
ZULN_PROTO_RECORD_DEFINE(PubKey)
ZULN_PROTO_RECORD_DEFINE(ValidatorUpdate)
ZULN_PROTO_RECORD_DEFINE(Evidence)
ZULN_PROTO_RECORD_DEFINE(Event)
ZULN_PROTO_RECORD_DEFINE(BlockParams)
ZULN_PROTO_RECORD_DEFINE(EvidenceParams)
ZULN_PROTO_RECORD_DEFINE(ValidatorParams)
ZULN_PROTO_RECORD_DEFINE(ConsensusParams)
ZULN_PROTO_RECORD_DEFINE(RequestEcho)
ZULN_PROTO_RECORD_DEFINE(RequestFlush)
ZULN_PROTO_RECORD_DEFINE(RequestInfo)
ZULN_PROTO_RECORD_DEFINE(RequestSetOption)
ZULN_PROTO_RECORD_DEFINE(RequestInitChain)
ZULN_PROTO_RECORD_DEFINE(RequestQuery)
ZULN_PROTO_RECORD_DEFINE(RequestBeginBlock)
ZULN_PROTO_RECORD_DEFINE(RequestCheckTx)
ZULN_PROTO_RECORD_DEFINE(RequestDeliverTx)
ZULN_PROTO_RECORD_DEFINE(RequestEndBlock)
ZULN_PROTO_RECORD_DEFINE(RequestCommit)
ZULN_PROTO_RECORD_DEFINE(ResponseException)
ZULN_PROTO_RECORD_DEFINE(ResponseEcho)
ZULN_PROTO_RECORD_DEFINE(ResponseFlush)
ZULN_PROTO_RECORD_DEFINE(ResponseInfo)
ZULN_PROTO_RECORD_DEFINE(ResponseSetOption)
ZULN_PROTO_RECORD_DEFINE(ResponseInitChain)
ZULN_PROTO_RECORD_DEFINE(ResponseQuery)
ZULN_PROTO_RECORD_DEFINE(ResponseBeginBlock)
ZULN_PROTO_RECORD_DEFINE(ResponseCheckTx)
ZULN_PROTO_RECORD_DEFINE(ResponseDeliverTx)
ZULN_PROTO_RECORD_DEFINE(ResponseEndBlock)
ZULN_PROTO_RECORD_DEFINE(ResponseCommit)
ZULN_PROTO_RECORD_DEFINE(Request)
ZULN_PROTO_RECORD_DEFINE(Response)

#define ZULN_ABCI_JSON(T)                                                          \
  std::string T::MarshalJSON() const { return platform::proto::MarshalJSON(*this); } \
  platform::Result<void> T::UnmarshalJSON(std::string_view json) {                 \
    return platform::proto::UnmarshalJSON(*this, json);                            \
  }
ZULN_ABCI_JSON(ResponseSetOption)
ZULN_ABCI_JSON(ResponseCheckTx)
ZULN_ABCI_JSON(ResponseDeliverTx)
ZULN_ABCI_JSON(ResponseQuery)
ZULN_ABCI_JSON(ResponseCommit)
#undef ZULN_ABCI_JSON

// An event has no JSON form of its own in the protobuf mapping; standing alone it is written
// through its field names, leaving out an empty type and an empty attribute list, and each
// attribute in the pair's own form. Inside a response's JSON the mapping writes it with every
// field instead.
std::string Event::MarshalJSON() const {
  std::string out = "{";
  if (!Type.empty()) {
    out += "\"type\":";
    platform::json::AppendString(out, Type, /*escape_html=*/true);
  }
  if (!Attributes.empty()) {
    if (out.size() > 1) out += ',';
    out += "\"attributes\":[";
    for (size_t i = 0; i < Attributes.size(); ++i) {
      if (i) out += ',';
      out += Attributes[i].MarshalJSON();
    }
    out += ']';
  }
  out += '}';
  return out;
}
platform::Result<void> Event::UnmarshalJSON(std::string_view json) {
  return platform::proto::UnmarshalJSON(*this, json);
}

void RequestEndBlock::AppendExtraText(std::string& out, const RequestEndBlock& m) {
  if (!m.Status) return;
  for (const auto& [key, value] : *m.Status) {
    out += "status:<key:";
    out += platform::proto::QuoteText(platform::AsBytes(key));
    out += fmt::format(" value:{}", value);
    out += " > ";
  }
}

std::string_view ProtoEnumName(CheckTxType t) {
  switch (t) {
    case CheckTxType::New: return "New";
    case CheckTxType::Recheck: return "Recheck";
  }
  return {};
}

std::string CheckTxTypeString(CheckTxType t) {
  auto name = ProtoEnumName(t);
  if (!name.empty()) return std::string(name);
  return std::to_string(static_cast<int32_t>(t));
}

const std::map<int32_t, std::string>& CheckTxType_name() {
  static const auto* names = new std::map<int32_t, std::string>{{0, "New"}, {1, "Recheck"}};
  return *names;
}

const std::map<std::string, int32_t>& CheckTxType_value() {
  static const auto* values = new std::map<std::string, int32_t>{{"New", 0}, {"Recheck", 1}};
  return *values;
}

Request ToRequestEcho(std::string message) {
  return Request{.Value = Request_Echo{RequestEcho{.Message = std::move(message)}}};
}
Request ToRequestFlush() { return Request{.Value = Request_Flush{RequestFlush{}}}; }
Request ToRequestInfo(const RequestInfo& req) { return Request{.Value = Request_Info{req}}; }
Request ToRequestSetOption(const RequestSetOption& req) {
  return Request{.Value = Request_SetOption{req}};
}
Request ToRequestDeliverTx(const RequestDeliverTx& req) {
  return Request{.Value = Request_DeliverTx{req}};
}
Request ToRequestCheckTx(const RequestCheckTx& req) {
  return Request{.Value = Request_CheckTx{req}};
}
Request ToRequestQuery(const RequestQuery& req) { return Request{.Value = Request_Query{req}}; }
Request ToRequestCommit() { return Request{.Value = Request_Commit{RequestCommit{}}}; }
Request ToRequestInitChain(const RequestInitChain& req) {
  return Request{.Value = Request_InitChain{req}};
}
Request ToRequestBeginBlock(const RequestBeginBlock& req) {
  return Request{.Value = Request_BeginBlock{req}};
}
Request ToRequestEndBlock(const RequestEndBlock& req) {
  return Request{.Value = Request_EndBlock{req}};
}

Response ToResponseEcho(std::string message) {
  return Response{.Value = Response_Echo{ResponseEcho{.Message = std::move(message)}}};
}
Response ToResponseFlush() { return Response{.Value = Response_Flush{ResponseFlush{}}}; }
Response ToResponseInfo(ResponseInfo res) {
  return Response{.Value = Response_Info{std::move(res)}};
}
Response ToResponseSetOption(ResponseSetOption res) {
  return Response{.Value = Response_SetOption{std::move(res)}};
}
Response ToResponseDeliverTx(ResponseDeliverTx res) {
  return Response{.Value = Response_DeliverTx{std::move(res)}};
}
Response ToResponseCheckTx(ResponseCheckTx res) {
  return Response{.Value = Response_CheckTx{std::move(res)}};
}
Response ToResponseQuery(ResponseQuery res) {
  return Response{.Value = Response_Query{std::move(res)}};
}
Response ToResponseCommit(ResponseCommit res) {
  return Response{.Value = Response_Commit{std::move(res)}};
}
Response ToResponseInitChain(ResponseInitChain res) {
  return Response{.Value = Response_InitChain{std::move(res)}};
}
Response ToResponseBeginBlock(ResponseBeginBlock res) {
  return Response{.Value = Response_BeginBlock{std::move(res)}};
}
Response ToResponseEndBlock(ResponseEndBlock res) {
  return Response{.Value = Response_EndBlock{std::move(res)}};
}

namespace {
bool UpdateLess(const ValidatorUpdate& a, const ValidatorUpdate& b) {
  return platform::Compare(a.PubKey.Data, b.PubKey.Data) < 0;
}
}  // namespace

bool ValidatorUpdates::Less(size_t i, size_t j) const { return UpdateLess(items[i], items[j]); }

// Stable, so that updates with equal key bytes keep the order they came in and every node
// compares the same pairs.
void ValidatorUpdates::Sort() { std::stable_sort(items.begin(), items.end(), UpdateLess); }

void RecordTxStatus(StatusMap& status, platform::ByteView tx, uint32_t code) {
  auto hash = platform::crypto::Sha256(tx);
  std::string key = platform::encoding::HexEncodeUpper(hash);
  int64_t outcome = code == 0 ? 1 : 0;
  auto [it, inserted] = status.emplace(std::move(key), outcome);
  if (!inserted) it->second = std::max(it->second, outcome);
}

void RegisterTypes() {
  constexpr std::string_view kFile = "abci/types/types.proto";
  // The schema's events hold key/value pairs, whose own schema comes first.
  libs::kv::RegisterTypes();
  platform::proto::RegisterEnum("zidudodaro.abci.types.CheckTxType", CheckTxType_value());
  std::vector<std::string> names(40);
  auto add = [&]<class T>() {
    names[T::kIndex] = std::string(T::kFullName);
    platform::proto::RegisterType(std::string(T::kFullName),
                                  {std::string(kFile), T::kIndex});
  };
  add.operator()<Request>();
  add.operator()<RequestEcho>();
  add.operator()<RequestFlush>();
  add.operator()<RequestInfo>();
  add.operator()<RequestSetOption>();
  add.operator()<RequestInitChain>();
  add.operator()<RequestQuery>();
  add.operator()<RequestBeginBlock>();
  add.operator()<RequestCheckTx>();
  add.operator()<RequestDeliverTx>();
  add.operator()<RequestEndBlock>();
  add.operator()<RequestCommit>();
  add.operator()<Response>();
  add.operator()<ResponseException>();
  add.operator()<ResponseEcho>();
  add.operator()<ResponseFlush>();
  add.operator()<ResponseInfo>();
  add.operator()<ResponseSetOption>();
  add.operator()<ResponseInitChain>();
  add.operator()<ResponseQuery>();
  add.operator()<ResponseBeginBlock>();
  add.operator()<ResponseCheckTx>();
  add.operator()<ResponseDeliverTx>();
  add.operator()<ResponseEndBlock>();
  add.operator()<ResponseCommit>();
  add.operator()<ConsensusParams>();
  add.operator()<BlockParams>();
  add.operator()<EvidenceParams>();
  add.operator()<ValidatorParams>();
  add.operator()<LastCommitInfo>();
  add.operator()<Event>();
  add.operator()<Header>();
  add.operator()<Version>();
  add.operator()<BlockID>();
  add.operator()<PartSetHeader>();
  add.operator()<Validator>();
  add.operator()<ValidatorUpdate>();
  add.operator()<VoteInfo>();
  add.operator()<PubKey>();
  add.operator()<Evidence>();
  platform::proto::RegisterFile(std::string(kFile), std::move(names));
}

}  // namespace engine::abci::types
