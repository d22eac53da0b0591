// The framework's error record and its classes.
//
// Inside the process errors travel as `platform::Error` values; an error that carries a class
// has the codespace "cmds" and the class as its code (`WithClass`), so the class survives
// wrapping and every layer can read it back (`ClassOf`). `Error` is the record form that goes
// on the wire: {"Message","Code","Type":"error"}.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/gotext/strconv.h"

namespace ipfs::cmds {

enum class ErrorType : uint64_t {
  ErrNormal = 0,
  ErrClient = 1,
  ErrImplementation = 2,
  ErrRateLimited = 3,
  ErrForbidden = 4,
};

// "command failed", "invalid argument", "internal error", "rate limited", "request forbidden",
// "unknown error code".
std::string ErrorTypeText(ErrorType t);

inline constexpr std::string_view kErrorCodespace = "cmds";

struct Error {
  std::string Message;
  ErrorType Code = ErrorType::ErrNormal;

  static constexpr std::string_view kTypeName = "*cmds.Error";
  static constexpr std::string_view kXmlName = "Error";

  const std::string& String() const { return Message; }

  // {"Message":...,"Code":...,"Type":"error"}, members in that order.
  platform::Result<std::string> MarshalJSON() const;
  // Accepts an object whose "Type" is "error" (member names matched without regard to case);
  // any other object fails with "not of type error".
  platform::Result<void> UnmarshalJSON(std::string_view text);

  // The in-process error value carrying the class.
  platform::Error ToError() const;
  // The record of an in-process error: its class when it carries one, else ErrNormal.
  static Error From(const platform::Error& e);

  bool operator==(const Error&) const = default;
};

// The class an error carries (ErrNormal when none).
ErrorType ClassOf(const platform::Error& e);
// An error with the given class and message.
platform::Error WithClass(ErrorType t, std::string message);
// An error of class ErrClient.
inline platform::Error ClientError(std::string message) {
  return WithClass(ErrorType::ErrClient, std::move(message));
}
// True when `e` carries a class.
bool HasClass(const platform::Error& e);

// The framework's shared errors, compared with `Is`.
const platform::Error& ErrNotCallable();           // class ErrClient
const platform::Error& ErrClosedEmitter();         // "cmds: emit on closed emitter"
const platform::Error& ErrClosingClosedEmitter();  // "cmds: closing closed emitter"
// End of a stream of values ("EOF").
const platform::Error& ErrEOF();

inline bool IsEOF(const platform::Error& e) { return e.Is(ErrEOF()); }

}  // namespace ipfs::cmds
