// Wallet accounts of the node's key folder: list, create (new or given mnemonic), delete,
// export and import of an armoured private key, password change and check. Names and
// passwords arrive as path segments; every failure answers {"error"} with the wallet manager's
// text: 400 when the caller's input is refused (a name that cannot name a key, a missing or
// existing account, a wrong password, a bad mnemonic or armour), 500 for the node's own failures. The manager takes the folder lock around each check-then-write, writes files
// by temporary file and rename, and runs bcrypt on the process's bounded pool; nothing here logs
// a password, mnemonic or key.
#include <cstdio>

#include "chain/node/client/rest/common.h"
#include "chain/node/client/rest/economics.h"
#include "framework/client/flags/flags.h"
#include "framework/crypto/keys/account_manage.h"
#include "framework/crypto/keys/keybase_base.h"
#include "framework/types/rest/rest.h"
#include "platform/crypto/bip39.h"

namespace chain::node::client::rest {

namespace keys = framework::crypto::keys;
namespace fr = framework::types::rest;

namespace {

// The success record of delete, password change and password check.
struct DeleteStatus {
  int64_t Status = 0;
  std::string Message;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("rest.DeleteStatus", a::Field(1, "status", &DeleteStatus::Status),
                     a::Field(2, "message", &DeleteStatus::Message));
  }
};

constexpr const char* kManageError = "get accountManage error";
constexpr std::string_view kInvalidName = "invalid account name";
constexpr std::string_view kInvalidMnemonic = "invalid mnemonic";
constexpr size_t kMaxAccountNameBytes = 200;

// The shared codec's JSON, indented when the process-wide setting "indent" asks for it.
template <class T>
platform::Result<std::string> Encode(const CLIContext& ctx, const T& v) {
  if (!ctx.Codec) return platform::Err("client context has no codec");
  if (framework::client::flags::Settings().GetBool(framework::client::flags::FlagIndentResponse)) {
    return ctx.Codec->MarshalJSONIndent(v, "", "  ");
  }
  return ctx.Codec->MarshalJSON(v);
}

platform::Result<std::unique_ptr<keys::AccountManage>> Open(const CLIContext& ctx) {
  auto am = keys::NewAccountManage("zuln", ctx.HomeDir);
  if (!am) return platform::Err(kManageError);
  return am;
}

// The encoded key output of `account`, with `mnemonic` when it is not empty.
platform::Result<std::string> KeyOutputJSON(const CLIContext& ctx, const keys::Info& account,
                                            const std::string& mnemonic = {}) {
  auto out = keys::Bech32KeyOutput(account);
  if (!out) return std::unexpected(out.error());
  out->Mnemonic = mnemonic;
  return Encode(ctx, *out);
}

platform::Result<std::string> StatusOK(const CLIContext& ctx) { return Encode(ctx, DeleteStatus{1, ""}); }

// The manager's refusals of what the caller sent, as opposed to its own failures (a folder that
// cannot be read or written).
bool CallerFault(std::string_view text) {
  // "Checksum incorrect" and "Invalid mnemonic": words of the list that derive no key.
  static constexpr std::string_view kRefusals[] = {kInvalidName, kInvalidMnemonic, "Checksum incorrect", "Invalid mnemonic",
                                                   "account key not exist",
                                                   "account only exist", "password verification failed",
                                                   "failed to decrypt private key"};
  for (auto r : kRefusals) {
    if (text == r) return true;
  }
  return false;
}

// Runs `inner` when every name among `names` may name a key file, and answers its bytes, or its
// error (400 for the caller's fault, else 500) with the handler's log line.
template <class Inner>
void Answer(ResponseWriter& w, const CLIContext& ctx, std::string_view logLine, std::initializer_list<std::string> names,
            Inner inner, bool plainText = false) {
  for (const auto& n : names) {
    if (!ValidAccountName(n)) return WriteError(w, 400, kInvalidName);
  }
  platform::Result<std::string> out = inner();
  if (!out) {
    if (!logLine.empty()) Log()->Error(logLine, {"err", out.error().Text()});
    return WriteError(w, CallerFault(out.error().Text()) ? 400 : 500, out.error().Text());
  }
  if (plainText) {
    w.Header().Set("Content-Type", "text/plain");
    w.WriteHeader(200);
    (void)w.Write(*out);
    return;
  }
  fr::PostProcessResponseBare(w, ctx, fr::RawJSON{std::move(*out)});
}

std::string BodyText(Request& r) {
  // A read error is ignored; whatever arrived is used.
  auto body = r.ReadBody();
  return body ? std::move(*body) : std::string();
}

platform::Result<std::string> CreateWith(const CLIContext& ctx, const std::string& name, const std::string& mnemonic,
                                         const std::string& password, const char* refusedLine) {
  auto am = Open(ctx);
  if (!am) return std::unexpected(am.error());
  auto account = (*am)->CreateAccount(name, mnemonic, password);
  if (!account) {
    if (refusedLine) Log()->Error(refusedLine, {"err", account.error().Text()});
    return std::unexpected(account.error());
  }
  return KeyOutputJSON(ctx, **account, mnemonic);
}

}  // namespace

bool ValidAccountName(std::string_view name) {
  // Spaces around a name are the key manager's to trim; a name of spaces only names nothing.
  if (name.find_first_not_of(' ') == std::string_view::npos || name.find("..") != std::string_view::npos) {
    return false;
  }
  // The key file is "<name>.info", written through a hidden ".<name>.info.XXXXXX.tmp" (255 bytes
  // at most): a longer name would fail in the file system, with the key folder's path in the text.
  if (name.size() > kMaxAccountNameBytes) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) return false;
    // The C1 controls U+0080..U+009F: 0xC2 followed by 0x80..0x9F in UTF-8.
    if (c == 0xC2 && i + 1 < name.size()) {
      const auto next = static_cast<unsigned char>(name[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return false;
    }
  }
  return true;
}

bool ValidMnemonicWords(std::string_view text) {
  size_t count = 0;
  size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (i < text.size()) {
    while (i < text.size() && space(text[i])) ++i;
    if (i == text.size()) break;
    size_t end = i;
    while (end < text.size() && !space(text[end])) ++end;
    if (!platform::crypto::bip39::IsEnglishWord(text.substr(i, end - i))) return false;
    if (++count > 24) return false;
    i = end;
  }
  return count == 12 || count == 15 || count == 18 || count == 21 || count == 24;
}

Handler AccountListRequestHandlerFn(CLIContext ctx, ServicesPtr) {
  return [ctx](Request&, ResponseWriter& w) {
    Answer(w, ctx, "获取账号列表失败", {}, [&]() -> platform::Result<std::string> {
      auto am = keys::NewAccountManage("zuln", ctx.HomeDir);
      if (!am) {
        Log()->Error("获取账号manage失败", {"err", am.error().Text()});
        return platform::Err(kManageError);
      }
      auto list = (*am)->List();
      if (!list) return std::unexpected(list.error());
      auto out = keys::Bech32KeysOutput(*list);
      if (!out) {
        Log()->Error("格式化账号列表失败", {"err", out.error().Text()});
        return std::unexpected(out.error());
      }
      if (out->empty()) return std::string("[]");
      return Encode(ctx, *out);
    });
  };
}

Handler CreateAccountRequestHandlerFn(CLIContext ctx, ServicesPtr) {
  return [ctx](Request& r, ResponseWriter& w) {
    const std::string name = Var(r, "name"), password = Var(r, "password");
    Answer(w, ctx, "创建账号失败", {name}, [&]() -> platform::Result<std::string> {
      auto entropy = platform::crypto::bip39::NewEntropy(256);
      if (!entropy) return std::unexpected(entropy.error());
      auto mnemonic = platform::crypto::bip39::NewMnemonic(*entropy);
      if (!mnemonic) return std::unexpected(mnemonic.error());
      return CreateWith(ctx, name, *mnemonic, password, "创建账号失败:");
    });
  };
}

Handler DeleteAccountRequestHandlerFn(CLIContext ctx, ServicesPtr) {
  return [ctx](Request& r, ResponseWriter& w) {
    const std::string name = Var(r, "name"), password = Var(r, "password");
    Answer(w, ctx, "删除账号失败", {name}, [&]() -> platform::Result<std::string> {
      auto am = Open(ctx);
      if (!am) return std::unexpected(am.error());
      // The manager checks the password of, and removes, the same trimmed name.
      if (auto d = (*am)->DeleteAccount(name, password); !d) {
        std::printf("账号删除失败: %s\n", d.error().Text().c_str());
        std::fflush(stdout);
        return std::unexpected(d.error());
      }
      return StatusOK(ctx);
    });
  };
}

Handler ExportAccountRequestHandlerFn(CLIContext ctx, ServicesPtr) {
  return [ctx](Request& r, ResponseWriter& w) {
    const std::string name = Var(r, "name");
    const std::string decryptPassword = Var(r, "decryptPassword"), encryptPassword = Var(r, "encryptPassword");
    Answer(
        w, ctx, "导出账号失败", {name},
        [&]() -> platform::Result<std::string> {
          auto am = Open(ctx);
          if (!am) return std::unexpected(am.error());
          auto armour = (*am)->ExportAccountPrivkey(name, decryptPassword, encryptPassword);
          if (!armour) return std::unexpected(armour.error());
          return *armour + "\n";
        },
        true);
  };
}

Handler ImportAccountRequestHandlerFn(CLIContext ctx, ServicesPtr) {
  return [ctx](Request& r, ResponseWriter& w) {
    const std::string name = Var(r, "name");
    const std::string localPassword = Var(r, "localPassword"), encryptPassword = Var(r, "encryptPassword");
    const std::string armour = BodyText(r);
    Answer(w, ctx, "导入账号失败", {name}, [&]() -> platform::Result<std::string> {
      auto am = Open(ctx);
      if (!am) return std::unexpected(am.error());
      auto account = (*am)->ImportAccountPrivkey(name, armour, localPassword, encryptPassword);
      if (!account) return std::unexpected(account.error());
      return KeyOutputJSON(ctx, **account);
    });
  };
}

Handler ImportAccountMnemonicRequestHandlerFn(CLIContext ctx, ServicesPtr) {
  return [ctx](Request& r, ResponseWriter& w) {
    const std::string name = Var(r, "name"), password = Var(r, "password");
    const std::string mnemonic = BodyText(r);
    if (ValidAccountName(name) && !ValidMnemonicWords(mnemonic)) return WriteError(w, 400, kInvalidMnemonic);
    Answer(w, ctx, "导入账号失败", {name},
           [&]() -> platform::Result<std::string> { return CreateWith(ctx, name, mnemonic, password, nullptr); });
  };
}

Handler EditAccountPaswordRequestHandlerFn(CLIContext ctx, ServicesPtr) {
  return [ctx](Request& r, ResponseWriter& w) {
    const std::string name = Var(r, "name");
    const std::string oldPassword = Var(r, "oldPassword"), newPassword = Var(r, "newPassword");
    Answer(w, ctx, "更改账号密码失败", {name}, [&]() -> platform::Result<std::string> {
      auto am = Open(ctx);
      if (!am) return std::unexpected(am.error());
      if (auto u = (*am)->UpdateAccountPassword(name, oldPassword, newPassword); !u) return std::unexpected(u.error());
      return StatusOK(ctx);
    });
  };
}

Handler ValidAccountPaswordRequestHandlerFn(CLIContext ctx, ServicesPtr) {
  return [ctx](Request& r, ResponseWriter& w) {
    const std::string name = Var(r, "name"), password = Var(r, "password");
    Answer(w, ctx, "验证密码失败", {name}, [&]() -> platform::Result<std::string> {
      auto am = Open(ctx);
      if (!am) return std::unexpected(am.error());
      auto account = (*am)->GetAccount(name);
      if (!account) return std::unexpected(account.error());
      if (!(*account)->ValidatePassword(password)) return platform::Err("password verification failed");
      return StatusOK(ctx);
    });
  };
}

}  // namespace chain::node::client::rest
