// The application-interface (ABCI) records of the schema "abci/types/types.proto", package
// "zidudodaro.abci.types": the 40 messages, the check-transaction kind and the request and
// response envelopes. Each record declares its fields once (Fields()); the operations of
// platform/proto/field.h (Size, Marshal, MarshalTo, MarshalToSizedBuffer, Unmarshal, Equal,
// Reset, String, DiscardUnknown) read that declaration and give the generated wire form exactly:
// members that are not nullable (nested records held in place, times, durations) are always
// written, unknown fields are kept whole on decode and written back after the known ones.
//
// Records are plain values with no lock; a record that nobody changes may be read from several
// threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/abci/types/proof.h"
#include "engine/libs/kv/kv.h"
#include "platform/proto/field.h"

namespace engine::abci::types {

namespace types = ::engine::abci::types;
namespace libs = ::engine::libs;

// Whether a transaction is checked on arrival or validated again after a block.
enum class CheckTxType : int32_t { New = 0, Recheck = 1 };

// "New", "Recheck", or the empty text for a value without a name.
std::string_view ProtoEnumName(CheckTxType t);
// The value's name, or its decimal number when it has none (2 gives "2").
std::string CheckTxTypeString(CheckTxType t);
// The two tables of the kind: number to name and name to number.
const std::map<int32_t, std::string>& CheckTxType_name();
const std::map<std::string, int32_t>& CheckTxType_value();

// Map from a transaction's hash (64 upper-case hexadecimal digits) to 1 for success, 0 for
// failure.
using StatusMap = std::map<std::string, int64_t>;

struct Version {
  uint64_t Block = 0;
  uint64_t App = 0;
  platform::Bytes XXX_unrecognized;

  static constexpr std::string_view kName = "Version";
  static constexpr std::string_view kFullName = "zidudodaro.abci.types.Version";
  static constexpr int kIndex = 32;
  static constexpr auto Fields() {
    using platform::proto::Field;
    return std::tuple{Field<&Version::Block>{1, "Block", "Block", "Block"},
                      Field<&Version::App>{2, "App", "App", "App"}};
  }
  ZULN_PROTO_RECORD_METHODS(Version)
};

struct PartSetHeader {
  int32_t Total = 0;
  platform::Bytes Hash;
  platform::Bytes XXX_unrecognized;

  static constexpr std::string_view kName = "PartSetHeader";
  static constexpr std::string_view kFullName = "zidudodaro.abci.types.PartSetHeader";
  static constexpr int kIndex = 34;
  static constexpr auto Fields() {
    using platform::proto::Field;
    return std::tuple{Field<&PartSetHeader::Total>{1, "total", "Total", "total"},
                      Field<&PartSetHeader::Hash>{2, "hash", "Hash", "hash"}};
  }
  ZULN_PROTO_RECORD_METHODS(PartSetHeader)
};

struct BlockID {
  platform::Bytes Hash;
  PartSetHeader PartsHeader;
  platform::Bytes XXX_unrecognized;

  static constexpr std::string_view kName = "BlockID";
  static constexpr std::string_view kFullName = "zidudodaro.abci.types.BlockID";
  static constexpr int kIndex = 33;
  static constexpr auto Fields() {
    using platform::proto::Field;
    return std::tuple{Field<&BlockID::Hash>{1, "hash", "Hash", "hash"},
                      Field<&BlockID::PartsHeader>{2, "parts_header", "PartsHeader", "partsHeader"}};
  }
  ZULN_PROTO_RECORD_METHODS(BlockID)
};

struct Header {
  types::Version Version;
  std::string ChainID;
  int64_t Height = 0;
  platform::proto::Time Time;
  types::BlockID LastBlockId;
  platform::Bytes LastCommitHash;
  platform::Bytes DataHash;
  platform::Bytes ValidatorsHash;
  platform::Bytes NextValidatorsHash;
  platform::Bytes ConsensusHash;
  platform::Bytes AppHash;
  platform::Bytes LastResultsHash;
  platform::Bytes EvidenceHash;
  platform::Bytes ProposerAddress;
  platform::Bytes XXX_unrecognized;

  static constexpr std::string_view kName = "Header";
  static constexpr std::string_view kFullName = "zidudodaro.abci.types.Header";
  static constexpr int kIndex = 31;
  static constexpr auto Fields() {
    using platform::proto::Field;
    return std::tuple{Field<&Header::Version>{1, "version", "Version", "version"},
                      Field<&Header::ChainID>{2, "chain_id", "ChainID", "chainId"},
                      Field<&Header::Height>{3, "height", "Height", "height"},
                      Field<&Header::Time>{4, "time", "Time", "time"},
                      Field<&Header::LastBlockId>{5, "last_block_id", "LastBlockId", "lastBlockId"},
                      Field<&Header::LastCommitHash>{6, "last_commit_hash", "LastCommitHash", "lastCommitHash"},
                      Field<&Header::DataHash>{7, "data_hash", "DataHash", "dataHash"},
                      Field<&Header::ValidatorsHash>{8, "validators_hash", "ValidatorsHash", "validatorsHash"},
                      Field<&Header::NextValidatorsHash>{9, "next_validators_hash", "NextValidatorsHash", "nextValidatorsHash"},
                      Field<&Header::ConsensusHash>{10, "consensus_hash", "ConsensusHash", "consensusHash"},
                      Field<&Header::AppHash>{11, "app_hash", "AppHash", "appHash"},
                      Field<&Header::LastResultsHash>{12, "last_results_hash", "LastResultsHash", "lastResultsHash"},
                      Field<&Header::EvidenceHash>{13, "evidence_hash", "EvidenceHash", "evidenceHash"},
                      Field<&Header::ProposerAddress>{14, "proposer_address", "ProposerAddress", "proposerAddress"}};
  }
  ZULN_PROTO_RECORD_METHODS(Header)
};

struct Validator {
  platform::Bytes Address;
  int64_t Power = 0;
  platform::Bytes XXX_unrecognized;

  static constexpr std::string_view kName = "Validator";
  static constexpr std::string_view kFullName = "zidudodaro.abci.types.Validator";
  static constexpr int kIndex = 35;
  static constexpr auto Fields() {
    using platform::proto::Field;
    return std::tuple{Field<&Validator::Address>{1, "address", "Address", "address"},
                      Field<&Validator::Power>{3, "power", "Power", "power"}};
  }
  ZULN_PROTO_RECORD_METHODS(Validator)
};

struct VoteInfo {
  types::Validator Validator;
  bool SignedLastBlock = false;
  platform::Bytes XXX_unrecognized;

  static constexpr std::string_view kName = "VoteInfo";
  static constexpr std::string_view kFullName = "zidudodaro.abci.types.VoteInfo";
  static constexpr int kIndex = 37;
  static constexpr auto Fields() {
    using platform::proto::Field;
    return std::tuple{Field<&VoteInfo::Validator>{1, "validator", "Validator", "validator"},
                      Field<&VoteInfo::SignedLastBlock>{2, "signed_last_block", "SignedLastBlock", "signedLastBlock"}};
  }
  ZULN_PROTO_RECORD_METHODS(VoteInfo)
};

struct LastCommitInfo {
  int32_t Round = 0;
  std::vector<VoteInfo> Votes;
  platform::Bytes XXX_unrecognized;

  static constexpr std::string_view kName = "LastCommitInfo";
  static constexpr std::string_view kFullName = "zidudodaro.abci.types.LastCommitInfo";
  static constexpr int kIndex = 29;
  static constexpr auto Fields() {
    using platform::proto::Field;
    return std::tuple{Field<&LastCommitInfo::Round>{1, "round", "Round", "round"},
                      Field<&LastCommitInfo::Votes>{2, "votes", "Votes", "votes"}};
  }
  ZULN_PROTO_RECORD_METHODS(LastCommitInfo)
};

struct PubKey {
  std::string Type;
  platform::Bytes Data;
  platform::Bytes XXX_unrecognized;

  static constexpr std::string_view kName = "PubKey";
  static constexpr std::string_view kFullName = "zidudodaro.abci.types.PubKey";
  static constexpr int kIndex = 38;
  static constexpr auto Fields() {
    using platform::proto::Field;
    return std::tuple{Field<&PubKey::Type>{1, "type", "Type", "type"},
                      Field<&PubKey::Data>{2, "data", "Data", "data"}};
  }
  ZULN_PROTO_RECORD_METHODS(PubKey)
};

struct ValidatorUpdate {
  types::PubKey PubKey;
  int64_t Power = 0;
  platform::Bytes XXX_unrecognized;

  static constexpr std::string_view kName = "ValidatorUpdate";
  static constexpr std::string_view kFullName = "zidudodaro.abci.types.ValidatorUpdate";
  static constexpr int kIndex = 36;
  static constexpr auto Fields() {
    using platform::proto::Field;
    return std::tuple{Field<&ValidatorUpdate::PubKey>{1, "pub_key", "PubKey", "pubKey"},
                      Field<&ValidatorUpdate::Power>{2, "power", "Power", "power"}};
  }
  ZULN_PROTO_RECORD_METHODS(ValidatorUpdate)
};

struct Evidence {
  std::string Type;
  types::Validator Validator;
  int64_t Height = 0;
  platform::proto::Time Time;
  int64_t TotalVotingPower = 0;
  platform::Bytes XXX_unrecognized;

  static constexpr std::string_view kName = "Evidence";
  static constexpr std::string_view kFullName = "zidudodaro.abci.types.Evidence";
  static constexpr int kIndex = 39;
  static constexpr auto Fields() {
    using platform::proto::Field;
    return std::tuple{Field<&Evidence::Type>{1, "type", "Type", "type"},
                      Field<&Evidence::Validator>{2, "validator", "Validator", "validator"},
                      Field<&Evidence::Height>{3, "height", "Height", "height"},
                      Field<&Evidence::Time>{4, "time", "Time", "time"},
                      Field<&Evidence::TotalVotingPower>{5, "total_voting_power", "TotalVotingPower", "totalVotingPower"}};
  }
  ZULN_PROTO_RECORD_METHODS(Evidence)
};

struct Event {
  std::string Type;
  std::vector<libs::kv::Pair> Attributes;
  platform::Bytes XXX_unrecognized;

  static constexpr std::string_view kName = "Event";
  static constexpr std::string_view kFullName = "zidudodaro.abci.types.Event";
  static constexpr int kIndex = 30;
  static constexpr auto Fields() {
    using platform::proto::Field;
    return std::tuple{Field<&Event::Type>{1, "type", "Type", "type"},
                      Field<&Event::Attributes>{2, "attributes", "Attributes", "attributes"}};
  }
  ZULN_PROTO_RECORD_METHODS(Event)
  // JSON through the field names: "type" and "attributes" left out when empty (an empty event
  // is {}), each attribute in the pair's own JSON form. The reader takes the same names.
  std::string MarshalJSON() const;
  platform::Result<void> UnmarshalJSON(std::string_view json);
};

struct BlockParams {
  int64_t MaxBytes = 0;
  int64_t MaxGas = 0;
  platform::Bytes XXX_unrecognized;

  static constexpr std::string_view kName = "BlockParams";
  static constexpr std::string_view kFullName = "zidudodaro.abci.types.BlockParams";
  static constexpr int kIndex = 26;
  static constexpr auto Fields() {
    using platform::proto::Field;
    return std::tuple{Field<&BlockParams::MaxBytes>{1, "max_bytes", "MaxBytes", "maxBytes"},
                      Field<&BlockParams::MaxGas>{2, "max_gas", "MaxGas", "maxGas"}};
  }
  ZULN_PROTO_RECORD_METHODS(BlockParams)
};

struct EvidenceParams {
  int64_t MaxAgeNumBlocks = 0;
  std::chrono::nanoseconds MaxAgeDuration{0};
  platform::Bytes XXX_unrecognized;

  static constexpr std::string_view kName = "EvidenceParams";
  static constexpr std::string_view kFullName = "zidudodaro.abci.types.EvidenceParams";
  static constexpr int kIndex = 27;
  static constexpr auto Fields() {
    using platform::proto::Field;
    return std::tuple{Field<&EvidenceParams::MaxAgeNumBlocks>{1, "max_age_num_blocks", "MaxAgeNumBlocks", "maxAgeNumBlocks"},
                      Field<&EvidenceParams::MaxAgeDuration>{2, "max_age_duration", "MaxAgeDuration", "maxAgeDuration"}};
  }
  ZULN_PROTO_RECORD_METHODS(EvidenceParams)
};

struct ValidatorParams {
  std::vector<std::string> PubKeyTypes;
  platform::Bytes XXX_unrecognized;

  static constexpr std::string_view kName = "ValidatorParams";
  static constexpr std::string_view kFullName = "zidudodaro.abci.types.ValidatorParams";
  static constexpr int kIndex = 28;
  static constexpr auto Fields() {
    using platform::proto::Field;
    return std::tuple{Field<&ValidatorParams::PubKeyTypes>{1, "pub_key_types", "PubKeyTypes", "pubKeyTypes"}};
  }
  ZULN_PROTO_RECORD_METHODS(ValidatorParams)
};

struct ConsensusParams {
  std::optional<BlockParams> Block;
  std::optional<EvidenceParams> Evidence;
  std::optional<ValidatorParams> Validator;
  platform::Bytes XXX_unrecognized;

  static constexpr std::string_view kName = "ConsensusParams";
  static constexpr std::string_view kFullName = "zidudodaro.abci.types.ConsensusParams";
  static constexpr int kIndex = 25;
  static constexpr auto Fields() {
    using platform::proto::Field;
    return std::tuple{Field<&ConsensusParams::Block>{1, "block", "Block", "block"},
                      Field<&ConsensusParams::Evidence>{2, "evidence", "Evidence", "evidence"},
                      Field<&ConsensusParams::Validator>{3, "validator", "Validator", "validator"}};
  }
  ZULN_PROTO_RECORD_METHODS(ConsensusParams)
};

struct RequestEcho {
  std::string Message;
  platform::Bytes XXX_unrecognized;

  static constexpr std::string_view kName = "RequestEcho";
  static constexpr std::string_view kFullName = "zidudodaro.abci.types.RequestEcho";
  static constexpr int kIndex = 1;
  static constexpr auto Fields() {
    using platform::proto::Field;
    return std::tuple{Field<&RequestEcho::Message>{1, "message", "Message", "message"}};
  }
  ZULN_PROTO_RECORD_METHODS(RequestEcho)
};

struct RequestFlush {
  platform::Bytes XXX_unrecognized;

  static constexpr std::string_view kName = "RequestFlush";
  static constexpr std::string_view kFullName = "zidudodaro.abci.types.RequestFlush";
  static constexpr int kIndex = 2;
  static constexpr auto Fields() {
    using platform::proto::Field;
    return std::tuple{};
  }
  ZULN_PROTO_RECORD_METHODS(RequestFlush)
};

struct RequestInfo {
  std::string Version;
  uint64_t BlockVersion = 0;
  uint64_t P2PVersion = 0;
  platform::Bytes XXX_unrecognized;

  static constexpr std::string_view kName = "RequestInfo";
  static constexpr std::string_view kFullName = "zidudodaro.abci.types.RequestInfo";
  static constexpr int kIndex = 3;
  static constexpr auto Fields() {
    using platform::proto::Field;
    return std::tuple{Field<&RequestInfo::Version>{1, "version", "Version", "version"},
                      Field<&RequestInfo::BlockVersion>{2, "block_version", "BlockVersion", "blockVersion"},
                      Field<&RequestInfo::P2PVersion>{3, "p2p_version", "P2PVersion", "p2pVersion"}};
  }
  ZULN_PROTO_RECORD_METHODS(RequestInfo)
};

struct RequestSetOption {
  std::string Key;
  std::string Value;
  platform::Bytes XXX_unrecognized;

  static constexpr std::string_view kName = "RequestSetOption";
  static constexpr std::string_view kFullName = "zidudodaro.abci.types.RequestSetOption";
  static constexpr int kIndex = 4;
  static constexpr auto Fields() {
    using platform::proto::Field;
    return std::tuple{Field<&RequestSetOption::Key>{1, "key", "Key", "key"},
                      Field<&RequestSetOption::Value>{2, "value", "Value", "value"}};
  }
  ZULN_PROTO_RECORD_METHODS(RequestSetOption)
};

struct RequestInitChain {
  platform::proto::Time Time;
  std::string ChainId;
  std::optional<types::ConsensusParams> ConsensusParams;
  std::vector<ValidatorUpdate> Validators;
  platform::Bytes AppStateBytes;
  platform::Bytes XXX_unrecognized;

  static constexpr std::string_view kName = "RequestInitChain";
  static constexpr std::string_view kFullName = "zidudodaro.abci.types.RequestInitChain";
  static constexpr int kIndex = 5;
  static constexpr auto Fields() {
    using platform::proto::Field;
    return std::tuple{Field<&RequestInitChain::Time>{1, "time", "Time", "time"},
                      Field<&RequestInitChain::ChainId>{2, "chain_id", "ChainId", "chainId"},
                      Field<&RequestInitChain::ConsensusParams>{3, "consensus_params", "ConsensusParams", "consensusParams"},
                      Field<&RequestInitChain::Validators>{4, "validators", "Validators", "validators"},
                      Field<&RequestInitChain::AppStateBytes>{5, "app_state_bytes", "AppStateBytes", "appStateBytes"}};
  }
  ZULN_PROTO_RECORD_METHODS(RequestInitChain)
};

struct RequestQuery {
  platform::Bytes Data;
  std::string Path;
  int64_t Height = 0;
  bool Prove = false;
  platform::Bytes XXX_unrecognized;

  static constexpr std::string_view kName = "RequestQuery";
  static constexpr std::string_view kFullName = "zidudodaro.abci.types.RequestQuery";
  static constexpr int kIndex = 6;
  static constexpr auto Fields() {
    using platform::proto::Field;
    return std::tuple{Field<&RequestQuery::Data>{1, "data", "Data", "data"},
                      Field<&RequestQuery::Path>{2, "path", "Path", "path"},
                      Field<&RequestQuery::Height>{3, "height", "Height", "height"},
                      Field<&RequestQuery::Prove>{4, "prove", "Prove", "prove"}};
  }
  ZULN_PROTO_RECORD_METHODS(RequestQuery)
};

struct RequestBeginBlock {
  platform::Bytes Hash;
  types::Header Header;
  types::LastCommitInfo LastCommitInfo;
  std::vector<types::Evidence> ByzantineValidators;
  platform::Bytes XXX_unrecognized;

  static constexpr std::string_view kName = "RequestBeginBlock";
  static constexpr std::string_view kFullName = "zidudodaro.abci.types.RequestBeginBlock";
  static constexpr int kIndex = 7;
  static constexpr auto Fields() {
    using platform::proto::Field;
    return std::tuple{Field<&RequestBeginBlock::Hash>{1, "hash", "Hash", "hash"},
                      Field<&RequestBeginBlock::Header>{2, "header", "Header", "header"},
                      Field<&RequestBeginBlock::LastCommitInfo>{3, "last_commit_info", "LastCommitInfo", "lastCommitInfo"},
                      Field<&RequestBeginBlock::ByzantineValidators>{4, "byzantine_validators", "ByzantineValidators", "byzantineValidators"}};
  }
  ZULN_PROTO_RECORD_METHODS(RequestBeginBlock)
};

struct RequestCheckTx {
  platform::Bytes Tx;
  CheckTxType Type = CheckTxType::New;
  platform::Bytes XXX_unrecognized;

  static constexpr std::string_view kName = "RequestCheckTx";
  static constexpr std::string_view kFullName = "zidudodaro.abci.types.RequestCheckTx";
  static constexpr int kIndex = 8;
  static constexpr auto Fields() {
    using platform::proto::Field;
    return std::tuple{Field<&RequestCheckTx::Tx>{1, "tx", "Tx", "tx"},
                      Field<&RequestCheckTx::Type>{2, "type", "Type", "type"}};
  }
  ZULN_PROTO_RECORD_METHODS(RequestCheckTx)
};

struct RequestDeliverTx {
  platform::Bytes Tx;
  platform::Bytes XXX_unrecognized;

  static constexpr std::string_view kName = "RequestDeliverTx";
  static constexpr std::string_view kFullName = "zidudodaro.abci.types.RequestDeliverTx";
  static constexpr int kIndex = 9;
  static constexpr auto Fields() {
    using platform::proto::Field;
    return std::tuple{Field<&RequestDeliverTx::Tx>{1, "tx", "Tx", "tx"}};
  }
  ZULN_PROTO_RECORD_METHODS(RequestDeliverTx)
};

struct RequestEndBlock {
  int64_t Height = 0;
  // Outcome of each transaction of the block, filled in process by block execution: never
  // encoded, decoded or compared; shown by String. Copies of the request share the map.
  std::shared_ptr<StatusMap> Status;
  static void AppendExtraText(std::string& out, const RequestEndBlock& m);
  platform::Bytes XXX_unrecognized;

  static constexpr std::string_view kName = "RequestEndBlock";
  static constexpr std::string_view kFullName = "zidudodaro.abci.types.RequestEndBlock";
  static constexpr int kIndex = 10;
  static constexpr auto Fields() {
    using platform::proto::Field;
    return std::tuple{Field<&RequestEndBlock::Height>{1, "height", "Height", "height"}};
  }
  ZULN_PROTO_RECORD_METHODS(RequestEndBlock)
};

struct RequestCommit {
  platform::Bytes XXX_unrecognized;

  static constexpr std::string_view kName = "RequestCommit";
  static constexpr std::string_view kFullName = "zidudodaro.abci.types.RequestCommit";
  static constexpr int kIndex = 11;
  static constexpr auto Fields() {
    using platform::proto::Field;
    return std::tuple{};
  }
  ZULN_PROTO_RECORD_METHODS(RequestCommit)
};

struct ResponseException {
  std::string Error;
  platform::Bytes XXX_unrecognized;

  static constexpr std::string_view kName = "ResponseException";
  static constexpr std::string_view kFullName = "zidudodaro.abci.types.ResponseException";
  static constexpr int kIndex = 13;
  static constexpr auto Fields() {
    using platform::proto::Field;
    return std::tuple{Field<&ResponseException::Error>{1, "error", "Error", "error"}};
  }
  ZULN_PROTO_RECORD_METHODS(ResponseException)
};

struct ResponseEcho {
  std::string Message;
  platform::Bytes XXX_unrecognized;

  static constexpr std::string_view kName = "ResponseEcho";
  static constexpr std::string_view kFullName = "zidudodaro.abci.types.ResponseEcho";
  static constexpr int kIndex = 14;
  static constexpr auto Fields() {
    using platform::proto::Field;
    return std::tuple{Field<&ResponseEcho::Message>{1, "message", "Message", "message"}};
  }
  ZULN_PROTO_RECORD_METHODS(ResponseEcho)
};

struct ResponseFlush {
  platform::Bytes XXX_unrecognized;

  static constexpr std::string_view kName = "ResponseFlush";
  static constexpr std::string_view kFullName = "zidudodaro.abci.types.ResponseFlush";
  static constexpr int kIndex = 15;
  static constexpr auto Fields() {
    using platform::proto::Field;
    return std::tuple{};
  }
  ZULN_PROTO_RECORD_METHODS(ResponseFlush)
};

struct ResponseInfo {
  std::string Data;
  std::string Version;
  uint64_t AppVersion = 0;
  int64_t LastBlockHeight = 0;
  platform::Bytes LastBlockAppHash;
  platform::Bytes XXX_unrecognized;

  static constexpr std::string_view kName = "ResponseInfo";
  static constexpr std::string_view kFullName = "zidudodaro.abci.types.ResponseInfo";
  static constexpr int kIndex = 16;
  static constexpr auto Fields() {
    using platform::proto::Field;
    return std::tuple{Field<&ResponseInfo::Data>{1, "data", "Data", "data"},
                      Field<&ResponseInfo::Version>{2, "version", "Version", "version"},
                      Field<&ResponseInfo::AppVersion>{3, "app_version", "AppVersion", "appVersion"},
                      Field<&ResponseInfo::LastBlockHeight>{4, "last_block_height", "LastBlockHeight", "lastBlockHeight"},
                      Field<&ResponseInfo::LastBlockAppHash>{5, "last_block_app_hash", "LastBlockAppHash", "lastBlockAppHash"}};
  }
  ZULN_PROTO_RECORD_METHODS(ResponseInfo)
};

struct ResponseSetOption {
  uint32_t Code = 0;
  std::string Log;
  std::string Info;
  platform::Bytes XXX_unrecognized;

  static constexpr std::string_view kName = "ResponseSetOption";
  static constexpr std::string_view kFullName = "zidudodaro.abci.types.ResponseSetOption";
  static constexpr int kIndex = 17;
  static constexpr auto Fields() {
    using platform::proto::Field;
    return std::tuple{Field<&ResponseSetOption::Code>{1, "code", "Code", "code"},
                      Field<&ResponseSetOption::Log>{3, "log", "Log", "log"},
                      Field<&ResponseSetOption::Info>{4, "info", "Info", "info"}};
  }
  ZULN_PROTO_RECORD_METHODS(ResponseSetOption)
  // Protobuf JSON mapping: every field under its JSON name, defaults included.
  std::string MarshalJSON() const;
  platform::Result<void> UnmarshalJSON(std::string_view json);
};

struct ResponseInitChain {
  std::optional<types::ConsensusParams> ConsensusParams;
  std::vector<ValidatorUpdate> Validators;
  platform::Bytes XXX_unrecognized;

  static constexpr std::string_view kName = "ResponseInitChain";
  static constexpr std::string_view kFullName = "zidudodaro.abci.types.ResponseInitChain";
  static constexpr int kIndex = 18;
  static constexpr auto Fields() {
    using platform::proto::Field;
    return std::tuple{Field<&ResponseInitChain::ConsensusParams>{1, "consensus_params", "ConsensusParams", "consensusParams"},
                      Field<&ResponseInitChain::Validators>{2, "validators", "Validators", "validators"}};
  }
  ZULN_PROTO_RECORD_METHODS(ResponseInitChain)
};

struct ResponseQuery {
  uint32_t Code = 0;
  std::string Log;
  std::string Info;
  int64_t Index = 0;
  platform::Bytes Key;
  platform::Bytes Value;
  std::optional<types::Proof> Proof;
  int64_t Height = 0;
  std::string Codespace;
  bool IsOK() const { return Code == 0; }
  bool IsErr() const { return Code != 0; }
  platform::Bytes XXX_unrecognized;

  static constexpr std::string_view kName = "ResponseQuery";
  static constexpr std::string_view kFullName = "zidudodaro.abci.types.ResponseQuery";
  static constexpr int kIndex = 19;
  static constexpr auto Fields() {
    using platform::proto::Field;
    return std::tuple{Field<&ResponseQuery::Code>{1, "code", "Code", "code"},
                      Field<&ResponseQuery::Log>{3, "log", "Log", "log"},
                      Field<&ResponseQuery::Info>{4, "info", "Info", "info"},
                      Field<&ResponseQuery::Index>{5, "index", "Index", "index"},
                      Field<&ResponseQuery::Key>{6, "key", "Key", "key"},
                      Field<&ResponseQuery::Value>{7, "value", "Value", "value"},
                      Field<&ResponseQuery::Proof>{8, "proof", "Proof", "proof"},
                      Field<&ResponseQuery::Height>{9, "height", "Height", "height"},
                      Field<&ResponseQuery::Codespace>{10, "codespace", "Codespace", "codespace"}};
  }
  ZULN_PROTO_RECORD_METHODS(ResponseQuery)
  // Protobuf JSON mapping: every field under its JSON name, defaults included.
  std::string MarshalJSON() const;
  platform::Result<void> UnmarshalJSON(std::string_view json);
};

struct ResponseBeginBlock {
  std::vector<Event> Events;
  platform::Bytes XXX_unrecognized;

  static constexpr std::string_view kName = "ResponseBeginBlock";
  static constexpr std::string_view kFullName = "zidudodaro.abci.types.ResponseBeginBlock";
  static constexpr int kIndex = 20;
  static constexpr auto Fields() {
    using platform::proto::Field;
    return std::tuple{Field<&ResponseBeginBlock::Events>{1, "events", "Events", "events"}};
  }
  ZULN_PROTO_RECORD_METHODS(ResponseBeginBlock)
};

struct ResponseCheckTx {
  uint32_t Code = 0;
  platform::Bytes Data;
  std::string Log;
  std::string Info;
  int64_t GasWanted = 0;
  int64_t GasUsed = 0;
  std::vector<Event> Events;
  std::string Codespace;
  bool IsOK() const { return Code == 0; }
  bool IsErr() const { return Code != 0; }
  platform::Bytes XXX_unrecognized;

  static constexpr std::string_view kName = "ResponseCheckTx";
  static constexpr std::string_view kFullName = "zidudodaro.abci.types.ResponseCheckTx";
  static constexpr int kIndex = 21;
  static constexpr auto Fields() {
    using platform::proto::Field;
    return std::tuple{Field<&ResponseCheckTx::Code>{1, "code", "Code", "code"},
                      Field<&ResponseCheckTx::Data>{2, "data", "Data", "data"},
                      Field<&ResponseCheckTx::Log>{3, "log", "Log", "log"},
                      Field<&ResponseCheckTx::Info>{4, "info", "Info", "info"},
                      Field<&ResponseCheckTx::GasWanted>{5, "gas_wanted", "GasWanted", "gasWanted"},
                      Field<&ResponseCheckTx::GasUsed>{6, "gas_used", "GasUsed", "gasUsed"},
                      Field<&ResponseCheckTx::Events>{7, "events", "Events", "events"},
                      Field<&ResponseCheckTx::Codespace>{8, "codespace", "Codespace", "codespace"}};
  }
  ZULN_PROTO_RECORD_METHODS(ResponseCheckTx)
  // Protobuf JSON mapping: every field under its JSON name, defaults included.
  std::string MarshalJSON() const;
  platform::Result<void> UnmarshalJSON(std::string_view json);
};

struct ResponseDeliverTx {
  uint32_t Code = 0;
  platform::Bytes Data;
  std::string Log;
  std::string Info;
  int64_t GasWanted = 0;
  int64_t GasUsed = 0;
  std::vector<Event> Events;
  std::string Codespace;
  bool IsOK() const { return Code == 0; }
  bool IsErr() const { return Code != 0; }
  platform::Bytes XXX_unrecognized;

  static constexpr std::string_view kName = "ResponseDeliverTx";
  static constexpr std::string_view kFullName = "zidudodaro.abci.types.ResponseDeliverTx";
  static constexpr int kIndex = 22;
  static constexpr auto Fields() {
    using platform::proto::Field;
    return std::tuple{Field<&ResponseDeliverTx::Code>{1, "code", "Code", "code"},
                      Field<&ResponseDeliverTx::Data>{2, "data", "Data", "data"},
                      Field<&ResponseDeliverTx::Log>{3, "log", "Log", "log"},
                      Field<&ResponseDeliverTx::Info>{4, "info", "Info", "info"},
                      Field<&ResponseDeliverTx::GasWanted>{5, "gas_wanted", "GasWanted", "gasWanted"},
                      Field<&ResponseDeliverTx::GasUsed>{6, "gas_used", "GasUsed", "gasUsed"},
                      Field<&ResponseDeliverTx::Events>{7, "events", "Events", "events"},
                      Field<&ResponseDeliverTx::Codespace>{8, "codespace", "Codespace", "codespace"}};
  }
  ZULN_PROTO_RECORD_METHODS(ResponseDeliverTx)
  // Protobuf JSON mapping: every field under its JSON name, defaults included.
  std::string MarshalJSON() const;
  platform::Result<void> UnmarshalJSON(std::string_view json);
};

struct ResponseEndBlock {
  std::vector<ValidatorUpdate> ValidatorUpdates;
  std::optional<types::ConsensusParams> ConsensusParamUpdates;
  std::vector<Event> Events;
  platform::Bytes XXX_unrecognized;

  static constexpr std::string_view kName = "ResponseEndBlock";
  static constexpr std::string_view kFullName = "zidudodaro.abci.types.ResponseEndBlock";
  static constexpr int kIndex = 23;
  static constexpr auto Fields() {
    using platform::proto::Field;
    return std::tuple{Field<&ResponseEndBlock::ValidatorUpdates>{1, "validator_updates", "ValidatorUpdates", "validatorUpdates"},
                      Field<&ResponseEndBlock::ConsensusParamUpdates>{2, "consensus_param_updates", "ConsensusParamUpdates", "consensusParamUpdates"},
                      Field<&ResponseEndBlock::Events>{3, "events", "Events", "events"}};
  }
  ZULN_PROTO_RECORD_METHODS(ResponseEndBlock)
};

struct ResponseCommit {
  platform::Bytes Data;
  platform::Bytes XXX_unrecognized;

  static constexpr std::string_view kName = "ResponseCommit";
  static constexpr std::string_view kFullName = "zidudodaro.abci.types.ResponseCommit";
  static constexpr int kIndex = 24;
  static constexpr auto Fields() {
    using platform::proto::Field;
    return std::tuple{Field<&ResponseCommit::Data>{2, "data", "Data", "data"}};
  }
  ZULN_PROTO_RECORD_METHODS(ResponseCommit)
  // Protobuf JSON mapping: every field under its JSON name, defaults included.
  std::string MarshalJSON() const;
  platform::Result<void> UnmarshalJSON(std::string_view json);
};

// ---------------------------------------------------------------------------------------------
// Envelopes. `Value` holds no kind or one wrapper record; a wrapper holds its inner message,
// which may itself be absent (a kind chosen without a message).

#define ZULN_ABCI_KIND(Wrapper, Member, InnerType, Number, SchemaName, JSONName)        \
  struct Wrapper {                                                                      \
    std::optional<InnerType> Member;                                                    \
    static constexpr int32_t kNumber = Number;                                          \
    static constexpr std::string_view kName = SchemaName;                               \
    static constexpr std::string_view kMember = #Member;                                \
    static constexpr std::string_view kJSON = JSONName;                                 \
    static std::optional<InnerType>& Inner(Wrapper& w) { return w.Member; }             \
    static const std::optional<InnerType>& Inner(const Wrapper& w) { return w.Member; } \
  };

ZULN_ABCI_KIND(Request_Echo, Echo, RequestEcho, 2, "echo", "echo")
ZULN_ABCI_KIND(Request_Flush, Flush, RequestFlush, 3, "flush", "flush")
ZULN_ABCI_KIND(Request_Info, Info, RequestInfo, 4, "info", "info")
ZULN_ABCI_KIND(Request_SetOption, SetOption, RequestSetOption, 5, "set_option", "setOption")
ZULN_ABCI_KIND(Request_InitChain, InitChain, RequestInitChain, 6, "init_chain", "initChain")
ZULN_ABCI_KIND(Request_Query, Query, RequestQuery, 7, "query", "query")
ZULN_ABCI_KIND(Request_BeginBlock, BeginBlock, RequestBeginBlock, 8, "begin_block", "beginBlock")
ZULN_ABCI_KIND(Request_CheckTx, CheckTx, RequestCheckTx, 9, "check_tx", "checkTx")
ZULN_ABCI_KIND(Request_DeliverTx, DeliverTx, RequestDeliverTx, 19, "deliver_tx", "deliverTx")
ZULN_ABCI_KIND(Request_EndBlock, EndBlock, RequestEndBlock, 11, "end_block", "endBlock")
ZULN_ABCI_KIND(Request_Commit, Commit, RequestCommit, 12, "commit", "commit")

ZULN_ABCI_KIND(Response_Exception, Exception, ResponseException, 1, "exception", "exception")
ZULN_ABCI_KIND(Response_Echo, Echo, ResponseEcho, 2, "echo", "echo")
ZULN_ABCI_KIND(Response_Flush, Flush, ResponseFlush, 3, "flush", "flush")
ZULN_ABCI_KIND(Response_Info, Info, ResponseInfo, 4, "info", "info")
ZULN_ABCI_KIND(Response_SetOption, SetOption, ResponseSetOption, 5, "set_option", "setOption")
ZULN_ABCI_KIND(Response_InitChain, InitChain, ResponseInitChain, 6, "init_chain", "initChain")
ZULN_ABCI_KIND(Response_Query, Query, ResponseQuery, 7, "query", "query")
ZULN_ABCI_KIND(Response_BeginBlock, BeginBlock, ResponseBeginBlock, 8, "begin_block", "beginBlock")
ZULN_ABCI_KIND(Response_CheckTx, CheckTx, ResponseCheckTx, 9, "check_tx", "checkTx")
ZULN_ABCI_KIND(Response_DeliverTx, DeliverTx, ResponseDeliverTx, 10, "deliver_tx", "deliverTx")
ZULN_ABCI_KIND(Response_EndBlock, EndBlock, ResponseEndBlock, 11, "end_block", "endBlock")
ZULN_ABCI_KIND(Response_Commit, Commit, ResponseCommit, 12, "commit", "commit")

#undef ZULN_ABCI_KIND

struct Request {
  std::variant<std::monostate, Request_Echo, Request_Flush, Request_Info, Request_SetOption,
               Request_InitChain, Request_Query, Request_BeginBlock, Request_CheckTx,
               Request_DeliverTx, Request_EndBlock, Request_Commit>
      Value;
  platform::Bytes XXX_unrecognized;

  static constexpr bool kEnvelope = true;
  static constexpr std::string_view kName = "Request";
  static constexpr std::string_view kFullName = "zidudodaro.abci.types.Request";
  static constexpr int kIndex = 0;
  ZULN_PROTO_RECORD_METHODS(Request)

  // The inner message of the kind held, or null when the envelope holds another kind or the
  // kind's message is absent.
  const RequestEcho* GetEcho() const { return Get<Request_Echo>(); }
  const RequestFlush* GetFlush() const { return Get<Request_Flush>(); }
  const RequestInfo* GetInfo() const { return Get<Request_Info>(); }
  const RequestSetOption* GetSetOption() const { return Get<Request_SetOption>(); }
  const RequestInitChain* GetInitChain() const { return Get<Request_InitChain>(); }
  const RequestQuery* GetQuery() const { return Get<Request_Query>(); }
  const RequestBeginBlock* GetBeginBlock() const { return Get<Request_BeginBlock>(); }
  const RequestCheckTx* GetCheckTx() const { return Get<Request_CheckTx>(); }
  const RequestDeliverTx* GetDeliverTx() const { return Get<Request_DeliverTx>(); }
  const RequestEndBlock* GetEndBlock() const { return Get<Request_EndBlock>(); }
  const RequestCommit* GetCommit() const { return Get<Request_Commit>(); }

 private:
  template <class W>
  auto Get() const -> decltype(&*W::Inner(std::declval<const W&>())) {
    const W* w = std::get_if<W>(&Value);
    return w && W::Inner(*w) ? &*W::Inner(*w) : nullptr;
  }
};

struct Response {
  std::variant<std::monostate, Response_Exception, Response_Echo, Response_Flush, Response_Info,
               Response_SetOption, Response_InitChain, Response_Query, Response_BeginBlock,
               Response_CheckTx, Response_DeliverTx, Response_EndBlock, Response_Commit>
      Value;
  platform::Bytes XXX_unrecognized;

  static constexpr bool kEnvelope = true;
  static constexpr std::string_view kName = "Response";
  static constexpr std::string_view kFullName = "zidudodaro.abci.types.Response";
  static constexpr int kIndex = 12;
  ZULN_PROTO_RECORD_METHODS(Response)

  const ResponseException* GetException() const { return Get<Response_Exception>(); }
  const ResponseEcho* GetEcho() const { return Get<Response_Echo>(); }
  const ResponseFlush* GetFlush() const { return Get<Response_Flush>(); }
  const ResponseInfo* GetInfo() const { return Get<Response_Info>(); }
  const ResponseSetOption* GetSetOption() const { return Get<Response_SetOption>(); }
  const ResponseInitChain* GetInitChain() const { return Get<Response_InitChain>(); }
  const ResponseQuery* GetQuery() const { return Get<Response_Query>(); }
  const ResponseBeginBlock* GetBeginBlock() const { return Get<Response_BeginBlock>(); }
  const ResponseCheckTx* GetCheckTx() const { return Get<Response_CheckTx>(); }
  const ResponseDeliverTx* GetDeliverTx() const { return Get<Response_DeliverTx>(); }
  const ResponseEndBlock* GetEndBlock() const { return Get<Response_EndBlock>(); }
  const ResponseCommit* GetCommit() const { return Get<Response_Commit>(); }

 private:
  template <class W>
  auto Get() const -> decltype(&*W::Inner(std::declval<const W&>())) {
    const W* w = std::get_if<W>(&Value);
    return w && W::Inner(*w) ? &*W::Inner(*w) : nullptr;
  }
};

// Envelopes of one kind around a copy of the given record (echo: a record with the message;
// flush and commit: an empty record).
Request ToRequestEcho(std::string message);
Request ToRequestFlush();
Request ToRequestInfo(const RequestInfo& req);
Request ToRequestSetOption(const RequestSetOption& req);
Request ToRequestDeliverTx(const RequestDeliverTx& req);
Request ToRequestCheckTx(const RequestCheckTx& req);
Request ToRequestQuery(const RequestQuery& req);
Request ToRequestCommit();
Request ToRequestInitChain(const RequestInitChain& req);
Request ToRequestBeginBlock(const RequestBeginBlock& req);
Request ToRequestEndBlock(const RequestEndBlock& req);

Response ToResponseEcho(std::string message);
Response ToResponseFlush();
Response ToResponseInfo(ResponseInfo res);
Response ToResponseSetOption(ResponseSetOption res);
Response ToResponseDeliverTx(ResponseDeliverTx res);
Response ToResponseCheckTx(ResponseCheckTx res);
Response ToResponseQuery(ResponseQuery res);
Response ToResponseCommit(ResponseCommit res);
Response ToResponseInitChain(ResponseInitChain res);
Response ToResponseBeginBlock(ResponseBeginBlock res);
Response ToResponseEndBlock(ResponseEndBlock res);

// Orders validator updates by the bytes of their public keys (unsigned, a proper prefix first);
// key type and power take no part. The sort is stable: updates with equal key bytes keep their
// order.
class ValidatorUpdates {
 public:
  std::vector<ValidatorUpdate> items;

  size_t Len() const { return items.size(); }
  bool Less(size_t i, size_t j) const;
  void Swap(size_t i, size_t j) { std::swap(items[i], items[j]); }
  void Sort();
};

// Records one delivery's outcome in the end-block status map under the transaction's hash.
// A transaction that occurs more than once in a block keeps success once any of its deliveries
// succeeded, so a success is never recorded as a failure.
void RecordTxStatus(StatusMap& status, platform::ByteView tx, uint32_t code);

// Fills the registries with the schema's enumeration, its 40 message names and its file name.
// Called once at start, before other threads run. A second registration of the enumeration
// raises a Panic "proto: duplicate enum registered: zidudodaro.abci.types.CheckTxType".
void RegisterTypes();

}  // namespace engine::abci::types
