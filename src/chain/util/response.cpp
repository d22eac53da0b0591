#include "chain/util/response.h"

#include "platform/encoding/base64.h"
#include "platform/http/response_writer.h"
#include "platform/json/writer.h"

namespace chain::util {

std::string ResponseEnvelope(std::string_view status, std::string_view info, std::string_view payloadJson,
                             int64_t total) {
  const std::string_view payload = payloadJson.empty() ? std::string_view("{}") : payloadJson;
  platform::json::Writer w;
  w.BeginObject();
  w.Key("status");
  w.String(status);
  w.Key("info");
  w.String(info);
  w.Key("data");
  w.String(platform::encoding::Base64Encode(platform::ToBytes(payload)));
  w.Key("total");
  w.String(std::to_string(total));
  w.EndObject();
  auto out = w.Finish();
  return out ? std::move(*out) : std::string();
}

namespace {

void Send(platform::http::ResponseWriter& w, const std::string& body) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  // A client that went away is no fault of ours; nothing else is to be done with the error.
  (void)w.Write(body);
}

}  // namespace

void WriteSuccess(platform::http::ResponseWriter& w, std::string_view payloadJson, int64_t total) {
  Send(w, ResponseEnvelope("1", "", payloadJson, total));
}

void WriteErrorT(platform::http::ResponseWriter& w, std::string_view text) {
  Send(w, ResponseEnvelope("0", text, "{}", 0));
}

void WriteError(platform::http::ResponseWriter& w, const platform::Error& err) { WriteErrorT(w, err.Text()); }

}  // namespace chain::util
