#include "chain/util/response.h"

#include "platform/encoding/base64.h"
#include "platform/http/response_writer.h"
#include "platform/json/writer.h"

namespace chain::util {

std::string ResponseEnvelope(std::string_view status, std::string_view info, std::string_view payloadJson,
                             int64_t total) {
  const std::string_view payload = payloadJson.empty() ? std::string_view("{}") : payloadJson;
  // Written in one buffer: the Base64 alphabet and the decimal total need no escaping.
  const std::string data = platform::encoding::Base64Encode(platform::ToBytes(payload));
  const std::string count = std::to_string(total);
  std::string out;
  out.reserve(data.size() + count.size() + status.size() + info.size() * 2 + 48);
  out += "{\"status\":";
  platform::json::AppendString(out, status, true);
  out += ",\"info\":";
  platform::json::AppendString(out, info, true);
  out += ",\"data\":\"";
  out += data;
  out += "\",\"total\":\"";
  out += count;
  out += "\"}";
  return out;
}

namespace {

void Send(platform::http::ResponseWriter& w, const std::string& body) {
  w.Header().Set("Content-Type", "application/json");
  // A client that went away is no fault of ours; nothing else is to be done with the error.
  (void)platform::http::WriteWhole(w, 200, body);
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
