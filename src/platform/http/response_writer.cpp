#include "platform/http/response_writer.h"

#include <string>

namespace platform::http {

Result<void> WriteWhole(ResponseWriter& w, int status, std::string_view body) {
  if (!w.HeaderWritten() && !w.Header().Has("Content-Length")) {
    w.Header().Set("Content-Length", std::to_string(body.size()));
  }
  w.WriteHeader(status);
  return w.Write(body);
}

void WriteError(ResponseWriter& w, std::string_view text, int status) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(text);
  body.push_back('\n');
  (void)w.Write(body);
}

}  // namespace platform::http
