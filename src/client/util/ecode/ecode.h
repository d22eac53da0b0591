// The client's business errors. A `Code` carries an HTTP status (kept for completeness, never
// sent: the local API always answers 200), a number and a Chinese message; the local API puts the
// message alone into its reply's "info". Codes are immutable values, safe to share between
// threads; `SetArgs` returns a filled-in copy.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/error.h"

namespace client::util::ecode {

class Code {
 public:
  Code(int http_status, int number, std::string message)
      : http_status_(http_status), number_(number), message_(std::move(message)) {}

  int HttpStatus() const { return http_status_; }
  int Number() const { return number_; }
  // The message text (what the user sees).
  const std::string& Error() const { return message_; }
  const std::string& Message() const { return message_; }

  // A copy whose message has its printf-style verbs (%s, %v, %d, %%) filled with `args`;
  // the number is unchanged. A verb without an argument reads "%!s(MISSING)" and surplus
  // arguments are listed as "%!(EXTRA type=value, ...)".
  template <class... A>
  Code SetArgs(const A&... args) const {
    return SetArgsList({ToArg(args)...});
  }

  // The code as an error value: codespace "ecode", the code's number and its message, so that
  // `platform::Error::Is` recognises it after wrapping.
  platform::Error AsError() const;

  struct Arg {
    std::string text;
    bool integer = false;
  };
  Code SetArgsList(const std::vector<Arg>& args) const;

 private:
  static Arg ToArg(std::string_view s) { return Arg{std::string(s), false}; }
  static Arg ToArg(const std::string& s) { return Arg{s, false}; }
  static Arg ToArg(const char* s) { return Arg{s, false}; }
  template <class T>
    requires std::is_integral_v<T>
  static Arg ToArg(T v) {
    return Arg{std::to_string(v), true};
  }

  int http_status_;
  int number_;
  std::string message_;
};

// Recognises an error made by `Code::AsError` and answers its code's message; any other error
// answers its full text.
std::string MessageOf(const platform::Error& e);

extern const Code DbErr;
extern const Code InvalidParams;
extern const Code InvalidPassword;
extern const Code InvalidConfirmPassword;
extern const Code AccountDeleteErr;
extern const Code MnemonicImportedErr;
extern const Code MnemonicVerifiedErr;
extern const Code MnemonicDeletedErr;
extern const Code MnemonicNotExistErr;
extern const Code NameExistErr;
extern const Code InvalidRedeem;
extern const Code InvalidDelegation;
extern const Code ParseTimeErr;
extern const Code ParseFloatErr;
extern const Code SeedConnectingErr;
extern const Code ComplainInfoErr;
extern const Code ComplainRespondErr;
extern const Code ComplainResponseErr;
extern const Code TaskNotExistErr;
extern const Code ContentTooLongErr;
extern const Code SourceNotExistErr;
extern const Code SourceUpdateErr;
extern const Code SourceNotBuyErr;
extern const Code DownloadPathErr;
extern const Code NotEnoughDisk;
extern const Code CurrentAccountErr;
extern const Code CallChainErr;
extern const Code IoReaderErr;
extern const Code SyncErr;
extern const Code JsonUnmarshalErr;
extern const Code PublisherNotFoundErr;
extern const Code GetBuyHistoryErr;
extern const Code HeaderHashErr;
extern const Code PlayerSignErr;
extern const Code PlayerErr;
extern const Code PublisherNotExistErr;
extern const Code ConfigNotExistErr;
extern const Code RepoPathChanged;
extern const Code InvalidSeedErr;
extern const Code DataHashNotExistErr;
extern const Code OpenCaptureDirErr;
extern const Code FileTypeErr;
extern const Code TxNotExisted;
extern const Code OpenFileErr;
extern const Code TorrentFileSizeLimitErr;
extern const Code TorrentExtErr;
extern const Code UploadErr;
extern const Code TaskCreateErr;
extern const Code TaskUploadLimitErr;
extern const Code TaskDownloadLimitErr;
extern const Code TaskStopAnalysingError;
extern const Code HTTPCallErr;
extern const Code UnsupportedConfigErr;
extern const Code CreateDirErr;
extern const Code ConfirmPasswordErr;
extern const Code TaskHasCompleted;
extern const Code RemarkLenError;
extern const Code SourceNameLenError;
extern const Code FileNotFoundErr;
extern const Code TaskNextStopErr;
extern const Code TaskHasStopped;
extern const Code IpfsPeersErr;
extern const Code IpfsErr;
extern const Code PasswordErr;
extern const Code TaskCantStartErr;
extern const Code TaskCantPauseErr;
extern const Code TaskHasStarted;
extern const Code TaskTxPendingErr;
extern const Code IpnsFileUploadErr;
extern const Code IpnsPublishEmptyErr;
extern const Code IpnsPublishErr;
extern const Code IpnsDownErr;
extern const Code SourceExistedErr;
extern const Code ContactExistedErr;
extern const Code AccountExistedErr;
extern const Code PublishTimeErr;
extern const Code PublishTimeInvalidErr;
extern const Code CompleteTimeErr;
extern const Code CompleteTimeInvalidErr;
extern const Code CertKeyError;
extern const Code TaskExisted;
extern const Code TaskCompleteExisted;
extern const Code P2pMetaInfoMissing;
extern const Code InvalidParam;
extern const Code InvalidHash;
extern const Code InvalidBalance;
extern const Code CoinsNotExistErr;
extern const Code AccountNotExistErr;
extern const Code TxExpireErr;

}  // namespace client::util::ecode
