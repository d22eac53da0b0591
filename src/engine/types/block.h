// Blocks: the header (whose hash every validator reproduces to the byte), the transactions,
// the evidence and the commit of the previous block; their basic validity checks; the signed
// header; and the record the block store keeps for each block (BlockMeta).
//
// A Block is shared between consensus threads, reactors and the block store: Hash, MakePartSet
// and ValidateBasic hold the block's mutex for their whole run (they may fill header hashes and
// caches). The other operations take no lock; a block is not changed after it is hashed.
// Header, SignedHeader and BlockMeta have no lock and are serialised by their owners.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/amino/fields.h"
#include "engine/types/block_id.h"
#include "engine/types/block_size.h"
#include "engine/types/commit.h"
#include "engine/types/evidence.h"
#include "engine/types/part_set.h"
#include "engine/types/tx.h"
#include "engine/version/version.h"
#include "platform/concurrency/mutex.h"
#include "platform/gotext/time.h"

namespace engine::types {

// The protocol versions a header carries.
struct Consensus {
  version::Protocol Block = 0;
  version::Protocol App = 0;
  bool operator==(const Consensus&) const = default;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("version.Consensus", a::Field(1, "block", &Consensus::Block),
                     a::Field(2, "app", &Consensus::App));
  }
};

struct Header {
  Consensus Version;
  std::string ChainID;
  int64_t Height = 0;
  platform::gotext::Time Time;
  types::BlockID LastBlockID;
  HexBytes LastCommitHash;
  HexBytes DataHash;
  HexBytes ValidatorsHash;
  HexBytes NextValidatorsHash;
  HexBytes ConsensusHash;
  HexBytes AppHash;
  HexBytes LastResultsHash;
  HexBytes EvidenceHash;
  HexBytes ProposerAddress;

  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.Header", a::Field(1, "version", &Header::Version),
                     a::Field(2, "chain_id", &Header::ChainID),
                     a::Field(3, "height", &Header::Height), a::Field(4, "time", &Header::Time),
                     a::Field(5, "last_block_id", &Header::LastBlockID),
                     a::Field(6, "last_commit_hash", &Header::LastCommitHash),
                     a::Field(7, "data_hash", &Header::DataHash),
                     a::Field(8, "validators_hash", &Header::ValidatorsHash),
                     a::Field(9, "next_validators_hash", &Header::NextValidatorsHash),
                     a::Field(10, "consensus_hash", &Header::ConsensusHash),
                     a::Field(11, "app_hash", &Header::AppHash),
                     a::Field(12, "last_results_hash", &Header::LastResultsHash),
                     a::Field(13, "evidence_hash", &Header::EvidenceHash),
                     a::Field(14, "proposer_address", &Header::ProposerAddress));
  }

  // Sets the ten state-derived fields; Height and the three content hashes stay.
  void Populate(Consensus version, std::string chainID, platform::gotext::Time time,
                types::BlockID lastBlockID, HexBytes valHash, HexBytes nextValHash,
                HexBytes consensusHash, HexBytes appHash, HexBytes lastResultsHash,
                HexBytes proposerAddress);
  // The Merkle root of the fourteen fields' encodings in declared order; empty (no hash) when
  // ValidatorsHash is empty.
  platform::Bytes Hash() const;
  std::string StringIndented(std::string_view indent) const;
};

// A block's transactions and their lazily cached hash.
class Data {
 public:
  types::Txs Txs;

  Data() = default;
  explicit Data(types::Txs txs) : Txs(std::move(txs)) {}
  Data(const Data& o);
  // Takes the transactions of `o` and forgets the cached hash, which belonged to the old list.
  // Decoders fill a record this way; a record shared with other threads is never assigned to.
  Data& operator=(const Data& o);

  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.Data", a::Field(1, "txs", &Data::Txs));
  }

  // The transactions' Merkle root, computed once and cached.
  platform::Bytes Hash() const;
  std::string StringIndented(std::string_view indent) const;

 private:
  mutable std::mutex mu_;
  mutable platform::Bytes hash_;
};

// A block's evidence and its lazily cached hash.
class EvidenceData {
 public:
  EvidenceList Evidence;

  EvidenceData() = default;
  explicit EvidenceData(EvidenceList ev) : Evidence(std::move(ev)) {}
  EvidenceData(const EvidenceData& o);
  // Takes the evidence of `o` and forgets the cached hash, as Data does.
  EvidenceData& operator=(const EvidenceData& o);

  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.EvidenceData", a::Field(1, "evidence", &EvidenceData::Evidence));
  }

  platform::Bytes Hash() const;
  std::string StringIndented(std::string_view indent) const;

 private:
  mutable std::mutex mu_;
  mutable platform::Bytes hash_;
};

class Block;
std::shared_ptr<Block> MakeBlock(int64_t height, types::Txs txs, CommitPtr lastCommit,
                                 EvidenceList evidence);

class Block {
 public:
  types::Header Header;
  types::Data Data;
  EvidenceData Evidence;
  CommitPtr LastCommit;  // may be null

  Block() = default;
  Block(const Block&) = delete;
  // Takes the header, data, evidence and last commit of `o` (read under o's lock); the data and
  // evidence forget their cached hashes. Decoders fill a block this way; a block shared with
  // other threads is never assigned to.
  Block& operator=(const Block& o);

  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.Block", a::Field(1, "header", &Block::Header),
                     a::Field(2, "data", &Block::Data), a::Field(3, "evidence", &Block::Evidence),
                     a::Field(4, "last_commit", &Block::LastCommit));
  }

  // The header hash after filling the content hashes; empty when there is no last commit.
  platform::Bytes Hash();
  // False for an empty argument; otherwise whether Hash equals it.
  bool HashesTo(platform::ByteView hash);
  // The length-prefixed encoding cut into parts of partSize bytes. Needs the package codec
  // (InitCodec), as Size and Marshal do: evidence travels behind its registered name.
  std::shared_ptr<PartSet> MakePartSet(int64_t partSize);
  // Length of the bare encoding.
  int64_t Size() const;
  // The bare Amino encoding.
  platform::Bytes Marshal() const;
  // Replaces this block with the one decoded from its bare Amino encoding (package codec); on
  // error the block holds an unspecified valid value. Not for a block shared with other threads.
  platform::Result<void> Unmarshal(platform::ByteView bz);
  platform::Result<void> ValidateBasic();
  std::string String();
  std::string StringIndented(std::string_view indent);
  std::string StringShort();

 private:
  void fillHeader() REQUIRES(mu_);
  // Appends the bare encoding (package codec).
  void AppendTo(platform::Bytes& out) const;

  mutable platform::concurrency::Mutex mu_;

  friend std::shared_ptr<Block> MakeBlock(int64_t, types::Txs, CommitPtr, EvidenceList);
};

// A block with only height, transactions, last commit and evidence set, and the content hashes
// filled.
std::shared_ptr<Block> MakeBlock(int64_t height, types::Txs txs, CommitPtr lastCommit,
                                 EvidenceList evidence);

struct SignedHeader {
  std::shared_ptr<types::Header> Header;
  CommitPtr Commit;

  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.SignedHeader", a::Field(1, "header", &SignedHeader::Header),
                     a::Field(2, "commit", &SignedHeader::Commit));
  }

  platform::Result<void> ValidateBasic(std::string_view chainID) const;
  std::string String() const { return StringIndented(""); }
  std::string StringIndented(std::string_view indent) const;
};

struct BlockMeta {
  types::BlockID BlockID;
  int64_t BlockSize = 0;
  types::Header Header;
  int64_t NumTxs = 0;

  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.BlockMeta", a::Field(1, "block_id", &BlockMeta::BlockID),
                     a::Field(2, "block_size", &BlockMeta::BlockSize),
                     a::Field(3, "header", &BlockMeta::Header),
                     a::Field(4, "num_txs", &BlockMeta::NumTxs));
  }

  int64_t Size() const;
  platform::Bytes Marshal() const;
  // Replaces this record with the one decoded from its bare Amino encoding (package codec).
  platform::Result<void> Unmarshal(platform::ByteView bz);
  platform::Result<void> ValidateBasic() const;
};

// The record of a block and its part set (the zero part-set header when ps is null).
BlockMeta NewBlockMeta(Block& block, const PartSet* ps);

// "nil-Block" for null.
std::string BlockStringShort(Block* b);

}  // namespace engine::types
