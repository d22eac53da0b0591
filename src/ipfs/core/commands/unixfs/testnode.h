// For the content commands' tests: an offline node over a repository on disk, a command tree
// holding the commands under test, served by the command framework's HTTP handler on a loopback
// port chosen at run time, and a client for it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ipfs/cmds/command.h"
#include "ipfs/cmds/http/handler.h"
#include "ipfs/commands/context.h"
#include "ipfs/config/config.h"
#include "ipfs/core/coreapi/coreapi.h"
#include "ipfs/files/files.h"
#include "ipfs/files/multipart.h"
#include "ipfs/repo/fsrepo/disk_stores_for_test.h"
#include "ipfs/repo/fsrepo/fsrepo.h"
#include "p2p/core/crypto/key.h"
#include "platform/http/client.h"
#include "platform/http/server.h"
#include "platform/ipld/protobuf.h"
#include "platform/testing/temp_dir.h"

namespace ipfs::core::commands::testnode {

namespace phttp = platform::http;
namespace cc = platform::concurrency;

struct Reply {
  int status = 0;
  phttp::Headers header;
  phttp::Headers trailer;
  std::string body;

  // The body's lines (JSON records of a stream), without their line ends.
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    std::istringstream in(body);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
};

// A root carrying the global options the content commands read, and `commands` below it.
inline std::shared_ptr<cmds::Command> RootOf(
    std::map<std::string, std::shared_ptr<cmds::Command>> commands) {
  auto root = std::make_shared<cmds::Command>();
  root->Options = {cmds::OptionEncodingType(), cmds::OptionStreamChannels(),
                   cmds::OptionTimeout(),
                   cmds::BoolOption({"offline", "Run the command offline."}),
                   cmds::StringOption({"cid-base", "Multibase encoding used for version 1 CIDs in output."}),
                   cmds::BoolOption({"upgrade-cidv0-in-output", "Upgrade version 0 to version 1 CIDs in output."})};
  root->Subcommands = std::move(commands);
  return root;
}

class Node {
 public:
  // `tweak` changes the configuration before the repository is made.
  explicit Node(std::map<std::string, std::shared_ptr<cmds::Command>> commands,
                std::function<void(config::Config&)> tweak = {}) {
    repo::fsrepo::EnsureDiskStoresForTest();
    const std::string root = dir.path.string() + "/repo";
    auto kp = p2p::core::crypto::GenerateKeyPair(
                  static_cast<int>(p2p::core::crypto::KeyType_Ed25519), 0)
                  .value();
    std::ostringstream out;
    auto conf = config::InitWithKey(out, kp.first).value();
    if (tweak) tweak(conf);
    EXPECT_TRUE(repo::fsrepo::Init(root, conf).has_value());
    auto r = repo::fsrepo::Open(root);
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    node::BuildCfg cfg;
    cfg.Repo = *r;
    auto n = node::NewNode(cc::Background(), std::move(cfg));
    EXPECT_TRUE(n.has_value()) << n.error().Text();
    nd = *n;
    api = coreapi::CoreAPI::NewCoreAPI(nd).value();
    cctx = std::make_shared<ipfs::commands::Context>();
    cctx->ConfigRoot = root;
    cctx->SetConstructNode([n = nd]() -> platform::Result<std::shared_ptr<node::IpfsNode>> { return n; });
    env = cmds::Environment(cctx);

    tree = RootOf(std::move(commands));
    auto scfg = cmds::http::NewServerConfig();
    scfg->APIPath = "/api/v0";
    scfg->SetAllowedMethods({"GET", "POST", "PUT"});
    server = std::make_unique<phttp::Server>(
        cmds::http::NewHandler(env, tree, scfg));
    EXPECT_TRUE(server->Listen("127.0.0.1", 0));
    phttp::ClientOptions o;
    o.follow_redirects = false;
    http = std::make_unique<phttp::Client>(o);
  }
  ~Node() {
    server->Shutdown(std::chrono::seconds(2));
    api.reset();
    env = {};
    cctx.reset();
    if (nd) {
      EXPECT_TRUE(nd->Close().has_value());
    }
  }

  std::string Base() const { return "http://127.0.0.1:" + std::to_string(server->Port()); }

  Reply Post(const std::string& target, std::shared_ptr<files::Directory> tree_ = nullptr) {
    phttp::ClientRequest r;
    r.method = "POST";
    r.url = Base() + target;
    if (tree_) {
      files::MultiFileReader mr(tree_, true);
      r.header.Set("Content-Type", "multipart/form-data; boundary=" + mr.Boundary());
      auto body = mr.ReadAll();
      EXPECT_TRUE(body.has_value());
      r.body = body ? *body : "";
    }
    auto res = http->Do(r);
    EXPECT_TRUE(res.has_value()) << (res ? "" : res.error().Text());
    Reply out;
    if (!res) return out;
    out.status = res->status;
    out.header = res->header;
    out.trailer = res->trailer;
    out.body = res->body;
    return out;
  }

  // A POST of `target` over a socket of its own, its chunked reply read as it came off the wire:
  // the head's text, the size of every chunk in order, the body and the trailer text. For what
  // the client hides: how the server cut the body into pieces.
  struct WireReply {
    std::string head;
    std::vector<size_t> chunks;
    std::string body;
    std::string trailer;
  };
  WireReply PostRaw(const std::string& target) {
    WireReply out;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(server->Port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const std::string req = "POST " + target +
                            " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n"
                            "Connection: close\r\n\r\n";
    EXPECT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    std::string in;
    char buf[65536];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) in.append(buf, static_cast<size_t>(n));
    ::close(fd);
    size_t at = in.find("\r\n\r\n");
    if (at == std::string::npos) {
      ADD_FAILURE() << "no reply head in " << in.size() << " bytes";
      return out;
    }
    out.head = in.substr(0, at + 2);
    size_t pos = at + 4;
    for (;;) {
      size_t eol = in.find("\r\n", pos);
      if (eol == std::string::npos) {
        ADD_FAILURE() << "reply cut off inside its chunks";
        return out;
      }
      const size_t n = std::stoul(in.substr(pos, eol - pos), nullptr, 16);
      pos = eol + 2;
      if (n == 0) break;
      out.chunks.push_back(n);
      out.body.append(in, pos, n);
      pos += n + 2;
    }
    out.trailer = in.substr(pos);
    return out;
  }

  // The dag-pb node stored under `cid`.
  std::shared_ptr<platform::ipld::ProtoNode> Proto(const platform::cid::Cid& c) {
    auto n = api->Dag().Get(cc::Background(), c);
    EXPECT_TRUE(n.has_value()) << (n ? "" : n.error().Text());
    if (!n) return nullptr;
    return std::dynamic_pointer_cast<platform::ipld::ProtoNode>(*n);
  }

  platform::testing::TempDir dir;
  std::shared_ptr<node::IpfsNode> nd;
  std::shared_ptr<coreapi::CoreAPI> api;
  std::shared_ptr<ipfs::commands::Context> cctx;
  cmds::Environment env;
  std::shared_ptr<cmds::Command> tree;
  std::unique_ptr<phttp::Server> server;
  std::unique_ptr<phttp::Client> http;
};

inline std::shared_ptr<files::Node> FileOf(std::string data) {
  return files::ReaderFile::FromString(std::move(data));
}
inline std::shared_ptr<files::Directory> DirOf(std::vector<files::DirEntry> entries) {
  return std::make_shared<files::SliceDirectory>(std::move(entries));
}

}  // namespace ipfs::core::commands::testnode
