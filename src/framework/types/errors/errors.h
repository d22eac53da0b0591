// The registry of chain errors: every (codespace, code) pair is registered once, errors are
// wrapped with detail text and stay recognisable through any number of wraps, and any error is
// translated into the codespace, code and log of an ABCI answer, with internal errors hidden
// behind the text "internal error".
//
// Errors are platform::Error values: a registered error carries its codespace, code and
// description; a wrapped error carries the same codespace and code and the text
// "<parent text>: <detail>". An absent error is a null pointer.
//
// Registration happens at start-up, on one thread, through explicit init calls in a fixed order
// (RegisterFrameworkErrors first, then each module). The table is guarded by a mutex so that a
// late registration from another thread cannot corrupt it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace engine::abci::types {
struct ResponseCheckTx;
struct ResponseDeliverTx;
struct ResponseQuery;
}  // namespace engine::abci::types

namespace framework::types::errors {

inline constexpr uint32_t SuccessABCICode = 0;
inline constexpr uint32_t internalABCICode = 1;
inline constexpr const char* internalABCICodespace = "undefined";
inline constexpr const char* UndefinedCodespace = "undefined";

// Enters (codespace, code) in the process-wide table and returns the error. A pair already
// present throws platform::Panic("error with code <code> is already registered: \"<desc>\"")
// naming the description registered first.
platform::Error Register(std::string codespace, uint32_t code, std::string description);

// Registers the framework's own errors below, in their fixed order. Call once at start-up.
void RegisterFrameworkErrors();

// The framework's errors (available before registration; RegisterFrameworkErrors enters them in
// the table).
extern const platform::Error errInternal;  // undefined 1 "internal"
extern const platform::Error ErrTxDecode;
extern const platform::Error ErrInvalidSequence;
extern const platform::Error ErrUnauthorized;
extern const platform::Error ErrInsufficientFunds;
extern const platform::Error ErrUnknownRequest;
extern const platform::Error ErrInvalidAddress;
extern const platform::Error ErrInvalidPubKey;
extern const platform::Error ErrUnknownAddress;
extern const platform::Error ErrInvalidCoins;
extern const platform::Error ErrOutOfGas;
extern const platform::Error ErrMemoTooLarge;
extern const platform::Error ErrInsufficientFee;
extern const platform::Error ErrTooManySignatures;
extern const platform::Error ErrNoSignatures;
extern const platform::Error ErrJSONMarshal;
extern const platform::Error ErrJSONUnmarshal;
extern const platform::Error ErrInvalidRequest;
extern const platform::Error ErrTxInMempoolCache;
extern const platform::Error ErrMempoolIsFull;
extern const platform::Error ErrTxTooLarge;
extern const platform::Error ErrPanic;  // undefined 111222 "panic"

// "<text of err>: <description>", keeping err's codespace and code.
platform::Error Wrap(const platform::Error& err, std::string_view description);
// Wrap with printf-style formatting done by the caller (fmt::format or the like).
inline platform::Error Wrapf(const platform::Error& err, std::string_view formatted) {
  return Wrap(err, formatted);
}

// True when `err` is, or wraps, the registered error `target`.
bool Is(const platform::Error& target, const platform::Error* err);

// Code and codespace of an error: those of the registered error it is or wraps; 1 and
// "undefined" for any other error; 0 and "" for an absent one.
uint32_t abciCode(const platform::Error* err);
std::string abciCodespace(const platform::Error* err);

// "internal error" for ErrPanic and for every error of code 1; otherwise the error itself.
platform::Error Redact(const platform::Error& err);

struct ABCIInfoResult {
  std::string codespace;
  uint32_t code = 0;
  std::string log;
};
// The codespace and code of the unredacted error, and the log: the redacted text, or with
// `debug` the long form.
ABCIInfoResult ABCIInfo(const platform::Error* err, bool debug);

// ABCI answers for a failed (or, with an absent error, passed) check, delivery or query: code,
// codespace and log of ABCIInfo without debug. The gas figures are stored unchanged in the
// answers' signed fields (values above 2^63 - 1 come out negative, as the engine reads them).
engine::abci::types::ResponseCheckTx ResponseCheckTx(const platform::Error* err, uint64_t gasWanted,
                                                     uint64_t gasUsed);
engine::abci::types::ResponseDeliverTx ResponseDeliverTx(const platform::Error* err,
                                                         uint64_t gasWanted, uint64_t gasUsed);
engine::abci::types::ResponseQuery QueryResult(const platform::Error* err);

}  // namespace framework::types::errors
