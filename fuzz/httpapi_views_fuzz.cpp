// Feeds arbitrary bytes, as a node's reply, to the views of the HTTP API client that decode a
// reply: single values, streamed listings and events, subscriptions and remote file reads.
// The first byte picks the view (one request per input) and the form of the reply: mostly a
// JSON stream, sometimes one ended by a stream-error trailer or an error answer in JSON, text
// or another media type; the rest is the reply's body. The client's round-trip hook answers in
// place of the node, so an input costs no connection, server or thread of its own; the request
// body the view builds is read through as a server would. Nothing may crash or hang;
// every operation ends with a result or an error.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "ipfs/cmds/error.h"
#include "ipfs/httpapi/api.h"
#include "ipfs/httpapi/views.h"
#include "platform/http/client.h"

namespace {

namespace http = platform::http;
using namespace ipfs::httpapi;

class Reply final : public http::ResponseStream {
 public:
  Reply(int code, std::string body) : body_(std::move(body)) {
    status = code;
    status_text = std::to_string(code);
    proto = "HTTP/1.1";
  }
  platform::Result<size_t> Read(char* buf, size_t n) override { return body_.Read(buf, n); }
  const http::Headers& Trailer() const override { return trailer; }
  http::Headers trailer;

 private:
  http::StringBodyReader body_;
};

// The reply the next request gets: its form (the first byte / 24) and body.
struct Next {
  unsigned form = 0;
  std::string body;
};
Next next;

platform::Result<std::unique_ptr<http::ResponseStream>> Answer(const http::ClientRequest& req) {
  if (req.body_stream) {
    char buf[4096];
    for (;;) {
      auto n = req.body_stream->Read(buf, sizeof buf);
      if (!n || *n == 0) break;
    }
  }
  int code = 200;
  std::string type = "application/json";
  switch (next.form) {
    case 8: code = 500; break;
    case 9: code = 400, type = "text/plain; charset=utf-8"; break;
    case 10: code = 500, type = "text/html"; break;
    default: break;
  }
  auto r = std::make_unique<Reply>(code, next.body);
  r->header.Set("Content-Type", type);
  if (next.form == 7) r->trailer.Set("X-Stream-Error", "stream reset");
  return std::unique_ptr<http::ResponseStream>(std::move(r));
}

template <class T>
void Drain(const platform::concurrency::Chan<T>& ch) {
  while (ch.Recv().ok) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // A client for each input: dropping it joins the reader threads of the streaming views, so
  // that a run frees all it allocated (a run that seems to keep memory is run again under the
  // leak checker, which cost more than the run itself).
  const auto client = NewURLApiWithClient("node.invalid:5001");
  client->roundTrip = Answer;
  next.form = data[0] / 24;
  next.body.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto& api = *client;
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
