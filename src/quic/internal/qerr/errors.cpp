#include "quic/internal/qerr/errors.h"

#include <fmt/format.h>

namespace quic::qerr {
namespace {
const char* alertText(uint8_t a) {
  switch (a) {
    case 0: return "close notify";
    case 10: return "unexpected message";
    case 20: return "bad record MAC";
    case 21: return "decryption failed";
    case 22: return "record overflow";
    case 30: return "decompression failure";
    case 40: return "handshake failure";
    case 42: return "bad certificate";
    case 43: return "unsupported certificate";
    case 44: return "revoked certificate";
    case 45: return "expired certificate";
    case 46: return "unknown certificate";
    case 47: return "illegal parameter";
    case 48: return "unknown certificate authority";
    case 49: return "access denied";
    case 50: return "error decoding message";
    case 51: return "error decrypting message";
    case 70: return "protocol version not supported";
    case 71: return "insufficient security level";
    case 80: return "internal error";
    case 86: return "inappropriate fallback";
    case 90: return "user canceled";
    case 100: return "no renegotiation";
    case 109: return "missing extension";
    case 110: return "unsupported extension";
    case 120: return "no application protocol";
    default: return nullptr;
  }
}
}  // namespace

std::string CodeString(ErrorCode c) {
  if (isCryptoError(c)) return "CRYPTO_ERROR";
  switch (c) {
    case NoError: return "NO_ERROR";
    case InternalError: return "INTERNAL_ERROR";
    case ServerBusy: return "SERVER_BUSY";
    case FlowControlError: return "FLOW_CONTROL_ERROR";
    case StreamLimitError: return "STREAM_LIMIT_ERROR";
    case StreamStateError: return "STREAM_STATE_ERROR";
    case FinalSizeError: return "FINAL_SIZE_ERROR";
    case FrameEncodingError: return "FRAME_ENCODING_ERROR";
    case TransportParameterError: return "TRANSPORT_PARAMETER_ERROR";
    case ProtocolViolation: return "PROTOCOL_VIOLATION";
    case CryptoBufferExceeded: return "CRYPTO_BUFFER_EXCEEDED";
    default: return fmt::format("unknown error code: {:#x}", static_cast<uint16_t>(c));
  }
}

std::string CodeMessage(ErrorCode c) {
  if (!isCryptoError(c)) return "";
  auto alert = static_cast<uint8_t>(c - 0x100);
  if (const char* t = alertText(alert)) return std::string("tls: ") + t;
  return fmt::format("tls: alert({})", alert);
}

std::string CodeError(ErrorCode c) {
  if (isCryptoError(c)) return fmt::format("{}: {}", CodeString(c), CodeMessage(c));
  return CodeString(c);
}

std::string QuicError::Error() const {
  if (isApplicationError) {
    if (ErrorMessage.empty()) return fmt::format("Application error {:#x}", ErrorCode_);
    return fmt::format("Application error {:#x}: {}", ErrorCode_, ErrorMessage);
  }
  std::string s = CodeString(ErrorCode_);
  if (FrameType != 0) s += fmt::format(" (frame type: {:#x})", FrameType);
  std::string msg = ErrorMessage.empty() ? CodeMessage(ErrorCode_) : ErrorMessage;
  if (msg.empty()) return s;
  return s + ": " + msg;
}

QuicError Error(ErrorCode code, std::string message) {
  QuicError e;
  e.ErrorCode_ = code;
  e.ErrorMessage = std::move(message);
  return e;
}

QuicError ErrorWithFrameType(ErrorCode code, uint64_t frameType, std::string message) {
  QuicError e = Error(code, std::move(message));
  e.FrameType = frameType;
  return e;
}

QuicError TimeoutError(std::string message) {
  QuicError e = Error(NoError, std::move(message));
  e.isTimeout = true;
  return e;
}

QuicError CryptoError(uint8_t alert, std::string message) {
  return Error(0x100 + ErrorCode{alert}, std::move(message));
}

QuicError ApplicationError(ErrorCode code, std::string message) {
  QuicError e = Error(code, std::move(message));
  e.isApplicationError = true;
  return e;
}

const QuicError& UserCanceledError() {
  static const auto* e = new QuicError(Error(0x15A, ""));
  return *e;
}

}  // namespace quic::qerr

namespace quic {

std::string Error::Text() const {
  if (auto* s = std::get_if<std::string>(&v_)) return *s;
  if (auto* q = std::get_if<qerr::QuicError>(&v_)) return q->Error();
  if (auto* t = std::get_if<StreamTag>(&v_)) return t->msg;
  if (auto* o = std::get_if<OpenTag>(&v_)) return o->msg;
  return qerr::CodeError(std::get<CodeTag>(v_).c);
}

qerr::QuicError ToQuicError(const Error& e) {
  if (auto* q = e.Quic()) return *q;
  if (auto* c = std::get_if<Error::CodeTag>(&e.v_)) return qerr::Error(c->c, "");
  return qerr::Error(qerr::InternalError, e.Text());
}

const Error& ErrEOF() {
  static const auto* e = new Error("EOF");
  return *e;
}
const Error& ErrUnexpectedEOF() {
  static const auto* e = new Error("unexpected EOF");
  return *e;
}

}  // namespace quic
