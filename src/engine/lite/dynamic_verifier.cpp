#include "engine/lite/dynamic_verifier.h"

#include <fmt/format.h>

#include <limits>

#include "engine/lite/errors.h"
#include "engine/types/commit.h"
#include "engine/types/validation.h"

namespace engine::lite {

using platform::Err;
using platform::Result;
using Signal = platform::concurrency::Chan<platform::concurrency::Empty>;

namespace {
bool SameBytes(platform::ByteView a, platform::ByteView b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }
}  // namespace

DynamicVerifier::DynamicVerifier(std::string chainID, std::shared_ptr<PersistentProvider> trusted,
                                 std::shared_ptr<Provider> source)
    : chainID_(std::move(chainID)),
      logger_(libs::log::NewNopLogger()),
      trusted_(std::move(trusted)),
      source_(std::move(source)) {}

std::shared_ptr<DynamicVerifier> NewDynamicVerifier(std::string chainID, std::shared_ptr<PersistentProvider> trusted,
                                                    std::shared_ptr<Provider> source) {
  return std::make_shared<DynamicVerifier>(std::move(chainID), std::move(trusted), std::move(source));
}

void DynamicVerifier::SetLogger(libs::log::LoggerPtr logger) {
  logger_ = (logger ? logger : libs::log::NewNopLogger())->With({"module", "lite"});
  trusted_->SetLogger(logger_);
  source_->SetLogger(logger_);
}

int64_t DynamicVerifier::LastTrustedHeight() {
  auto fc = trusted_->LatestFullCommit(chainID_, 1, std::numeric_limits<int64_t>::max());
  if (!fc) throw platform::Panic("should not happen");
  return fc->Height();
}

Result<void> DynamicVerifier::Verify(const engine::types::SignedHeader& sh) {
  if (!sh.Header) return Err(platform::Error::Wrap(platform::Error("signedHeader missing header"), "in verify"));
  int64_t h = sh.Header->Height;
  Signal mine;
  {
    std::unique_lock lock(mtx_);
    if (auto it = pendingVerifications_.find(h); it != pendingVerifications_.end()) {
      Signal theirs = it->second;
      lock.unlock();
      theirs.Recv();
      return verify(sh);
    }
    mine = Signal::Make();
    pendingVerifications_[h] = mine;
  }
  struct Release {
    DynamicVerifier& v;
    int64_t h;
    Signal s;
    ~Release() {
      s.Close();
      std::lock_guard lock(v.mtx_);
      v.pendingVerifications_.erase(h);
    }
  } release{*this, h, mine};
  return verify(sh);
}

Result<void> DynamicVerifier::verify(const engine::types::SignedHeader& sh) {
  int64_t h = sh.Header->Height;
  auto headerHash = sh.Header->Hash();
  if (auto cached = trusted_->LatestFullCommit(chainID_, h, h); cached) {
    if (cached->SignedHeader.Header && SameBytes(cached->SignedHeader.Header->Hash(), headerHash)) {
      logger_->Info(fmt::format("Load full commit at height {} from cache, there is not need to verify.", h));
      return {};
    }
  } else if (!errors::IsErrCommitNotFound(cached.error())) {
    logger_->Info(fmt::format("Encountered unknown error in loading full commit at height {}.", h));
    return std::unexpected(cached.error());
  }

  auto trustedFC = trusted_->LatestFullCommit(chainID_, 1, h - 1);
  if (!trustedFC) return std::unexpected(trustedFC.error());
  auto vouches = [&](const FullCommit& fc) {
    return fc.NextValidators && SameBytes(fc.NextValidators->Hash(), sh.Header->ValidatorsHash);
  };
  if (!vouches(*trustedFC)) {
    if (trustedFC->Height() != h - 1) {
      auto updated = updateToHeight(h - 1);
      if (!updated) return std::unexpected(updated.error());
      trustedFC = std::move(updated);
    }
    if (!vouches(*trustedFC)) {
      platform::Bytes got = trustedFC->NextValidators ? trustedFC->NextValidators->Hash() : platform::Bytes{};
      return Err(errors::ErrUnexpectedValidators(got, sh.Header->ValidatorsHash));
    }
  }

  auto base = NewBaseVerifier(chainID_, trustedFC->Height() + 1, trustedFC->NextValidators);
  if (auto r = base->Verify(sh); !r) return r;

  auto next = source_->ValidatorSet(chainID_, h + 1);
  if (!next) {
    if (errors::IsErrUnknownValidators(next.error())) return {};
    return std::unexpected(next.error());
  }
  FullCommit nfc{sh, trustedFC->NextValidators, *next};
  if (auto r = nfc.ValidateFull(chainID_); !r) return r;
  return trusted_->SaveFullCommit(nfc);
}

Result<FullCommit> DynamicVerifier::updateToHeight(int64_t h) {
  auto sourceFC = source_->LatestFullCommit(chainID_, h, h);
  if (!sourceFC) return std::unexpected(sourceFC.error());
  if (sourceFC->Height() != h) return Err(errors::ErrCommitNotFound());
  if (auto r = sourceFC->ValidateFull(chainID_); !r) return std::unexpected(r.error());
  for (;;) {
    auto trustedFC = trusted_->LatestFullCommit(chainID_, 1, h);
    if (!trustedFC) return std::unexpected(trustedFC.error());
    if (trustedFC->Height() == h) return trustedFC;
    auto r = verifyAndSave(*trustedFC, *sourceFC);
    if (r) return sourceFC;
    if (!engine::types::IsErrNotEnoughVotingPowerSigned(r.error().Root())) return std::unexpected(r.error());
    int64_t start = trustedFC->Height(), end = sourceFC->Height();
    if (start >= end) throw platform::Panic("should not happen");
    if (end - start == 1) {
      // Adjacent heights leave no middle to trust first: the trusted next set must be the
      // source's set itself. Halving here would search the same two heights forever.
      if (!SameBytes(trustedFC->NextValidators->Hash(), sourceFC->Validators->Hash())) {
        return Err(errors::ErrUnexpectedValidators(trustedFC->NextValidators->Hash(), sourceFC->Validators->Hash()));
      }
      if (auto s = trusted_->SaveFullCommit(*sourceFC); !s) return std::unexpected(s.error());
      return sourceFC;
    }
    if (auto mid = updateToHeight((start + end) / 2); !mid) return std::unexpected(mid.error());
  }
}

Result<void> DynamicVerifier::verifyAndSave(const FullCommit& trustedFC, const FullCommit& sourceFC) {
  if (trustedFC.Height() >= sourceFC.Height()) throw platform::Panic("should not happen");
  const auto& c = *sourceFC.SignedHeader.Commit;
  if (auto r = engine::types::VerifyFutureCommit(*trustedFC.NextValidators, *sourceFC.Validators, chainID_, c.BlockID,
                                                 sourceFC.Height(), c);
      !r) {
    return r;
  }
  return trusted_->SaveFullCommit(sourceFC);
}

}  // namespace engine::lite
