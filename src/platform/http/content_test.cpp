#include "platform/http/content.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/http/client.h"
#include "platform/http/mime.h"
#include "platform/http/server.h"

namespace platform::http {
namespace {

using namespace std::chrono_literals;

// Content in memory that records every seek and read it is asked for.
class StringSeeker final : public ReadSeeker {
 public:
  explicit StringSeeker(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    ++reads;
    if (pos_ >= static_cast<int64_t>(data_.size())) return size_t{0};
    size_t take = std::min(n, data_.size() - static_cast<size_t>(pos_));
    std::memcpy(buf, data_.data() + pos_, take);
    pos_ += static_cast<int64_t>(take);
    return take;
  }
  Result<int64_t> Seek(int64_t offset, int whence) override {
    ++seeks;
    int64_t base = whence == 0 ? 0 : whence == 1 ? pos_ : static_cast<int64_t>(data_.size());
    if (base + offset < 0) return Err("negative position");
    pos_ = base + offset;
    return pos_;
  }
  int reads = 0;
  int seeks = 0;

 private:
  std::string data_;
  int64_t pos_ = 0;
};

TEST(ContentRanges, ParseRangeForms) {
  struct Row {
    std::string header;
    int64_t size;
    std::vector<HttpRange> want;
    std::string err;  // empty for success
  };
  const std::vector<Row> rows = {
      {"", 10, {}, ""},
      {"bytes=0-4", 10, {{0, 5}}, ""},
      {"bytes=5-", 10, {{5, 5}}, ""},
      {"bytes=-3", 10, {{7, 3}}, ""},
      {"bytes=-30", 10, {{0, 10}}, ""},  // a suffix longer than the content covers it all
      {"bytes=8-100", 10, {{8, 2}}, ""},
      {"bytes= 0-1 , 4-5 ,", 10, {{0, 2}, {4, 2}}, ""},
      {"bytes=0-1,20-30", 10, {{0, 2}}, ""},  // the range past the end is dropped
      {"bytes=10-", 10, {}, "invalid range: failed to overlap"},
      {"bytes=-0", 10, {}, "invalid range: failed to overlap"},
      {"bytes=0-0", 0, {}, "invalid range: failed to overlap"},
      {"bytes=5-4", 10, {}, "invalid range"},
      {"bytes=a-b", 10, {}, "invalid range"},
      {"bytes=-", 10, {}, "invalid range"},
      {"bytes=--5", 10, {}, "invalid range"},
      {"bytes=+1-2", 10, {}, "invalid range"},
      {"bytes=5", 10, {}, "invalid range"},
      {"items=0-1", 10, {}, "invalid range"},
      {"bytes=0-99999999999999999999999", 10, {}, "invalid range"},  // too long to be an offset
  };
  for (const auto& row : rows) {
    auto got = ParseRange(row.header, row.size);
    if (row.err.empty()) {
      ASSERT_TRUE(got.has_value()) << row.header << ": " << got.error().Text();
      EXPECT_EQ(*got, row.want) << row.header;
    } else {
      ASSERT_FALSE(got.has_value()) << row.header;
      EXPECT_EQ(got.error().Text(), row.err) << row.header;
    }
  }
}

TEST(ContentMime, TypesByExtensionAndBySniffing) {
  EXPECT_EQ(TypeByExtension(".css"), "text/css; charset=utf-8");
  EXPECT_EQ(TypeByExtension(".PDF"), "application/pdf");
  EXPECT_EQ(TypeByExtension(".nothing"), "");
  EXPECT_EQ(TypeByExtension(""), "");
  EXPECT_EQ(PathExt("/a.b/c.tar.gz"), ".gz");
  EXPECT_EQ(PathExt("/a.b/c"), "");

  const std::vector<std::pair<std::string, std::string>> sniff = {
      {"", "text/plain; charset=utf-8"},
      {"hello world\n", "text/plain; charset=utf-8"},
      {"  <!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"<p>hi</p>", "text/html; charset=utf-8"},
      {"<pre>not a listed tag", "text/plain; charset=utf-8"},
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {"\x89PNG\r\n\x1a\n....", "image/png"},
      {"GIF89a...", "image/gif"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "image/webp"},
      {std::string("\x00\x00\x00\x18" "ftypmp42\x00\x00\x00\x00" "mp42isom", 24), "video/mp4"},
      {"\x1F\x8B\x08\x00", "application/x-gzip"},
      {"PK\x03\x04rest", "application/zip"},
      {std::string("\0asm\x01\0\0\0", 8), "application/wasm"},
      {"\xEF\xBB\xBFtext", "text/plain; charset=utf-8"},
      {std::string("bin\x01ary", 7), "application/octet-stream"},
  };
  for (const auto& [data, want] : sniff) EXPECT_EQ(DetectContentType(data), want) << data;
  // Only the first 512 bytes count: a binary byte after them leaves the text as text.
  EXPECT_EQ(DetectContentType(std::string(512, 'a') + '\x01'), "text/plain; charset=utf-8");
}

TEST(ContentDates, FormatAndParseTheThreeForms) {
  const auto t = std::chrono::system_clock::time_point(std::chrono::seconds(784111777));
  EXPECT_EQ(FormatHttpDate(t), "Sun, 06 Nov 1994 08:49:37 GMT");
  // Times in a row, within one second, across seconds and back: each has its own text.
  const std::pair<std::chrono::system_clock::time_point, const char*> row[] = {
      {t + std::chrono::milliseconds(999), "Sun, 06 Nov 1994 08:49:37 GMT"},
      {t + std::chrono::seconds(1), "Sun, 06 Nov 1994 08:49:38 GMT"},
      {t + std::chrono::hours(24 * 366), "Tue, 07 Nov 1995 08:49:37 GMT"},
      {t, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {t - std::chrono::seconds(1), "Sun, 06 Nov 1994 08:49:36 GMT"},
  };
  for (const auto& [when, want] : row) EXPECT_EQ(FormatHttpDate(when), want);
  EXPECT_EQ(ParseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT"), t);
  EXPECT_EQ(ParseHttpDate("Sunday, 06-Nov-94 08:49:37 GMT"), t);
  EXPECT_EQ(ParseHttpDate("Sun Nov  6 08:49:37 1994"), t);
  EXPECT_FALSE(ParseHttpDate("yesterday").has_value());
  EXPECT_FALSE(ParseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT trailing").has_value());
}

// A real server on a loopback port that serves one text with a tag and a time.
class ContentServerTest : public ::testing::Test {
 protected:
  static constexpr std::string_view kData = "0123456789abcdefghij";
  const std::chrono::system_clock::time_point kModTime{std::chrono::seconds(1577836800)};

  void SetUp() override {
    server = std::make_unique<Server>([this](Request& r, ResponseWriter& w) {
      StringSeeker content{std::string(kData)};
      if (r.path == "/tagged") w.Header().Set("Etag", "\"v1\"");
      if (r.path == "/typed") w.Header().Set("Content-Type", "application/x-given");
      std::string name = r.path == "/sheet" ? "style.css" : "";
      ServeContent(w, r, name, kModTime, content);
    });
    ASSERT_TRUE(server->Listen("127.0.0.1", 0).has_value());
    base = "http://127.0.0.1:" + std::to_string(server->Port());
  }
  void TearDown() override { server->Shutdown(1s); }

  ClientResponse Get(const std::string& path, Headers h = {}, std::string method = "GET") {
    ClientRequest req;
    req.method = std::move(method);
    req.url = base + path;
    req.header = std::move(h);
    auto r = client.Do(req);
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    return r ? *r : ClientResponse{};
  }

  std::unique_ptr<Server> server;
  Client client;
  std::string base;
};

TEST_F(ContentServerTest, ConditionsAndRangesGetTheirStatus) {
  const std::string lastMod = FormatHttpDate(kModTime);
  const std::string earlier = FormatHttpDate(kModTime - 1h);
  struct Row {
    std::string name;
    std::string path;
    Headers header;
    int status;
    std::string body;
    std::string contentRange;
  };
  auto H = [](std::initializer_list<std::pair<std::string, std::string>> kv) {
    Headers h;
    for (const auto& [k, v] : kv) h.Add(k, v);
    return h;
  };
  const std::vector<Row> rows = {
      {"plain", "/tagged", {}, 200, std::string(kData), ""},
      {"one range", "/tagged", H({{"Range", "bytes=5-9"}}), 206, "56789", "bytes 5-9/20"},
      {"suffix", "/tagged", H({{"Range", "bytes=-3"}}), 206, "hij", "bytes 17-19/20"},
      {"tag matches", "/tagged", H({{"If-None-Match", "\"v1\""}}), 304, "", ""},
      {"weak tag matches", "/tagged", H({{"If-None-Match", "W/\"v1\""}}), 304, "", ""},
      {"tag in a list", "/tagged", H({{"If-None-Match", "\"x\", \"v1\""}}), 304, "", ""},
      {"other tag", "/tagged", H({{"If-None-Match", "\"v2\""}}), 200, std::string(kData), ""},
      {"not modified", "/untagged", H({{"If-Modified-Since", lastMod}}), 304, "", ""},
      {"modified", "/untagged", H({{"If-Modified-Since", earlier}}), 200, std::string(kData), ""},
      {"if-match fails", "/tagged", H({{"If-Match", "\"v2\""}}), 412, "", ""},
      {"if-match any", "/tagged", H({{"If-Match", "*"}}), 200, std::string(kData), ""},
      {"unmodified-since fails", "/untagged", H({{"If-Unmodified-Since", earlier}}), 412, "", ""},
      {"if-range tag holds", "/tagged", H({{"Range", "bytes=0-1"}, {"If-Range", "\"v1\""}}), 206, "01",
       "bytes 0-1/20"},
      {"if-range tag stale", "/tagged", H({{"Range", "bytes=0-1"}, {"If-Range", "\"v0\""}}), 200,
       std::string(kData), ""},
      {"if-range date holds", "/untagged", H({{"Range", "bytes=0-1"}, {"If-Range", lastMod}}), 206, "01",
       "bytes 0-1/20"},
      {"if-range date stale", "/untagged", H({{"Range", "bytes=0-1"}, {"If-Range", earlier}}), 200,
       std::string(kData), ""},
      {"past the end", "/tagged", H({{"Range", "bytes=30-"}}), 416,
       "invalid range: failed to overlap\n", "bytes */20"},
      {"malformed", "/tagged", H({{"Range", "bytes=x-"}}), 416, "invalid range\n", ""},
      {"overlapping beyond size", "/tagged", H({{"Range", "bytes=0-15,5-19"}}), 200,
       std::string(kData), ""},
  };
  for (const auto& row : rows) {
    auto r = Get(row.path, row.header);
    EXPECT_EQ(r.status, row.status) << row.name;
    EXPECT_EQ(r.body, row.body) << row.name;
    EXPECT_EQ(r.header.Get("Content-Range"), row.contentRange) << row.name;
    if (row.status == 304) {
      EXPECT_FALSE(r.header.Has("Content-Type")) << row.name;
      EXPECT_EQ(r.header.Has("Last-Modified"), row.path != "/tagged") << row.name;
    }
    if (row.status == 200) {
      EXPECT_EQ(r.header.Get("Accept-Ranges"), "bytes") << row.name;
      EXPECT_EQ(r.header.Get("Last-Modified"), lastMod) << row.name;
    }
  }
  // The server answered every row and goes on.
  EXPECT_EQ(Get("/tagged").status, 200);
}

TEST_F(ContentServerTest, MultipartRangesHoldEachPartAndTheDeclaredLength) {
  Headers h;
  h.Set("Range", "bytes=0-1,10-12,-2");
  auto r = Get("/tagged", h);
  ASSERT_EQ(r.status, 206);
  const std::string ctype = r.header.Get("Content-Type");
  ASSERT_TRUE(ctype.starts_with("multipart/byteranges; boundary=")) << ctype;
  const std::string b = ctype.substr(std::strlen("multipart/byteranges; boundary="));
  const std::string part = "Content-Type: text/plain; charset=utf-8\r\n\r\n";
  const std::string want = "--" + b + "\r\nContent-Range: bytes 0-1/20\r\n" + part + "01" +
                           "\r\n--" + b + "\r\nContent-Range: bytes 10-12/20\r\n" + part + "abc" +
                           "\r\n--" + b + "\r\nContent-Range: bytes 18-19/20\r\n" + part + "ij" +
                           "\r\n--" + b + "--\r\n";
  EXPECT_EQ(r.body, want);
  EXPECT_EQ(r.header.Get("Content-Length"), std::to_string(want.size()));
}

TEST_F(ContentServerTest, TypeComesFromTheCallerTheNameOrTheBytes) {
  EXPECT_EQ(Get("/typed").header.Get("Content-Type"), "application/x-given");
  EXPECT_EQ(Get("/sheet").header.Get("Content-Type"), "text/css; charset=utf-8");
  auto sniffed = Get("/tagged");
  EXPECT_EQ(sniffed.header.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(sniffed.body, kData);  // the sniffing read was sought back

  auto head = Get("/tagged", {}, "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header.Get("Content-Length"), "20");
  EXPECT_TRUE(head.body.empty());
}

}  // namespace
}  // namespace platform::http
