#include "engine/types/validator.h"

#include <limits>

#include <fmt/format.h>

#include "engine/types/key_ops.h"
#include "platform/encoding/hex.h"
#include "platform/error.h"

namespace engine::types {

namespace {
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
}  // namespace

int64_t SafeAddClip(int64_t a, int64_t b) {
  int64_t c;
  if (__builtin_add_overflow(a, b, &c)) return b > 0 ? kMax : kMin;
  return c;
}

int64_t SafeSubClip(int64_t a, int64_t b) {
  int64_t c;
  if (__builtin_sub_overflow(a, b, &c)) return b > 0 ? kMin : kMax;
  return c;
}

std::shared_ptr<Validator> Validator::New(PubKeyPtr key, int64_t power) {
  auto v = std::make_shared<Validator>();
  v->Address = KeyAddress(*key);
  v->PubKey = std::move(key);
  v->VotingPower = power;
  return v;
}

std::string Validator::String() const {
  return fmt::format("Validator{{{} {} VP:{} A:{}}}", platform::encoding::HexEncodeUpper(Address),
                     KeyText(PubKey.get()), VotingPower, ProposerPriority);
}

Bytes Validator::HashBytes() const { return ValidatorHashInput(PubKey.get(), VotingPower); }

const ValidatorPtr& CompareProposerPriority(const ValidatorPtr& a, const ValidatorPtr& b) {
  if (!a) return b;
  if (a->ProposerPriority > b->ProposerPriority) return a;
  if (a->ProposerPriority < b->ProposerPriority) return b;
  const int c = platform::Compare(a->Address, b->Address);
  if (c < 0) return a;
  if (c > 0) return b;
  throw platform::Panic("Cannot compare identical validators");
}

std::string ValidatorString(const Validator* v) { return v ? v->String() : "nil-Validator"; }

std::string ValidatorListString(const std::vector<ValidatorPtr>& vals) {
  std::string out;
  for (size_t i = 0; i < vals.size(); ++i) {
    if (i) out += ',';
    out += fmt::format("{}:{}", platform::encoding::HexEncodeUpper(vals[i]->Address),
                       vals[i]->VotingPower);
  }
  return out;
}

std::vector<ValidatorPtr> ValidatorListCopy(const std::vector<ValidatorPtr>& vals) {
  std::vector<ValidatorPtr> out;
  out.reserve(vals.size());
  for (const auto& v : vals) out.push_back(v->Copy());
  return out;
}

}  // namespace engine::types
