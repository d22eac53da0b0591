#include "ipfs/httpapi/views.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "ipfs/cmds/error.h"
#include "platform/concurrency/select.h"
#include "platform/http/server.h"
#include "platform/ipld/raw.h"

namespace ipfs::httpapi {
namespace {

namespace http = platform::http;
using namespace std::chrono_literals;

// One scripted reply of the stand-in node.
struct Reply {
  std::string body;
  int status = 200;
  std::string type = "application/json";
  std::string trailer;  // set as "X-Stream-Error" after the body when not empty
  bool hold = false;    // keep the stream open until the client goes away or the test ends
};

struct Seen {
  std::string command, query, body;
};

// A stand-in node: answers each command with its scripted reply and records the requests.
class Node {
 public:
  Node() : server_([this](http::Request& r, http::ResponseWriter& w) { Serve(r, w); }) {
    EXPECT_TRUE(server_.Listen("127.0.0.1", 0));
    api = NewURLApiWithClient("127.0.0.1:" + std::to_string(server_.Port()));
  }
  ~Node() {
    stop_ = true;
    api.reset();  // joins the view readers before the server goes
  }

  void On(const std::string& command, Reply r) {
    std::lock_guard l(mu_);
    replies_[command] = std::move(r);
  }
  std::vector<Seen> Requests() {
    std::lock_guard l(mu_);
    return seen_;
  }
  Seen Last() {
    std::lock_guard l(mu_);
    return seen_.empty() ? Seen{} : seen_.back();
  }
  std::vector<std::string> Commands() {
    std::vector<std::string> out;
    for (const auto& s : Requests()) out.push_back(s.command);
    return out;
  }

  std::shared_ptr<HttpApi> api;

 private:
  void Serve(http::Request& r, http::ResponseWriter& w) {
    Reply rep;
    {
      std::lock_guard l(mu_);
      Seen s{r.path.substr(std::string("/api/v0/").size()), r.raw_query, r.ReadBody().value_or("")};
      auto it = replies_.find(s.command);
      rep = it == replies_.end() ? Reply{"", 404, "text/plain"} : it->second;
      seen_.push_back(std::move(s));
    }
    if (rep.status >= 400) {
      http::WriteError(w, rep.body, rep.status);
      return;
    }
    w.Header().Set("Content-Type", rep.type);
    w.Header().Set("Trailer", "X-Stream-Error");
    (void)w.Write(rep.body);
    (void)w.Flush();
    while (rep.hold && !stop_) {
      std::this_thread::sleep_for(5ms);
      if (!w.Write("\n") || !w.Flush()) break;
    }
    if (!rep.trailer.empty()) w.SetTrailer("X-Stream-Error", rep.trailer);
  }

  std::mutex mu_;
  std::map<std::string, Reply> replies_;
  std::vector<Seen> seen_;
  std::atomic<bool> stop_{false};
  http::Server server_;  // last: stopped first, while what its handlers use still exists
};

Cid RawCid(const std::string& data) {
  return *platform::cid::V1Prefix(0x55, 0x12).Sum(platform::AsBytes(data));
}
Cid V0Cid(const std::string& data) { return *platform::cid::V0Prefix().Sum(platform::AsBytes(data)); }
std::string PeerText(const std::string& seed) {
  return p2p::core::peer::ID::FromRaw(platform::ToString(V0Cid(seed).Hash())).String();
}

template <class T>
std::vector<T> Drain(const cc::Chan<T>& ch) {
  std::vector<T> out;
  for (;;) {
    auto r = ch.Recv();
    if (!r.ok) return out;
    out.push_back(std::move(r.value));
  }
}

// ---------------------------------------------------------------- file view

TEST(FileView, AddSendsTheResolvedOptions) {
  Node node;
  const Cid root = V0Cid("root");
  node.On("add", {"{\"Name\":\"\",\"Hash\":\"" + root.String() + "\"}\n"});
  auto file = [] {
    return std::make_shared<files::ReaderFile>(std::make_unique<http::StringBodyReader>("hello"));
  };
  const std::string base =
      "chunker=size-262144&cid-version=0&fscache=false&hash=sha2-256&inline=false&"
      "inline-limit=32&nocopy=false&only-hash=false&pin=false&progress=false&silent=false";
  struct Case {
    std::function<void(AddSettings&)> set;
    std::string query;
  } cases[] = {
      {[](AddSettings&) {}, base},
      {[](AddSettings& s) { s.MhType = 0x13; },
       "chunker=size-262144&cid-version=1&fscache=false&hash=sha2-512&inline=false&"
       "inline-limit=32&nocopy=false&only-hash=false&pin=false&progress=false&silent=false"},
      {[](AddSettings& s) { s.RawLeavesSet = true; },
       "chunker=size-262144&cid-version=0&fscache=false&hash=sha2-256&inline=false&"
       "inline-limit=32&nocopy=false&only-hash=false&pin=false&progress=false&raw-leaves=false&"
       "silent=false"},
      {[](AddSettings& s) { s.layout = Layout::Trickle; }, base + "&trickle=true"},
      // The node works out raw leaves for CIDv1 itself; only an explicit choice is sent.
      {[](AddSettings& s) { s.CidVersion = 1; },
       "chunker=size-262144&cid-version=1&fscache=false&hash=sha2-256&inline=false&"
       "inline-limit=32&nocopy=false&only-hash=false&pin=false&progress=false&silent=false"},
  };
  for (const auto& c : cases) {
    AddSettings s;
    c.set(s);
    auto p = node.api->Unixfs().Add({}, file(), s);
    ASSERT_TRUE(p) << p.error().Text();
    EXPECT_EQ(p->text, "/ipfs/" + root.String());
    EXPECT_EQ(node.Last().query, c.query);
    // The node's part has an empty name and carries the bytes.
    EXPECT_NE(node.Last().body.find("Content-Disposition: attachment; filename=\"\""),
              std::string::npos);
    EXPECT_NE(node.Last().body.find("hello"), std::string::npos);
  }

  // Settings that do not resolve fail before any request.
  const size_t before = node.Requests().size();
  struct Bad {
    std::function<void(AddSettings&)> set;
    std::string err;
  } bad[] = {
      {[](AddSettings& s) { s.MhType = 0x13; s.CidVersion = 0; }, "CIDv0 only supports sha2-256"},
      {[](AddSettings& s) { s.CidVersion = 2; }, "unknown CID version: 2"},
      {[](AddSettings& s) { s.MhType = 0x13; s.CidVersion = 3; }, "unknown CID version: 3"},
      {[](AddSettings& s) { s.NoCopy = true; s.RawLeavesSet = true; },
       "nocopy option requires '--raw-leaves' to be enabled as well"},
      {[](AddSettings& s) { s.MhType = 0x99999; s.CidVersion = 1; }, "unknowm mhType 629145"},
  };
  for (const auto& c : bad) {
    AddSettings s;
    c.set(s);
    auto p = node.api->Unixfs().Add({}, file(), s);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().Text(), c.err);
  }
  EXPECT_EQ(node.Requests().size(), before);
}

TEST(FileView, AddReadsTheStream) {
  Node node;
  const Cid leaf = V0Cid("leaf"), root = V0Cid("root");
  node.On("add", {"{\"Name\":\"a\",\"Bytes\":10}\n{\"Name\":\"a\",\"Hash\":\"" + leaf.String() +
                  "\",\"Size\":\"10\"}\n{\"Name\":\"\",\"Hash\":\"" + root.String() + "\"}\n"});
  auto dir = std::make_shared<files::SliceDirectory>(std::vector<files::DirEntry>{
      {"a", std::make_shared<files::ReaderFile>(std::make_unique<http::StringBodyReader>("0123456789"))}});
  AddSettings s;
  s.Progress = true;
  s.Events = cc::Chan<AddEvent>::Make(8);
  auto p = node.api->Unixfs().Add({}, dir, s);
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->cid, root);
  s.Events.Close();
  auto events = Drain(s.Events);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].Bytes, 10);
  EXPECT_FALSE(events[0].Path);
  EXPECT_EQ(events[1].Path->text, "/ipfs/" + leaf.String());
  EXPECT_EQ(events[1].Size, "10");
  EXPECT_EQ(events[2].Path->cid, root);
  // The directory's entry follows under its relative name.
  EXPECT_NE(node.Last().body.find("filename=\"a\""), std::string::npos);

  struct Case {
    Reply reply;
    std::string err;
  } cases[] = {
      {{""}, ""},  // no value: the CID parser's error
      {{"{\"Name\":\"a\",\"Bytes\":3}\n", 200, "application/json", "disk full"}, "disk full"},
      {{"refused", 500, "text/plain"}, "refused\n"},
      {{"{\"Name\":\"a\",\"Hash\":\"nope\"}\n"}, ""},
  };
  for (const auto& c : cases) {
    node.On("add", c.reply);
    AddSettings quiet;
    auto r = node.api->Unixfs().Add({}, dir, quiet);
    ASSERT_FALSE(r);
    if (!c.err.empty()) {
      EXPECT_EQ(r.error().Text(), c.err);
    }
  }

  // A caller that stops taking events ends Add through its context.
  node.On("add", {"{\"Name\":\"a\",\"Bytes\":1}\n{\"Name\":\"a\",\"Bytes\":2}\n"});
  auto [ctx, cancel] = cc::WithTimeout(cc::Background(), 200ms);
  AddSettings stuck;
  stuck.Events = cc::Chan<AddEvent>::Make();
  auto r = node.api->Unixfs().Add(ctx, dir, stuck);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(cc::DeadlineExceeded())) << r.error().Text();
  cancel();
}

TEST(FileView, GetFileReadsSeeksAndReadsAt) {
  Node node;
  const Cid c = RawCid("content");
  const std::string path = "/ipfs/" + c.String();
  std::string data(40000, 'x');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  node.On("files/stat", {"{\"Hash\":\"" + c.String() + "\",\"Type\":\"file\",\"Size\":40000}"});
  node.On("cat", {data, 200, "text/plain"});

  auto [n, err] = node.api->Unixfs().Get({}, Path{path});
  ASSERT_FALSE(err) << err->Text();
  auto* f = dynamic_cast<ApiFile*>(n.get());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(*f->Size().value(), 40000u);
  EXPECT_EQ(node.Commands(), (std::vector<std::string>{"files/stat", "cat"}));
  EXPECT_EQ(node.Requests()[0].query, "arg=%2Fipfs%2F" + c.String());

  char buf[4];
  ASSERT_EQ(*f->Read(buf, 4), 4u);
  EXPECT_EQ(std::string(buf, 4), "abcd");
  // Under 16 KiB forward: read from the open stream, no new request.
  ASSERT_EQ(*f->Seek(16383, 1), 16387);
  EXPECT_EQ(node.Requests().size(), 2u);
  ASSERT_EQ(*f->Read(buf, 1), 1u);
  EXPECT_EQ(buf[0], data[16387]);
  // 16 KiB or more ahead: reopened at the target.
  ASSERT_EQ(*f->Seek(16384, 1), 16388 + 16384);
  EXPECT_EQ(node.Requests().size(), 3u);
  EXPECT_EQ(node.Last().query, "arg=%2Fipfs%2F" + c.String() + "&offset=32772");
  // Back to the start: reopened without an offset; the position is the target.
  ASSERT_EQ(*f->Seek(0, 0), 0);
  EXPECT_EQ(node.Last().query, "arg=%2Fipfs%2F" + c.String());
  ASSERT_EQ(*f->Seek(-10, 2), 39990);
  ASSERT_TRUE(f->Close());

  // ReadAt: its own request; a short stream gives what came and the end of stream.
  node.On("cat", {"0123456789", 200, "text/plain"});
  char big[16];
  auto got = f->ReadAt(big, 16, 7);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 10u);
  EXPECT_EQ(node.Last().query, "arg=%2Fipfs%2F" + c.String() + "&length=16&offset=7");
  node.On("cat", {"", 200, "text/plain"});
  got = f->ReadAt(big, 16, 0);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(cmds::ErrEOF()));

  // A failed first open still gives the node, beside the error.
  node.On("cat", {"no such block", 500, "text/plain"});
  auto [n2, err2] = node.api->Unixfs().Get({}, Path{path});
  ASSERT_TRUE(err2);
  EXPECT_EQ(err2->Text(), "no such block\n");
  ASSERT_NE(n2, nullptr);
  EXPECT_FALSE(n2->Kind() != files::NodeKind::File);
  EXPECT_FALSE(dynamic_cast<ApiFile*>(n2.get())->Read(buf, 1));

  node.On("files/stat", {"{\"Type\":\"symlink\",\"Size\":3}"});
  auto [n3, err3] = node.api->Unixfs().Get({}, Path{path});
  ASSERT_TRUE(err3);
  EXPECT_EQ(err3->Text(), "unsupported file type 'symlink'");
}

std::string LsValue(const std::string& name, const Cid& c, int type, uint64_t size = 3) {
  return "{\"Objects\":[{\"Hash\":\"/ipfs/x\",\"Links\":[{\"Name\":\"" + name + "\",\"Hash\":\"" +
         c.String() + "\",\"Size\":" + std::to_string(size) + ",\"Type\":" +
         std::to_string(type) + "}]}]}\n";
}

TEST(FileView, DirectoryWalk) {
  Node node;
  const Cid dir = V0Cid("dir"), file = RawCid("f"), sub = V0Cid("sub");
  node.On("files/stat", {"{\"Type\":\"directory\",\"Size\":9}"});
  node.On("cat", {"abc", 200, "text/plain"});
  // Every "ls" answers the same listing; the walk uses the first one only.
  node.On("ls", {LsValue("f", file, 2) + LsValue("sub", sub, 1)});
  auto [n, err] = node.api->Unixfs().Get({}, Path{"/ipfs/" + dir.String()});
  ASSERT_FALSE(err);
  auto* d = dynamic_cast<files::Directory*>(n.get());
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(node.Last().query, "arg=%2Fipfs%2F" + dir.String() + "&resolve-size=true&stream=true");
  auto it = d->Entries();
  ASSERT_TRUE(it->Next());
  EXPECT_EQ(it->Name(), "f");
  auto* f = dynamic_cast<ApiFile*>(it->GetNode().get());
  ASSERT_NE(f, nullptr);
  char buf[8];
  ASSERT_EQ(*f->Read(buf, 8), 3u);
  ASSERT_TRUE(it->Next());
  EXPECT_EQ(it->Name(), "sub");
  EXPECT_EQ(it->GetNode()->Kind(), files::NodeKind::Directory);
  EXPECT_EQ(node.Last().query, "arg=%2Fipfs%2F" + sub.String() + "&resolve-size=true&stream=true");
  EXPECT_FALSE(it->Next());
  EXPECT_FALSE(it->Err());

  struct Case {
    std::string listing;
    std::string err;
    std::string name;  // the current name after the failure
  } cases[] = {
      {"{\"Objects\":[{\"Links\":[{\"Name\":\"a\"},{\"Name\":\"b\"}]}]}\n",
       "ls returned more links than expected (2)", ""},
      {"{\"Objects\":[]}\n", "ls returned more objects than expected (0)", ""},
      {LsValue("link", file, 4), "file type 4 not supported", "link"},
      {"{\"Objects\":[{\"Links\":[{\"Name\":\"t\",\"Type\":\"Bogus\"}]}]}\n", "", ""},
  };
  for (const auto& c : cases) {
    node.On("ls", {c.listing});
    auto [dn, derr] = node.api->Unixfs().Get({}, Path{"/ipfs/" + dir.String()});
    ASSERT_FALSE(derr);
    auto walk = dynamic_cast<files::Directory*>(dn.get())->Entries();
    EXPECT_FALSE(walk->Next());
    ASSERT_TRUE(walk->Err());
    if (!c.err.empty()) {
      EXPECT_EQ(walk->Err()->Text(), c.err);
    }
    EXPECT_EQ(walk->Name(), c.name);
  }
}

TEST(FileView, LsDeliversEntries) {
  Node node;
  const Cid a = RawCid("a"), b = V0Cid("b");
  node.On("ls", {LsValue("a", a, 0, 1) + LsValue("b", b, 5, 2) +
                 "{\"Objects\":[{\"Links\":[{\"Name\":\"l\",\"Hash\":\"" + a.String() +
                 "\",\"Type\":\"Symlink\",\"Target\":\"x\"}]}]}\n" + LsValue("q", a, 9)});
  LsSettings s;
  s.ResolveChildren = false;
  auto ch = node.api->Unixfs().Ls({}, Path{"/ipfs/" + b.String()}, s);
  ASSERT_TRUE(ch);
  auto got = Drain(*ch);
  EXPECT_EQ(node.Last().query,
            "arg=%2Fipfs%2F" + b.String() + "&resolve-type=false&size=false&stream=true");
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].Type, FileType::File);
  EXPECT_EQ(got[0].cid, a);
  EXPECT_EQ(got[1].Type, FileType::Directory);
  EXPECT_EQ(got[1].Size, 2u);
  EXPECT_EQ(got[2].Type, FileType::Symlink);
  EXPECT_EQ(got[2].Target, "x");
  EXPECT_EQ(got[3].Type, FileType::Unknown);

  struct Case {
    Reply reply;
    std::vector<std::string> errs;  // one per delivered entry; "" for a good one
  } cases[] = {
      {{""}, {}},
      {{LsValue("a", a, 2) + "{\"Objects\":[{},{}]}\n" + LsValue("z", a, 2)}, {"", "unexpected Objects len"}},
      {{"{\"Objects\":[{\"Links\":[]}]}\n"}, {"unexpected Links len"}},
      {{LsValue("a", a, 2), 200, "application/json", "listing broke"}, {"", "listing broke"}},
  };
  for (const auto& c : cases) {
    node.On("ls", c.reply);
    auto ch2 = node.api->Unixfs().Ls({}, Path{"/ipfs/" + b.String()});
    ASSERT_TRUE(ch2);
    auto entries = Drain(*ch2);
    ASSERT_EQ(entries.size(), c.errs.size());
    for (size_t i = 0; i < entries.size(); ++i) {
      EXPECT_EQ(entries[i].Err ? entries[i].Err->Text() : "", c.errs[i]);
    }
  }
  node.On("ls", {"nope", 400, "text/plain"});
  auto failed = node.api->Unixfs().Ls({}, Path{"/ipfs/" + b.String()});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "nope\n");
}

// ---------------------------------------------------------------- block and DAG views

TEST(BlockView, PutOptionsAndReplies) {
  Node node;
  const Cid c = V0Cid("block");
  node.On("block/put", {"{\"Key\":\"" + c.String() + "\",\"Size\":5}"});
  struct Case {
    BlockPutSettings s;
    std::string query;
  } cases[] = {
      {{}, "format=v0&mhlen=-1&mhtype=sha2-256&pin=false"},
      {{"", 0x13, -1, true}, "format=protobuf&mhlen=-1&mhtype=sha2-512&pin=true"},
      {{"raw", 0x12, 32, false}, "format=raw&mhlen=32&mhtype=sha2-256&pin=false"},
  };
  for (const auto& cs : cases) {
    auto st = node.api->Block().Put({}, std::make_shared<http::StringBodyReader>("12345"), cs.s);
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_EQ(st->cid, c);
    EXPECT_EQ(st->Size(), 5);
    EXPECT_EQ(st->Path().text, "/ipld/" + c.String());
    EXPECT_EQ(node.Last().query, cs.query);
    EXPECT_NE(node.Last().body.find("12345"), std::string::npos);
  }
  const size_t before = node.Requests().size();
  struct Bad {
    BlockPutSettings s;
    std::string err;
  } bad[] = {
      {{"v0", 0x13, -1, false}, "only sha2-255-32 is allowed with CIDv0"},
      {{"v0", 0x12, 20, false}, "only sha2-255-32 is allowed with CIDv0"},
      {{"dag-pb", 0x12, -1, false}, "unrecognized format: dag-pb"},
      {{"raw", 0x99999, -1, false}, "unknowm mhType 629145"},
  };
  for (const auto& b : bad) {
    auto st = node.api->Block().Put({}, std::make_shared<http::StringBodyReader>("x"), b.s);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), b.err);
  }
  EXPECT_EQ(node.Requests().size(), before);

  node.On("block/put", {"{\"Key\":\"junk\",\"Size\":5}"});
  EXPECT_FALSE(node.api->Block().Put({}, std::make_shared<http::StringBodyReader>("x")));

  node.On("block/rm", {"{\"Hash\":\"" + c.String() + "\",\"Error\":\"pinned: recursive\"}"});
  auto rm = node.api->Block().Rm({}, Path{"/ipfs/" + c.String()}, true);
  ASSERT_FALSE(rm);
  EXPECT_EQ(rm.error().Text(), "pinned: recursive");
  EXPECT_EQ(node.Last().query, "arg=%2Fipfs%2F" + c.String() + "&force=true");
  node.On("block/rm", {"{\"Hash\":\"" + c.String() + "\"}"});
  EXPECT_TRUE(node.api->Block().Rm({}, Path{"/ipfs/" + c.String()}));

  node.On("block/stat", {"{\"Key\":\"" + c.String() + "\",\"Size\":77}"});
  auto st = node.api->Block().Stat({}, Path{"/ipfs/" + c.String()});
  ASSERT_TRUE(st);
  EXPECT_EQ(st->BSize, 77);

  node.On("block/get", {"partial", 200, "text/plain", "block vanished"});
  auto g = node.api->Block().Get({}, Path{"/ipfs/" + c.String()});
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().Text(), "block vanished");
}

TEST(DagView, StoresAndFetchesNodes) {
  Node node;
  // A dag-pb node (version 0) and a raw block (version 1).
  auto pb = platform::ipld::ProtoNode::WithData(platform::ToBytes("data"));
  const Cid pbCid = pb->Cid();
  node.On("block/put", {"{\"Key\":\"" + pbCid.String() + "\",\"Size\":6}"});
  ASSERT_TRUE(node.api->Dag().Add({}, *pb));
  EXPECT_EQ(node.Last().query, "format=v0&mhlen=32&mhtype=sha2-256&pin=false");
  ASSERT_TRUE(node.api->Dag().Pinning().Add({}, *pb));
  EXPECT_EQ(node.Last().query, "format=v0&mhlen=32&mhtype=sha2-256&pin=true");

  auto raw = std::make_shared<platform::ipld::RawNode>(platform::ToBytes("raw bytes"));
  auto added = node.api->Dag().Add({}, *raw);
  ASSERT_FALSE(added);  // the stand-in answers the dag-pb CID
  EXPECT_EQ(added.error().Text(), "cids didn't match - local " + raw->Cid().String() +
                                      ", remote " + pbCid.String());
  EXPECT_EQ(node.Last().query, "format=raw&mhlen=32&mhtype=sha2-256&pin=false");

  // AddMany stops at the first failure.
  const size_t before = node.Requests().size();
  EXPECT_FALSE(node.api->Dag().AddMany({}, {raw, pb}));
  EXPECT_EQ(node.Requests().size(), before + 1);

  node.On("block/get", {platform::ToString(pb->RawData()), 200, "text/plain"});
  auto got = node.api->Dag().Get({}, pbCid);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ((*got)->Cid(), pbCid);
  EXPECT_EQ(node.Last().query, "arg=%2Fipld%2F" + pbCid.String());

  auto many = node.api->Dag().GetMany({}, {pbCid, pbCid});
  for (int i = 0; i < 2; ++i) {
    auto r = many.Recv();
    ASSERT_TRUE(r.ok);
    ASSERT_FALSE(r.value.Err);
    EXPECT_EQ(r.value.Node->Cid(), pbCid);
  }
  EXPECT_FALSE(many.TryRecv());

  // A codec without a decoder fails after the fetch.
  const Cid git = *platform::cid::V1Prefix(0x78, 0x12).Sum(platform::AsBytes("g"));
  EXPECT_FALSE(node.api->Dag().Get({}, git));

  node.On("block/rm", {"{}"});
  ASSERT_TRUE(node.api->Dag().RemoveMany({}, {pbCid, git}));
  EXPECT_EQ(node.Last().query, "arg=%2Fipld%2F" + git.String() + "&force=false");
}

// ---------------------------------------------------------------- object, pin and path views

TEST(ObjectView, OperationsAndReplies) {
  Node node;
  const Cid a = V0Cid("a"), b = V0Cid("b");
  auto obj = node.api->Object();

  auto empty = obj.New();
  ASSERT_TRUE(empty);
  EXPECT_FALSE((*empty)->HasData());
  EXPECT_TRUE((*empty)->Links().empty());
  auto dir = obj.New("unixfs-dir");
  ASSERT_TRUE(dir);
  EXPECT_EQ(platform::Bytes((*dir)->Data().begin(), (*dir)->Data().end()), (platform::Bytes{0x08, 0x01}));
  auto file = obj.New("file");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().Text(), "unknown object type: file");
  EXPECT_TRUE(node.Requests().empty());

  const std::string out = "{\"Hash\":\"" + b.String() + "\"}";
  for (const char* cmd : {"object/put", "object/patch/add-link", "object/patch/rm-link",
                          "object/patch/append-data", "object/patch/set-data"}) {
    node.On(cmd, {out});
  }
  const Path pa{"/ipfs/" + a.String()};
  auto put = obj.Put({}, std::make_shared<http::StringBodyReader>("{\"Data\":\"x\"}"));
  ASSERT_TRUE(put);
  EXPECT_EQ(put->text, "/ipfs/" + b.String());
  EXPECT_EQ(node.Last().query, "datafieldenc=text&inputenc=json&pin=false");
  EXPECT_NE(node.Last().body.find("{\"Data\":\"x\"}"), std::string::npos);
  ASSERT_TRUE(obj.AddLink({}, pa, "n", Path{"/ipfs/" + b.String()}));
  EXPECT_EQ(node.Last().query,
            "arg=%2Fipfs%2F" + a.String() + "&arg=n&arg=%2Fipfs%2F" + b.String() + "&create=false");
  ASSERT_TRUE(obj.RmLink({}, pa, "n"));
  ASSERT_TRUE(obj.AppendData({}, pa, std::make_shared<http::StringBodyReader>("more")));
  EXPECT_NE(node.Last().body.find("more"), std::string::npos);
  ASSERT_TRUE(obj.SetData({}, pa, std::make_shared<http::StringBodyReader>("new")));
  node.On("object/put", {"{\"Hash\":\"bad\"}"});
  EXPECT_FALSE(obj.Put({}, std::make_shared<http::StringBodyReader>("{}")));

  node.On("object/links", {"{\"Links\":[{\"Name\":\"x\",\"Hash\":\"" + a.String() +
                           "\",\"Size\":4}]}"});
  auto links = obj.Links({}, pa);
  ASSERT_TRUE(links);
  ASSERT_EQ(links->size(), 1u);
  EXPECT_EQ((*links)[0].Cid, a);
  EXPECT_EQ((*links)[0].Size, 4u);
  node.On("object/links", {"{\"Links\":[{\"Name\":\"x\",\"Hash\":\"" + a.String() +
                           "\"},{\"Name\":\"y\",\"Hash\":\"zz\"}]}"});
  EXPECT_FALSE(obj.Links({}, pa));
  node.On("object/links", {"{\"Links\":null}"});
  EXPECT_TRUE(obj.Links({}, pa)->empty());

  node.On("object/stat", {"{\"Hash\":\"" + a.String() + "\",\"NumLinks\":1,\"BlockSize\":2,"
                          "\"LinksSize\":3,\"DataSize\":4,\"CumulativeSize\":5}"});
  Cid statCid;
  auto st = obj.Stat({}, pa, &statCid);
  ASSERT_TRUE(st);
  EXPECT_EQ(statCid, a);
  EXPECT_EQ(st->CumulativeSize, 5);
  EXPECT_EQ(st->NumLinks, 1);

  node.On("object/diff", {"{\"Changes\":[{\"Type\":0,\"Path\":\"p\",\"Before\":null,"
                          "\"After\":{\"/\":\"" + b.String() + "\"}}]}"});
  auto diff = obj.Diff({}, pa, Path{"/ipfs/" + b.String()});
  ASSERT_TRUE(diff);
  ASSERT_EQ(diff->size(), 1u);
  EXPECT_FALSE((*diff)[0].Before);
  EXPECT_EQ((*diff)[0].After->text, "/ipfs/" + b.String());

  node.On("object/data", {"raw data", 200, "text/plain"});
  auto data = obj.Data({}, pa);
  ASSERT_TRUE(data);
  EXPECT_EQ(platform::ToString(*data), "raw data");

  auto pb = platform::ipld::ProtoNode::WithData(platform::ToBytes("d"));
  node.On("block/get", {platform::ToString(pb->RawData()), 200, "text/plain"});
  auto got = obj.Get({}, pa);
  ASSERT_TRUE(got);
  EXPECT_EQ(platform::ToString((*got)->Data()), "d");
}

TEST(PinView, OperationsAndVerify) {
  Node node;
  const Cid a = V0Cid("a"), b = V0Cid("b");
  const Path pa{"/ipfs/" + a.String()}, pb{"/ipfs/" + b.String()};
  auto pin = node.api->Pin();
  node.On("pin/add", {"{\"Pins\":[]}"});
  node.On("pin/rm", {"{}", 200, "application/json", "pin vanished"});
  node.On("pin/update", {"{}"});
  ASSERT_TRUE(pin.Add({}, pa, false));
  EXPECT_EQ(node.Last().query, "arg=%2Fipfs%2F" + a.String() + "&recursive=false");
  auto rm = pin.Rm({}, pa);
  ASSERT_FALSE(rm);  // a failure at the end of the stream is the result
  EXPECT_EQ(rm.error().Text(), "pin vanished");
  EXPECT_EQ(node.Last().query, "arg=%2Fipfs%2F" + a.String() + "&recursive=true");
  ASSERT_TRUE(pin.Update({}, pa, pb));
  EXPECT_EQ(node.Last().query,
            "arg=%2Fipfs%2F" + a.String() + "&arg=%2Fipfs%2F" + b.String() + "&unpin=true");

  node.On("pin/ls", {"{\"Keys\":{\"" + a.String() + "\":{\"Type\":\"recursive\"}}}"});
  auto ls = pin.Ls({});
  ASSERT_TRUE(ls);
  ASSERT_EQ(ls->size(), 1u);
  EXPECT_EQ((*ls)[0].Path().text, "/ipld/" + a.String());
  EXPECT_EQ((*ls)[0].Type(), "recursive");
  EXPECT_EQ(node.Last().query, "type=all");
  node.On("pin/ls", {"{\"Keys\":null}"});
  EXPECT_TRUE(pin.Ls({})->empty());

  node.On("pin/verify",
          {"{\"Cid\":\"x\",\"Ok\":true}\n{\"Cid\":\"y\",\"Ok\":false,\"BadNodes\":[{\"Cid\":\"" +
               b.String() + "\",\"Err\":\"missing\"},{\"Cid\":\"zz\",\"Err\":\"missing\"}]}\n",
           200, "application/json", "verify broke"});
  auto ch = pin.Verify({});
  ASSERT_TRUE(ch);
  auto res = Drain(*ch);
  EXPECT_EQ(node.Last().query, "verbose=true");
  ASSERT_EQ(res.size(), 2u);
  EXPECT_TRUE(res[0].ok);
  ASSERT_EQ(res[1].badNodes.size(), 2u);
  EXPECT_EQ(res[1].badNodes[0].cid, b);
  EXPECT_EQ(res[1].badNodes[0].err->Text(), "missing");
  EXPECT_NE(res[1].badNodes[1].err->Text(), "missing");  // the CID's failure wins
}

TEST(PathResolution, IpfsAndIpns) {
  Node node;
  const Cid a = V0Cid("a"), b = V0Cid("b");
  node.On("dag/resolve", {"{\"Cid\":{\"/\":\"" + b.String() + "\"},\"RemPath\":\"\"}"});
  auto r = ResolvePath(*node.api, {}, Path{"/ipfs/" + a.String() + "/x"});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->text, "/ipfs/" + b.String() + "/");
  EXPECT_EQ(r->cid, b);
  EXPECT_EQ(r->root, a);
  EXPECT_EQ(r->remainder, "");

  node.On("name/resolve", {"{\"Path\":\"/ipfs/" + a.String() + "/y\"}"});
  node.On("dag/resolve", {"{\"Cid\":{\"/\":\"" + b.String() + "\"},\"RemPath\":\"y\"}"});
  r = ResolvePath(*node.api, {}, Path{"/ipns/example.com"});
  ASSERT_TRUE(r) << r.error().Text();
  auto reqs = node.Requests();
  ASSERT_GE(reqs.size(), 2u);
  EXPECT_EQ(reqs[reqs.size() - 2].command, "name/resolve");
  EXPECT_EQ(reqs[reqs.size() - 2].query,
            "arg=%2Fipns%2Fexample.com&dht-record-count=16&dht-timeout=1m0s&nocache=false&recursive=true");
  EXPECT_EQ(reqs.back().query, "arg=%2Fipfs%2F" + a.String() + "%2Fy");
  EXPECT_EQ(r->text, "/ipfs/" + b.String() + "/y");
  EXPECT_EQ(r->root, a);
  EXPECT_EQ(r->remainder, "y");

  node.On("dag/resolve", {"{\"Cid\":null}"});
  EXPECT_FALSE(ResolvePath(*node.api, {}, Path{"/ipfs/" + a.String()}));

  node.On("dag/resolve", {"{\"Cid\":{\"/\":\"" + b.String() + "\"},\"RemPath\":\"\"}"});
  auto pb = platform::ipld::ProtoNode::WithData(platform::ToBytes("d"));
  node.On("block/get", {platform::ToString(pb->RawData()), 200, "text/plain"});
  auto n = ResolveNode(*node.api, {}, Path{"/ipfs/" + a.String()});
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(node.Last().query, "arg=%2Fipld%2F" + b.String());

  EXPECT_EQ(NewPath(a.String()).text, "/ipfs/" + a.String());
  EXPECT_EQ(NewPath("not a path").text, "not a path");
  EXPECT_FALSE(NewPath("not a path").IsValid());
  EXPECT_FALSE(Path{"/ipfs/zz"}.IsValid());
  EXPECT_TRUE(Path{"/ipns/name/x"}.IsValid());
}

// ---------------------------------------------------------------- name and key views

TEST(NameView, PublishResolveSearch) {
  Node node;
  const Cid a = V0Cid("a");
  auto name = node.api->Name();
  const Path pa{"/ipfs/" + a.String()};
  node.On("name/publish", {"{\"Name\":\"k51\",\"Value\":\"/ipfs/" + a.String() + "\"}"});
  auto pub = name.Publish({}, pa);
  ASSERT_TRUE(pub);
  EXPECT_FALSE(pub->second);
  EXPECT_EQ(pub->first.Name(), "k51");
  EXPECT_EQ(node.Last().query, "allow-offline=false&arg=%2Fipfs%2F" + a.String() +
                                   "&key=self&lifetime=24h0m0s&resolve=false");
  PublishSettings ttl;
  ttl.TTLNs = 90LL * 1000000000;
  ASSERT_TRUE(name.Publish({}, pa, ttl));
  EXPECT_NE(node.Last().query.find("&ttl=1m30s"), std::string::npos);
  node.On("name/publish", {"{\"Name\":\"k51\",\"Value\":\"garbage\"}"});
  pub = name.Publish({}, pa);
  ASSERT_TRUE(pub);
  EXPECT_TRUE(pub->second);
  EXPECT_EQ(pub->first.Value().text, "garbage");

  node.On("name/resolve", {"{\"Path\":\"/ipfs/" + a.String() + "\"}"});
  struct Case {
    ResolveSettings s;
    std::string query;
  } cases[] = {
      {{}, "arg=n&dht-record-count=16&dht-timeout=1m0s&nocache=false&recursive=true"},
      {{true, 1, 16, 60LL * 1000000000}, "arg=n&dht-record-count=16&dht-timeout=1m0s&nocache=false&recursive=false"},
      {{false, 32, 3, 5LL * 1000000000}, "arg=n&dht-record-count=3&dht-timeout=5s&nocache=true&recursive=true"},
  };
  for (const auto& c : cases) {
    auto p = name.Resolve({}, "n", c.s);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->text, "/ipfs/" + a.String());
    EXPECT_EQ(node.Last().query, c.query);
  }
  const size_t before = node.Requests().size();
  ResolveSettings deep;
  deep.Depth = 5;
  auto bad = name.Resolve({}, "n", deep);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "Name.Resolve: depth other than 1 or 32 not supported");
  EXPECT_FALSE(name.Search({}, "n", deep));
  EXPECT_EQ(node.Requests().size(), before);

  node.On("name/resolve", {"{\"Path\":\"/ipfs/a\"}\n{\"Path\":\"/ipfs/b\"}\n", 200,
                           "application/json", "resolution broke"});
  auto ch = name.Search({}, "n");
  ASSERT_TRUE(ch);
  auto res = Drain(*ch);
  EXPECT_NE(node.Last().query.find("&stream=true"), std::string::npos);
  ASSERT_EQ(res.size(), 3u);
  EXPECT_EQ(res[1].path->text, "/ipfs/b");
  EXPECT_EQ(res[2].err->Text(), "resolution broke");
  node.On("name/resolve", {"{\"Path\":\"/ipfs/a\"}\n"});
  ch = name.Search({}, "n");
  EXPECT_EQ(Drain(*ch).size(), 1u);
}

TEST(KeyView, Operations) {
  Node node;
  const std::string id = PeerText("key");
  auto key = node.api->Key();
  node.On("key/gen", {"{\"Name\":\"k\",\"Id\":\"" + id + "\"}"});
  auto g = key.Generate({}, "k");
  ASSERT_TRUE(g);
  EXPECT_FALSE(g->err);
  EXPECT_EQ(g->key.ID().String(), id);
  EXPECT_EQ(g->key.KeyPath().text, "/ipns/" + id);
  EXPECT_EQ(node.Last().query, "arg=k&size=-1&type=rsa");

  node.On("key/gen", {"{\"Name\":\"k\",\"Id\":\"bad\"}"});
  g = key.Generate({}, "k", "ed25519", 256);
  ASSERT_TRUE(g);
  EXPECT_TRUE(g->err);  // the key still comes back
  EXPECT_EQ(g->key.Name(), "k");

  node.On("key/rename", {"{\"Was\":\"a\",\"Now\":\"b\",\"Id\":\"" + id + "\",\"Overwrite\":true}"});
  auto r = key.Rename({}, "a", "b");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->key.Name(), "b");
  EXPECT_TRUE(r->overwrite);
  EXPECT_EQ(node.Last().query, "arg=a&arg=b&force=false");

  node.On("key/list", {"{\"Keys\":[{\"Name\":\"self\",\"Id\":\"" + id + "\"},{\"Name\":\"x\",\"Id\":\"" + id + "\"}]}"});
  auto l = key.List({});
  ASSERT_TRUE(l);
  EXPECT_EQ(l->size(), 2u);
  node.On("key/list", {"{\"Keys\":[{\"Name\":\"self\",\"Id\":\"" + id + "\"},{\"Name\":\"x\",\"Id\":\"bad\"}]}"});
  EXPECT_FALSE(key.List({}));

  node.On("id", {"{\"ID\":\"" + id + "\"}"});
  auto self = key.Self({});
  ASSERT_TRUE(self);
  EXPECT_EQ(self->key.Name(), "self");
  EXPECT_EQ(self->key.KeyPath().text, "/ipns/" + id);
  EXPECT_EQ(node.Last().query, "");

  for (const std::string& keys : std::vector<std::string>{"[]", "null",
                                  "[{\"Name\":\"a\",\"Id\":\"" + id + "\"},{\"Name\":\"b\",\"Id\":\"" + id + "\"}]"}) {
    node.On("key/rm", {"{\"Keys\":" + keys + "}"});
    auto rm = key.Remove({}, "a");
    ASSERT_FALSE(rm);
    EXPECT_EQ(rm.error().Text(), "got unexpected number of keys back");
  }
  node.On("key/rm", {"{\"Keys\":[{\"Name\":\"a\",\"Id\":\"" + id + "\"}]}"});
  EXPECT_EQ(key.Remove({}, "a")->key.Name(), "a");
}

// ---------------------------------------------------------------- network views

std::string Info(const std::string& id, const std::string& addr) {
  return "{\"ID\":\"" + id + "\",\"Addrs\":[\"" + addr + "\"]}";
}
std::string Event(int type, const std::vector<std::string>& infos) {
  std::string list;
  for (const auto& i : infos) list += (list.empty() ? "" : ",") + i;
  return "{\"Extra\":\"\",\"ID\":\"\",\"Responses\":[" + list + "],\"Type\":" + std::to_string(type) + "}\n";
}

TEST(DhtView, FindPeerFindProvidersProvide) {
  Node node;
  const Cid a = V0Cid("a");
  const std::string p1 = PeerText("1"), p2 = PeerText("2"), p3 = PeerText("3");
  node.On("dag/resolve", {"{\"Cid\":{\"/\":\"" + a.String() + "\"},\"RemPath\":\"\"}"});
  node.On("dht/findprovs", {Event(4, {Info(p1, "/ip4/1.2.3.4/tcp/1"), Info(p2, "/ip4/1.2.3.4/tcp/2")}) +
                            Event(0, {Info(p3, "/ip4/1.2.3.4/tcp/9")}) +
                            Event(4, {Info(p3, "/ip4/1.2.3.4/tcp/3")}) + Event(3, {}) +
                            Event(4, {Info(p1, "/ip4/1.2.3.4/tcp/4")})});
  auto ch = node.api->Dht().FindProviders({}, Path{"/ipfs/" + a.String()});
  ASSERT_TRUE(ch);
  auto got = Drain(*ch);
  ASSERT_EQ(got.size(), 3u);  // the query error ends the stream
  EXPECT_EQ(got[2].ID.String(), p3);
  EXPECT_EQ(got[2].Addrs[0].String(), "/ip4/1.2.3.4/tcp/3");
  EXPECT_EQ(node.Commands(), (std::vector<std::string>{"dag/resolve", "dht/findprovs"}));
  EXPECT_EQ(node.Last().query, "arg=" + a.String() + "&num-providers=20");

  node.On("dht/findpeer", {Event(1, {Info(p2, "/ip4/1.2.3.4/tcp/2")}) +
                           Event(2, {Info(p1, "/ip4/1.2.3.4/tcp/1"), Info(p2, "/ip4/1.2.3.4/tcp/2")}) +
                           Event(2, {Info(p3, "/ip4/1.2.3.4/tcp/3")})});
  auto id1 = p2p::core::peer::Decode(p1);
  auto found = node.api->Dht().FindPeer({}, *id1);
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_EQ(found->ID.String(), p1);
  EXPECT_EQ(node.Last().query, "arg=" + p1);
  node.On("dht/findpeer", {Event(1, {})});
  auto none = node.api->Dht().FindPeer({}, *id1);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(cmds::ErrEOF()));
  node.On("dht/findpeer", {Event(1, {}), 200, "application/json", "routing failed"});
  EXPECT_EQ(node.api->Dht().FindPeer({}, *id1).error().Text(), "routing failed");

  node.On("dht/provide", {"{}"});
  ASSERT_TRUE(node.api->Dht().Provide({}, Path{"/ipfs/" + a.String()}, true));
  EXPECT_EQ(node.Last().query, "arg=" + a.String() + "&recursive=true");
}

TEST(SwarmView, ConnectionsAndAddresses) {
  Node node;
  const std::string p1 = PeerText("1");
  auto id1 = *p2p::core::peer::Decode(p1);
  auto swarm = node.api->Swarm();
  node.On("swarm/connect", {"{}"});
  p2p::core::peer::AddrInfo info{id1, {*multiaddr::NewMultiaddr("/ip4/1.2.3.4/tcp/1"),
                                       *multiaddr::NewMultiaddr("/ip6/::1/tcp/2")}};
  ASSERT_TRUE(swarm.Connect({}, info));
  EXPECT_EQ(node.Last().query, "arg=%2Fip4%2F1.2.3.4%2Ftcp%2F1%2Fp2p%2F" + p1 +
                                   "&arg=%2Fip6%2F%3A%3A1%2Ftcp%2F2%2Fp2p%2F" + p1);
  ASSERT_TRUE(swarm.Connect({}, p2p::core::peer::AddrInfo{id1, {}}));
  EXPECT_EQ(node.Last().query, "");

  node.On("swarm/peers", {"{\"Peers\":[{\"Addr\":\"/ip4/1.2.3.4/tcp/1\",\"Peer\":\"" + p1 +
                          "\",\"Latency\":\"n/a\",\"Direction\":2,\"Streams\":[{\"Protocol\":\"/a\"},"
                          "{\"Protocol\":\"/b\"}]},{\"Addr\":\"/ip4/1.2.3.4/tcp/2\",\"Peer\":\"" + p1 +
                          "\",\"Latency\":\"1.5ms\",\"Direction\":1}]}"});
  auto peers = swarm.Peers({});
  ASSERT_TRUE(peers) << peers.error().Text();
  EXPECT_EQ(node.Last().query, "latency=true&streams=true");
  ASSERT_EQ(peers->size(), 2u);
  EXPECT_EQ((*peers)[0].latencyNs, 0);
  EXPECT_EQ((*peers)[0].direction, 2);
  EXPECT_EQ((*peers)[0].streams, (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ((*peers)[1].latencyNs, 1500000);
  node.On("swarm/peers", {"{\"Peers\":[{\"Addr\":\"/ip4/1.2.3.4/tcp/1\",\"Peer\":\"bad\"}]}"});
  EXPECT_FALSE(swarm.Peers({}));

  node.On("swarm/addrs", {"{\"Addrs\":{\"" + p1 + "\":[\"/ip4/1.2.3.4/tcp/1\"]}}"});
  auto known = swarm.KnownAddrs({});
  ASSERT_TRUE(known);
  EXPECT_EQ(known->at(id1)[0].String(), "/ip4/1.2.3.4/tcp/1");
  node.On("swarm/addrs", {"{\"Addrs\":{\"" + p1 + "\":[\"/nope\"]}}"});
  EXPECT_FALSE(swarm.KnownAddrs({}));
  node.On("swarm/addrs/local", {"{\"Strings\":[\"/ip4/127.0.0.1/tcp/4001\"]}"});
  EXPECT_EQ(swarm.LocalAddrs({})->size(), 1u);
  node.On("swarm/addrs/listen", {"{\"Strings\":[\"/ip4/127.0.0.1/tcp/4001\",\"bad\"]}"});
  EXPECT_FALSE(swarm.ListenAddrs({}));
  node.On("swarm/disconnect", {"{}"});
  ASSERT_TRUE(swarm.Disconnect({}, info.Addrs[0]));
  EXPECT_EQ(node.Last().query, "arg=%2Fip4%2F1.2.3.4%2Ftcp%2F1");
}

TEST(PubsubView, TopicsPeersPublishSubscribe) {
  Node node;
  const std::string p1 = PeerText("1");
  auto ps = node.api->PubSub();
  node.On("pubsub/ls", {"{\"Strings\":[\"t1\",\"t2\"]}"});
  EXPECT_EQ(*ps.Ls({}), (std::vector<std::string>{"t1", "t2"}));
  node.On("pubsub/peers", {"{\"Strings\":[\"" + p1 + "\"]}"});
  auto peers = ps.Peers({});
  ASSERT_TRUE(peers);
  EXPECT_EQ((*peers)[0].String(), p1);
  EXPECT_EQ(node.Last().query, "arg=");
  node.On("pubsub/pub", {""});
  ASSERT_TRUE(ps.Publish({}, "t", platform::ToBytes("message body")));
  EXPECT_EQ(node.Last().query, "arg=t");
  EXPECT_NE(node.Last().body.find("message body"), std::string::npos);

  const std::string from = platform::ToString(V0Cid("1").Hash());
  auto b64 = [](const std::string& s) {
    static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < s.size(); i += 3) {
      uint32_t v = (uint8_t(s[i]) << 16) | (uint8_t(s[i + 1]) << 8) | uint8_t(s[i + 2]);
      for (int j = 18; j >= 0; j -= 6) out += k[(v >> j) & 63];
    }
    if (i < s.size()) {
      uint32_t v = uint8_t(s[i]) << 16;
      if (i + 1 < s.size()) v |= uint8_t(s[i + 1]) << 8;
      out += k[(v >> 18) & 63];
      out += k[(v >> 12) & 63];
      out += i + 1 < s.size() ? k[(v >> 6) & 63] : '=';
      out += '=';
    }
    return out;
  };
  node.On("pubsub/sub", {"{\"from\":\"" + b64(from) + "\",\"data\":\"" + b64("hi") +
                         "\",\"seqno\":\"AQ==\",\"topicIDs\":[\"t\"]}\n"
                         "{\"from\":7}\n"
                         "{\"from\":\"" + b64("xx") + "\",\"data\":\"\"}\n"});
  auto sub = ps.Subscribe({}, "t");
  ASSERT_TRUE(sub);
  EXPECT_EQ(node.Last().query, "arg=t&discover=false");
  auto m = (*sub)->Next({});
  ASSERT_TRUE(m);
  EXPECT_EQ(platform::ToString(m->JData), "hi");
  EXPECT_EQ(m->from.String(), p1);
  EXPECT_EQ(m->JTopicIDs, (std::vector<std::string>{"t"}));
  EXPECT_FALSE((*sub)->Next({}));  // a record of the wrong shape costs one message
  m = (*sub)->Next({});
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->from.empty());
  EXPECT_TRUE(m->err);  // not a multihash
  for (int i = 0; i < 2; ++i) {
    auto end = (*sub)->Next({});
    ASSERT_FALSE(end);
    EXPECT_TRUE(end.error().Is(cmds::ErrEOF()));
  }
  EXPECT_TRUE((*sub)->Close());
  EXPECT_TRUE((*sub)->Close());

  // Close ends a subscription whose stream stays open.
  node.On("pubsub/sub", {"", 200, "application/json", "", true});
  auto open = ps.Subscribe({}, "t");
  ASSERT_TRUE(open);
  std::thread closer([&] {
    std::this_thread::sleep_for(20ms);
    (void)(*open)->Close();
  });
  auto end = (*open)->Next({});
  closer.join();
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().Is(cmds::ErrEOF()));

  // A context that ends stops Next.
  node.On("pubsub/sub", {"", 200, "application/json", "", true});
  auto held = ps.Subscribe({}, "t");
  ASSERT_TRUE(held);
  auto [ctx, cancel] = cc::WithTimeout(cc::Background(), 30ms);
  auto timed = (*held)->Next(ctx);
  ASSERT_FALSE(timed);
  EXPECT_TRUE(timed.error().Is(cc::DeadlineExceeded()));
  cancel();
}

// ---------------------------------------------------------------- bad replies

// Garbage, truncated, oversized and non-UTF-8 replies: every operation ends with an error (or,
// for a stream, a closed channel) and nothing hangs.
TEST(Views, BadRepliesEndCleanly) {
  Node node;
  const Cid a = V0Cid("a");
  const std::string valid = "{\"Cid\":{\"/\":\"" + a.String() + "\"},\"Hash\":\"" + a.String() + "\"}";
  const std::vector<std::string> bodies = {
      "garbage", valid.substr(0, valid.size() / 2), "{\"Hash\":\"" + std::string(1 << 20, 'Q') + "\"}",
      "{\"Hash\":\"\xff\xfe\",\"Keys\":{\"\xc0\":{}}}", "[1,2,3]", "null"};
  const char* commands[] = {"dag/resolve", "add", "files/stat", "ls", "block/stat", "object/links",
                            "object/stat", "pin/ls", "pin/verify", "name/publish", "name/resolve",
                            "key/list", "dht/findpeer", "swarm/peers", "pubsub/sub"};
  const Path p{"/ipfs/" + a.String()};
  for (const auto& body : bodies) {
    for (const char* c : commands) node.On(c, {body});
    auto& api = *node.api;
    EXPECT_FALSE(ResolvePath(api, {}, p)) << body.substr(0, 40);
    auto file = std::make_shared<files::ReaderFile>(std::make_unique<http::StringBodyReader>("x"));
    EXPECT_FALSE(api.Unixfs().Add({}, file));
    EXPECT_FALSE(api.Unixfs().Get({}, p).first);
    if (auto ch = api.Unixfs().Ls({}, p)) {
      for (const auto& e : Drain(*ch)) EXPECT_TRUE(e.Err || e.cid.Defined());
    }
    EXPECT_FALSE(api.Block().Stat({}, p));
    EXPECT_FALSE(api.Object().Stat({}, p));
    (void)api.Object().Links({}, p);
    (void)api.Pin().Ls({});
    if (auto ch = api.Pin().Verify({})) Drain(*ch);
    (void)api.Name().Publish({}, p);
    if (auto ch = api.Name().Search({}, "n")) Drain(*ch);
    (void)api.Key().List({});
    EXPECT_FALSE(api.Dht().FindPeer({}, p2p::core::peer::ID()));
    (void)api.Swarm().Peers({});
    if (auto sub = api.PubSub().Subscribe({}, "t")) {
      for (int i = 0; i < 4; ++i) {
        auto m = (*sub)->Next({});
        if (!m && m.error().Is(cmds::ErrEOF())) break;
      }
    }
  }
}

}  // namespace
}  // namespace ipfs::httpapi
