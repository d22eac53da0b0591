#include "ipfs/httpapi/views.h"

#include "ipfs/cmds/encoding.h"
#include "ipfs/cmds/error.h"
#include "ipfs/httpapi/stream.h"

namespace ipfs::httpapi {

using platform::Error;

// ---- paths ----

std::string Path::Namespace() const {
  if (text.size() < 2 || text[0] != '/') return "";
  auto end = text.find('/', 1);
  return text.substr(1, end == std::string::npos ? std::string::npos : end - 1);
}

Result<void> Path::IsValid() const {
  if (text.empty() || text[0] != '/') {
    return std::unexpected(Error("invalid path " + text + ": path must begin with '/'"));
  }
  const std::string ns = Namespace();
  if (ns != "ipfs" && ns != "ipld" && ns != "ipns") {
    return std::unexpected(Error("invalid path " + text + ": unknown namespace \"" + ns + "\""));
  }
  const size_t start = ns.size() + 2;
  if (start > text.size()) {
    return std::unexpected(Error("invalid path " + text + ": path does not have enough components"));
  }
  auto end = text.find('/', start);
  std::string root = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
  if (root.empty()) {
    return std::unexpected(Error("invalid path " + text + ": path does not have enough components"));
  }
  if (ns != "ipns") {
    if (auto c = platform::cid::Decode(root); !c) {
      return std::unexpected(Error("invalid path " + text + ": " + c.error().Text()));
    }
  }
  return {};
}

Path NewPath(std::string text) {
  if (!text.empty() && text[0] != '/' && text.find('/') == std::string::npos &&
      platform::cid::Decode(text)) {
    return Path{"/ipfs/" + text};
  }
  return Path{std::move(text)};
}

namespace {
ResolvedPath Direct(const std::string& ns, const Cid& c) {
  ResolvedPath p;
  p.text = "/" + ns + "/" + c.String();
  p.cid = c;
  p.root = c;
  return p;
}
}  // namespace

ResolvedPath IpfsPath(const Cid& c) { return Direct("ipfs", c); }
ResolvedPath IpldPath(const Cid& c) { return Direct("ipld", c); }

// ---- the client's views and tasks ----

UnixfsAPI HttpApi::Unixfs() const { return UnixfsAPI(*this); }
BlockAPI HttpApi::Block() const { return BlockAPI(*this); }
HttpDagServ HttpApi::Dag() const { return HttpDagServ(*this); }
NameAPI HttpApi::Name() const { return NameAPI(*this); }
KeyAPI HttpApi::Key() const { return KeyAPI(*this); }
PinAPI HttpApi::Pin() const { return PinAPI(*this); }
ObjectAPI HttpApi::Object() const { return ObjectAPI(*this); }
DhtAPI HttpApi::Dht() const { return DhtAPI(*this); }
SwarmAPI HttpApi::Swarm() const { return SwarmAPI(*this); }
PubsubAPI HttpApi::PubSub() const { return PubsubAPI(*this); }

void HttpApi::Go(std::string name, std::function<void()> fn) const {
  tasks_->Go(std::move(name), std::move(fn));
}

// ---- reply streams ----

JsonStream::JsonStream(Response resp) : resp_(std::move(resp)) {
  if (resp_.Output) dec_ = cmds::Decoders().at(std::string(cmds::JSON))(*resp_.Output);
}

JsonStream::~JsonStream() {
  dec_.reset();
}

Result<bool> JsonStream::NextText(std::string& text) {
  if (!dec_ || !resp_.Output) return std::unexpected(cmds::ErrEOF());
  auto v = dec_->Decode(cmds::ValueType{});
  if (!v) {
    if (v.error().Is(cmds::ErrEOF())) return false;
    return std::unexpected(v.error());
  }
  text = v->As<cmds::RawJSON>()->text;
  return true;
}

Result<std::shared_ptr<JsonStream>> OpenStream(RequestBuilder& b, const Context& ctx) {
  auto res = b.Send(ctx);
  if (!res) return std::unexpected(res.error());
  if (res->Error) return std::unexpected(res->Error->ToError());
  return std::make_shared<JsonStream>(std::move(*res));
}

}  // namespace ipfs::httpapi
