// Result records of the engine's RPC routes, as the route handlers return them and the typed
// client decodes them. Each record declares its Amino form once (field order, numbers and JSON
// keys); the JSON is the Amino JSON encoding of the RPC codec (RegisterAmino). Plain values; any
// thread may use its own copy.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/abci/types/types.h"
#include "engine/crypto/crypto.h"
#include "engine/libs/bytes/hex_bytes.h"
#include "engine/p2p/conn/connection.h"
#include "engine/p2p/node_info.h"
#include "engine/types/abci_amino.h"
#include "engine/types/block.h"
#include "engine/types/events.h"
#include "engine/types/genesis.h"
#include "engine/types/params.h"
#include "engine/types/tx.h"
#include "engine/types/validator.h"
#include "platform/amino/fields.h"
#include "platform/amino/json.h"
#include "platform/gotext/time.h"
#include "platform/json/record.h"

namespace platform::amino {
class Codec;

// A transaction's inclusion proof: root hash, the transaction and the Merkle proof.
template <>
struct ExternalFields<engine::types::TxProof> {
  static constexpr auto AminoFields() {
    using P = engine::types::TxProof;
    return Fields("types.TxProof", Field(1, "root_hash", &P::RootHash), Field(2, "data", &P::Data),
                  Field(3, "proof", &P::Proof));
  }
};


// The application's answers to checks and queries in their protobuf JSON form (every field
// under its JSON name), as the deliveries are written.
template <class T>
  requires(std::same_as<T, engine::abci::types::ResponseCheckTx> || std::same_as<T, engine::abci::types::ResponseQuery>)
struct Json<T> {
  static bool IsEmpty(const T&) { return false; }
  static void Encode(const Codec&, const T& v, json::Writer& w) { w.Raw(v.MarshalJSON(), "json: error calling MarshalJSON: "); }
  static Result<void> Decode(const Codec&, const json::Node& n, T& v) {
    v = T{};
    if (n.IsNull()) return {};
    return v.UnmarshalJSON(n.raw);
  }
};

// The application's information answer: its fields under their names, empty ones left out.
template <>
struct ExternalFields<engine::abci::types::ResponseInfo> {
  static constexpr auto AminoFields() {
    using I = engine::abci::types::ResponseInfo;
    return Fields("types.ResponseInfo", Field(1, "data", &I::Data).OmitEmpty(),
                  Field(2, "version", &I::Version).OmitEmpty(), Field(3, "app_version", &I::AppVersion).OmitEmpty(),
                  Field(4, "last_block_height", &I::LastBlockHeight).OmitEmpty(),
                  Field(5, "last_block_app_hash", &I::LastBlockAppHash).OmitEmpty());
  }
};

}  // namespace platform::amino

namespace engine::rpc::core::types {

// Already encoded JSON, written as it is (the consensus round state and peer states).
struct RawJSON {
  std::string text;
  bool empty() const { return text.empty(); }
  platform::Result<std::string> MarshalJSON() const { return text.empty() ? std::string("null") : text; }
  platform::Result<void> UnmarshalJSON(std::string_view s) {
    text.assign(s);
    return {};
  }
};

// Registers the event payload kinds and the block record kinds on `cdc`: the codec with which the
// server encodes results and decodes arguments, and with which the client decodes results.
void RegisterAmino(platform::amino::Codec& cdc);

// A stored transaction as the transaction query route returns it.
struct ResultTx {
  libs::bytes::HexBytes Hash;
  int64_t Height = 0;
  uint32_t Index = 0;  // position of the transaction in its block
  abci::types::ResponseDeliverTx TxResult;
  engine::types::Tx Tx;
  std::optional<engine::types::TxProof> Proof;  // only when asked for; left out of JSON otherwise

  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("core_types.ResultTx", a::Field(1, "hash", &ResultTx::Hash),
                     a::Field(2, "height", &ResultTx::Height),
                     a::Field(3, "index", &ResultTx::Index),
                     a::Field(4, "tx_result", &ResultTx::TxResult),
                     a::Field(5, "tx", &ResultTx::Tx),
                     a::Field(6, "proof", &ResultTx::Proof).OmitEmpty());
  }
};

// The answer of the sync and async broadcast routes. In sync mode Code, Data and Log are those
// of the mempool check; in async mode only Hash is set.
struct ResultBroadcastTx {
  uint32_t Code = 0;
  libs::bytes::HexBytes Data;
  std::string Log;
  libs::bytes::HexBytes Hash;  // SHA-256 of the transaction's bytes

  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("core_types.ResultBroadcastTx", a::Field(1, "code", &ResultBroadcastTx::Code),
                     a::Field(2, "data", &ResultBroadcastTx::Data),
                     a::Field(3, "log", &ResultBroadcastTx::Log),
                     a::Field(4, "hash", &ResultBroadcastTx::Hash));
  }
};

// The answer of the broadcast-and-commit route. When the mempool check fails it holds the check
// answer and the hash only: DeliverTx stays empty and Height 0.
struct ResultBroadcastTxCommit {
  abci::types::ResponseCheckTx CheckTx;
  abci::types::ResponseDeliverTx DeliverTx;
  libs::bytes::HexBytes Hash;
  int64_t Height = 0;  // height of the block that holds the transaction

  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("core_types.ResultBroadcastTxCommit",
                     a::Field(1, "check_tx", &ResultBroadcastTxCommit::CheckTx),
                     a::Field(2, "deliver_tx", &ResultBroadcastTxCommit::DeliverTx),
                     a::Field(3, "hash", &ResultBroadcastTxCommit::Hash),
                     a::Field(4, "height", &ResultBroadcastTxCommit::Height));
  }
};

// Paged list of block metas, newest first.
struct ResultBlockchainInfo {
  int64_t LastHeight = 0;
  std::vector<engine::types::BlockMeta> BlockMetas;

  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("core_types.ResultBlockchainInfo",
                     a::Field(1, "last_height", &ResultBlockchainInfo::LastHeight),
                     a::Field(2, "block_metas", &ResultBlockchainInfo::BlockMetas));
  }
};

struct ResultGenesis {
  std::shared_ptr<engine::types::GenesisDoc> Genesis;

  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("core_types.ResultGenesis", a::Field(1, "genesis", &ResultGenesis::Genesis));
  }
};

struct ResultBlock {
  engine::types::BlockID BlockID;
  std::shared_ptr<engine::types::Block> Block;

  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("core_types.ResultBlock", a::Field(1, "block_id", &ResultBlock::BlockID),
                     a::Field(2, "block", &ResultBlock::Block));
  }
};

// A header with its commit; canonical when the commit is the one stored with the next block.
struct ResultCommit {
  engine::types::SignedHeader SignedHeader;
  bool CanonicalCommit = false;

  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("core_types.ResultCommit", a::Field(1, "signed_header", &ResultCommit::SignedHeader),
                     a::Field(2, "canonical", &ResultCommit::CanonicalCommit));
  }
};

struct ResultBlockResults {
  int64_t Height = 0;
  std::vector<abci::types::ResponseDeliverTx> TxsResults;
  std::vector<abci::types::Event> BeginBlockEvents;
  std::vector<abci::types::Event> EndBlockEvents;
  std::vector<abci::types::ValidatorUpdate> ValidatorUpdates;
  std::optional<abci::types::ConsensusParams> ConsensusParamUpdates;

  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("core_types.ResultBlockResults", a::Field(1, "height", &ResultBlockResults::Height),
                     a::Field(2, "txs_results", &ResultBlockResults::TxsResults),
                     a::Field(3, "begin_block_events", &ResultBlockResults::BeginBlockEvents),
                     a::Field(4, "end_block_events", &ResultBlockResults::EndBlockEvents),
                     a::Field(5, "validator_updates", &ResultBlockResults::ValidatorUpdates),
                     a::Field(6, "consensus_param_updates", &ResultBlockResults::ConsensusParamUpdates));
  }
};

struct SyncInfo {
  libs::bytes::HexBytes LatestBlockHash;
  libs::bytes::HexBytes LatestAppHash;
  int64_t LatestBlockHeight = 0;
  platform::gotext::Time LatestBlockTime;
  bool CatchingUp = false;

  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("core_types.SyncInfo", a::Field(1, "latest_block_hash", &SyncInfo::LatestBlockHash),
                     a::Field(2, "latest_app_hash", &SyncInfo::LatestAppHash),
                     a::Field(3, "latest_block_height", &SyncInfo::LatestBlockHeight),
                     a::Field(4, "latest_block_time", &SyncInfo::LatestBlockTime),
                     a::Field(5, "catching_up", &SyncInfo::CatchingUp));
  }
};

struct ValidatorInfo {
  libs::bytes::HexBytes Address;
  crypto::PubKeyPtr PubKey;
  int64_t VotingPower = 0;

  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("core_types.ValidatorInfo", a::Field(1, "address", &ValidatorInfo::Address),
                     a::Field(2, "pub_key", &ValidatorInfo::PubKey),
                     a::Field(3, "voting_power", &ValidatorInfo::VotingPower));
  }
};

struct ResultStatus {
  p2p::DefaultNodeInfo NodeInfo;
  types::SyncInfo SyncInfo;
  types::ValidatorInfo ValidatorInfo;

  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("core_types.ResultStatus", a::Field(1, "node_info", &ResultStatus::NodeInfo),
                     a::Field(2, "sync_info", &ResultStatus::SyncInfo),
                     a::Field(3, "validator_info", &ResultStatus::ValidatorInfo));
  }
};

// True when the status is present and its node announces the transaction index exactly "on".
bool TxIndexEnabled(const ResultStatus* status);

// A rate monitor's reading as the connection status shows it.
struct MonitorStatus {
  bool Active = false;
  platform::gotext::Time Start;
  int64_t Duration = 0;  // nanoseconds
  int64_t Idle = 0;      // nanoseconds
  int64_t Bytes = 0;
  int64_t Samples = 0;
  int64_t InstRate = 0;
  int64_t CurRate = 0;
  int64_t AvgRate = 0;
  int64_t PeakRate = 0;
  int64_t BytesRem = 0;
  int64_t TimeRem = 0;  // nanoseconds
  uint32_t Progress = 0;

  static MonitorStatus From(const libs::flowrate::Status& s);
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("flowrate.Status", a::Field(1, "Active", &MonitorStatus::Active),
                     a::Field(2, "Start", &MonitorStatus::Start), a::Field(3, "Duration", &MonitorStatus::Duration),
                     a::Field(4, "Idle", &MonitorStatus::Idle), a::Field(5, "Bytes", &MonitorStatus::Bytes),
                     a::Field(6, "Samples", &MonitorStatus::Samples),
                     a::Field(7, "InstRate", &MonitorStatus::InstRate),
                     a::Field(8, "CurRate", &MonitorStatus::CurRate), a::Field(9, "AvgRate", &MonitorStatus::AvgRate),
                     a::Field(10, "PeakRate", &MonitorStatus::PeakRate),
                     a::Field(11, "BytesRem", &MonitorStatus::BytesRem),
                     a::Field(12, "TimeRem", &MonitorStatus::TimeRem),
                     a::Field(13, "Progress", &MonitorStatus::Progress));
  }
};

struct ChannelStatus {
  uint8_t ID = 0;
  int64_t SendQueueCapacity = 0;
  int64_t SendQueueSize = 0;
  int64_t Priority = 0;
  int64_t RecentlySent = 0;

  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("conn.ChannelStatus", a::Field(1, "ID", &ChannelStatus::ID),
                     a::Field(2, "SendQueueCapacity", &ChannelStatus::SendQueueCapacity),
                     a::Field(3, "SendQueueSize", &ChannelStatus::SendQueueSize),
                     a::Field(4, "Priority", &ChannelStatus::Priority),
                     a::Field(5, "RecentlySent", &ChannelStatus::RecentlySent));
  }
};

struct ConnectionStatus {
  int64_t Duration = 0;  // nanoseconds
  MonitorStatus SendMonitor;
  MonitorStatus RecvMonitor;
  std::vector<ChannelStatus> Channels;

  static ConnectionStatus From(const p2p::conn::ConnectionStatus& s);
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("conn.ConnectionStatus", a::Field(1, "Duration", &ConnectionStatus::Duration),
                     a::Field(2, "SendMonitor", &ConnectionStatus::SendMonitor),
                     a::Field(3, "RecvMonitor", &ConnectionStatus::RecvMonitor),
                     a::Field(4, "Channels", &ConnectionStatus::Channels));
  }
};

struct Peer {
  p2p::DefaultNodeInfo NodeInfo;
  bool IsOutbound = false;
  types::ConnectionStatus ConnectionStatus;
  std::string RemoteIP;

  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("core_types.Peer", a::Field(1, "node_info", &Peer::NodeInfo),
                     a::Field(2, "is_outbound", &Peer::IsOutbound),
                     a::Field(3, "connection_status", &Peer::ConnectionStatus),
                     a::Field(4, "remote_ip", &Peer::RemoteIP));
  }
};

struct ResultNetInfo {
  bool Listening = false;
  std::vector<std::string> Listeners;
  int64_t NPeers = 0;
  std::vector<Peer> Peers;

  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("core_types.ResultNetInfo", a::Field(1, "listening", &ResultNetInfo::Listening),
                     a::Field(2, "listeners", &ResultNetInfo::Listeners),
                     a::Field(3, "n_peers", &ResultNetInfo::NPeers), a::Field(4, "peers", &ResultNetInfo::Peers));
  }
};

struct ResultDialSeeds {
  std::string Log;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("core_types.ResultDialSeeds", a::Field(1, "log", &ResultDialSeeds::Log));
  }
};

struct ResultDialPeers {
  std::string Log;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("core_types.ResultDialPeers", a::Field(1, "log", &ResultDialPeers::Log));
  }
};

struct ResultValidators {
  int64_t BlockHeight = 0;
  std::vector<engine::types::ValidatorPtr> Validators;

  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("core_types.ResultValidators", a::Field(1, "block_height", &ResultValidators::BlockHeight),
                     a::Field(2, "validators", &ResultValidators::Validators));
  }
};

struct PeerStateInfo {
  std::string NodeAddress;
  RawJSON PeerState;

  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("core_types.PeerStateInfo", a::Field(1, "node_address", &PeerStateInfo::NodeAddress),
                     a::Field(2, "peer_state", &PeerStateInfo::PeerState));
  }
};

struct ResultDumpConsensusState {
  RawJSON RoundState;
  std::vector<PeerStateInfo> Peers;

  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("core_types.ResultDumpConsensusState",
                     a::Field(1, "round_state", &ResultDumpConsensusState::RoundState),
                     a::Field(2, "peers", &ResultDumpConsensusState::Peers));
  }
};

struct ResultConsensusState {
  RawJSON RoundState;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("core_types.ResultConsensusState",
                     a::Field(1, "round_state", &ResultConsensusState::RoundState));
  }
};

struct ResultConsensusParams {
  int64_t BlockHeight = 0;
  engine::types::ConsensusParams ConsensusParams;

  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("core_types.ResultConsensusParams",
                     a::Field(1, "block_height", &ResultConsensusParams::BlockHeight),
                     a::Field(2, "consensus_params", &ResultConsensusParams::ConsensusParams));
  }
};

struct ResultUnconfirmedTxs {
  int64_t Count = 0;
  int64_t Total = 0;
  int64_t TotalBytes = 0;
  std::vector<engine::types::Tx> Txs;

  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("core_types.ResultUnconfirmedTxs", a::Field(1, "n_txs", &ResultUnconfirmedTxs::Count),
                     a::Field(2, "total", &ResultUnconfirmedTxs::Total),
                     a::Field(3, "total_bytes", &ResultUnconfirmedTxs::TotalBytes),
                     a::Field(4, "txs", &ResultUnconfirmedTxs::Txs));
  }
};

struct ResultTxSearch {
  std::vector<ResultTx> Txs;
  int64_t TotalCount = 0;

  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("core_types.ResultTxSearch", a::Field(1, "txs", &ResultTxSearch::Txs),
                     a::Field(2, "total_count", &ResultTxSearch::TotalCount));
  }
};

struct ResultABCIInfo {
  abci::types::ResponseInfo Response;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("core_types.ResultABCIInfo", a::Field(1, "response", &ResultABCIInfo::Response));
  }
};

struct ResultABCIQuery {
  abci::types::ResponseQuery Response;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("core_types.ResultABCIQuery", a::Field(1, "response", &ResultABCIQuery::Response));
  }
};

struct ResultBroadcastEvidence {
  platform::Bytes Hash;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("core_types.ResultBroadcastEvidence", a::Field(1, "hash", &ResultBroadcastEvidence::Hash));
  }
};

// The records without fields ({} in JSON). The event routes' records (ResultEvent,
// ResultSubscribe, ResultUnsubscribe) live with those routes.
#define ZULN_RPC_EMPTY_RESULT(Name)                                                   \
  struct Name {                                                                       \
    static constexpr auto AminoFields() { return platform::amino::Fields("core_types." #Name); } \
  };
ZULN_RPC_EMPTY_RESULT(ResultHealth)
ZULN_RPC_EMPTY_RESULT(ResultUnsafeFlushMempool)
ZULN_RPC_EMPTY_RESULT(ResultUnsafeProfile)
#undef ZULN_RPC_EMPTY_RESULT

}  // namespace engine::rpc::core::types

