// The evidence database: every piece of evidence ever added or committed under its lookup key,
// and the evidence not yet committed twice more, ordered by priority (the outqueue) and by
// height (pending). Keys are ASCII with fixed-width hexadecimal numbers, so key order is
// (priority, height, hash) and (height, hash).
//
// Records are the bare Amino encoding of `Info` (package codec, `InitCodec`). The store holds no
// lock: each operation is a sequence of single reads and writes of a database that is safe for
// concurrent use. A read, iterator, write or decoding failure is fatal (platform::Panic carrying
// the underlying error): the store never answers from half-read data.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/types/evidence.h"
#include "platform/amino/codec.h"
#include "platform/amino/fields.h"
#include "platform/bytes.h"
#include "platform/kv/db.h"

namespace engine::evidence {

// Builds the package codec (keys and evidence kinds) once, before other threads run.
void InitCodec();
const platform::amino::Codec& Cdc();

inline constexpr std::string_view kBaseKeyLookup = "evidence-lookup";
inline constexpr std::string_view kBaseKeyOutqueue = "evidence-outqueue";
inline constexpr std::string_view kBaseKeyPending = "evidence-pending";

// The stored record.
struct Info {
  bool Committed = false;
  // The accused validator's power at the evidence's height when added; 0 once committed.
  int64_t Priority = 0;
  types::EvidencePtr Evidence;

  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("evidence.Info", a::Field(1, "Committed", &Info::Committed),
                     a::Field(2, "Priority", &Info::Priority),
                     a::Field(3, "Evidence", &Info::Evidence));
  }
};

// "evidence-lookup/<height %016X>/<hash %X>".
std::string keyLookupFromHeightAndHash(int64_t height, platform::ByteView hash);
std::string keyLookup(const types::Evidence& ev);
// "evidence-outqueue/<priority %016X>/<height %016X>/<hash %X>".
std::string keyOutqueue(const types::Evidence& ev, int64_t priority);
// "evidence-pending/<height %016X>/<hash %X>".
std::string keyPending(const types::Evidence& ev);

class Store {
 public:
  explicit Store(std::shared_ptr<platform::kv::DB> db);

  // Stores new evidence (outqueue, pending, then the lookup record on stable storage); false
  // when the evidence is already stored, pending or committed.
  bool AddNewEvidence(const types::EvidencePtr& ev, int64_t priority);
  // Drops the outqueue record; nothing when the evidence is not stored.
  void MarkEvidenceAsBroadcasted(const types::Evidence& ev);
  // Drops the outqueue and pending records and writes the committed lookup record.
  void MarkEvidenceAsCommitted(const types::EvidencePtr& ev);
  // The lookup record, or an empty Info when absent.
  Info GetInfo(int64_t height, platform::ByteView hash);
  // Pending evidence, lowest height first, at most maxNum (-1: no limit).
  types::EvidenceList PendingEvidence(int64_t maxNum);
  // Outqueue evidence, highest priority first (then highest height, descending hash).
  types::EvidenceList PriorityEvidence();

 private:
  Info getInfo(const types::Evidence& ev) { return GetInfo(ev.Height(), ev.Hash()); }
  types::EvidenceList listEvidence(std::string_view prefix, int64_t maxNum);

  std::shared_ptr<platform::kv::DB> db_;
};

}  // namespace engine::evidence
