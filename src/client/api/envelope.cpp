#include "client/api/envelope.h"

#include "client/util/ecode/ecode.h"
#include "platform/json/writer.h"

namespace client::api {

std::string InfoText(const platform::Error& e) { return util::ecode::MessageOf(e); }

namespace {

// The envelope appended to `out`, whose room is made once.
void AppendEnvelope(std::string& out, int status, std::string_view info, std::string_view data_key,
                    std::string_view data_json, size_t extra) {
  out.reserve(out.size() + 32 + info.size() + data_key.size() + data_json.size() + extra);
  out += "{\"status\":";
  out += status ? "1" : "0";
  out += ",\"info\":";
  platform::json::AppendString(out, info, true);
  out += ",";
  platform::json::AppendString(out, data_key, true);
  out += ":";
  out += data_json;
  out += "}";
}

}  // namespace

std::string EnvelopeJson(int status, std::string_view info, std::string_view data_key, std::string_view data_json) {
  std::string out;
  AppendEnvelope(out, status, info, data_key, data_json, 0);
  return out;
}

void SuccessOrdered(platform::http::ResponseWriter& w, const nlohmann::ordered_json& data) {
  auto text = platform::json::MarshalValue(data, {}, /*sort_keys=*/false);
  if (!text) return SuccessRaw(w, "{}");
  SuccessRaw(w, *text);
}

void SuccessRaw(platform::http::ResponseWriter& w, std::string_view data_json) {
  w.Header().Set("Content-Type", "application/json");
  (void)platform::http::WriteWhole(w, 200, EnvelopeJson(1, "", "data", data_json));
}

void ErrorRes(platform::http::ResponseWriter& w, const platform::Error& e) {
  w.Header().Set("Content-Type", "application/json");
  (void)platform::http::WriteWhole(w, 200, EnvelopeJson(0, InfoText(e), "data", "{}"));
}

void WriteOldReply(platform::http::ResponseWriter& w, int status, const std::string& info, std::string_view key,
                   std::string_view data_json) {
  // The older handlers set no header: the type is what a Go server derives from a JSON body.
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  std::string body;
  AppendEnvelope(body, status, info, key, data_json, 1);
  body += '\n';
  (void)platform::http::WriteWhole(w, 200, body);
}

}  // namespace client::api
