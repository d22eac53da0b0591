// Request parsing from outside bytes: request targets and query strings, URL-encoded forms,
// multipart bodies (whole forms and part by part, at any read granularity), media types and URLs.
// The first input byte picks the read granularity; the rest is the body.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/http/headers.h"
#include "platform/http/multipart.h"
#include "platform/http/request.h"
#include "platform/http/url.h"

namespace {

using namespace platform::http;

class StepReader final : public BodyReader {
 public:
  StepReader(std::string_view data, size_t step) : data_(data), step_(step) {}
  platform::Result<size_t> Read(char* buf, size_t n) override {
    size_t take = std::min({n, step_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, take, buf);
    pos_ += take;
    return take;
  }

 private:
  std::string_view data_;
  size_t step_;
  size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t step = (data[0] & 0x3f) + 1;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);

  // The body as a multipart stream, part by part.
  {
    StepReader src(body, step);
    MultipartReader reader(src, "b");
    char buf[64];
    for (int parts = 0; parts < 64; ++parts) {
      auto more = reader.NextPart();
      if (!more || !*more) break;
      (void)reader.FormName();
      (void)reader.FileName();
      while (true) {
        auto n = reader.Read(buf, sizeof buf);
        if (!n || *n == 0) break;
      }
    }
  }
  // The body as a whole multipart form with a small memory budget, and as a URL-encoded form
  // with the body's first line as the request target.
  {
    Request r;
    r.method = "POST";
    r.header.Set("Content-Type", "multipart/form-data; boundary=b");
    r.SetBody(std::make_unique<StepReader>(body, step));
    (void)r.ParseMultipartForm(256);
    (void)r.FormFile("f");
  }
  {
    Request r;
    r.method = "POST";
    size_t nl = body.find('\n');
    (void)r.SetTarget(body.substr(0, nl));
    r.header.Set("Content-Type", "application/x-www-form-urlencoded");
    r.SetBody(std::make_unique<StringBodyReader>(std::string(body.substr(nl == body.npos ? body.size() : nl))));
    (void)r.FormValue("a");
    (void)r.Query();
  }
  (void)ParseMediaType(body);
  (void)ParseUrl(body);
  (void)CanonicalKey(body);
  return 0;
}
