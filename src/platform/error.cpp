#include "platform/error.h"

namespace platform {

Error Error::Wrap(Error cause, std::string message) {
  Error e(std::move(message));
  e.codespace_ = cause.codespace_;
  e.code_ = cause.code_;
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

std::string Error::Text() const {
  std::string out = message_;
  for (const Error* c = cause_.get(); c != nullptr; c = c->cause_.get()) {
    if (!out.empty() && !c->message_.empty()) out += ": ";
    out += c->message_;
  }
  return out;
}

const Error& Error::Root() const {
  const Error* e = this;
  while (e->cause_) e = e->cause_.get();
  return *e;
}

bool Error::Is(const Error& target) const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (target.code_ != 0 || !target.codespace_.empty()) {
      if (e->code_ == target.code_ && e->codespace_ == target.codespace_) return true;
    } else if (e->message_ == target.message_) {
      return true;
    }
  }
  return false;
}

}  // namespace platform
