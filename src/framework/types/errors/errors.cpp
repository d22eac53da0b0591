#include "framework/types/errors/errors.h"

#include <map>
#include <mutex>

#include "engine/abci/types/types.h"
#include "platform/gotext/strconv.h"

namespace framework::types::errors {

namespace {

std::mutex& TableMutex() {
  static std::mutex mu;
  return mu;
}

// usedCodes: "codespace:code" to the registered error. Guarded by TableMutex().
std::map<std::string, platform::Error>& UsedCodes() {
  static std::map<std::string, platform::Error> table;
  return table;
}

bool HasCode(const platform::Error& e) { return !e.Codespace().empty() || e.Code() != 0; }

}  // namespace

const platform::Error errInternal("undefined", 1, "internal");
const platform::Error ErrTxDecode("sdk", 2, "tx parse error");
const platform::Error ErrInvalidSequence("sdk", 3, "invalid sequence");
const platform::Error ErrUnauthorized("sdk", 4, "unauthorized");
const platform::Error ErrInsufficientFunds("sdk", 5, "insufficient funds");
const platform::Error ErrUnknownRequest("sdk", 6, "unknown request");
const platform::Error ErrInvalidAddress("sdk", 7, "invalid address");
const platform::Error ErrInvalidPubKey("sdk", 8, "invalid pubkey");
const platform::Error ErrUnknownAddress("sdk", 9, "unknown address");
const platform::Error ErrInvalidCoins("sdk", 10, "invalid coins");
const platform::Error ErrOutOfGas("sdk", 11, "out of gas");
const platform::Error ErrMemoTooLarge("sdk", 12, "memo too large");
const platform::Error ErrInsufficientFee("sdk", 13, "insufficient fee");
const platform::Error ErrTooManySignatures("sdk", 14, "maximum number of signatures exceeded");
const platform::Error ErrNoSignatures("sdk", 15, "no signatures supplied");
const platform::Error ErrJSONMarshal("sdk", 16, "failed to marshal JSON bytes");
const platform::Error ErrJSONUnmarshal("sdk", 17, "failed to unmarshal JSON bytes");
const platform::Error ErrInvalidRequest("sdk", 18, "invalid request");
const platform::Error ErrTxInMempoolCache("sdk", 19, "tx already in mempool");
const platform::Error ErrMempoolIsFull("sdk", 20, "mempool is full");
const platform::Error ErrTxTooLarge("sdk", 21, "tx too large");
const platform::Error ErrPanic("undefined", 111222, "panic");

platform::Error Register(std::string codespace, uint32_t code, std::string description) {
  std::string key = codespace + ":" + std::to_string(code);
  std::lock_guard<std::mutex> lock(TableMutex());
  auto& table = UsedCodes();
  if (auto it = table.find(key); it != table.end()) {
    throw platform::Panic("error with code " + std::to_string(code) + " is already registered: " +
                          platform::gotext::Quote(it->second.Message()));
  }
  platform::Error e(std::move(codespace), code, std::move(description));
  table.emplace(std::move(key), e);
  return e;
}

void RegisterFrameworkErrors() {
  for (const platform::Error* e :
       {&errInternal, &ErrTxDecode, &ErrInvalidSequence, &ErrUnauthorized,
        &ErrInsufficientFunds, &ErrUnknownRequest, &ErrInvalidAddress, &ErrInvalidPubKey,
        &ErrUnknownAddress, &ErrInvalidCoins, &ErrOutOfGas, &ErrMemoTooLarge,
        &ErrInsufficientFee, &ErrTooManySignatures, &ErrNoSignatures, &ErrJSONMarshal,
        &ErrJSONUnmarshal, &ErrInvalidRequest, &ErrTxInMempoolCache, &ErrMempoolIsFull,
        &ErrTxTooLarge, &ErrPanic}) {
    Register(e->Codespace(), e->Code(), e->Message());
  }
}

platform::Error Wrap(const platform::Error& err, std::string_view description) {
  if (!HasCode(err)) return platform::Error(err.Text() + ": " + std::string(description));
  return platform::Error(err.Codespace(), err.Code(),
                         err.Text() + ": " + std::string(description));
}

bool Is(const platform::Error& target, const platform::Error* err) {
  if (err == nullptr) return false;
  for (const platform::Error* e = err; e != nullptr; e = e->Cause()) {
    if (HasCode(*e) && e->Codespace() == target.Codespace() && e->Code() == target.Code()) {
      return true;
    }
  }
  return false;
}

uint32_t abciCode(const platform::Error* err) {
  if (err == nullptr) return SuccessABCICode;
  for (const platform::Error* e = err; e != nullptr; e = e->Cause()) {
    if (HasCode(*e)) return e->Code();
  }
  return internalABCICode;
}

std::string abciCodespace(const platform::Error* err) {
  if (err == nullptr) return "";
  for (const platform::Error* e = err; e != nullptr; e = e->Cause()) {
    if (HasCode(*e)) return e->Codespace();
  }
  return internalABCICodespace;
}

platform::Error Redact(const platform::Error& err) {
  if (Is(ErrPanic, &err)) return platform::Error("internal error");
  if (abciCode(&err) == internalABCICode) return platform::Error("internal error");
  return err;
}

ABCIInfoResult ABCIInfo(const platform::Error* err, bool debug) {
  if (err == nullptr) return {};
  ABCIInfoResult r;
  r.codespace = abciCodespace(err);
  r.code = abciCode(err);
  r.log = debug ? err->Text() : Redact(*err).Text();
  return r;
}

engine::abci::types::ResponseCheckTx ResponseCheckTx(const platform::Error* err, uint64_t gasWanted,
                                                     uint64_t gasUsed) {
  ABCIInfoResult info = ABCIInfo(err, false);
  engine::abci::types::ResponseCheckTx r;
  r.Code = info.code;
  r.Log = std::move(info.log);
  r.Codespace = std::move(info.codespace);
  r.GasWanted = static_cast<int64_t>(gasWanted);
  r.GasUsed = static_cast<int64_t>(gasUsed);
  return r;
}

engine::abci::types::ResponseDeliverTx ResponseDeliverTx(const platform::Error* err,
                                                         uint64_t gasWanted, uint64_t gasUsed) {
  ABCIInfoResult info = ABCIInfo(err, false);
  engine::abci::types::ResponseDeliverTx r;
  r.Code = info.code;
  r.Log = std::move(info.log);
  r.Codespace = std::move(info.codespace);
  r.GasWanted = static_cast<int64_t>(gasWanted);
  r.GasUsed = static_cast<int64_t>(gasUsed);
  return r;
}

engine::abci::types::ResponseQuery QueryResult(const platform::Error* err) {
  ABCIInfoResult info = ABCIInfo(err, false);
  engine::abci::types::ResponseQuery r;
  r.Code = info.code;
  r.Log = std::move(info.log);
  r.Codespace = std::move(info.codespace);
  return r;
}

}  // namespace framework::types::errors
