#include <gtest/gtest.h>

#include <atomic>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "ipfs/files/files.h"
#include "ipfs/files/multipart.h"
#include "ipfs/files/serial.h"
#include "platform/http/server.h"
#include "platform/http/test_util.h"
#include "platform/testing/temp_dir.h"

namespace ipfs::files {
namespace {

std::string ReadAll(platform::http::BodyReader& r) {
  auto s = r.ReadAll();
  EXPECT_TRUE(s) << s.error().Text();
  return s ? *s : "";
}

// One line per node, depth first: "<path> <kind> <content or target>".
std::vector<std::string> Describe(const std::shared_ptr<Node>& root) {
  std::vector<std::string> out;
  auto r = Walk(root, [&](const std::string& path, const std::shared_ptr<Node>& n) -> Result<void> {
    switch (n->Kind()) {
      case NodeKind::Directory:
        out.push_back(path + " dir");
        break;
      case NodeKind::Symlink:
        out.push_back(path + " link " + static_cast<Symlink&>(*n).Target());
        break;
      case NodeKind::File:
        out.push_back(path + " file " + ReadAll(static_cast<File&>(*n)));
        break;
    }
    return {};
  });
  EXPECT_TRUE(r) << r.error().Text();
  return out;
}

std::shared_ptr<Directory> SampleTree() {
  return std::make_shared<SliceDirectory>(std::vector<DirEntry>{
      {"a b.txt", ReaderFile::FromString("hello", "/home/u/a b.txt")},
      {"sub", std::make_shared<SliceDirectory>(std::vector<DirEntry>{
                  {"inner", ReaderFile::FromString(std::string(100000, 'x'))},
                  {"empty", std::make_shared<SliceDirectory>(std::vector<DirEntry>{})},
                  {"ln", std::make_shared<Symlink>("../a b.txt")},
              })},
      {"z", ReaderFile::FromString("")},
  });
}

TEST(Multipart, BodyFormAndRoundTrip) {
  MultiFileReader body(SampleTree(), true);
  EXPECT_EQ(body.Boundary().size(), 60u);
  EXPECT_EQ(body.Boundary().find_first_not_of("0123456789abcdef"), std::string::npos);
  std::string wire = ReadAll(body);
  const std::string b = body.Boundary();
  EXPECT_EQ(wire.substr(0, 2 + b.size() + 2), "--" + b + "\r\n");
  EXPECT_NE(wire.find("Abspath: /home/u/a b.txt\r\nContent-Disposition: form-data; name=\"file\"; "
                      "filename=\"a+b.txt\"\r\nContent-Type: application/octet-stream\r\n\r\nhello"),
            std::string::npos);
  EXPECT_NE(wire.find("filename=\"sub%2Fln\"\r\nContent-Type: application/symlink\r\n\r\n../a b.txt"),
            std::string::npos);
  EXPECT_NE(wire.find("filename=\"sub\"\r\nContent-Type: application/x-directory\r\n\r\n\r\n--"),
            std::string::npos);
  EXPECT_EQ(wire.substr(wire.size() - b.size() - 8), "\r\n--" + b + "--\r\n");

  // Read back in small pieces, lazily.
  auto dir = NewMultipartDirectory(
      std::make_shared<platform::http::testing::TrickleReader>(wire, 7), b);
  EXPECT_EQ(Describe(dir), (std::vector<std::string>{
                               " dir", "a b.txt file hello", "sub dir",
                               "sub/inner file " + std::string(100000, 'x'), "sub/empty dir",
                               "sub/ln link ../a b.txt", "z file "}));
}

TEST(Multipart, AttachmentFormAndUnsupportedNodes) {
  MultiFileReader body(SampleTree(), false);
  std::string wire = ReadAll(body);
  EXPECT_NE(wire.find("abspath: /home/u/a b.txt\r\nContent-Disposition: attachment; "
                      "filename=\"a+b.txt\""),
            std::string::npos);

  struct Odd final : Node {
    NodeKind Kind() const override { return static_cast<NodeKind>(99); }
  };
  MultiFileReader bad(std::make_shared<SliceDirectory>(std::vector<DirEntry>{
                          {"x", std::make_shared<Odd>()}}),
                      true);
  auto r = bad.ReadAll();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "operation not supported");
}

TEST(Multipart, ReaderSkipsUnvisitedAndMakesIntermediateDirectories) {
  // Parts sent without their directories' own parts, and an entry for the empty name.
  const std::string b = "xyz";
  auto part = [&](std::string name, std::string type, std::string body) {
    return "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name +
           "\"\r\n" + (type.empty() ? "" : "Content-Type: " + type + "\r\n") + "\r\n" + body +
           "\r\n";
  };
  std::string wire = part("d%2Fe%2Ff", "", "deep") + part("d/g", "application/octet-stream", "g") +
                     part("..%2F..%2Fescape", "text/plain", "kept inside") + "--" + b + "--\r\n";
  auto dir = NewMultipartDirectory(std::make_shared<platform::http::StringBodyReader>(wire), b);
  EXPECT_EQ(Describe(dir), (std::vector<std::string>{" dir", "d dir", "d/e dir", "d/e/f file deep",
                                                     "d/g file g", "escape file kept inside"}));

  // The root lists "d" without entering it: its parts are skipped, not mistaken for entries.
  auto dir2 = NewMultipartDirectory(std::make_shared<platform::http::StringBodyReader>(wire), b);
  auto it = dir2->Entries();
  std::vector<std::string> names;
  while (it->Next()) names.push_back(it->Name());
  EXPECT_FALSE(it->Err());
  EXPECT_EQ(names, (std::vector<std::string>{"d", "escape"}));
}

TEST(Multipart, MalformedBodiesFailTheWalk) {
  const std::string b = "bnd";
  struct Case {
    std::string name;
    std::string wire;
  } cases[] = {
      {"truncated", "--bnd\r\nContent-Disposition: form-data; filename=\"a\"\r\n\r\nabc"},
      {"no delimiter", "garbage without any boundary"},
      {"bad media type",
       "--bnd\r\nContent-Disposition: form-data; filename=\"a\"\r\nContent-Type: ;;;\r\n\r\nx\r\n"
       "--bnd--\r\n"},
      {"bad header", "--bnd\r\nno colon here\r\n\r\nx\r\n--bnd--\r\n"},
  };
  for (const auto& c : cases) {
    auto dir = NewMultipartDirectory(std::make_shared<platform::http::StringBodyReader>(c.wire), b);
    auto r = Walk(dir, [](const std::string&, const std::shared_ptr<Node>& n) -> Result<void> {
      if (n->Kind() == NodeKind::File) {
        auto s = static_cast<File&>(*n).ReadAll();
        if (!s) return std::unexpected(s.error());
      }
      return {};
    });
    EXPECT_FALSE(r) << c.name;
  }
}

TEST(SerialFile, DiskTreeDepthFirstWithHiddenAndLinks) {
  platform::testing::TempDir tmp;
  namespace fs = std::filesystem;
  fs::create_directories(fs::path(tmp.path) / "t" / "b");
  std::ofstream(fs::path(tmp.path) / "t" / "a.txt") << "A";
  std::ofstream(fs::path(tmp.path) / "t" / ".hidden") << "H";
  std::ofstream(fs::path(tmp.path) / "t" / "b" / "c") << "C";
  fs::create_symlink("a.txt", fs::path(tmp.path) / "t" / "l");
  const std::string root = (fs::path(tmp.path) / "t").string();

  auto plain = NewSerialFile(root, false);
  ASSERT_TRUE(plain);
  EXPECT_EQ(Describe(*plain), (std::vector<std::string>{" dir", "a.txt file A", "b dir",
                                                        "b/c file C", "l link a.txt"}));
  EXPECT_EQ(*(*plain)->Size().value(), 7u);  // two one-byte files and the link's target
  auto hidden = NewSerialFile(root, true);
  ASSERT_TRUE(hidden);
  EXPECT_EQ(Describe(*hidden).at(1), ".hidden file H");

  auto file = NewSerialFile(root + "/a.txt", false);
  ASSERT_TRUE(file);
  EXPECT_EQ(*std::dynamic_pointer_cast<File>(*file)->AbsPath(), root + "/a.txt");
  auto missing = NewSerialFile(root + "/nope", false);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Text().find("No such file"), std::string::npos);

  // A disk tree travels through a multipart body and back unchanged.
  auto again = NewSerialFile(root, false);
  auto wrapped = std::make_shared<SliceDirectory>(std::vector<DirEntry>{{"t", *again}});
  MultiFileReader body(wrapped, true);
  std::string wire = ReadAll(body);
  auto back = NewMultipartDirectory(std::make_shared<platform::http::StringBodyReader>(wire),
                                    body.Boundary());
  EXPECT_EQ(Describe(back), (std::vector<std::string>{" dir", "t dir", "t/a.txt file A", "t/b dir",
                                                      "t/b/c file C", "t/l link a.txt"}));
}

TEST(WebFile, FetchesOnFirstRead) {
  platform::http::Server server([](platform::http::Request& req, platform::http::ResponseWriter& w) {
    if (req.path == "/data") {
      (void)w.Write("web bytes");
    } else {
      w.WriteHeader(404);
    }
  });
  ASSERT_TRUE(server.Listen("127.0.0.1", 0));
  const std::string base = "http://127.0.0.1:" + std::to_string(server.Port());
  WebFile ok(base + "/data");
  EXPECT_EQ(ReadAll(ok), "web bytes");
  WebFile missing(base + "/gone");
  auto r = missing.ReadAll();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "got non-2XX status code 404: " + base + "/gone");
}

TEST(WebFile, SizeFromTheContentLengthAndAnyTwoHundredStatus) {
  std::atomic<int> requests{0};
  platform::http::Server server([&](platform::http::Request& req, platform::http::ResponseWriter& w) {
    ++requests;
    if (req.path == "/sized") {
      (void)w.Write("web bytes");  // a whole small answer goes out with its length
    } else if (req.path == "/chunked") {
      // Flushed before the end: the answer goes out chunked, without a length.
      (void)w.Write("first ");
      (void)w.Flush();
      (void)w.Write("second");
    } else if (req.path == "/accepted") {
      w.WriteHeader(203);
      (void)w.Write("non-authoritative");
    } else {
      w.WriteHeader(300);
    }
  });
  ASSERT_TRUE(server.Listen("127.0.0.1", 0));
  const std::string base = "http://127.0.0.1:" + std::to_string(server.Port());
  WebFile sized(base + "/sized");
  EXPECT_EQ(sized.AbsPath(), base + "/sized");
  // The size query sends the one request that the reads then go on with.
  EXPECT_EQ(sized.Size().value(), std::optional<uint64_t>(9));
  EXPECT_EQ(ReadAll(sized), "web bytes");
  EXPECT_EQ(requests.load(), 1);
  // Still known once the file is closed, as an add leaves it.
  EXPECT_TRUE(sized.Close());
  EXPECT_EQ(sized.Size().value(), std::optional<uint64_t>(9));

  WebFile chunked(base + "/chunked");
  EXPECT_EQ(ReadAll(chunked), "first second");
  auto none = chunked.Size();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "Content-Length hearer was not set");

  WebFile accepted(base + "/accepted");
  EXPECT_EQ(ReadAll(accepted), "non-authoritative");
  WebFile redirect(base + "/multiple");
  EXPECT_EQ(redirect.ReadAll().error().Text(), "got non-2XX status code 300: " + base + "/multiple");

  // A dial check in the options applies to the request.
  platform::http::ClientOptions strict;
  strict.dial_check = platform::http::RefuseLoopbackAndLinkLocal;
  WebFile refused(base + "/sized", strict);
  const int before = requests.load();
  auto rr = refused.ReadAll();
  ASSERT_FALSE(rr);
  EXPECT_NE(rr.error().Text().find("loopback and link-local addresses are not allowed"),
            std::string::npos) << rr.error().Text();
  EXPECT_EQ(requests.load(), before);
}

}  // namespace
}  // namespace ipfs::files
