// Node authorisation with a certificate key: the key signs a fresh random challenge here, and
// only the challenge and the signature go to the chain REST server, which recovers the signer.
// Neither the key nor the account password is logged.
#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include <array>

#include "chain/util/sign.h"
#include "client/api/accounts.h"
#include "client/api/binder.h"
#include "client/api/envelope.h"
#include "client/chain/copyright.h"
#include "client/task/content.h"
#include "client/task/engine.h"
#include "client/util/ecode/ecode.h"
#include "platform/crypto/random.h"
#include "platform/encoding/hex.h"
#include "platform/json/record.h"

namespace client::api {

namespace http = platform::http;
namespace ecode = util::ecode;
namespace pj = platform::json;

namespace accounts {

namespace {

// Made once and blinded with fresh random bytes; signing only reads it afterwards, so threads
// share it.
const secp256k1_context* SignCtx() {
  static secp256k1_context* ctx = [] {
    secp256k1_context* c = secp256k1_context_create(SECP256K1_CONTEXT_SIGN);
    std::array<uint8_t, 32> seed{};
    platform::crypto::RandomFill(seed);
    // Blinding only hardens against side channels; an unblinded context still signs correctly.
    if (secp256k1_context_randomize(c, seed.data()) != 1) seed.fill(0);
    return c;
  }();
  return ctx;
}

bool IsHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

}  // namespace

std::string RandomString(size_t n, std::string_view alphabet) {
  std::string out;
  out.reserve(n);
  const size_t size = alphabet.size();
  // Bytes at or above the largest multiple of the alphabet's size are drawn again, so every
  // character is equally likely.
  const unsigned limit = 256 - 256 % size;
  std::array<uint8_t, 64> buf{};
  size_t pos = buf.size();
  while (out.size() < n) {
    if (pos == buf.size()) {
      platform::crypto::RandomFill(buf);
      pos = 0;
    }
    const uint8_t b = buf[pos++];
    if (b < limit) out.push_back(alphabet[b % size]);
  }
  return out;
}

platform::Result<std::string> CertSign(std::string_view message, std::string_view key_hex) {
  const auto bad = [] { return std::unexpected(ecode::CertKeyError.AsError()); };
  if (key_hex.size() != 64 || !IsHex(key_hex)) return bad();
  auto key = platform::encoding::HexDecode(key_hex);
  if (!key || key->size() != 32) return bad();
  // Zero and values at or above the group order are refused by the library's check.
  if (!secp256k1_ec_seckey_verify(SignCtx(), key->data())) return bad();
  auto digest = platform::encoding::HexDecode(::chain::util::PricheckDigestHex(message));
  if (!digest || digest->size() != 32) return bad();
  secp256k1_ecdsa_recoverable_signature sig;
  if (!secp256k1_ecdsa_sign_recoverable(SignCtx(), &sig, digest->data(), key->data(), nullptr, nullptr)) return bad();
  std::array<uint8_t, 65> out{};
  int recid = 0;
  secp256k1_ecdsa_recoverable_signature_serialize_compact(SignCtx(), out.data(), &recid, &sig);
  out[64] = static_cast<uint8_t>(recid);
  // The key's bytes do not outlive the call.
  std::fill(key->begin(), key->end(), 0);
  return platform::encoding::HexEncode(platform::ByteView(out.data(), out.size()));
}

}  // namespace accounts

namespace {

struct AuthorizeReq : ReqLoginBase {
  std::string Pwd, PrivateKey, ConsAddr;
  static constexpr auto FormFields() {
    using R = AuthorizeReq;
    return std::tuple_cat(ReqBase::FormFields(), form::Fields(form::Field("pwd", &R::Pwd).Required(),
                                                              form::Field("private_key", &R::PrivateKey).Required(),
                                                              form::Field("cons_addr", &R::ConsAddr).Required()));
  }
};

struct QueryAuthorizeReq : ReqLoginBase {
  std::string PrivateKey;
  static constexpr auto FormFields() {
    return std::tuple_cat(ReqBase::FormFields(),
                          form::Fields(form::Field("private_key", &QueryAuthorizeReq::PrivateKey).Required()));
  }
};

struct QueryAuthorizeByConAddrReq : ReqLoginBase {
  std::string ConAddr;
  static constexpr auto FormFields() {
    return std::tuple_cat(ReqBase::FormFields(),
                          form::Fields(form::Field("con_addr", &QueryAuthorizeByConAddrReq::ConAddr).Required()));
  }
};

struct AuthorizeRes {
  std::string address, validator_pubkey, account;
  static constexpr auto JsonFields() {
    using R = AuthorizeRes;
    return pj::Fields("authorize.AuthorizeInfor", pj::Field("address", &R::address),
                      pj::Field("validator_pubkey", &R::validator_pubkey), pj::Field("account", &R::account));
  }
};

constexpr int32_t kTxKindNodeAuthorize = 18;

void NodeAuthorize(const Services& s, http::Request& req, http::ResponseWriter& w) {
  AuthorizeReq rec;
  if (auto r = ParseReqForm(req, rec, s.Db()); !r) return ErrorRes(w, r.error());
  const std::string message = accounts::RandomString(64);
  auto sign = accounts::CertSign(message, rec.PrivateKey);
  if (!sign) return ErrorRes(w, sign.error());
  if (!s.bridge) return ErrorRes(w, platform::Error("chain bridge not started"));
  // Without the task engine nothing could watch the transaction: refused before it is sent.
  if (s.engine == nullptr) return ErrorRes(w, ecode::TaskCreateErr.AsError());
  auto sent = chain::NodeAuthorize(*s.bridge, rec.User.Address, *sign, message, rec.User.Name, rec.Pwd, rec.ConsAddr);
  if (!sent) return ErrorRes(w, sent.error());
  const std::string id = db::user::NewUUID();
  task::TxTaskContent content{sent->txhash, kTxKindNodeAuthorize, "节点认证", ""};
  if (auto r = s.engine->NewDBTask(rec.User.Address, db::user::kTaskTx, 0, content, id); !r) {
    s.Log().Error("authorize task", {{"err", r.error().Text()}});
    return ErrorRes(w, ecode::TaskCreateErr.AsError());
  }
  SuccessRes(w, id);
}

void QueryNodeAuthorize(const Services& s, http::Request& req, http::ResponseWriter& w) {
  QueryAuthorizeReq rec;
  if (auto r = ParseReqForm(req, rec, s.Db()); !r) return ErrorRes(w, r.error());
  const std::string message = accounts::RandomString(64);
  auto sign = accounts::CertSign(message, rec.PrivateKey);
  if (!sign) return ErrorRes(w, sign.error());
  if (!s.bridge) return ErrorRes(w, platform::Error("chain bridge not started"));
  auto info = chain::QueryAuthorizeInfor(*s.bridge, *sign, message);
  if (!info) return ErrorRes(w, info.error());
  SuccessRes(w, AuthorizeRes{info->address, info->validator_pubkey, info->account});
}

void QueryNodeAuthorizeByConaddress(const Services& s, http::Request& req, http::ResponseWriter& w) {
  QueryAuthorizeByConAddrReq rec;
  if (auto r = ParseReqForm(req, rec, s.Db()); !r) return ErrorRes(w, r.error());
  if (!s.bridge) return ErrorRes(w, platform::Error("chain bridge not started"));
  auto text = chain::QueryAuthorizeInforByConAddr(*s.bridge, rec.ConAddr);
  if (!text) return ErrorRes(w, text.error());
  SuccessRes(w, *text);
}

template <void (*F)(const Services&, http::Request&, http::ResponseWriter&)>
http::Handler Bind(const Services& s) {
  return [&s](http::Request& req, http::ResponseWriter& w) { F(s, req, w); };
}

}  // namespace

void AddAuthorizeHandlers(HandlerSet& set, const Services& s) {
  set.Add("authorize", "NodeAuthorize", Bind<NodeAuthorize>(s));
  set.Add("authorize", "QueryNodeAuthorize", Bind<QueryNodeAuthorize>(s));
  set.Add("authorize", "QueryNodeAuthorizeByConaddress", Bind<QueryNodeAuthorizeByConaddress>(s));
}

}  // namespace client::api
