#include "engine/lite2/store/db/db.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <charconv>
#include <limits>

#include "engine/crypto/cryptoamino/codec.h"
#include "platform/amino/amino.h"

namespace engine::lite2::store::db {

using SignedHeaderT = engine::types::SignedHeader;
using ValidatorSetT = engine::types::ValidatorSet;
using platform::Err;
using platform::Result;

namespace {

platform::Bytes KeyBytes(const std::string& s) { return platform::Bytes(s.begin(), s.end()); }

// Kind, prefix and height of a stored key; false for a key that is not one of ours.
bool parseKey(platform::ByteView key, std::string& kind, int64_t& height) {
  static const auto* pattern = new RE2("^(sh|vs)/([^/]*)/([0-9]+)$");
  std::string prefix, digits;
  const std::string_view text(reinterpret_cast<const char*>(key.data()), key.size());
  if (!RE2::FullMatch(text, *pattern, &kind, &prefix, &digits)) return false;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), height);
  return ec == std::errc() && end == digits.data() + digits.size();
}

class dbs final : public Store {
 public:
  dbs(std::shared_ptr<platform::kv::DB> db, std::string prefix) : db_(std::move(db)), prefix_(std::move(prefix)) {
    engine::crypto::cryptoamino::RegisterAmino(cdc_);
  }

  Result<void> SaveSignedHeaderAndNextValidatorSet(const SignedHeaderT& sh, const ValidatorSetT& valSet) override {
    if (!sh.Header || sh.Header->Height <= 0) return Err("negative or zero height");
    const int64_t height = sh.Header->Height;
    auto shBz = cdc_.MarshalBinaryLengthPrefixed(sh);
    if (!shBz) return std::unexpected(shBz.error());
    if (auto r = db_->Set(shKey(height), *shBz); !r) return r;
    auto vsBz = cdc_.MarshalBinaryLengthPrefixed(valSet);
    if (!vsBz) return std::unexpected(vsBz.error());
    return db_->Set(vsKey(height + 1), *vsBz);
  }

  Result<void> DeleteSignedHeaderAndNextValidatorSet(int64_t height) override {
    if (height <= 0) return Err("negative or zero height");
    if (auto r = db_->Delete(shKey(height)); !r) return r;
    return db_->Delete(vsKey(height + 1));
  }

  Result<std::shared_ptr<SignedHeaderT>> SignedHeader(int64_t height) override {
    return read<SignedHeaderT>(height, shKey(height));
  }

  Result<std::shared_ptr<ValidatorSetT>> ValidatorSet(int64_t height) override {
    return read<ValidatorSetT>(height, vsKey(height));
  }

  Result<int64_t> LastSignedHeaderHeight() override { return edgeHeight(true); }
  Result<int64_t> FirstSignedHeaderHeight() override { return edgeHeight(false); }

 private:
  platform::Bytes shKey(int64_t height) const { return KeyBytes(fmt::format("sh/{}/{:020d}", prefix_, height)); }
  platform::Bytes vsKey(int64_t height) const { return KeyBytes(fmt::format("vs/{}/{:020d}", prefix_, height)); }

  template <class T>
  Result<std::shared_ptr<T>> read(int64_t height, const platform::Bytes& key) {
    if (height <= 0) return Err("negative or zero height");
    auto bz = db_->Get(key);
    if (!bz) return std::unexpected(bz.error());
    if (!*bz || (*bz)->empty()) return std::shared_ptr<T>();
    auto v = std::make_shared<T>();
    if (auto r = cdc_.UnmarshalBinaryLengthPrefixed(**bz, *v); !r) return std::unexpected(r.error());
    return v;
  }

  // The height of the last (or first) stored header of this prefix, -1 when none.
  Result<int64_t> edgeHeight(bool last) {
    const platform::Bytes start = shKey(1);
    platform::Bytes end = shKey(std::numeric_limits<int64_t>::max());
    end.push_back(0);  // so that the key of the greatest height is inside the range
    auto it = last ? db_->ReverseIterator(start, end) : db_->Iterator(start, end);
    if (!it) return std::unexpected(it.error());
    int64_t found = -1;
    for (; (*it)->Valid(); (*it)->Next()) {
      std::string kind;
      int64_t height = 0;
      if (parseKey((*it)->Key(), kind, height) && kind == "sh") {
        found = height;
        break;
      }
    }
    auto err = (*it)->Error();
    (*it)->Close();
    if (!err) return std::unexpected(err.error());
    return found;
  }

  std::shared_ptr<platform::kv::DB> db_;
  std::string prefix_;
  platform::amino::Codec cdc_;
};

}  // namespace

std::unique_ptr<Store> New(std::shared_ptr<platform::kv::DB> db, std::string prefix) {
  return std::make_unique<dbs>(std::move(db), std::move(prefix));
}

}  // namespace engine::lite2::store::db
