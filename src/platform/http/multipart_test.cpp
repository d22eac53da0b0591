#include "platform/http/multipart.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/http/request.h"
#include "platform/http/test_util.h"

namespace platform::http {
namespace {

using testing::TrickleReader;

std::string SampleBody() {
  using namespace std::string_literals;
  return "preamble to ignore\r\n"
         "--XyZ\r\n"
         "Content-Disposition: form-data; name=\"title\"\r\n"
         "\r\n"
         "hello\r\n--XyZzy is not a delimiter\r\n"
         "--XyZ  \r\n"  // blanks after a delimiter are allowed
         "Content-Disposition: form-data; name=\"file\"; filename=\"C:\\\\dir\\\\v.mp4\"\r\n"
         "Content-Type: video/mp4\r\n"
         "X-Folded: first\r\n"
         "  second\r\n"
         "\r\n"
         "\x00"s "\x01"s "binary\r\n\r\n"s
         "--XyZ\r\n"
         "Content-Disposition: attachment; filename=\"other\"\r\n"
         "\r\n"
         "not a form field\r\n"
         "--XyZ--\r\n"
         "epilogue";
}

// Reads every part, at every read granularity, and checks names and contents.
TEST(MultipartReaderTest, PartsSurviveEverySplitOfTheInput) {
  std::string body = SampleBody();
  for (size_t step : {1, 2, 3, 7, 64, 100000}) {
    TrickleReader src(body, step);
    MultipartReader r(src, "XyZ");
    std::vector<std::tuple<std::string, std::string, std::string>> parts;
    while (true) {
      auto more = r.NextPart();
      ASSERT_TRUE(more.has_value()) << more.error().Text() << " step " << step;
      if (!*more) break;
      std::string data;
      char buf[5];
      while (true) {
        auto n = r.Read(buf, sizeof buf);
        ASSERT_TRUE(n.has_value());
        if (*n == 0) break;
        data.append(buf, *n);
      }
      parts.emplace_back(r.FormName(), r.FileName(), data);
      if (r.FormName() == "file") {
        EXPECT_EQ(r.PartHeader().Get("Content-Type"), "video/mp4");
        EXPECT_EQ(r.PartHeader().Get("X-Folded"), "first second");
        EXPECT_EQ(r.DispositionParam("filename"), "C:\\dir\\v.mp4");
      }
    }
    ASSERT_EQ(parts.size(), 3u) << "step " << step;
    EXPECT_EQ(parts[0], std::make_tuple("title", "", "hello\r\n--XyZzy is not a delimiter"));
    EXPECT_EQ(std::get<1>(parts[1]), "v.mp4");
    EXPECT_EQ(std::get<2>(parts[1]), std::string("\x00\x01" "binary\r\n", 10));
    EXPECT_EQ(parts[2], std::make_tuple("", "other", "not a form field"));
  }
}

TEST(MultipartReaderTest, MalformedBodiesFailClearly) {
  struct Case {
    const char* name;
    std::string body;
  };
  const Case cases[] = {
      {"no boundary", "just text"},
      {"truncated part", "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nunfinished"},
      {"truncated header", "--b\r\nContent-Disposition: form-data"},
      {"bad header line", "--b\r\nno colon here\r\n\r\nx\r\n--b--\r\n"},
      {"junk after delimiter", "--b junk\r\n\r\nx\r\n--b--\r\n"},
      {"huge header", "--b\r\nX: " + std::string(MultipartReader::kMaxPartHeaderBytes, 'a') + "\r\n\r\n"},
  };
  for (const auto& c : cases) {
    StringBodyReader src(c.body);
    MultipartReader r(src, "b");
    Result<bool> more = true;
    char buf[64];
    while (more && *more) {
      more = r.NextPart();
      if (more && *more) {
        Result<size_t> n = 1;
        while (n && *n) n = r.Read(buf, sizeof buf);
        if (!n) more = std::unexpected(n.error());
      }
    }
    EXPECT_FALSE(more.has_value()) << c.name;
  }
}

std::string FormBody(size_t file_size) {
  MultipartWriter w("bnd");
  w.WriteField("name", "alice");
  w.WriteField("name", "bob");
  w.WriteFile("upload", "../../etc/passwd", std::string(file_size, 'z'));
  w.WriteFile("small", "s.txt", "tiny");
  return w.Finish();
}

TEST(MultipartFormTest, SmallFilesStayInMemoryLargeOnesSpillAndAreRemoved) {
  std::string spilled_path;
  {
    TrickleReader src(FormBody(100000), 4000);
    auto form = ReadMultipartForm(src, "bnd", 1000);
    ASSERT_TRUE(form.has_value()) << form.error().Text();
    auto& f = **form;
    EXPECT_EQ(*f.value.Find("name"), (std::vector<std::string>{"alice", "bob"}));
    const auto& big = *f.file.at("upload").front();
    EXPECT_EQ(big.filename, "passwd");  // directories never reach the caller
    EXPECT_EQ(big.size, 100000);
    EXPECT_FALSE(big.InMemory());
    spilled_path = big.TempPath();
    EXPECT_TRUE(std::filesystem::exists(spilled_path));
    EXPECT_EQ(*big.ReadAll(), std::string(100000, 'z'));
    const auto& small = *f.file.at("small").front();
    EXPECT_TRUE(small.InMemory());
    EXPECT_EQ(*small.ReadAll(), "tiny");
  }
  EXPECT_FALSE(std::filesystem::exists(spilled_path));
}

TEST(MultipartFormTest, OverlongValuesAndTooManyPartsAreRefused) {
  {
    MultipartWriter w("b");
    w.WriteField("v", std::string((10 << 20) + 10, 'x'));
    StringBodyReader src(w.Finish());
    auto form = ReadMultipartForm(src, "b", 0);
    ASSERT_FALSE(form.has_value());
    EXPECT_EQ(form.error().Text(), kErrMessageTooLarge);
  }
  {
    MultipartWriter w("b");
    for (int i = 0; i < 1001; ++i) w.WriteField("k", "v");
    StringBodyReader src(w.Finish());
    EXPECT_FALSE(ReadMultipartForm(src, "b", 1 << 20).has_value());
  }
}

Request MakeRequest(std::string method, std::string target, std::string content_type, std::string body) {
  Request r;
  r.method = std::move(method);
  EXPECT_TRUE(r.SetTarget(target).has_value());
  if (!content_type.empty()) r.header.Set("Content-Type", content_type);
  r.SetBody(std::make_unique<StringBodyReader>(std::move(body)));
  return r;
}

TEST(RequestFormTest, FormValueSeesBodyBeforeQueryAsGoDoes) {
  struct Case {
    const char* method;
    const char* target;
    const char* type;
    const char* body;
    const char* key;
    const char* form_value;
    const char* post_value;
  };
  const Case cases[] = {
      {"POST", "/x?a=query", "application/x-www-form-urlencoded", "a=body&b=2", "a", "body", "body"},
      {"POST", "/x?a=query", "application/x-www-form-urlencoded; charset=utf-8", "b=2", "a", "query", ""},
      {"GET", "/x?a=query", "application/x-www-form-urlencoded", "a=body", "a", "query", ""},
      {"PUT", "/x", "text/plain", "a=body", "a", "", ""},
      {"POST", "/x?name=%E4%B8%AD+%E6%96%87", "", "", "name", "中 文", ""},
      {"POST", "/x?a=1&bad=%zz", "application/x-www-form-urlencoded", "c=%", "a", "1", ""},
  };
  for (const auto& c : cases) {
    Request r = MakeRequest(c.method, c.target, c.type, c.body);
    EXPECT_EQ(r.FormValue(c.key), c.form_value) << c.method << " " << c.target << " " << c.body;
    EXPECT_EQ(r.PostFormValue(c.key), c.post_value) << c.method << " " << c.target << " " << c.body;
  }
}

TEST(RequestFormTest, MultipartValuesAndFiles) {
  Request r = MakeRequest("POST", "/up?q=1", "multipart/form-data; boundary=bnd", FormBody(10));
  EXPECT_EQ(r.FormValue("name"), "alice");
  EXPECT_EQ(r.FormValue("q"), "1");
  auto file = r.FormFile("small");
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(*(*file)->ReadAll(), "tiny");
  EXPECT_FALSE(r.FormFile("missing").has_value());

  Request plain = MakeRequest("POST", "/up", "application/json", "{}");
  EXPECT_FALSE(plain.FormFile("x").has_value());
  EXPECT_FALSE(plain.ParseMultipartForm(100).has_value());
}

TEST(RequestFormTest, TargetsAreSplitAndDecoded) {
  Request r;
  ASSERT_TRUE(r.SetTarget("/copyright/Qm%2Fx%20y?a=1").has_value());
  EXPECT_EQ(r.path, "/copyright/Qm/x y");
  EXPECT_EQ(r.raw_path, "/copyright/Qm%2Fx%20y");
  EXPECT_EQ(r.raw_query, "a=1");
  ASSERT_TRUE(r.SetTarget("http://h:8/p?z").has_value());
  EXPECT_EQ(r.path, "/p");
  EXPECT_EQ(r.host, "h:8");
  for (const char* bad : {"", "noslash", "/a%zz", "/a b"}) {
    EXPECT_FALSE(r.SetTarget(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace platform::http
