// A ResponseWriter that keeps the response in memory, for driving handlers without a socket.
#pragma once

#include <string>

#include "platform/http/response_writer.h"

namespace platform::http {

class ResponseRecorder final : public ResponseWriter {
 public:
  Headers& Header() override { return header_; }
  void WriteHeader(int status) override;
  Result<void> Write(std::string_view data) override;
  Result<void> Flush() override;
  void SetTrailer(std::string_view name, std::string_view value) override;
  bool HeaderWritten() const override { return status_ != 0; }
  int Status() const override { return status_; }
  Result<std::unique_ptr<HijackedConn>> Hijack() override;

  // The status, 200 when the handler wrote nothing.
  int Code() const { return status_ == 0 ? 200 : status_; }
  // The headers as they were when the head was sent (or now, when it was not).
  const Headers& SentHeader() const { return status_ == 0 ? header_ : sent_header_; }
  const std::string& Body() const { return body_; }
  const Headers& Trailers() const { return trailers_; }
  bool Flushed() const { return flushed_; }

 private:
  Headers header_;
  Headers sent_header_;
  Headers trailers_;
  std::string body_;
  int status_ = 0;
  bool flushed_ = false;
};

}  // namespace platform::http
