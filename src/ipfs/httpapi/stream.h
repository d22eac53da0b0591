// Reading a reply as a sequence of JSON values; shared by the views.
#pragma once

#include <memory>
#include <string>

#include "ipfs/cmds/contracts.h"
#include "ipfs/httpapi/views.h"
#include "platform/concurrency/select.h"
#include "platform/json/record.h"

namespace ipfs::httpapi {

// Owns an open reply and reads its values one by one.
class JsonStream {
 public:
  explicit JsonStream(Response resp);
  ~JsonStream();
  // The next value's text; false at the clean end of the stream. A failure of the body (the
  // error trailer included) or a malformed value is an error.
  Result<bool> NextText(std::string& text);
  // The next value decoded into `out`; false at the clean end.
  template <class T>
  Result<bool> Next(T& out) {
    std::string text;
    auto more = NextText(text);
    if (!more || !*more) return more;
    out = T{};
    if (auto d = platform::json::Unmarshal(text, out); !d) return std::unexpected(d.error());
    return true;
  }
  // Drains and closes the reply.
  Result<void> Close() { return resp_.Close(); }
  // Closes the reply without draining.
  void Cancel() { (void)resp_.Cancel(); }

 private:
  Response resp_;
  std::unique_ptr<cmds::Decoder> dec_;
};

// Sends the builder and keeps the reply open; the reply's error record becomes the error.
Result<std::shared_ptr<JsonStream>> OpenStream(RequestBuilder& b, const Context& ctx);

// Sends an unbuffered-channel delivery, giving up when the context ends; false then.
template <class T>
bool Deliver(const cc::Chan<T>& ch, T value, const Context& ctx) {
  bool sent = false;
  cc::Select().Send(ch, std::move(value), [&] { sent = true; }).Done(ctx).Run();
  return sent;
}

}  // namespace ipfs::httpapi
