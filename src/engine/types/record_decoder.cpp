#include "engine/types/record_decoder.h"

#include <limits>

#include <fmt/format.h>

#include "engine/crypto/cryptoamino/codec.h"
#include "platform/amino/prefix.h"
#include "platform/amino/wire.h"

namespace engine::types {

namespace {

using platform::ByteView;
using platform::Bytes;
using platform::Err;
using platform::Result;
using platform::amino::Reader;
using platform::amino::Typ3;

// One field of a record body, handed to the record's field handler.
struct FieldIn {
  uint32_t num;
  Typ3 typ;
  Reader& r;

  Result<void> Expect(Typ3 want, std::string_view record) const {
    if (typ != want) {
      return Err(fmt::format("expected field type {} for # {} of {}, got {}",
                             platform::amino::Typ3Name(want), num, record,
                             platform::amino::Typ3Name(typ)));
    }
    return {};
  }
  Result<int64_t> Int(std::string_view record) const {
    if (auto e = Expect(Typ3::kVarint, record); !e) return std::unexpected(e.error());
    auto v = r.Uvarint();
    if (!v) return std::unexpected(v.error());
    return static_cast<int64_t>(*v);
  }
  Result<uint64_t> Uint(std::string_view record, uint64_t max) const {
    if (auto e = Expect(Typ3::kVarint, record); !e) return std::unexpected(e.error());
    auto v = r.Uvarint();
    if (!v) return std::unexpected(v.error());
    if (*v > max) return Err(fmt::format("value {} out of range for field # {} of {}", *v, num, record));
    return *v;
  }
  Result<ByteView> Body(std::string_view record) const {
    if (auto e = Expect(Typ3::kByteLength, record); !e) return std::unexpected(e.error());
    return r.ByteSlice();
  }
};

// Walks the fields of a record body in ascending order; a field the handler does not know is
// skipped; a field other than a list element that appears twice is refused.
template <class Fn>
Result<void> ForEachField(ByteView body, std::string_view record, uint32_t repeatable, Fn&& fn) {
  Reader r(body);
  uint32_t last = 0;
  while (!r.Empty()) {
    auto key = r.Key();
    if (!key) return std::unexpected(key.error());
    const auto [num, typ] = *key;
    if (num < last) {
      return Err(fmt::format("encountered field #{} after field #{} in {}", num, last, record));
    }
    if (num == last && num != repeatable) {
      return Err(fmt::format("field #{} of {} appears twice", num, record));
    }
    last = num;
    FieldIn f{num, typ, r};
    auto handled = fn(f);
    if (!handled) return std::unexpected(handled.error());
    if (!*handled) {
      if (auto s = r.Skip(typ); !s) return s;
    }
  }
  return {};
}

// A time field that is left out held 1970-01-01T00:00:00Z, whose encoding is empty; the zero
// time always carries its seconds.
const platform::gotext::Time kEmptyTime = platform::gotext::Time::Unix(0, 0);

#define ZULN_TRY_ASSIGN(lhs, expr)                         \
  do {                                                     \
    auto _v = (expr);                                      \
    if (!_v) return std::unexpected(std::move(_v.error())); \
    lhs = std::move(*_v);                                  \
  } while (0)

Result<platform::gotext::Time> DecodeTime(ByteView body) {
  auto t = platform::amino::ReadTimeBody(body);
  if (!t) return std::unexpected(t.error());
  return platform::gotext::Time::Unix(t->first, t->second);
}

Result<PartSetHeader> DecodePartSetHeader(ByteView body) {
  PartSetHeader h;
  auto r = ForEachField(body, "PartSetHeader", 0, [&](FieldIn& f) -> Result<bool> {
    switch (f.num) {
      case 1: ZULN_TRY_ASSIGN(h.Total, f.Int("PartSetHeader")); return true;
      case 2: {
        ByteView b;
        ZULN_TRY_ASSIGN(b, f.Body("PartSetHeader"));
        h.Hash.assign(b.begin(), b.end());
        return true;
      }
      default: return false;
    }
  });
  if (!r) return std::unexpected(r.error());
  return h;
}

Result<BlockID> DecodeBlockID(ByteView body) {
  BlockID id;
  auto r = ForEachField(body, "BlockID", 0, [&](FieldIn& f) -> Result<bool> {
    ByteView b;
    switch (f.num) {
      case 1:
        ZULN_TRY_ASSIGN(b, f.Body("BlockID"));
        id.Hash.assign(b.begin(), b.end());
        return true;
      case 2:
        ZULN_TRY_ASSIGN(b, f.Body("BlockID"));
        ZULN_TRY_ASSIGN(id.PartsHeader, DecodePartSetHeader(b));
        return true;
      default: return false;
    }
  });
  if (!r) return std::unexpected(r.error());
  return id;
}

Result<CommitSig> DecodeCommitSig(ByteView body) {
  CommitSig cs;
  cs.Flag = BlockIDFlag{0};
  cs.Timestamp = kEmptyTime;
  auto r = ForEachField(body, "CommitSig", 0, [&](FieldIn& f) -> Result<bool> {
    ByteView b;
    switch (f.num) {
      case 1: {
        uint64_t flag;
        ZULN_TRY_ASSIGN(flag, f.Uint("CommitSig", 255));
        cs.Flag = static_cast<BlockIDFlag>(flag);
        return true;
      }
      case 2:
        ZULN_TRY_ASSIGN(b, f.Body("CommitSig"));
        cs.ValidatorAddress.assign(b.begin(), b.end());
        return true;
      case 3:
        ZULN_TRY_ASSIGN(b, f.Body("CommitSig"));
        ZULN_TRY_ASSIGN(cs.Timestamp, DecodeTime(b));
        return true;
      case 4:
        ZULN_TRY_ASSIGN(b, f.Body("CommitSig"));
        cs.Signature.assign(b.begin(), b.end());
        return true;
      default: return false;
    }
  });
  if (!r) return std::unexpected(r.error());
  return cs;
}

Result<Consensus> DecodeConsensus(ByteView body) {
  Consensus c;
  auto r = ForEachField(body, "Consensus", 0, [&](FieldIn& f) -> Result<bool> {
    switch (f.num) {
      case 1: ZULN_TRY_ASSIGN(c.Block, f.Uint("Consensus", std::numeric_limits<uint64_t>::max())); return true;
      case 2: ZULN_TRY_ASSIGN(c.App, f.Uint("Consensus", std::numeric_limits<uint64_t>::max())); return true;
      default: return false;
    }
  });
  if (!r) return std::unexpected(r.error());
  return c;
}

Result<Txs> DecodeData(ByteView body) {
  Txs txs;
  auto r = ForEachField(body, "Data", 1, [&](FieldIn& f) -> Result<bool> {
    if (f.num != 1) return false;
    ByteView b;
    ZULN_TRY_ASSIGN(b, f.Body("Data"));
    txs.emplace_back(b.begin(), b.end());
    return true;
  });
  if (!r) return std::unexpected(r.error());
  return txs;
}

Result<EvidenceList> DecodeEvidenceData(ByteView body) {
  EvidenceList list;
  auto r = ForEachField(body, "EvidenceData", 1, [&](FieldIn& f) -> Result<bool> {
    if (f.num != 1) return false;
    ByteView b;
    ZULN_TRY_ASSIGN(b, f.Body("EvidenceData"));
    EvidencePtr ev;
    ZULN_TRY_ASSIGN(ev, UnmarshalEvidence(b));
    list.push_back(std::move(ev));
    return true;
  });
  if (!r) return std::unexpected(r.error());
  return list;
}

}  // namespace

Result<Vote> UnmarshalVote(ByteView bz) {
  Vote v;
  v.Timestamp = kEmptyTime;
  auto r = ForEachField(bz, "Vote", 0, [&](FieldIn& f) -> Result<bool> {
    ByteView b;
    switch (f.num) {
      case 1: {
        uint64_t t;
        ZULN_TRY_ASSIGN(t, f.Uint("Vote", 255));
        v.Type = static_cast<SignedMsgType>(t);
        return true;
      }
      case 2: ZULN_TRY_ASSIGN(v.Height, f.Int("Vote")); return true;
      case 3: ZULN_TRY_ASSIGN(v.Round, f.Int("Vote")); return true;
      case 4:
        ZULN_TRY_ASSIGN(b, f.Body("Vote"));
        ZULN_TRY_ASSIGN(v.BlockID, DecodeBlockID(b));
        return true;
      case 5:
        ZULN_TRY_ASSIGN(b, f.Body("Vote"));
        ZULN_TRY_ASSIGN(v.Timestamp, DecodeTime(b));
        return true;
      case 6:
        ZULN_TRY_ASSIGN(b, f.Body("Vote"));
        v.ValidatorAddress.assign(b.begin(), b.end());
        return true;
      case 7: ZULN_TRY_ASSIGN(v.ValidatorIndex, f.Int("Vote")); return true;
      case 8:
        ZULN_TRY_ASSIGN(b, f.Body("Vote"));
        v.Signature.assign(b.begin(), b.end());
        return true;
      default: return false;
    }
  });
  if (!r) return std::unexpected(r.error());
  return v;
}

Result<std::shared_ptr<Commit>> UnmarshalCommit(ByteView bz) {
  auto c = std::make_shared<Commit>();
  auto r = ForEachField(bz, "Commit", 4, [&](FieldIn& f) -> Result<bool> {
    ByteView b;
    switch (f.num) {
      case 1: ZULN_TRY_ASSIGN(c->Height, f.Int("Commit")); return true;
      case 2: ZULN_TRY_ASSIGN(c->Round, f.Int("Commit")); return true;
      case 3:
        ZULN_TRY_ASSIGN(b, f.Body("Commit"));
        ZULN_TRY_ASSIGN(c->BlockID, DecodeBlockID(b));
        return true;
      case 4: {
        ZULN_TRY_ASSIGN(b, f.Body("Commit"));
        CommitSig cs;
        ZULN_TRY_ASSIGN(cs, DecodeCommitSig(b));
        c->Signatures.push_back(std::move(cs));
        return true;
      }
      default: return false;
    }
  });
  if (!r) return std::unexpected(r.error());
  return c;
}

Result<Header> UnmarshalHeader(ByteView bz) {
  Header h;
  h.Time = kEmptyTime;
  auto r = ForEachField(bz, "Header", 0, [&](FieldIn& f) -> Result<bool> {
    ByteView b;
    HexBytes* bytesField = nullptr;
    switch (f.num) {
      case 1:
        ZULN_TRY_ASSIGN(b, f.Body("Header"));
        ZULN_TRY_ASSIGN(h.Version, DecodeConsensus(b));
        return true;
      case 2:
        ZULN_TRY_ASSIGN(b, f.Body("Header"));
        h.ChainID.assign(b.begin(), b.end());
        return true;
      case 3: ZULN_TRY_ASSIGN(h.Height, f.Int("Header")); return true;
      case 4:
        ZULN_TRY_ASSIGN(b, f.Body("Header"));
        ZULN_TRY_ASSIGN(h.Time, DecodeTime(b));
        return true;
      case 5:
        ZULN_TRY_ASSIGN(b, f.Body("Header"));
        ZULN_TRY_ASSIGN(h.LastBlockID, DecodeBlockID(b));
        return true;
      case 6: bytesField = &h.LastCommitHash; break;
      case 7: bytesField = &h.DataHash; break;
      case 8: bytesField = &h.ValidatorsHash; break;
      case 9: bytesField = &h.NextValidatorsHash; break;
      case 10: bytesField = &h.ConsensusHash; break;
      case 11: bytesField = &h.AppHash; break;
      case 12: bytesField = &h.LastResultsHash; break;
      case 13: bytesField = &h.EvidenceHash; break;
      case 14: bytesField = &h.ProposerAddress; break;
      default: return false;
    }
    ZULN_TRY_ASSIGN(b, f.Body("Header"));
    bytesField->assign(b.begin(), b.end());
    return true;
  });
  if (!r) return std::unexpected(r.error());
  return h;
}

Result<EvidencePtr> UnmarshalEvidence(ByteView bz) {
  static const auto prefix = platform::amino::NameToDisfix(kDuplicateVoteEvidenceName).prefix;
  if (bz.size() < 4 || !std::equal(prefix.begin(), prefix.end(), bz.begin())) {
    return Err("unrecognized prefix bytes for evidence");
  }
  auto ev = std::make_shared<DuplicateVoteEvidence>();
  auto r = ForEachField(bz.subspan(4), "DuplicateVoteEvidence", 0, [&](FieldIn& f) -> Result<bool> {
    ByteView b;
    switch (f.num) {
      case 1:
        ZULN_TRY_ASSIGN(b, f.Body("DuplicateVoteEvidence"));
        ZULN_TRY_ASSIGN(ev->PubKey, crypto::cryptoamino::PubKeyFromBytes(b));
        return true;
      case 2:
      case 3: {
        ZULN_TRY_ASSIGN(b, f.Body("DuplicateVoteEvidence"));
        Vote v;
        ZULN_TRY_ASSIGN(v, UnmarshalVote(b));
        (f.num == 2 ? ev->VoteA : ev->VoteB) = std::make_shared<Vote>(std::move(v));
        return true;
      }
      default: return false;
    }
  });
  if (!r) return std::unexpected(r.error());
  return EvidencePtr(ev);
}

Result<std::shared_ptr<Block>> UnmarshalBlock(ByteView bz) {
  auto block = std::make_shared<Block>();
  auto r = ForEachField(bz, "Block", 0, [&](FieldIn& f) -> Result<bool> {
    ByteView b;
    switch (f.num) {
      case 1:
        ZULN_TRY_ASSIGN(b, f.Body("Block"));
        ZULN_TRY_ASSIGN(block->Header, UnmarshalHeader(b));
        return true;
      case 2:
        ZULN_TRY_ASSIGN(b, f.Body("Block"));
        ZULN_TRY_ASSIGN(block->Data.Txs, DecodeData(b));
        return true;
      case 3:
        ZULN_TRY_ASSIGN(b, f.Body("Block"));
        ZULN_TRY_ASSIGN(block->Evidence.Evidence, DecodeEvidenceData(b));
        return true;
      case 4: {
        ZULN_TRY_ASSIGN(b, f.Body("Block"));
        std::shared_ptr<Commit> c;
        ZULN_TRY_ASSIGN(c, UnmarshalCommit(b));
        block->LastCommit = std::move(c);
        return true;
      }
      default: return false;
    }
  });
  if (!r) return std::unexpected(r.error());
  return block;
}

Result<BlockMeta> UnmarshalBlockMeta(ByteView bz) {
  BlockMeta m;
  auto r = ForEachField(bz, "BlockMeta", 0, [&](FieldIn& f) -> Result<bool> {
    ByteView b;
    switch (f.num) {
      case 1:
        ZULN_TRY_ASSIGN(b, f.Body("BlockMeta"));
        ZULN_TRY_ASSIGN(m.BlockID, DecodeBlockID(b));
        return true;
      case 2: ZULN_TRY_ASSIGN(m.BlockSize, f.Int("BlockMeta")); return true;
      case 3:
        ZULN_TRY_ASSIGN(b, f.Body("BlockMeta"));
        ZULN_TRY_ASSIGN(m.Header, UnmarshalHeader(b));
        return true;
      case 4: ZULN_TRY_ASSIGN(m.NumTxs, f.Int("BlockMeta")); return true;
      default: return false;
    }
  });
  if (!r) return std::unexpected(r.error());
  return m;
}

}  // namespace engine::types
