// The chain REST server's reply envelope {"status", "info", "data", "total"}, all four texts,
// always sent with HTTP status 200 and "Content-Type: application/json". `data` carries the
// standard Base64 of the payload's JSON, so clients decode it in one step whatever its shape.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace platform::http {
class ResponseWriter;
}  // namespace platform::http

namespace chain::util {

// The envelope itself, for callers that send it their own way.
std::string ResponseEnvelope(std::string_view status, std::string_view info, std::string_view payloadJson,
                             int64_t total);

// Status "1", empty info, the payload's JSON (empty text standing for "{}") and the total.
void WriteSuccess(platform::http::ResponseWriter& w, std::string_view payloadJson, int64_t total);
// Status "0", info `text`, data the Base64 of "{}", total "0".
void WriteErrorT(platform::http::ResponseWriter& w, std::string_view text);
// WriteErrorT with the error's text.
void WriteError(platform::http::ResponseWriter& w, const platform::Error& err);

}  // namespace chain::util
