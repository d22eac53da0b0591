#include "ipfs/cmds/error.h"

#include "platform/json/record.h"

namespace ipfs::cmds {

namespace json = platform::json;

std::string ErrorTypeText(ErrorType t) {
  switch (t) {
    case ErrorType::ErrNormal: return "command failed";
    case ErrorType::ErrClient: return "invalid argument";
    case ErrorType::ErrImplementation: return "internal error";
    case ErrorType::ErrRateLimited: return "rate limited";
    case ErrorType::ErrForbidden: return "request forbidden";
  }
  return "unknown error code";
}

namespace {

struct ErrorWire {
  std::string Message;
  uint64_t Code = 0;
  std::string Type;
  static constexpr auto JsonFields() {
    return json::Fields("cmds.Error", json::Field("Message", &ErrorWire::Message),
                        json::Field("Code", &ErrorWire::Code),
                        json::Field("Type", &ErrorWire::Type));
  }
};

}  // namespace

platform::Result<std::string> Error::MarshalJSON() const {
  return json::Marshal(ErrorWire{Message, static_cast<uint64_t>(Code), "error"});
}

platform::Result<void> Error::UnmarshalJSON(std::string_view text) {
  auto node = json::Parse(text);
  if (!node) return std::unexpected(node.error());
  if (node->kind != json::Node::Kind::kObject) {
    return std::unexpected(platform::Error("not of type error"));
  }
  ErrorWire w;
  json::DecodeState st;
  json::Codec<ErrorWire>::Decode(*node, w, st);
  if (st.error()) return std::unexpected(*st.error());
  if (w.Type != "error") return std::unexpected(platform::Error("not of type error"));
  Message = std::move(w.Message);
  Code = static_cast<ErrorType>(w.Code);
  return {};
}

platform::Error Error::ToError() const { return WithClass(Code, Message); }

Error Error::From(const platform::Error& e) { return Error{e.Text(), ClassOf(e)}; }

ErrorType ClassOf(const platform::Error& e) {
  for (const platform::Error* p = &e; p; p = p->Cause()) {
    if (p->Codespace() == kErrorCodespace) return static_cast<ErrorType>(p->Code());
  }
  return ErrorType::ErrNormal;
}

bool HasClass(const platform::Error& e) {
  for (const platform::Error* p = &e; p; p = p->Cause()) {
    if (p->Codespace() == kErrorCodespace) return true;
  }
  return false;
}

platform::Error WithClass(ErrorType t, std::string message) {
  return platform::Error(std::string(kErrorCodespace), static_cast<uint32_t>(t),
                         std::move(message));
}

const platform::Error& ErrNotCallable() {
  static const auto* e = new platform::Error(ClientError(
      "This command can't be called directly. Try one of its subcommands."));
  return *e;
}
const platform::Error& ErrClosedEmitter() {
  static const auto* e = new platform::Error("cmds: emit on closed emitter");
  return *e;
}
const platform::Error& ErrClosingClosedEmitter() {
  static const auto* e = new platform::Error("cmds: closing closed emitter");
  return *e;
}
const platform::Error& ErrEOF() {
  static const auto* e = new platform::Error("EOF");
  return *e;
}

}  // namespace ipfs::cmds
