// Transport error codes and the error record that closes a connection (`QuicError`), and
// `quic::Error`, the one error value every layer of the transport returns: a plain error text,
// a bare transport error code, or a QuicError. Records are immutable values, safe to share.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <variant>

namespace quic::qerr {

using ErrorCode = uint64_t;
inline constexpr ErrorCode NoError = 0x0;
inline constexpr ErrorCode InternalError = 0x1;
inline constexpr ErrorCode ServerBusy = 0x2;
inline constexpr ErrorCode FlowControlError = 0x3;
inline constexpr ErrorCode StreamLimitError = 0x4;
inline constexpr ErrorCode StreamStateError = 0x5;
inline constexpr ErrorCode FinalSizeError = 0x6;
inline constexpr ErrorCode FrameEncodingError = 0x7;
inline constexpr ErrorCode TransportParameterError = 0x8;
inline constexpr ErrorCode ProtocolViolation = 0xA;
inline constexpr ErrorCode CryptoBufferExceeded = 0xD;

inline bool isCryptoError(ErrorCode c) { return c >= 0x100 && c < 0x200; }
// The name of a code ("FLOW_CONTROL_ERROR", "CRYPTO_ERROR", "unknown error code: 0x9").
std::string CodeString(ErrorCode c);
// "tls: <alert text>" for a crypto error, empty otherwise.
std::string CodeMessage(ErrorCode c);
// The text of a bare code used as an error.
std::string CodeError(ErrorCode c);

class QuicError {
 public:
  ErrorCode ErrorCode_ = 0;
  uint64_t FrameType = 0;
  std::string ErrorMessage;

  std::string Error() const;
  bool IsCryptoError() const { return isCryptoError(ErrorCode_); }
  bool IsApplicationError() const { return isApplicationError; }
  bool Temporary() const { return false; }
  bool Timeout() const { return isTimeout; }
  bool operator==(const QuicError&) const = default;

  bool isTimeout = false;
  bool isApplicationError = false;
};

QuicError Error(ErrorCode code, std::string message);
QuicError ErrorWithFrameType(ErrorCode code, uint64_t frameType, std::string message);
QuicError TimeoutError(std::string message);
QuicError CryptoError(uint8_t alert, std::string message);
QuicError ApplicationError(ErrorCode code, std::string message);
// Code 0x15A (TLS alert 90, user canceled), sent when closing before the handshake completed.
const QuicError& UserCanceledError();

}  // namespace quic::qerr

namespace quic {

// An error of the transport. Plain errors compare by text (the package error values such as
// "decryption failed" are plain errors), QuicErrors by all their fields.
class Error {
 public:
  explicit Error(std::string message) : v_(std::move(message)) {}
  Error(qerr::QuicError q) : v_(std::move(q)) {}  // NOLINT: a QuicError is an Error
  static Error Code(qerr::ErrorCode c) { return Error(CodeTag{c}); }
  // A stream cancelled by the peer (RESET_STREAM, STOP_SENDING): `Canceled` holds and
  // `StreamErrorCode` gives the peer's code.
  static Error StreamCanceled(std::string message, uint64_t code) {
    return Error(StreamTag{std::move(message), code, false});
  }
  // The timeout of a stream's read or write deadline: "deadline exceeded". Like a network
  // time-out it is both a time-out and temporary.
  static Error Deadline() { return Error(StreamTag{"deadline exceeded", 0, true}); }
  // `wrapped` as the streams map's OpenStream returns it: the same text, temporary when
  // `temporary` is set (the caller may try again once the peer allows more streams), never a
  // time-out.
  static Error StreamOpen(const Error& wrapped, bool temporary) {
    return Error(OpenTag{wrapped.Text(), temporary});
  }

  std::string Text() const;
  const qerr::QuicError* Quic() const { return std::get_if<qerr::QuicError>(&v_); }
  bool IsCode() const { return std::holds_alternative<CodeTag>(v_); }
  bool Canceled() const {
    auto* t = std::get_if<StreamTag>(&v_);
    return t && !t->timeout;
  }
  uint64_t StreamErrorCode() const {
    auto* t = std::get_if<StreamTag>(&v_);
    return t ? t->code : 0;
  }
  // True for deadline errors (and QuicErrors marked as time-outs).
  bool Timeout() const {
    if (auto* t = std::get_if<StreamTag>(&v_)) return t->timeout;
    if (auto* q = Quic()) return q->Timeout();
    return false;
  }
  // True for deadline errors and for a refused OpenStream that may succeed later; false for
  // every other error, QuicErrors included.
  bool Temporary() const {
    if (auto* t = std::get_if<StreamTag>(&v_)) return t->timeout;
    if (auto* o = std::get_if<OpenTag>(&v_)) return o->temporary;
    if (auto* q = Quic()) return q->Temporary();
    return false;
  }
  bool operator==(const Error& o) const { return v_ == o.v_; }

  friend qerr::QuicError ToQuicError(const Error& e);

 private:
  struct CodeTag {
    qerr::ErrorCode c;
    bool operator==(const CodeTag&) const = default;
  };
  struct StreamTag {
    std::string msg;
    uint64_t code;
    bool timeout;
    bool operator==(const StreamTag&) const = default;
  };
  struct OpenTag {
    std::string msg;
    bool temporary;
    bool operator==(const OpenTag&) const = default;
  };
  explicit Error(CodeTag t) : v_(t) {}
  explicit Error(StreamTag t) : v_(std::move(t)) {}
  explicit Error(OpenTag t) : v_(std::move(t)) {}
  std::variant<std::string, qerr::QuicError, CodeTag, StreamTag, OpenTag> v_;
};

// The QuicError an error closes a connection with: itself, a bare code with no message, or
// INTERNAL_ERROR carrying the error's text.
qerr::QuicError ToQuicError(const Error& e);

template <class T>
using Result = std::expected<T, Error>;
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// The end-of-data errors of in-memory readers.
const Error& ErrEOF();
const Error& ErrUnexpectedEOF();

}  // namespace quic
