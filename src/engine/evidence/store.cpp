#include "engine/evidence/store.h"

#include "engine/evidence/reactor.h"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "engine/types/codec.h"
#include "platform/amino/amino.h"
#include "platform/encoding/hex.h"

namespace engine::evidence {
namespace {

std::once_flag g_once;
platform::amino::Codec* g_cdc = nullptr;  // written once before other threads start

platform::ByteView Key(std::string_view k) {
  return platform::ByteView(reinterpret_cast<const uint8_t*>(k.data()), k.size());
}

// A number as 16 upper-case hexadecimal digits, so that key order is numeric order.
std::string bE(int64_t n) { return fmt::format("{:016X}", static_cast<uint64_t>(n)); }

template <class T>
T Must(platform::Result<T> r) {
  if (!r) throw platform::ErrorPanic(r.error());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

}  // namespace

void InitCodec() {
  std::call_once(g_once, [] {
    types::InitCodec();
    auto c = std::make_unique<platform::amino::Codec>();
    types::RegisterBlockAmino(*c);
    RegisterMessages(*c);
    c->Seal();
    g_cdc = c.release();  // lives for the whole process
  });
}

const platform::amino::Codec& Cdc() {
  if (g_cdc == nullptr) throw platform::Panic("evidence codec used before engine::evidence::InitCodec");
  return *g_cdc;
}

std::string keyLookupFromHeightAndHash(int64_t height, platform::ByteView hash) {
  return fmt::format("{}/{}/{}", kBaseKeyLookup, bE(height), platform::encoding::HexEncodeUpper(hash));
}

std::string keyLookup(const types::Evidence& ev) {
  return keyLookupFromHeightAndHash(ev.Height(), ev.Hash());
}

std::string keyOutqueue(const types::Evidence& ev, int64_t priority) {
  return fmt::format("{}/{}/{}/{}", kBaseKeyOutqueue, bE(priority), bE(ev.Height()),
                     platform::encoding::HexEncodeUpper(ev.Hash()));
}

std::string keyPending(const types::Evidence& ev) {
  return fmt::format("{}/{}/{}", kBaseKeyPending, bE(ev.Height()),
                     platform::encoding::HexEncodeUpper(ev.Hash()));
}

Store::Store(std::shared_ptr<platform::kv::DB> db) : db_(std::move(db)) {}

types::EvidenceList Store::PendingEvidence(int64_t maxNum) {
  return listEvidence(kBaseKeyPending, maxNum);
}

types::EvidenceList Store::PriorityEvidence() {
  auto list = listEvidence(kBaseKeyOutqueue, -1);
  std::reverse(list.begin(), list.end());
  return list;
}

types::EvidenceList Store::listEvidence(std::string_view prefix, int64_t maxNum) {
  std::string end(prefix);
  end.back() = static_cast<char>(end.back() + 1);  // every key that starts with the prefix
  auto it = Must(db_->Iterator(Key(prefix), Key(end)));
  types::EvidenceList out;
  for (; it->Valid(); it->Next()) {
    if (static_cast<int64_t>(out.size()) == maxNum) break;
    Info info;
    if (auto r = Cdc().UnmarshalBinaryBare(it->Value(), info); !r) {
      it->Close();
      throw platform::ErrorPanic(r.error());
    }
    out.push_back(info.Evidence);
  }
  auto err = it->Error();
  it->Close();
  Must(std::move(err));
  return out;
}

Info Store::GetInfo(int64_t height, platform::ByteView hash) {
  auto val = Must(db_->Get(Key(keyLookupFromHeightAndHash(height, hash))));
  Info info;
  if (!val || val->empty()) return info;
  Must(Cdc().UnmarshalBinaryBare(*val, info));
  return info;
}

bool Store::AddNewEvidence(const types::EvidencePtr& ev, int64_t priority) {
  if (getInfo(*ev).Evidence) return false;
  Info info{false, priority, ev};
  const auto bz = Must(Cdc().MarshalBinaryBare(info));
  Must(db_->Set(Key(keyOutqueue(*ev, priority)), bz));
  Must(db_->Set(Key(keyPending(*ev)), bz));
  Must(db_->SetSync(Key(keyLookup(*ev)), bz));
  return true;
}

void Store::MarkEvidenceAsBroadcasted(const types::Evidence& ev) {
  Info info = getInfo(ev);
  if (!info.Evidence) return;
  Must(db_->Delete(Key(keyOutqueue(ev, info.Priority))));
}

void Store::MarkEvidenceAsCommitted(const types::EvidencePtr& ev) {
  MarkEvidenceAsBroadcasted(*ev);
  Must(db_->Delete(Key(keyPending(*ev))));
  Info info{true, 0, ev};
  Must(db_->SetSync(Key(keyLookup(*ev)), Must(Cdc().MarshalBinaryBare(info))));
}

}  // namespace engine::evidence
