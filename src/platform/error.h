// Errors are values. `Error` is the one error type: a message, an optional codespace and code
// (for the chain's registered errors) and an optional wrapped cause. `Result<T>` carries either a
// value or an Error. A failure that the system "raises" instead of returning is a `Panic`
// exception carrying the exact text.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

namespace platform {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string codespace, uint32_t code, std::string message)
      : message_(std::move(message)), codespace_(std::move(codespace)), code_(code) {}

  // Wraps `cause` under `message`; the full text is "message: cause text". Codespace and code
  // are inherited from the cause.
  static Error Wrap(Error cause, std::string message);

  // The full text, as printed to users: this error's message followed by its causes, each
  // joined by ": ".
  std::string Text() const;
  // This error's own message, without the causes.
  const std::string& Message() const { return message_; }
  const std::string& Codespace() const { return codespace_; }
  uint32_t Code() const { return code_; }
  // The wrapped error, or null.
  const Error* Cause() const { return cause_.get(); }
  // The innermost error of the chain (this one when nothing is wrapped).
  const Error& Root() const;

  // True when this error or one it wraps has the same codespace and code (when the code is set)
  // or else the same message as `target`.
  bool Is(const Error& target) const;

 private:
  std::string message_;
  std::string codespace_;
  uint32_t code_ = 0;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;

// Shorthand for returning an error: `return Err("bad input");`
inline std::unexpected<Error> Err(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> Err(Error e) { return std::unexpected<Error>(std::move(e)); }

// A raised failure. `what()` is the exact text of the failure.
class Panic : public std::runtime_error {
 public:
  explicit Panic(const std::string& text) : std::runtime_error(text) {}
};

// A raised failure whose value is an Error (the runtime raised with an error value).
class ErrorPanic : public Panic {
 public:
  explicit ErrorPanic(Error e) : Panic(e.Text()), error_(std::move(e)) {}
  const Error& error() const { return error_; }

 private:
  Error error_;
};

}  // namespace platform
