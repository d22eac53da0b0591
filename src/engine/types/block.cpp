#include "engine/types/block.h"

#include <fmt/format.h>

#include "engine/crypto/merkle/simple_tree.h"
#include "engine/types/codec.h"
#include "platform/encoding/hex.h"

namespace engine::types {

using platform::Bytes;
using platform::Err;
using platform::concurrency::ScopedLock;

namespace {

std::string Upper(platform::ByteView b) { return platform::encoding::HexEncodeUpper(b); }

platform::Result<void> CheckHash(platform::ByteView h, std::string_view what) {
  if (auto r = ValidateHash(h); !r) {
    return Err(platform::Error::Wrap(r.error(), fmt::format("wrong Header.{}", what)));
  }
  return {};
}

}  // namespace

void Header::Populate(Consensus version, std::string chainID, platform::gotext::Time time,
                      types::BlockID lastBlockID, HexBytes valHash, HexBytes nextValHash,
                      HexBytes consensusHash, HexBytes appHash, HexBytes lastResultsHash,
                      HexBytes proposerAddress) {
  Version = version;
  ChainID = std::move(chainID);
  Time = time;
  LastBlockID = std::move(lastBlockID);
  ValidatorsHash = std::move(valHash);
  NextValidatorsHash = std::move(nextValHash);
  ConsensusHash = std::move(consensusHash);
  AppHash = std::move(appHash);
  LastResultsHash = std::move(lastResultsHash);
  ProposerAddress = std::move(proposerAddress);
}

Bytes Header::Hash() const {
  if (ValidatorsHash.empty()) return {};
  return crypto::merkle::SimpleHashFromByteSlices(FieldEncodings(PlainCdc(), *this));
}

std::string Header::StringIndented(std::string_view indent) const {
  return fmt::format(
      "Header{{\n{0}  Version:        {{{1} {2}}}\n{0}  ChainID:        {3}\n{0}  Height:         "
      "{4}\n{0}  Time:           {5}\n{0}  LastBlockID:    {6}\n{0}  LastCommit:     {7}\n{0}  "
      "Data:           {8}\n{0}  Validators:     {9}\n{0}  NextValidators: {10}\n{0}  App:     "
      "       {11}\n{0}  Consensus:      {12}\n{0}  Results:        {13}\n{0}  Evidence:       "
      "{14}\n{0}  Proposer:       {15}\n{0}}}#{16}",
      indent, Version.Block, Version.App, ChainID, Height, Time.String(), LastBlockID.String(),
      LastCommitHash.String(), DataHash.String(), ValidatorsHash.String(),
      NextValidatorsHash.String(), AppHash.String(), ConsensusHash.String(),
      LastResultsHash.String(), EvidenceHash.String(), ProposerAddress.String(), Upper(Hash()));
}

Data::Data(const Data& o) : Txs(o.Txs) {
  std::lock_guard lock(o.mu_);
  hash_ = o.hash_;
}

Data& Data::operator=(const Data& o) {
  if (this == &o) return *this;
  Txs = o.Txs;
  std::lock_guard lock(mu_);
  hash_.clear();
  return *this;
}

Bytes Data::Hash() const {
  std::lock_guard lock(mu_);
  if (hash_.empty()) hash_ = TxsHash(Txs);
  return hash_;
}

std::string Data::StringIndented(std::string_view indent) const {
  std::vector<std::string> lines;
  for (size_t i = 0; i < Txs.size() && i < 20; ++i) {
    lines.push_back(fmt::format("{} ({} bytes)", Upper(TxHash(Txs[i])), Txs[i].size()));
  }
  if (Txs.size() > 20) lines.push_back(fmt::format("... ({} total)", Txs.size()));
  Bytes cached;
  {
    std::lock_guard lock(mu_);
    cached = hash_;
  }
  return fmt::format("Data{{\n{0}  {1}\n{0}}}#{2}", indent,
                     fmt::join(lines, fmt::format("\n{}  ", indent)), Upper(cached));
}

EvidenceData::EvidenceData(const EvidenceData& o) : Evidence(o.Evidence) {
  std::lock_guard lock(o.mu_);
  hash_ = o.hash_;
}

EvidenceData& EvidenceData::operator=(const EvidenceData& o) {
  if (this == &o) return *this;
  Evidence = o.Evidence;
  std::lock_guard lock(mu_);
  hash_.clear();
  return *this;
}

Bytes EvidenceData::Hash() const {
  std::lock_guard lock(mu_);
  if (hash_.empty()) hash_ = EvidenceListHash(Evidence);
  return hash_;
}

std::string EvidenceData::StringIndented(std::string_view indent) const {
  std::vector<std::string> lines;
  for (size_t i = 0; i < Evidence.size() && i < 20; ++i) {
    lines.push_back(
        fmt::format("Evidence:{}", Evidence[i] ? Evidence[i]->String() : "nil-Evidence"));
  }
  if (Evidence.size() > 20) lines.push_back(fmt::format("... ({} total)", Evidence.size()));
  Bytes cached;
  {
    std::lock_guard lock(mu_);
    cached = hash_;
  }
  return fmt::format("EvidenceData{{\n{0}  {1}\n{0}}}#{2}", indent,
                     fmt::join(lines, fmt::format("\n{}  ", indent)), Upper(cached));
}

std::shared_ptr<Block> MakeBlock(int64_t height, Txs txs, CommitPtr lastCommit,
                                 EvidenceList evidence) {
  auto b = std::make_shared<Block>();
  b->Header.Height = height;
  b->Data.Txs = std::move(txs);
  b->Evidence.Evidence = std::move(evidence);
  b->LastCommit = std::move(lastCommit);
  ScopedLock lock(b->mu_);
  b->fillHeader();
  return b;
}

Block& Block::operator=(const Block& o) {
  if (this == &o) return *this;
  // o's lock keeps a concurrent Hash of o from filling its header while it is copied.
  ScopedLock lock(o.mu_);
  Header = o.Header;
  Data = o.Data;
  Evidence = o.Evidence;
  LastCommit = o.LastCommit;
  return *this;
}

platform::Result<void> Block::Unmarshal(platform::ByteView bz) {
  if (auto r = Cdc().UnmarshalBinaryBare(bz, *this); !r) return r;
  // An empty last commit (the first block's) encodes to nothing, so it decodes as absent; the
  // block was made and hashed with an empty commit, and must hash the same once read back.
  if (!LastCommit) LastCommit = std::make_shared<Commit>();
  return {};
}

void Block::fillHeader() {
  if (Header.LastCommitHash.empty()) Header.LastCommitHash = CommitHash(LastCommit.get());
  if (Header.DataHash.empty()) Header.DataHash = Data.Hash();
  if (Header.EvidenceHash.empty()) Header.EvidenceHash = Evidence.Hash();
}

Bytes Block::Hash() {
  ScopedLock lock(mu_);
  if (!LastCommit) return {};
  fillHeader();
  return Header.Hash();
}

bool Block::HashesTo(platform::ByteView hash) {
  if (hash.empty()) return false;
  const Bytes h = Hash();
  return std::ranges::equal(h, hash);
}

void Block::AppendTo(Bytes& out) const {
  if (auto r = platform::amino::Binary<Block>::EncodeBare(Cdc(), *this, out); !r) {
    throw platform::ErrorPanic(r.error());
  }
}

namespace {
// An upper estimate of a block's encoding, so that it is written without regrowing the buffer.
size_t EncodedSizeHint(const Data& data, const EvidenceData& ev, const Commit* lastCommit) {
  size_t n = 1024;
  for (const auto& tx : data.Txs) n += tx.size() + 11;
  n += ev.Evidence.size() * kMaxEvidenceBytes;
  if (lastCommit) n += lastCommit->Signatures.size() * kMaxVoteBytes + 128;
  return n;
}
}  // namespace

Bytes Block::Marshal() const {
  Bytes out;
  out.reserve(EncodedSizeHint(Data, Evidence, LastCommit.get()));
  AppendTo(out);
  return out;
}

int64_t Block::Size() const { return static_cast<int64_t>(Marshal().size()); }

std::shared_ptr<PartSet> Block::MakePartSet(int64_t partSize) {
  ScopedLock lock(mu_);
  Bytes bz;
  bz.reserve(EncodedSizeHint(Data, Evidence, LastCommit.get()) + 10);
  const size_t mark = platform::amino::BeginLength(bz);
  AppendTo(bz);
  platform::amino::EndLength(bz, mark);
  return PartSet::NewFromData(bz, partSize);
}

platform::Result<void> Block::ValidateBasic() {
  ScopedLock lock(mu_);
  const auto& h = Header;
  if (static_cast<int64_t>(h.ChainID.size()) > kMaxChainIDLen) {
    return Err(fmt::format("chainID is too long. Max is {}, got {}", kMaxChainIDLen, h.ChainID.size()));
  }
  if (h.Height < 0) return Err("negative Header.Height");
  if (h.Height == 0) return Err("zero Header.Height");
  if (auto r = h.LastBlockID.ValidateBasic(); !r) {
    return Err(fmt::format("wrong Header.LastBlockID: {}", r.error().Text()));
  }
  if (h.Height > 1) {
    if (!LastCommit) return Err("nil LastCommit");
    if (auto r = LastCommit->ValidateBasic(); !r) {
      return Err(fmt::format("wrong LastCommit: {}", r.error().Text()));
    }
  }
  if (auto r = CheckHash(h.LastCommitHash, "LastCommitHash"); !r) return r;
  if (const Bytes lc = CommitHash(LastCommit.get()); h.LastCommitHash != lc) {
    return Err(fmt::format("wrong Header.LastCommitHash. Expected {}, got {}", Upper(lc),
                           h.LastCommitHash.String()));
  }
  if (auto r = CheckHash(h.DataHash, "DataHash"); !r) return r;
  if (const Bytes dh = Data.Hash(); h.DataHash != dh) {
    return Err(fmt::format("wrong Header.DataHash. Expected {}, got {}", Upper(dh), h.DataHash.String()));
  }
  if (auto r = CheckHash(h.ValidatorsHash, "ValidatorsHash"); !r) return r;
  if (auto r = CheckHash(h.NextValidatorsHash, "NextValidatorsHash"); !r) return r;
  if (auto r = CheckHash(h.ConsensusHash, "ConsensusHash"); !r) return r;
  if (auto r = CheckHash(h.LastResultsHash, "LastResultsHash"); !r) return r;
  if (auto r = CheckHash(h.EvidenceHash, "EvidenceHash"); !r) return r;
  for (size_t i = 0; i < Evidence.Evidence.size(); ++i) {
    // An empty entry in the evidence list decodes as no evidence at all.
    if (!Evidence.Evidence[i]) return Err(fmt::format("invalid evidence (#{}): nil evidence", i));
    if (auto r = Evidence.Evidence[i]->ValidateBasic(); !r) {
      return Err(fmt::format("invalid evidence (#{}): {}", i, r.error().Text()));
    }
  }
  if (const Bytes eh = Evidence.Hash(); h.EvidenceHash != eh) {
    return Err(fmt::format("wrong Header.EvidenceHash. Expected {}, got {}", h.EvidenceHash.String(),
                           Upper(eh)));
  }
  if (h.ProposerAddress.size() != crypto::AddressSize) {
    return Err(fmt::format("expected len(Header.ProposerAddress) to be {}, got {}",
                           crypto::AddressSize, h.ProposerAddress.size()));
  }
  return {};
}

std::string Block::StringIndented(std::string_view indent) {
  const std::string inner = std::string(indent) + "  ";
  const Bytes hash = Hash();
  return fmt::format("Block{{\n{0}  {1}\n{0}  {2}\n{0}  {3}\n{0}  {4}\n{0}}}#{5}", indent,
                     Header.StringIndented(inner), Data.StringIndented(inner),
                     Evidence.StringIndented(inner), CommitStringIndented(LastCommit.get(), inner),
                     Upper(hash));
}

std::string Block::String() { return StringIndented(""); }

std::string Block::StringShort() { return fmt::format("Block#{}", Upper(Hash())); }

std::string BlockStringShort(Block* b) { return b ? b->StringShort() : "nil-Block"; }

platform::Result<void> SignedHeader::ValidateBasic(std::string_view chainID) const {
  if (!Header) return Err("signedHeader missing header");
  if (!Commit) return Err("signedHeader missing commit (precommit votes)");
  if (Header->ChainID != chainID) {
    return Err(fmt::format("signedHeader belongs to another chain '{}' not '{}'", Header->ChainID, chainID));
  }
  if (Header->Height != Commit->Height) {
    return Err(fmt::format("signedHeader header and commit height mismatch: {} vs {}", Header->Height,
                           Commit->Height));
  }
  if (const Bytes hh = Header->Hash(); Commit->BlockID.Hash != hh) {
    return Err(fmt::format("signedHeader commit signs block {}, header is block {}",
                           Commit->BlockID.Hash.String(), Upper(hh)));
  }
  if (auto r = Commit->ValidateBasic(); !r) {
    return Err(platform::Error::Wrap(r.error(), "commit.ValidateBasic failed during SignedHeader.ValidateBasic"));
  }
  return {};
}

std::string SignedHeader::StringIndented(std::string_view indent) const {
  const std::string inner = std::string(indent) + "  ";
  return fmt::format("SignedHeader{{\n{0}  {1}\n{0}  {2}\n{0}}}", indent,
                     Header ? Header->StringIndented(inner) : "nil-Header",
                     CommitStringIndented(Commit.get(), inner));
}

BlockMeta NewBlockMeta(Block& block, const PartSet* ps) {
  BlockMeta m;
  m.BlockID.Hash = block.Hash();
  m.BlockID.PartsHeader = PartSetHeaderOf(ps);
  m.BlockSize = block.Size();
  m.Header = block.Header;
  m.NumTxs = static_cast<int64_t>(block.Data.Txs.size());
  return m;
}

Bytes BlockMeta::Marshal() const { return PlainCdc().MustMarshalBinaryBare(*this); }

platform::Result<void> BlockMeta::Unmarshal(platform::ByteView bz) {
  return Cdc().UnmarshalBinaryBare(bz, *this);
}

int64_t BlockMeta::Size() const { return static_cast<int64_t>(Marshal().size()); }

platform::Result<void> BlockMeta::ValidateBasic() const {
  if (auto r = BlockID.ValidateBasic(); !r) return r;
  if (const Bytes hh = Header.Hash(); BlockID.Hash != hh) {
    return Err(fmt::format("expected BlockID#Hash and Header#Hash to be the same, got {} != {}",
                           BlockID.Hash.String(), Upper(hh)));
  }
  return {};
}

}  // namespace engine::types
