#include "engine/lite/dbprovider.h"

#include <fmt/format.h>

#include <charconv>
#include <limits>

#include "engine/crypto/cryptoamino/codec.h"
#include "engine/lite/errors.h"
#include "platform/amino/amino.h"

namespace engine::lite {

namespace {

constexpr int64_t kMaxHeight = std::numeric_limits<int64_t>::max();

platform::ByteView View(const std::string& s) {
  return platform::ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

std::string_view Text(platform::ByteView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

}  // namespace

std::string signedHeaderKey(std::string_view chainID, int64_t height) {
  return fmt::format("{}/{:010d}/sh", chainID, height);
}

std::string validatorSetKey(std::string_view chainID, int64_t height) {
  return fmt::format("{}/{:010d}/vs", chainID, height);
}

std::optional<ParsedKey> parseKey(std::string_view key) {
  // "^([^/]+)/([0-9]*)/(.*)$", where "." takes any byte but a newline.
  auto slash = key.find('/');
  if (slash == std::string_view::npos || slash == 0) return std::nullopt;
  ParsedKey out;
  out.chainID = std::string(key.substr(0, slash));
  if (out.chainID.find('\n') != std::string::npos) return std::nullopt;
  size_t i = slash + 1;
  size_t digits = i;
  while (i < key.size() && key[i] >= '0' && key[i] <= '9') ++i;
  if (i >= key.size() || key[i] != '/') return std::nullopt;
  std::string_view num = key.substr(digits, i - digits);
  out.part = std::string(key.substr(i + 1));
  if (out.part.find('\n') != std::string::npos) return std::nullopt;
  auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), out.height);
  if (num.empty() || ec != std::errc() || p != num.data() + num.size()) return std::nullopt;
  return out;
}

std::optional<ParsedKey> parseSignedHeaderKey(std::string_view key) {
  auto k = parseKey(key);
  if (!k || k->part != "sh") return std::nullopt;
  return k;
}

DBProvider::DBProvider(std::string label, std::shared_ptr<platform::kv::DB> db)
    : logger_(libs::log::NewNopLogger()), label_(std::move(label)), db_(std::move(db)) {
  crypto::cryptoamino::RegisterAmino(cdc_);
  cdc_.Seal();
}

std::shared_ptr<DBProvider> NewDBProvider(std::string label, std::shared_ptr<platform::kv::DB> db) {
  return std::make_shared<DBProvider>(std::move(label), std::move(db));
}

void DBProvider::SetLogger(libs::log::LoggerPtr logger) { logger_ = logger->With({"label", label_}); }

DBProvider& DBProvider::SetLimit(int limit) {
  limit_ = limit;
  return *this;
}

platform::Result<void> DBProvider::SaveFullCommit(const FullCommit& fc) {
  logger_->Info("DBProvider.SaveFullCommit()...", {"fc", libs::log::Record{fc.SignedHeader.String()}});
  if (!fc.SignedHeader.Header || !fc.Validators || !fc.NextValidators) {
    return platform::Err("DBProvider.SaveFullCommit: incomplete full commit");
  }
  auto batch = db_->NewBatch();
  struct Closer {
    platform::kv::Batch& b;
    ~Closer() { b.Close(); }
  } closer{*batch};
  const int64_t h = fc.Height();
  auto vals = cdc_.MarshalBinaryLengthPrefixed(*fc.Validators);
  if (!vals) return std::unexpected(vals.error());
  auto next = cdc_.MarshalBinaryLengthPrefixed(*fc.NextValidators);
  if (!next) return std::unexpected(next.error());
  auto sh = cdc_.MarshalBinaryLengthPrefixed(fc.SignedHeader);
  if (!sh) return std::unexpected(sh.error());
  if (auto r = batch->Set(View(validatorSetKey(fc.ChainID(), h)), *vals); !r) return r;
  if (auto r = batch->Set(View(validatorSetKey(fc.ChainID(), h + 1)), *next); !r) return r;
  if (auto r = batch->Set(View(signedHeaderKey(fc.ChainID(), h)), *sh); !r) return r;
  if (auto r = batch->WriteSync(); !r) return r;
  if (limit_ > 0) {
    // The save stands whatever the pruning meets.
    (void)deleteAfterN(fc.ChainID(), limit_);
  }
  return {};
}

platform::Result<FullCommit> DBProvider::LatestFullCommit(const std::string& chainID, int64_t minHeight,
                                                          int64_t maxHeight) {
  logger_->Info("DBProvider.LatestFullCommit()...",
                {"chainID", chainID, "minHeight", minHeight, "maxHeight", maxHeight});
  if (minHeight <= 0) minHeight = 1;
  if (maxHeight == 0) maxHeight = kMaxHeight;
  std::string end = signedHeaderKey(chainID, maxHeight);
  end.push_back('\0');
  auto it = db_->ReverseIterator(View(signedHeaderKey(chainID, minHeight)), View(end));
  if (!it) throw platform::Panic(it.error().Text());
  struct Closer {
    platform::kv::Iterator& it;
    ~Closer() { it.Close(); }
  } closer{**it};
  for (; (*it)->Valid(); (*it)->Next()) {
    if (!parseSignedHeaderKey(Text((*it)->Key()))) continue;
    engine::types::SignedHeader sh;
    if (auto r = cdc_.UnmarshalBinaryLengthPrefixed((*it)->Value(), sh); !r) return std::unexpected(r.error());
    auto fc = fillFullCommit(sh);
    if (!fc) {
      logger_->Error("DBProvider.LatestFullCommit() got error", {"lfc", libs::log::Record{"{<nil> <nil> <nil>}"}});
      logger_->Error(fc.error().Text());
      return std::unexpected(fc.error());
    }
    logger_->Info("DBProvider.LatestFullCommit() found latest.", {"height", fc->Height()});
    return fc;
  }
  if (auto e = (*it)->Error(); !e) return std::unexpected(e.error());
  return std::unexpected(errors::ErrCommitNotFound());
}

platform::Result<std::shared_ptr<engine::types::ValidatorSet>> DBProvider::ValidatorSet(const std::string& chainID,
                                                                                        int64_t height) {
  return getValidatorSet(chainID, height);
}

platform::Result<std::shared_ptr<engine::types::ValidatorSet>> DBProvider::getValidatorSet(const std::string& chainID,
                                                                                           int64_t height) {
  auto v = db_->Get(View(validatorSetKey(chainID, height)));
  if (!v) return std::unexpected(v.error());
  if (!*v || (*v)->empty()) return std::unexpected(errors::ErrUnknownValidators(chainID, height));
  auto vals = std::make_shared<engine::types::ValidatorSet>();
  if (auto r = cdc_.UnmarshalBinaryLengthPrefixed(**v, *vals); !r) return std::unexpected(r.error());
  // The total is cached on first use: computed now, the decoded set equals the saved one.
  vals->TotalVotingPower();
  return vals;
}

platform::Result<FullCommit> DBProvider::fillFullCommit(const engine::types::SignedHeader& sh) {
  if (!sh.Header) return platform::Err("DBProvider: stored signed header has no header");
  auto vals = getValidatorSet(sh.Header->ChainID, sh.Header->Height);
  if (!vals) return std::unexpected(vals.error());
  auto next = getValidatorSet(sh.Header->ChainID, sh.Header->Height + 1);
  if (!next) return std::unexpected(next.error());
  return FullCommit{sh, *vals, *next};
}

platform::Result<void> DBProvider::deleteAfterN(const std::string& chainID, int after) {
  logger_->Info("DBProvider.deleteAfterN()...", {"chainID", chainID, "after", int64_t{after}});
  std::string end = signedHeaderKey(chainID, kMaxHeight);
  end.push_back('\0');
  auto it = db_->ReverseIterator(View(signedHeaderKey(chainID, 1)), View(end));
  if (!it) throw platform::Panic(it.error().Text());
  struct Closer {
    platform::kv::Iterator& it;
    ~Closer() { it.Close(); }
  } closer{**it};
  int64_t lastHeight = kMaxHeight;
  int64_t numSeen = 0;
  int64_t deleted = 0;
  for (; (*it)->Valid(); (*it)->Next()) {
    auto key = (*it)->Key();
    auto k = parseKey(Text(key));
    if (!k) return platform::Err(fmt::format("unexpected key [{}]", fmt::join(key, " ")));
    if (k->height < lastHeight) {
      lastHeight = k->height;
      ++numSeen;
    }
    if (numSeen > after) {
      platform::Bytes copy(key.begin(), key.end());
      if (auto r = db_->Delete(copy); !r) return r;
      ++deleted;
    }
  }
  logger_->Info(fmt::format("DBProvider.deleteAfterN() deleted {} items", deleted));
  return {};
}

}  // namespace engine::lite
