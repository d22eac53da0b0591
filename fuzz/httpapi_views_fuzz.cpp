// Feeds arbitrary bytes, as the reply of a loopback stand-in node, to the views of the HTTP API
// client that decode a reply: single values, streamed listings and events, subscriptions and
// remote file reads. The first byte picks the view (one request per input, so that a run costs
// one round trip to the stand-in); the rest is the reply. Nothing may crash or hang; every
// operation ends with a result or an error.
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
  if (size == 0) return 0;
  static StandIn* node = new StandIn();
  {
    std::lock_guard l(node->mu);
    node->body.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
  }
  const auto& api = *node->api;
  const Context ctx;
  const Path p{"/ipfs/QmYwAPJzv5CZsnA625s3Xf2nemtYgPpHdWEz79ojWnPbdG"};

  switch (data[0] % 24) {
    case 0: (void)ResolvePath(api, ctx, p); break;
    case 1: (void)ResolvePath(api, ctx, Path{"/ipns/name"}); break;
    case 2: {
      auto file = std::make_shared<ipfs::files::ReaderFile>(std::make_unique<http::StringBodyReader>("x"));
      (void)api.Unixfs().Add(ctx, file);
      break;
    }
    case 3: {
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
      break;
    }
    case 4:
      if (auto ch = api.Unixfs().Ls(ctx, p)) Drain(*ch);
      break;
    case 5: (void)api.Block().Stat(ctx, p); break;
    case 6: (void)api.Block().Rm(ctx, p); break;
    case 7: (void)api.Object().Links(ctx, p); break;
    case 8: (void)api.Object().Stat(ctx, p); break;
    case 9: (void)api.Object().Diff(ctx, p, p); break;
    case 10: (void)api.Object().Get(ctx, p); break;
    case 11: (void)api.Pin().Ls(ctx); break;
    case 12:
      if (auto ch = api.Pin().Verify(ctx)) Drain(*ch);
      break;
    case 13: (void)api.Name().Publish(ctx, p); break;
    case 14:
      if (auto ch = api.Name().Search(ctx, "n")) Drain(*ch);
      break;
    case 15: (void)api.Key().List(ctx); break;
    case 16: (void)api.Key().Rename(ctx, "a", "b"); break;
    case 17: (void)api.Key().Remove(ctx, "a"); break;
    case 18: (void)api.Dht().FindPeer(ctx, p2p::core::peer::ID()); break;
    case 19:
      if (auto ch = api.Dht().FindProviders(ctx, p)) Drain(*ch);
      break;
    case 20: (void)api.Swarm().Peers(ctx); break;
    case 21: (void)api.Swarm().KnownAddrs(ctx); break;
    case 22: (void)api.PubSub().Peers(ctx); break;
    default:
      if (auto sub = api.PubSub().Subscribe(ctx, "t")) {
        for (int i = 0; i < 8; ++i) {
          auto m = (*sub)->Next(ctx);
          if (!m && m.error().Is(ipfs::cmds::ErrEOF())) break;
        }
      }
      break;
  }
  return 0;
}
