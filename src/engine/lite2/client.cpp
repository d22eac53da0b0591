#include "engine/lite2/client.h"

#include <fmt/format.h>

#include <algorithm>
#include <bitset>

#include "engine/libs/rand/rand.h"
#include "engine/lite2/errors.h"
#include "engine/types/validation.h"
#include "platform/encoding/hex.h"

namespace engine::lite2 {

using platform::Err;
using platform::Error;
using platform::Result;
using platform::encoding::HexEncodeUpper;

namespace {

bool SameBytes(platform::ByteView a, platform::ByteView b) { return std::ranges::equal(a, b); }

std::unexpected<Error> Wrap(const Error& e, std::string msg) { return Err(Error::Wrap(e, std::move(msg))); }

std::string Hex(platform::ByteView b) { return HexEncodeUpper(b); }

// The value in binary without leading zeros ("0" for zero).
std::string Binary(uint8_t v) {
  std::string s = std::bitset<8>(v).to_string();
  const auto one = s.find('1');
  return one == std::string::npos ? "0" : s.substr(one);
}

}  // namespace

Option SequentialVerification() {
  return [](Client& c) { c.verificationMode_ = mode::sequential; };
}

Option SkippingVerification(libs::math::Fraction trustLevel) {
  return [trustLevel](Client& c) {
    c.verificationMode_ = mode::skipping;
    c.trustLevel_ = trustLevel;
  };
}

Option AlternativeSources(std::vector<std::shared_ptr<provider::Provider>> providers) {
  return [providers = std::move(providers)](Client& c) { c.alternatives_ = providers; };
}

Option RemoveNoLongerTrustedHeadersPeriod(std::chrono::nanoseconds d) {
  return [d](Client& c) { c.removeNoLongerTrustedHeadersPeriod_ = d; };
}

Option ConfirmationFunction(std::function<bool(const std::string&)> fn) {
  return [fn = std::move(fn)](Client& c) { c.confirmationFn_ = fn; };
}

Option Logger(libs::log::LoggerPtr logger) {
  return [logger = std::move(logger)](Client& c) { c.SetLogger(logger); };
}

Result<std::unique_ptr<Client>> NewClient(std::string chainID, TrustOptions trustOptions,
                                          std::shared_ptr<provider::Provider> primary,
                                          std::shared_ptr<store::Store> trustedStore, std::vector<Option> options) {
  std::unique_ptr<Client> c(new Client());
  c->chainID_ = std::move(chainID);
  c->trustingPeriod_ = trustOptions.Period;
  c->primary_ = std::move(primary);
  c->trustedStore_ = std::move(trustedStore);
  c->logger_ = libs::log::NewNopLogger();
  for (auto& o : options) o(*c);

  {
    std::lock_guard lock(c->mu_);
    if (auto r = c->restoreTrustedHeaderAndNextVals(); !r) return std::unexpected(r.error());
    if (c->trustedHeader_) {
      if (auto r = c->checkTrustedHeaderUsingOptions(trustOptions); !r) return std::unexpected(r.error());
    }
    if (!c->trustedHeader_ || c->trustedHeader_->Header->Height != trustOptions.Height) {
      if (auto r = c->initializeWithTrustOptions(trustOptions); !r) return std::unexpected(r.error());
    }
  }

  if (c->removeNoLongerTrustedHeadersPeriod_.count() > 0) {
    c->removal_ = std::thread([p = c.get()] { p->removeNoLongerTrustedHeadersRoutine(); });
  }
  return c;
}

Client::~Client() { Stop(); }

void Client::SetLogger(libs::log::LoggerPtr logger) {
  std::lock_guard lock(logMu_);
  logger_ = logger ? std::move(logger) : libs::log::NewNopLogger();
}

libs::log::LoggerPtr Client::logger() const {
  std::lock_guard lock(logMu_);
  return logger_;
}

SignedHeaderPtr Client::TrustedSignedHeader() {
  std::lock_guard lock(mu_);
  return trustedHeader_;
}

ValidatorSetPtr Client::TrustedNextVals() {
  std::lock_guard lock(mu_);
  return trustedNextVals_;
}

Result<void> Client::restoreTrustedHeaderAndNextVals() {
  auto last = trustedStore_->LastSignedHeaderHeight();
  if (!last) return Wrap(last.error(), "can't get last trusted header height");
  if (*last > 0) {
    auto sh = trustedStore_->SignedHeader(*last);
    if (!sh) return Wrap(sh.error(), "can't get last trusted header");
    auto vals = trustedStore_->ValidatorSet(*last + 1);
    if (!vals) return Wrap(vals.error(), "can't get last trusted next validators");
    // A save cut short between its two writes leaves a header without its next set: such a
    // half pair is not trusted, and the client starts again from the trust options.
    if (!*sh || !(*sh)->Header || !*vals) {
      logger()->Info("Ignoring an incomplete trusted header in the store", {"height", *last});
      return {};
    }
    trustedHeader_ = *sh;
    trustedNextVals_ = *vals;
    logger()->Debug("Restored trusted header and next vals", {"height", *last});
  }
  return {};
}

Result<void> Client::checkTrustedHeaderUsingOptions(const TrustOptions& options) {
  const int64_t trusted = trustedHeader_->Header->Height;
  platform::Bytes primaryHash;
  if (trusted < options.Height) {
    auto h = primary_->SignedHeader(trusted);
    if (!h) return std::unexpected(h.error());
    if (!*h || !(*h)->Header) return Err(fmt::format("primary has no header at height {}", trusted));
    primaryHash = (*h)->Header->Hash();
  } else if (trusted > options.Height) {
    logger()->Info("Client initialized with old header (trusted is more recent)",
                   {"old", options.Height, "trusted", trusted});
    const std::string question =
        fmt::format("Rollback to {} ({})? Note this will remove newer headers up to {} ({})", options.Height,
                    Hex(options.Hash), trusted, Hex(trustedHeader_->Header->Hash()));
    if (!confirmationFn_(question)) return Err("rollback aborted");
    (void)cleanup(options.Height + 1);
    (void)restoreTrustedHeaderAndNextVals();
    logger()->Info("Rolled back to older header (newer headers were removed)", {"old", options.Height});
    if (!trustedHeader_) return {};
    primaryHash = options.Hash;
  } else {
    primaryHash = options.Hash;
  }

  const auto storedHash = trustedHeader_->Header->Hash();
  if (!SameBytes(storedHash, primaryHash)) {
    logger()->Info("Prev. trusted header's hash (h1) doesn't match hash from primary provider (h2)",
                   {"h1", Hex(storedHash), "h2", Hex(primaryHash)});
    const std::string question = fmt::format(
        "Prev. trusted header's hash {} doesn't match hash {} from primary provider. Remove all the stored headers?",
        Hex(storedHash), Hex(primaryHash));
    if (!confirmationFn_(question)) return Err("refused to remove the stored headers despite hashes mismatch");
    if (auto r = cleanup(0); !r) return Wrap(r.error(), "failed to cleanup");
  }
  return {};
}

Result<void> Client::initializeWithTrustOptions(const TrustOptions& options) {
  auto h = primary_->SignedHeader(options.Height);
  if (!h) return std::unexpected(h.error());
  if (!*h) return Err("signedHeader missing header");
  if (auto r = (*h)->ValidateBasic(chainID_); !r) return r;
  if (const auto hash = (*h)->Header->Hash(); !SameBytes(hash, options.Hash)) {
    return Err(fmt::format("expected header's hash {}, but got {}", Hex(options.Hash), Hex(hash)));
  }
  auto vals = primary_->ValidatorSet(options.Height);
  if (!vals) return std::unexpected(vals.error());
  if (!*vals) return Err("nil validator set");
  if (const auto valsHash = (*vals)->Hash(); !SameBytes((*h)->Header->ValidatorsHash, valsHash)) {
    return Err(fmt::format("expected header's validators ({}) to match those that were supplied ({})",
                           Hex((*h)->Header->ValidatorsHash), Hex(valsHash)));
  }
  const auto& commit = *(*h)->Commit;
  if (auto r = engine::types::VerifyCommit(**vals, chainID_, commit.BlockID, (*h)->Header->Height, commit); !r) {
    return Wrap(r.error(), "invalid commit");
  }
  auto next = primary_->ValidatorSet(options.Height + 1);
  if (!next) return std::unexpected(next.error());
  return updateTrustedHeaderAndVals(*h, *next);
}

Result<SignedHeaderPtr> Client::VerifyHeaderAtHeight(int64_t height, const platform::gotext::Time& now) {
  logger()->Info("VerifyHeaderAtHeight", {"height", height});
  std::lock_guard lock(mu_);
  if (!trustedHeader_) return Err("no trusted header: the client must be made again from trust options");
  if (trustedHeader_->Header->Height >= height) {
    return Err(fmt::format("header at more recent height #{} exists", trustedHeader_->Header->Height));
  }
  auto fetched = fetchHeaderAndValsAtHeight(height);
  if (!fetched) return std::unexpected(fetched.error());
  if (auto r = verifyHeader(fetched->first, fetched->second, now); !r) return std::unexpected(r.error());
  return fetched->first;
}

Result<void> Client::VerifyHeader(const SignedHeaderPtr& newHeader, const ValidatorSetPtr& newVals,
                                  const platform::gotext::Time& now) {
  std::lock_guard lock(mu_);
  return verifyHeader(newHeader, newVals, now);
}

Result<void> Client::verifyHeader(const SignedHeaderPtr& newHeader, const ValidatorSetPtr& newVals,
                                  const platform::gotext::Time& now) {
  if (!newHeader || !newHeader->Header) return Err("signedHeader missing header");
  if (!newVals) return Err("nil validator set");
  logger()->Info("VerifyHeader", {"hash", Hex(newHeader->Header->Hash()), "newVals", Hex(newVals->Hash())});
  if (!trustedHeader_) return Err("no trusted header: the client must be made again from trust options");
  if (trustedHeader_->Header->Height >= newHeader->Header->Height) {
    return Err(fmt::format("header at more recent height #{} exists", trustedHeader_->Header->Height));
  }
  if (!alternatives_.empty()) {
    if (auto r = compareNewHeaderWithRandomAlternative(*newHeader); !r) return r;
  }
  Result<void> r;
  switch (verificationMode_) {
    case mode::sequential:
      r = sequence(newHeader, newVals, now);
      break;
    case mode::skipping:
      r = bisection(trustedHeader_, trustedNextVals_, newHeader, newVals, now);
      break;
    default:
      throw platform::Panic("Unknown verification mode: " + Binary(static_cast<uint8_t>(verificationMode_)));
  }
  if (!r) return r;
  auto next = primary_->ValidatorSet(newHeader->Header->Height + 1);
  if (!next) return std::unexpected(next.error());
  return updateTrustedHeaderAndVals(newHeader, *next);
}

Result<void> Client::sequence(const SignedHeaderPtr& newHeader, const ValidatorSetPtr& newVals,
                              const platform::gotext::Time& now) {
  const int64_t newHeight = newHeader->Header->Height;
  for (int64_t h = trustedHeader_->Header->Height + 1; h < newHeight; ++h) {
    auto interim = primary_->SignedHeader(h);
    if (!interim) return Wrap(interim.error(), fmt::format("failed to obtain the header #{}", h));
    if (!*interim || !(*interim)->Header) {
      return Wrap(Error("signedHeader missing header"), fmt::format("failed to verify the header #{}", h));
    }
    if ((*interim)->Header->Height != h) {
      return Wrap(Error(fmt::format("expected a header of height {}, got {}", h, (*interim)->Header->Height)),
                  fmt::format("failed to obtain the header #{}", h));
    }
    logger()->Debug("Verify newHeader against lastHeader",
                    {"lastHeight", trustedHeader_->Header->Height, "lastHash", Hex(trustedHeader_->Header->Hash()),
                     "newHeight", (*interim)->Header->Height, "newHash", Hex((*interim)->Header->Hash())});
    if (auto r = Verify(chainID_, *trustedHeader_, *trustedNextVals_, **interim, *trustedNextVals_, trustingPeriod_,
                        now, trustLevel_);
        !r) {
      return Wrap(r.error(), fmt::format("failed to verify the header #{}", h));
    }
    ValidatorSetPtr interimNext;
    if (h + 1 == newHeight) {
      interimNext = newVals;
    } else {
      auto v = primary_->ValidatorSet(h + 1);
      if (!v) return Wrap(v.error(), fmt::format("failed to obtain the vals #{}", h + 1));
      interimNext = *v;
    }
    if (!interimNext) return Wrap(Error("nil validator set"), fmt::format("failed to obtain the vals #{}", h + 1));
    if (auto r = updateTrustedHeaderAndVals(*interim, interimNext); !r) {
      return Wrap(r.error(), fmt::format("failed to update trusted state #{}", h));
    }
  }
  return Verify(chainID_, *trustedHeader_, *trustedNextVals_, *newHeader, *newVals, trustingPeriod_, now,
                trustLevel_);
}

Result<void> Client::bisection(SignedHeaderPtr lastHeader, ValidatorSetPtr lastVals, const SignedHeaderPtr& newHeader,
                               const ValidatorSetPtr& newVals, const platform::gotext::Time& now) {
  const int64_t lastHeight = lastHeader->Header->Height, newHeight = newHeader->Header->Height;
  logger()->Debug("Verify newHeader against lastHeader",
                  {"lastHeight", lastHeight, "lastHash", Hex(lastHeader->Header->Hash()), "newHeight", newHeight,
                   "newHash", Hex(newHeader->Header->Hash())});
  auto r = Verify(chainID_, *lastHeader, *lastVals, *newHeader, *newVals, trustingPeriod_, now, trustLevel_);
  if (r) return {};
  if (!IsErrNewValSetCantBeTrusted(r.error())) {
    return Wrap(r.error(), fmt::format("failed to verify the header #{}", newHeight));
  }
  // Never reached with adjacent heights (they are checked without the trust level), so the
  // pivot always lies strictly between the two and the halving ends.
  const int64_t pivot = (trustedHeader_->Header->Height + newHeight) / 2;
  auto fetched = fetchHeaderAndValsAtHeight(pivot);
  if (!fetched) return std::unexpected(fetched.error());
  auto [pivotHeader, pivotVals] = *fetched;
  if (auto left = bisection(lastHeader, lastVals, pivotHeader, pivotVals, now); !left) {
    return Wrap(left.error(), fmt::format("bisection of #{} and #{}", lastHeight, pivot));
  }
  auto pivotNext = primary_->ValidatorSet(pivot + 1);
  if (!pivotNext) return Wrap(pivotNext.error(), fmt::format("failed to obtain the vals #{}", pivot + 1));
  if (!*pivotNext) return Wrap(Error("nil validator set"), fmt::format("failed to obtain the vals #{}", pivot + 1));
  if (const auto nextHash = (*pivotNext)->Hash(); !SameBytes(pivotHeader->Header->NextValidatorsHash, nextHash)) {
    return Err(fmt::format("expected next validator's hash {}, but got {} (height #{})",
                           Hex(pivotHeader->Header->NextValidatorsHash), Hex(nextHash), pivot));
  }
  if (auto u = updateTrustedHeaderAndVals(pivotHeader, *pivotNext); !u) {
    return Wrap(u.error(), fmt::format("failed to update trusted state #{}", pivot));
  }
  if (auto right = bisection(pivotHeader, *pivotNext, newHeader, newVals, now); !right) {
    return Wrap(right.error(), fmt::format("bisection of #{} and #{}", pivot, newHeight));
  }
  return {};
}

Result<void> Client::updateTrustedHeaderAndVals(const SignedHeaderPtr& h, const ValidatorSetPtr& nextVals) {
  if (!nextVals) return Err("nil validator set");
  if (const auto nextHash = nextVals->Hash(); !SameBytes(h->Header->NextValidatorsHash, nextHash)) {
    return Err(fmt::format("expected next validator's hash {}, but got {}", Hex(h->Header->NextValidatorsHash),
                           Hex(nextHash)));
  }
  if (auto r = trustedStore_->SaveSignedHeaderAndNextValidatorSet(*h, *nextVals); !r) {
    return Wrap(r.error(), "failed to save trusted header");
  }
  trustedHeader_ = h;
  trustedNextVals_ = nextVals;
  return {};
}

Result<std::pair<SignedHeaderPtr, ValidatorSetPtr>> Client::fetchHeaderAndValsAtHeight(int64_t height) {
  auto h = primary_->SignedHeader(height);
  if (!h) return Wrap(h.error(), fmt::format("failed to obtain the header #{}", height));
  if (!*h || !(*h)->Header) {
    return Wrap(Error("signedHeader missing header"), fmt::format("failed to obtain the header #{}", height));
  }
  // A header of another height would send the bisection round the same gap for ever.
  if ((*h)->Header->Height != height) {
    return Wrap(Error(fmt::format("expected a header of height {}, got {}", height, (*h)->Header->Height)),
                fmt::format("failed to obtain the header #{}", height));
  }
  auto vals = primary_->ValidatorSet(height);
  if (!vals) return Wrap(vals.error(), fmt::format("failed to obtain the vals #{}", height));
  if (!*vals) return Wrap(Error("nil validator set"), fmt::format("failed to obtain the vals #{}", height));
  return std::make_pair(*h, *vals);
}

Result<void> Client::compareNewHeaderWithRandomAlternative(const engine::types::SignedHeader& h) {
  const auto& alt = alternatives_[libs::rand::Intn(static_cast<int>(alternatives_.size()))];
  const int64_t height = h.Header->Height;
  auto altHeader = alt->SignedHeader(height);
  if (!altHeader) {
    return Wrap(altHeader.error(),
                fmt::format("failed to obtain header #{} from alternative provider {}", height, alt->String()));
  }
  const platform::Bytes altHash =
      (*altHeader && (*altHeader)->Header) ? (*altHeader)->Header->Hash() : platform::Bytes{};
  if (const auto hash = h.Header->Hash(); !SameBytes(hash, altHash)) {
    return Err(
        fmt::format("new header hash {} does not match one from alternative provider {}", Hex(hash), Hex(altHash)));
  }
  return {};
}

void Client::removeNoLongerTrustedHeadersRoutine() {
  std::unique_lock lock(quitMu_);
  for (;;) {
    if (quitCv_.wait_for(lock, removeNoLongerTrustedHeadersPeriod_, [this] { return quit_; })) return;
    lock.unlock();
    RemoveNoLongerTrustedHeaders(platform::gotext::Time::Now());
    lock.lock();
  }
}

void Client::RemoveNoLongerTrustedHeaders(const platform::gotext::Time& now) {
  auto log = logger();
  auto first = trustedStore_->FirstSignedHeaderHeight();
  if (!first) {
    log->Error("can't get first trusted height", {"err", first.error().Text()});
    return;
  }
  auto last = trustedStore_->LastSignedHeaderHeight();
  if (!last) {
    log->Error("can't get last trusted height", {"err", last.error().Text()});
    return;
  }
  if (*first < 1) return;
  for (int64_t height = *first; height <= *last; ++height) {
    auto h = trustedStore_->SignedHeader(height);
    if (!h) {
      log->Error("can't get a trusted header", {"err", h.error().Text(), "height", height});
      continue;
    }
    if (!*h || !(*h)->Header) {
      log->Debug("attempted to remove non-existing header", {"height", height});
      continue;
    }
    if (!HeaderExpired(**h, trustingPeriod_, now)) break;
    if (auto r = trustedStore_->DeleteSignedHeaderAndNextValidatorSet(height); !r) {
      log->Error("can't remove a trusted header & validator set", {"err", r.error().Text(), "height", height});
    }
  }
}

Result<void> Client::Cleanup() {
  logger()->Info("Cleanup everything");
  std::lock_guard lock(mu_);
  return cleanup(0);
}

Result<void> Client::cleanup(int64_t stopHeight) {
  auto first = trustedStore_->FirstSignedHeaderHeight();
  if (!first) return Wrap(first.error(), "can't get first trusted height");
  auto last = trustedStore_->LastSignedHeaderHeight();
  if (!last) return Wrap(last.error(), "can't get last trusted height");
  if (*first >= 1) {
    const int64_t start = std::max(stopHeight == 0 ? *first : stopHeight, *first);
    for (int64_t height = start; height <= *last; ++height) {
      if (auto r = trustedStore_->DeleteSignedHeaderAndNextValidatorSet(height); !r) {
        logger()->Error("can't remove a trusted header & validator set", {"err", r.error().Text(), "height", height});
      }
    }
  }
  trustedHeader_.reset();
  trustedNextVals_.reset();
  return {};
}

Result<SignedHeaderPtr> Client::TrustedHeader(int64_t height, const platform::gotext::Time& now) {
  if (height < 0) return Err("negative height");
  if (height == 0) {
    auto last = trustedStore_->LastSignedHeaderHeight();
    if (!last) return std::unexpected(last.error());
    if (*last < 1) return SignedHeaderPtr();
    height = *last;
  }
  auto h = trustedStore_->SignedHeader(height);
  if (!h) return std::unexpected(h.error());
  if (!*h || !(*h)->Header) return SignedHeaderPtr();
  if (HeaderExpired(**h, trustingPeriod_, now)) {
    return Err(ErrOldHeaderExpired((*h)->Header->Time.Add(trustingPeriod_.count()), now));
  }
  return *h;
}

Result<int64_t> Client::LastTrustedHeight() { return trustedStore_->LastSignedHeaderHeight(); }

void Client::Stop() {
  {
    std::lock_guard lock(quitMu_);
    quit_ = true;
  }
  quitCv_.notify_all();
  if (removal_.joinable()) removal_.join();
}

}  // namespace engine::lite2
