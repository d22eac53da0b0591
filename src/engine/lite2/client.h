// The light client: a chain of trusted signed headers, each with the validator set of the next
// height, that starts from one header the user trusts by height and hash and grows to newer
// heights by the verification rules of verifier.h, one height after another (sequential) or by
// jumping to the target and bisecting wherever the trusted validators cannot vouch for the jump
// (skipping, the default). Headers and validator sets come from a primary provider; a randomly
// chosen witness, when any are configured, must agree with each new header. Everything trusted
// is saved in the trusted store, so a restarted client resumes where it stopped, and a
// background thread removes headers whose trusting period has passed.
//
// Threads: any number of callers. Operations that move the trusted pair (VerifyHeader,
// VerifyHeaderAtHeight, Cleanup) run one at a time under the client's lock, which is held while
// the providers are asked; the readers of the store (TrustedHeader, LastTrustedHeight) take no
// lock. The removal thread is owned by the client: Stop (or the destructor) ends and joins it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/libs/log/logger.h"
#include "engine/libs/math/math.h"
#include "engine/lite2/provider/provider.h"
#include "engine/lite2/store/store.h"
#include "engine/lite2/verifier.h"
#include "platform/gotext/time.h"

namespace engine::lite2 {

struct TrustOptions {
  std::chrono::nanoseconds Period{0};  // how long after its time a header stays trusted
  int64_t Height = 0;                  // the trusted header's height
  platform::Bytes Hash;                // the trusted header's hash
};

enum class mode : uint8_t { sequential = 1, skipping = 2 };

inline constexpr std::chrono::hours defaultRemoveNoLongerTrustedHeadersPeriod{24};

class Client;
// Changes a newly made client before its trusted state is restored.
using Option = std::function<void(Client&)>;

// Verify every height between the trusted one and the target.
Option SequentialVerification();
// Jump to the target and bisect; the trust level must pass ValidateTrustLevel when used.
Option SkippingVerification(libs::math::Fraction trustLevel);
// Witnesses: one, chosen at random, is asked for each new header.
Option AlternativeSources(std::vector<std::shared_ptr<provider::Provider>> providers);
// The removal thread's interval; 0 or less: no removal thread.
Option RemoveNoLongerTrustedHeadersPeriod(std::chrono::nanoseconds d);
// Asked before stored headers are removed at start; "no" stops NewClient.
Option ConfirmationFunction(std::function<bool(const std::string&)> fn);
Option Logger(libs::log::LoggerPtr logger);

using SignedHeaderPtr = std::shared_ptr<engine::types::SignedHeader>;
using ValidatorSetPtr = std::shared_ptr<engine::types::ValidatorSet>;

// Makes the client, restores the trusted pair from the store or initialises it from the trust
// options (asking the primary), and starts the removal thread. The providers and the store must
// outlive the client.
platform::Result<std::unique_ptr<Client>> NewClient(std::string chainID, TrustOptions trustOptions,
                                                    std::shared_ptr<provider::Provider> primary,
                                                    std::shared_ptr<store::Store> trustedStore,
                                                    std::vector<Option> options = {});

class Client {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The stored header of `height` (0: the newest); null when none is stored there; a negative
  // height fails with "negative height"; an expired header with ErrOldHeaderExpired.
  platform::Result<SignedHeaderPtr> TrustedHeader(int64_t height, const platform::gotext::Time& now);
  // The newest stored height; -1 for an empty store.
  platform::Result<int64_t> LastTrustedHeight();
  const std::string& ChainID() const { return chainID_; }

  // Fetches the header and validator set of `height` from the primary and verifies them; the
  // header is returned only with success. A height at or below the trusted one fails with
  // "header at more recent height #%d exists".
  platform::Result<SignedHeaderPtr> VerifyHeaderAtHeight(int64_t height, const platform::gotext::Time& now);
  // Verifies the given header and makes it the trusted one.
  platform::Result<void> VerifyHeader(const SignedHeaderPtr& newHeader, const ValidatorSetPtr& newVals,
                                      const platform::gotext::Time& now);
  // Deletes the stored headers whose trusting period has passed at `now`, oldest first, up to
  // the first one still trusted. Failures are logged. The in-memory pair stays.
  void RemoveNoLongerTrustedHeaders(const platform::gotext::Time& now);
  // Deletes every stored header and forgets the trusted pair.
  platform::Result<void> Cleanup();
  // Ends the removal thread; later calls do nothing. Other operations keep working.
  void Stop();
  void SetLogger(libs::log::LoggerPtr logger);

  // The trusted pair in memory (null after Cleanup).
  SignedHeaderPtr TrustedSignedHeader();
  ValidatorSetPtr TrustedNextVals();

 private:
  friend platform::Result<std::unique_ptr<Client>> NewClient(std::string, TrustOptions,
                                                             std::shared_ptr<provider::Provider>,
                                                             std::shared_ptr<store::Store>, std::vector<Option>);
  friend Option SequentialVerification();
  friend Option SkippingVerification(libs::math::Fraction);
  friend Option AlternativeSources(std::vector<std::shared_ptr<provider::Provider>>);
  friend Option RemoveNoLongerTrustedHeadersPeriod(std::chrono::nanoseconds);
  friend Option ConfirmationFunction(std::function<bool(const std::string&)>);
  friend Option Logger(libs::log::LoggerPtr);

  Client() = default;

  // The helpers below run with mu_ held.
  platform::Result<void> restoreTrustedHeaderAndNextVals();
  platform::Result<void> checkTrustedHeaderUsingOptions(const TrustOptions& options);
  platform::Result<void> initializeWithTrustOptions(const TrustOptions& options);
  platform::Result<void> verifyHeader(const SignedHeaderPtr& newHeader, const ValidatorSetPtr& newVals,
                                      const platform::gotext::Time& now);
  platform::Result<void> sequence(const SignedHeaderPtr& newHeader, const ValidatorSetPtr& newVals,
                                  const platform::gotext::Time& now);
  platform::Result<void> bisection(SignedHeaderPtr lastHeader, ValidatorSetPtr lastVals,
                                   const SignedHeaderPtr& newHeader, const ValidatorSetPtr& newVals,
                                   const platform::gotext::Time& now);
  platform::Result<void> updateTrustedHeaderAndVals(const SignedHeaderPtr& h, const ValidatorSetPtr& nextVals);
  platform::Result<std::pair<SignedHeaderPtr, ValidatorSetPtr>> fetchHeaderAndValsAtHeight(int64_t height);
  platform::Result<void> compareNewHeaderWithRandomAlternative(const engine::types::SignedHeader& h);
  platform::Result<void> cleanup(int64_t stopHeight);
  void removeNoLongerTrustedHeadersRoutine();
  libs::log::LoggerPtr logger() const;

  std::string chainID_;
  std::chrono::nanoseconds trustingPeriod_{0};
  mode verificationMode_ = mode::skipping;
  libs::math::Fraction trustLevel_ = DefaultTrustLevel;
  std::shared_ptr<provider::Provider> primary_;
  std::vector<std::shared_ptr<provider::Provider>> alternatives_;
  std::shared_ptr<store::Store> trustedStore_;
  std::chrono::nanoseconds removeNoLongerTrustedHeadersPeriod_ = defaultRemoveNoLongerTrustedHeadersPeriod;
  std::function<bool(const std::string&)> confirmationFn_ = [](const std::string&) { return true; };

  std::mutex mu_;  // serialises the operations that move the trusted pair
  SignedHeaderPtr trustedHeader_;     // guarded by mu_
  ValidatorSetPtr trustedNextVals_;   // guarded by mu_

  mutable std::mutex logMu_;
  libs::log::LoggerPtr logger_;  // guarded by logMu_

  std::mutex quitMu_;
  std::condition_variable quitCv_;
  bool quit_ = false;  // guarded by quitMu_
  std::thread removal_;
};

}  // namespace engine::lite2
