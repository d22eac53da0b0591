// Range and conditional headers against the content server: parsing must never crash, every
// parsed range must lie inside the content, and a served reply must hold exactly the bytes its
// Content-Length declares (single range, several ranges or the whole content).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/http/content.h"
#include "platform/http/recorder.h"

namespace {

class MemSeeker final : public platform::http::ReadSeeker {
 public:
  explicit MemSeeker(std::string d) : d_(std::move(d)) {}
  platform::Result<size_t> Read(char* buf, size_t n) override {
    if (pos_ >= d_.size()) return size_t{0};
    size_t take = std::min(n, d_.size() - pos_);
    std::memcpy(buf, d_.data() + pos_, take);
    pos_ += take;
    return take;
  }
  platform::Result<int64_t> Seek(int64_t off, int whence) override {
    int64_t base = whence == 0 ? 0 : whence == 1 ? static_cast<int64_t>(pos_) : static_cast<int64_t>(d_.size());
    if (base + off < 0) return platform::Err("negative");
    pos_ = static_cast<size_t>(base + off);
    return base + off;
  }

 private:
  std::string d_;
  size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first two bytes give the content's size, the rest is the header value.
  const int64_t contentSize = (static_cast<int64_t>(data[0]) << 8) | data[1];
  const std::string header(reinterpret_cast<const char*>(data + 2), size - 2);

  auto ranges = platform::http::ParseRange(header, contentSize);
  if (ranges) {
    for (const auto& r : *ranges) {
      if (r.start < 0 || r.length <= 0 || r.start + r.length > contentSize) __builtin_trap();
    }
  }
  (void)platform::http::ParseHttpDate(header);

  std::string content(static_cast<size_t>(contentSize), 'c');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
  MemSeeker seeker(content);
  platform::http::Request req;
  req.method = "GET";
  req.header.Set("Range", header);
  req.header.Set("If-Range", header);
  platform::http::ResponseRecorder w;
  w.Header().Set("Etag", "\"tag\"");
  platform::http::ServeContent(w, req, "", std::chrono::system_clock::time_point(std::chrono::seconds(1)),
                               seeker);
  const auto& h = w.SentHeader();
  if (w.Code() == 200 || w.Code() == 206) {
    if (h.Get("Content-Length") != std::to_string(w.Body().size())) __builtin_trap();
    if (w.Code() == 200 && w.Body() != content) __builtin_trap();
  }
  return 0;
}
