// Feeds arbitrary bytes, as the reply of a loopback stand-in node, to every view of the HTTP API
// client that decodes a reply: single values, streamed listings and events, subscriptions and
// remote file reads. Nothing may crash or hang; every operation ends with a result or an error.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "ipfs/cmds/error.h"
#include "ipfs/httpapi/views.h"
#include "platform/http/server.h"

namespace {

namespace http = platform::http;
using namespace ipfs::httpapi;

struct StandIn {
  std::mutex mu;
  std::string body;
  http::Server server{[this](http::Request& r, http::ResponseWriter& w) {
    std::string b;
    {
      std::lock_guard l(mu);
      b = body;
    }
    (void)r.ReadBody();
    w.Header().Set("Content-Type", "application/json");
    (void)w.Write(b);
  }};
  std::shared_ptr<HttpApi> api;
  StandIn() {
    if (!server.Listen("127.0.0.1", 0)) std::abort();
    api = NewURLApiWithClient("127.0.0.1:" + std::to_string(server.Port()));
  }
};

template <class T>
void Drain(const platform::concurrency::Chan<T>& ch) {
  while (ch.Recv().ok) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static StandIn* node = new StandIn();
  {
    std::lock_guard l(node->mu);
    node->body.assign(reinterpret_cast<const char*>(data), size);
  }
  const auto& api = *node->api;
  const Context ctx;
  const Path p{"/ipfs/QmYwAPJzv5CZsnA625s3Xf2nemtYgPpHdWEz79ojWnPbdG"};

  (void)ResolvePath(api, ctx, p);
  (void)ResolvePath(api, ctx, Path{"/ipns/name"});
  auto file = std::make_shared<ipfs::files::ReaderFile>(
      std::make_unique<http::StringBodyReader>("x"));
  (void)api.Unixfs().Add(ctx, file);
  auto [n, err] = api.Unixfs().Get(ctx, p);
  if (n) {
    if (auto* d = dynamic_cast<ipfs::files::Directory*>(n.get())) {
      auto it = d->Entries();
      for (int i = 0; i < 4 && it->Next(); ++i) {
      }
    } else if (auto* f = dynamic_cast<ApiFile*>(n.get())) {
      char buf[64];
      (void)f->Read(buf, sizeof buf);
      (void)f->ReadAt(buf, sizeof buf, 3);
    }
  }
  if (auto ch = api.Unixfs().Ls(ctx, p)) Drain(*ch);
  (void)api.Block().Stat(ctx, p);
  (void)api.Block().Rm(ctx, p);
  (void)api.Object().Links(ctx, p);
  (void)api.Object().Stat(ctx, p);
  (void)api.Object().Diff(ctx, p, p);
  (void)api.Object().Get(ctx, p);
  (void)api.Pin().Ls(ctx);
  if (auto ch = api.Pin().Verify(ctx)) Drain(*ch);
  (void)api.Name().Publish(ctx, p);
  if (auto ch = api.Name().Search(ctx, "n")) Drain(*ch);
  (void)api.Key().List(ctx);
  (void)api.Key().Rename(ctx, "a", "b");
  (void)api.Key().Remove(ctx, "a");
  (void)api.Dht().FindPeer(ctx, p2p::core::peer::ID());
  if (auto ch = api.Dht().FindProviders(ctx, p)) Drain(*ch);
  (void)api.Swarm().Peers(ctx);
  (void)api.Swarm().KnownAddrs(ctx);
  (void)api.PubSub().Peers(ctx);
  if (auto sub = api.PubSub().Subscribe(ctx, "t")) {
    for (int i = 0; i < 8; ++i) {
      auto m = (*sub)->Next(ctx);
      if (!m && m.error().Is(ipfs::cmds::ErrEOF())) break;
    }
  }
  return 0;
}
