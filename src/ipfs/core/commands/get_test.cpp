// The get command through the HTTP API of an offline node, the archive stream it builds, and
// the console step's unpacking, against real folders.
#include "ipfs/core/commands/get.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "ipfs/core/commands/get_stream.h"
#include "ipfs/core/commands/unixfs/testnode.h"
#include "ipfs/tar/ustar.h"
#include "platform/encoding/inflate.h"
#include "platform/unixfs/fsnode.h"

namespace ipfs::core::commands {
namespace {

namespace fs = std::filesystem;
namespace phttp = platform::http;
using testnode::DirOf;
using testnode::FileOf;

struct Entry {
  char type;
  std::string name;
  int64_t mode;
  std::string content;  // or the link target
};

std::vector<Entry> ReadTar(const std::string& data) {
  phttp::StringBodyReader in(data);
  tar::Reader tr(in);
  std::vector<Entry> out;
  for (;;) {
    auto h = tr.Next();
    EXPECT_TRUE(h.has_value()) << h.error().Text();
    if (!h || !*h) return out;
    Entry e{(*h)->Typeflag, (*h)->Name, (*h)->Mode, (*h)->Linkname};
    char buf[1000];
    for (;;) {
      auto n = tr.Read(buf, sizeof buf);
      EXPECT_TRUE(n.has_value());
      if (!n || *n == 0) break;
      e.content.append(buf, *n);
    }
    out.push_back(e);
  }
}

std::string ReadFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

class GetApi : public ::testing::Test {
 protected:
  std::string Add(std::shared_ptr<files::Node> n) {
    auto r = node.api->Unixfs().Add(platform::concurrency::Background(), std::move(n), {});
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    return r ? r->cid.String() : "";
  }
  std::shared_ptr<files::Directory> Tree() {
    return DirOf({{"a.txt", FileOf("alpha")},
                  {"ln", std::make_shared<files::Symlink>("a.txt")},
                  {"sub", DirOf({{"b", FileOf(std::string(3000, 'b'))}})}});
  }
  testnode::Node node{{{"get", GetCmd()}}};
};

TEST_F(GetApi, TarOfATree) {
  const std::string root = Add(Tree());
  auto r = node.Post("/api/v0/get?arg=/ipfs/" + root + "/");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_FALSE(r.header.Get("X-Content-Length").empty());
  EXPECT_EQ(r.body.size() % 512, 0u);
  auto entries = ReadTar(r.body);
  ASSERT_EQ(entries.size(), 5u);
  const Entry want[] = {
      {tar::TypeDir, root, 0777, ""},
      {tar::TypeReg, root + "/a.txt", 0644, "alpha"},
      {tar::TypeSymlink, root + "/ln", 0777, "a.txt"},
      {tar::TypeDir, root + "/sub", 0777, ""},
      {tar::TypeReg, root + "/sub/b", 0644, std::string(3000, 'b')},
  };
  for (size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(entries[i].type, want[i].type);
    EXPECT_EQ(entries[i].name, want[i].name);
    EXPECT_EQ(entries[i].mode, want[i].mode);
    EXPECT_EQ(entries[i].content, want[i].content);
  }

  // The system's tar reads it as well.
  platform::testing::TempDir tmp;
  const fs::path archive = tmp.path / "t.tar";
  std::ofstream(archive, std::ios::binary) << r.body;
  const std::string cmd = "cd " + tmp.path.string() + " && tar -xf t.tar 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_EQ(ReadFile(tmp.path / root / "sub" / "b"), std::string(3000, 'b'));
  EXPECT_EQ(fs::read_symlink(tmp.path / root / "ln"), "a.txt");
}

TEST_F(GetApi, CompressedForms) {
  const std::string root = Add(Tree());
  const std::string file = Add(FileOf("just the bytes"));
  auto gunzip = [](const std::string& gz) {
    auto out = platform::encoding::Inflate(
        platform::ByteView(reinterpret_cast<const uint8_t*>(gz.data()), gz.size()),
        platform::encoding::Compression::kGzip, 1 << 24);
    EXPECT_TRUE(out.has_value()) << out.error().Text();
    return out ? std::string(out->begin(), out->end()) : "";
  };
  auto tgz = node.Post("/api/v0/get?arg=" + root + "&archive=true&compress=true&compression-level=9");
  ASSERT_EQ(tgz.status, 200) << tgz.body;
  ASSERT_GE(tgz.body.size(), 10u);
  // An empty gzip header: no flags, no time, unknown operating system.
  EXPECT_EQ(static_cast<unsigned char>(tgz.body[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>(tgz.body[1]), 0x8b);
  EXPECT_EQ(tgz.body[3], 0);
  EXPECT_EQ(tgz.body.substr(4, 4), std::string(4, '\0'));
  EXPECT_EQ(static_cast<unsigned char>(tgz.body[9]), 255);
  EXPECT_EQ(ReadTar(gunzip(tgz.body)).size(), 5u);

  auto gz = node.Post("/api/v0/get?arg=" + file + "&compress=true");
  ASSERT_EQ(gz.status, 200) << gz.body;
  EXPECT_EQ(gunzip(gz.body), "just the bytes");

  // A level without compress compresses nothing.
  auto plain = node.Post("/api/v0/get?arg=" + file + "&compression-level=5");
  EXPECT_EQ(ReadTar(plain.body).at(0).content, "just the bytes");

  struct Case {
    std::string query;
    std::string message;
  } refusals[] = {
      {"arg=" + root + "&compress=true", "file is not regular"},
      {"arg=" + file + "&compress=true&compression-level=10", "compression level must be between 1 and 9"},
      {"arg=" + file + "&compress=true&compression-level=0", "compression level must be between 1 and 9"},
      {"arg=/ipfs/" + root + "/missing", "no link named"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.query);
    auto r = node.Post("/api/v0/get?" + c.query);
    EXPECT_EQ(r.status, 500);
    EXPECT_NE(r.body.find(c.message), std::string::npos) << r.body;
  }
}

TEST_F(GetApi, EscapingLinkNamesStayInside) {
  // A directory node whose links are named to climb out of wherever it is unpacked.
  auto leaf = platform::unixfs::EmptyDirNode();
  auto dir = std::make_shared<platform::ipld::ProtoNode>();
  dir->SetData(platform::unixfs::FolderPBData());
  auto file = node.api->Unixfs().Add(platform::concurrency::Background(), FileOf("evil"), {});
  ASSERT_TRUE(file.has_value());
  dir->AddRawLink({"../x", 12, file->cid});
  dir->AddRawLink({"/x", 12, file->cid});
  ASSERT_TRUE(node.api->Dag().Add(platform::concurrency::Background(), *dir).has_value());
  auto r = node.Post("/api/v0/get?arg=" + dir->Cid().String());
  ASSERT_EQ(r.status, 200) << r.body;

  platform::testing::TempDir tmp;
  const fs::path out = tmp.path / "work" / "out";
  fs::create_directories(tmp.path / "work");
  phttp::StringBodyReader in(r.body);
  (void)Extract(in, out.string());
  for (const auto& e : fs::recursive_directory_iterator(tmp.path)) {
    const std::string rel = fs::relative(e.path(), tmp.path).string();
    EXPECT_TRUE(rel == "work" || rel.rfind("work/out", 0) == 0) << rel;
  }
}

// Crafted archives, written with the tar writer.
struct TarBuilder : tar::Sink {
  Result<void> Write(std::string_view d) override {
    data.append(d);
    return {};
  }
  TarBuilder& Add(char type, std::string name, std::string content = "", std::string link = "") {
    tar::Header h;
    h.Typeflag = type;
    h.Name = std::move(name);
    h.Linkname = std::move(link);
    h.Mode = 0644;
    h.Size = static_cast<int64_t>(content.size());
    EXPECT_TRUE(w.WriteHeader(h).has_value());
    if (!content.empty()) {
      EXPECT_TRUE(w.Write(content).has_value());
    }
    return *this;
  }
  std::string Done() {
    EXPECT_TRUE(w.Close().has_value());
    return data;
  }
  std::string data;
  tar::Writer w{*this};
};

TEST(GetExtract, ArchivesThatTryToLeave) {
  struct Case {
    const char* name;
    std::string archive;
    std::string message;
  } cases[] = {
      {"dot-dot name", TarBuilder().Add(tar::TypeDir, "r").Add(tar::TypeReg, "r/../../x", "x").Done(),
       "leads outside the output folder"},
      {"absolute name", TarBuilder().Add(tar::TypeReg, "/x", "x").Done(), "absolute name"},
      {"link out", TarBuilder().Add(tar::TypeDir, "r").Add(tar::TypeSymlink, "r/ln", "", "../../outside").Done(),
       "leads outside the output folder"},
      {"absolute link", TarBuilder().Add(tar::TypeDir, "r").Add(tar::TypeSymlink, "r/ln", "", "/tmp").Done(),
       "absolute target"},
      {"through a planted link", TarBuilder().Add(tar::TypeDir, "r").Add(tar::TypeReg, "r/planted/f", "x").Done(),
       "leads outside the output folder"},
      {"onto a planted link", TarBuilder().Add(tar::TypeDir, "r").Add(tar::TypeReg, "r/victim", "x").Done(),
       "open"},
      {"device", TarBuilder().Add(tar::TypeDir, "r").Add(tar::TypeChar, "r/dev").Done(),
       "unrecognized tar header type: 51"},
      // A folder reached through a link to "." lies less deep than its name says.
      {"link below a shallow link", TarBuilder()
                                        .Add(tar::TypeDir, "r")
                                        .Add(tar::TypeSymlink, "r/p", "", ".")
                                        .Add(tar::TypeDir, "r/p/q")
                                        .Add(tar::TypeSymlink, "r/p/q/l", "", "../../x")
                                        .Done(),
       "leads outside the output folder"},
      {"dot-dot after a link", TarBuilder()
                                   .Add(tar::TypeDir, "r")
                                   .Add(tar::TypeSymlink, "r/p", "", ".")
                                   .Add(tar::TypeSymlink, "r/l", "", "p/../x")
                                   .Done(),
       "leads outside the output folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::testing::TempDir tmp;
    const fs::path out = tmp.path / "out", outside = tmp.path / "outside";
    fs::create_directories(out);
    fs::create_directories(outside);
    fs::create_directory_symlink(outside, out / "planted");
    std::ofstream(outside / "victim-target") << "keep";
    fs::create_symlink(outside / "victim-target", out / "victim");
    phttp::StringBodyReader in(c.archive);
    auto r = Extract(in, out.string());
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().Text().find(c.message), std::string::npos) << r.error().Text();
    EXPECT_EQ(ReadFile(outside / "victim-target"), "keep");
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
    EXPECT_FALSE(fs::exists(tmp.path / "x"));
    // No link the archive made points out of the folder.
    const fs::path realOut = fs::canonical(out);
    for (const auto& ent : fs::recursive_directory_iterator(out)) {
      if (!ent.is_symlink() || ent.path() == out / "planted" || ent.path() == out / "victim") continue;
      const fs::path to = fs::weakly_canonical(ent.path());
      const auto rel = to.lexically_relative(realOut);
      EXPECT_FALSE(rel.empty() || *rel.begin() == "..") << ent.path() << " -> " << to;
    }
  }
}

TEST(GetExtract, UnpacksTreesAndSingleFiles) {
  platform::testing::TempDir tmp;
  const std::string tree = TarBuilder()
                               .Add(tar::TypeDir, "Qmroot")
                               .Add(tar::TypeReg, "Qmroot/a", "alpha")
                               .Add(tar::TypeDir, "Qmroot/d")
                               .Add(tar::TypeSymlink, "Qmroot/d/up", "", "../a")
                               .Done();
  phttp::StringBodyReader in(tree);
  int64_t counted = 0;
  ASSERT_TRUE(Extract(in, (tmp.path / "dest").string(), [&](int64_t n) { counted += n; }).has_value());
  EXPECT_EQ(ReadFile(tmp.path / "dest" / "a"), "alpha");
  EXPECT_EQ(ReadFile(tmp.path / "dest" / "d" / "up"), "alpha");
  EXPECT_EQ(counted, 5);

  // A single file into an existing folder lands inside it under its own name.
  fs::create_directories(tmp.path / "folder");
  phttp::StringBodyReader one(TarBuilder().Add(tar::TypeReg, "Qmfile", "one").Done());
  ASSERT_TRUE(Extract(one, (tmp.path / "folder").string()).has_value());
  EXPECT_EQ(ReadFile(tmp.path / "folder" / "Qmfile"), "one");

  // The null device takes nothing.
  phttp::StringBodyReader nul(tree);
  EXPECT_TRUE(Extract(nul, "NuL").has_value());
  EXPECT_FALSE(fs::exists("NuL"));
}

TEST(GetExtract, BrokenArchivesFailCleanly) {
  const std::string good = TarBuilder().Add(tar::TypeReg, "r", std::string(2000, 'z')).Done();
  std::string badSum = good;
  badSum[0] = 's';
  std::string hugePax = TarBuilder().Add(tar::TypeReg, std::string(300, 'n'), "x").Done();
  // The extension record's size field claims far more than the reader accepts.
  std::memcpy(&hugePax[124], "77777777777", 11);
  struct Case {
    const char* name;
    std::string data;
  } cases[] = {
      {"cut in the header", good.substr(0, 300)},
      {"cut in the content", good.substr(0, 1024)},
      {"bad checksum", badSum},
      {"oversized extension record", hugePax},
      {"garbage", std::string(1024, '\x7f')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::testing::TempDir tmp;
    phttp::StringBodyReader in(c.data);
    EXPECT_FALSE(Extract(in, (tmp.path / "o").string()).has_value());
  }
}

TEST(GetStream, ReaderThatStopsReleasesTheWriter) {
  // Far more than the pipe holds: the writer waits on the reader, which goes away.
  auto big = FileOf(std::string(5 * DefaultBufSize, 'q'));
  auto s = fileArchive(big, "/ipfs/QmBig", false, 0);
  ASSERT_TRUE(s.has_value());
  char buf[10];
  ASSERT_TRUE((*s)->Read(buf, sizeof buf).has_value());
  s->reset();  // joins the writer; a writer left blocked would hang here
  SUCCEED();
}

}  // namespace
}  // namespace ipfs::core::commands
