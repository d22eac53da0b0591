#include "platform/http/recorder.h"

namespace platform::http {

void ResponseRecorder::WriteHeader(int status) {
  if (status_ != 0) return;
  status_ = status;
  sent_header_ = header_;
}

Result<void> ResponseRecorder::Write(std::string_view data) {
  WriteHeader(200);
  body_.append(data);
  return {};
}

Result<void> ResponseRecorder::Flush() {
  WriteHeader(200);
  flushed_ = true;
  return {};
}

void ResponseRecorder::SetTrailer(std::string_view name, std::string_view value) {
  trailers_.Set(name, value);
}

Result<std::unique_ptr<HijackedConn>> ResponseRecorder::Hijack() {
  return Err("http: the response recorder has no connection to hijack");
}

}  // namespace platform::http
