// The local API's reply frame. Every reply is an envelope of three keys in this order: "status"
// (1 success, 0 failure), "info" (empty on success, the failure's text) and "data", always with
// HTTP status 200.
//
// `SuccessRes` and `ErrorRes` write it as "application/json" without a line feed. The older
// handlers instead keep a reply record and an error in an `OldReply`, whose destructor writes
// the record once on every way out of the handler, as plain text followed by a line feed.
//
// Texts follow Go's JSON rules (writer.h): "<", ">" and "&" escaped, shortest float texts.
// Write failures are not reported: a client that has gone away simply misses its reply.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/http/response_writer.h"
#include "platform/json/record.h"
#include "platform/json/value.h"

namespace client::api {

// The message an error carries to the front-end: a client code's message, else the error's own
// text.
std::string InfoText(const platform::Error& e);

// The envelope around `data_json` (already encoded JSON).
std::string EnvelopeJson(int status, std::string_view info, std::string_view data_key, std::string_view data_json);

// Success with `data_json` as the data ("{}" for none).
void SuccessRaw(platform::http::ResponseWriter& w, std::string_view data_json = "{}");
// Success with a record, list or value encoded by its declaration (an empty vector is null, as
// an absent list; wrap it in std::optional to write []).
template <class T>
void SuccessRes(platform::http::ResponseWriter& w, const T& data) {
  auto text = platform::json::Marshal(data);
  if (!text) return SuccessRaw(w, "{}");
  SuccessRaw(w, *text);
}
inline void SuccessRes(platform::http::ResponseWriter& w) { SuccessRaw(w, "{}"); }
// Success with a JSON value whose object members keep the order they were built in (a record
// whose keys have a fixed order), where SuccessRes writes a value's members sorted (a map).
void SuccessOrdered(platform::http::ResponseWriter& w, const nlohmann::ordered_json& data);
void ErrorRes(platform::http::ResponseWriter& w, const platform::Error& e);

// Writes an older handler's reply: the envelope with `key` for its data member, a line feed
// after it, as plain text.
void WriteOldReply(platform::http::ResponseWriter& w, int status, const std::string& info, std::string_view key,
                   std::string_view data_json);

// The older reply closure: declare it first in the handler, fill `data` on success, or set the
// error with `Fail`; the destructor writes the record once, on every way out but an exception
// (which drops the connection without a reply). `key` is the data
// member's JSON key ("data", or "Data" for the account list, whose field carries no JSON tag).
template <class Data>
class OldReply {
 public:
  explicit OldReply(platform::http::ResponseWriter& w, std::string_view key = "data")
      : w_(w), key_(key), unwinding_(std::uncaught_exceptions()) {}
  ~OldReply() {
    // A handler that throws has not finished its work: nothing may be answered for it (the
    // server drops the connection), least of all the success that the empty error would read as.
    if (std::uncaught_exceptions() > unwinding_) return;
    auto text = platform::json::Marshal(data);
    WriteOldReply(w_, err ? 0 : 1, err ? InfoText(*err) : std::string(), key_, text ? *text : std::string("null"));
  }
  OldReply(const OldReply&) = delete;
  OldReply& operator=(const OldReply&) = delete;

  void Fail(const platform::Error& e) { err = e; }

  Data data{};
  std::optional<platform::Error> err;

 private:
  platform::http::ResponseWriter& w_;
  std::string key_;
  int unwinding_;  // exceptions already in flight when the handler began
};

}  // namespace client::api
