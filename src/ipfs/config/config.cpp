#include "ipfs/config/config.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <ostream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "p2p/core/crypto/key_types.h"
#include "platform/encoding/base64.h"

namespace ipfs::config {

namespace crypto = p2p::core::crypto;
namespace peer = p2p::core::peer;
namespace json = platform::json;

// ---- GenericValue ----

GenericValue::GenericValue() : v_(std::make_unique<Generic>()) {}
GenericValue::GenericValue(const Generic& v, bool object_only)
    : v_(std::make_unique<Generic>(v)), object_only_(object_only) {}
GenericValue GenericValue::MapField() { return GenericValue(Generic(), true); }
GenericValue::GenericValue(const GenericValue& o)
    : v_(std::make_unique<Generic>(*o.v_)), object_only_(o.object_only_) {}
GenericValue& GenericValue::operator=(const GenericValue& o) {
  if (this != &o) {
    *v_ = *o.v_;
    object_only_ = o.object_only_;
  }
  return *this;
}
GenericValue::~GenericValue() = default;

bool GenericValue::IsNull() const { return v_->is_null(); }

Result<std::string> GenericValue::MarshalJSON() const { return json::MarshalValue(*v_); }

Result<void> GenericValue::UnmarshalJSON(std::string_view text) {
  auto v = json::ParseValue(text);
  if (!v) return std::unexpected(v.error());
  if (object_only_ && !v->is_null() && !v->is_object()) {
    return platform::Err(std::string("json: cannot unmarshal ") +
                         (v->is_array()    ? "array"
                          : v->is_string() ? "string"
                          : v->is_boolean() ? "bool"
                                            : "number") +
                         " into Go value of type map[string]interface {}");
  }
  *v_ = std::move(*v);
  return {};
}

// ---- Strings ----

Result<std::string> Strings::MarshalJSON() const {
  if (v.empty()) return std::string("null");
  if (v.size() == 1) return json::Marshal(v[0]);
  return json::Marshal(v);
}

Result<void> Strings::UnmarshalJSON(std::string_view text) {
  if (!text.empty() && text[0] == '[') {
    auto list = json::Unmarshal<std::vector<std::string>>(text);
    if (!list) return std::unexpected(list.error());
    v = std::move(*list);
    return {};
  }
  auto one = json::Unmarshal<std::string>(text);
  if (!one) return std::unexpected(one.error());
  v.clear();
  if (!one->empty()) v.push_back(std::move(*one));
  return {};
}

// ---- Identity ----

Result<crypto::PrivKeyPtr> Identity::DecodePrivateKey(std::string_view) const {
  auto raw = platform::encoding::Base64Decode(PrivKey);
  if (!raw) return std::unexpected(raw.error());
  return crypto::UnmarshalPrivateKey(*raw);
}

// ---- JSON form ----

Result<std::string> Marshal(const Config& c) { return json::MarshalIndent(c, "", "  "); }

Result<Config> Config::Clone() const {
  auto text = json::Marshal(*this);
  if (!text) return platform::Err(Error::Wrap(text.error(), "failure to encode config"));
  Config out;
  if (auto r = json::Unmarshal(*text, out); !r) {
    return platform::Err(Error::Wrap(r.error(), "failure to decode config"));
  }
  return out;
}

Result<Generic> ToMap(const Config& c) {
  auto text = json::Marshal(c);
  if (!text) return std::unexpected(text.error());
  auto m = json::ParseValue(*text);
  if (!m) return platform::Err(Error::Wrap(m.error(), "failure to decode config"));
  return m;
}

Result<Config> FromMap(const Generic& m) {
  auto text = json::MarshalValue(m);
  if (!text) return std::unexpected(text.error());
  Config out;
  if (auto r = json::Unmarshal(*text, out); !r) {
    return platform::Err(Error::Wrap(r.error(), "failure to decode config"));
  }
  return out;
}

Result<std::string> HumanOutput(const Generic& v) {
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    size_t b = s.find_first_not_of('\n');
    if (b == std::string::npos) return std::string();
    size_t e = s.find_last_not_of('\n');
    return s.substr(b, e - b + 1);
  }
  json::Options o;
  o.indent = "  ";
  return json::MarshalValue(v, o);
}

// ---- Defaults ----

config::Datastore DefaultDatastoreConfig() {
  config::Datastore d;
  d.StorageMax = "100GB";
  d.StorageGCWatermark = 90;
  d.GCPeriod = "1h";
  d.HashOnRead = false;
  d.BloomFilterSize = 0;
  Generic blocks = {{"mountpoint", "/blocks"},
                    {"type", "measure"},
                    {"prefix", "flatfs.datastore"},
                    {"child",
                     {{"type", "flatfs"},
                      {"path", "blocks"},
                      {"sync", true},
                      {"shardFunc", "/repo/flatfs/shard/v1/next-to-last/2"}}}};
  Generic rest = {{"mountpoint", "/"},
                  {"type", "measure"},
                  {"prefix", "leveldb.datastore"},
                  {"child", {{"type", "levelds"}, {"path", "datastore"}, {"compression", "none"}}}};
  Generic spec = {{"type", "mount"}, {"mounts", Generic::array({blocks, rest})}};
  d.Spec.get() = std::move(spec);
  return d;
}

namespace {

std::mutex g_bootstrap_mu;
std::vector<std::string> g_bootstrap;  // guarded by g_bootstrap_mu

std::string LoopbackAddr(int port) { return fmt::format("/ip4/127.0.0.1/tcp/{}", port); }

}  // namespace

std::vector<std::string> DefaultBootstrapAddresses() {
  std::lock_guard lock(g_bootstrap_mu);
  return g_bootstrap;
}

void SetDefaultBootstrapAddresses(std::vector<std::string> addrs) {
  std::lock_guard lock(g_bootstrap_mu);
  g_bootstrap = std::move(addrs);
}

Result<void> LoadDefaultBootstrapAddresses(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    if (ec) return platform::Err(fmt::format("reading {}: {}", path.string(), ec.message()));
    SetDefaultBootstrapAddresses({});
    return {};
  }
  std::ifstream in(path);
  if (!in) {
    return platform::Err(fmt::format("reading {}: {}", path.string(), std::strerror(errno)));
  }
  std::vector<std::string> addrs;
  std::string line;
  while (std::getline(in, line)) {
    size_t b = line.find_first_not_of(" \t\r");
    if (b == std::string::npos || line[b] == '#') continue;
    size_t e = line.find_last_not_of(" \t\r");
    addrs.push_back(line.substr(b, e - b + 1));
  }
  if (in.bad()) {
    return platform::Err(fmt::format("reading {}: {}", path.string(), std::strerror(errno)));
  }
  // Every entry must be a peer address now, so a bad seed stops the start instead of every
  // later "ipfs init".
  if (auto r = ParseBootstrapPeers(addrs); !r) {
    return platform::Err(Error::Wrap(r.error(), "reading " + path.string()));
  }
  SetDefaultBootstrapAddresses(std::move(addrs));
  return {};
}

Result<std::vector<peer::AddrInfo>> ParseBootstrapPeers(const std::vector<std::string>& addrs) {
  std::vector<multiaddr::Multiaddr> maddrs;
  maddrs.reserve(addrs.size());
  for (const auto& a : addrs) {
    auto m = multiaddr::NewMultiaddr(a);
    if (!m) return std::unexpected(m.error());
    maddrs.push_back(std::move(*m));
  }
  return peer::AddrInfosFromP2pAddrs(maddrs);
}

Result<std::vector<peer::AddrInfo>> DefaultBootstrapPeers() {
  auto r = ParseBootstrapPeers(DefaultBootstrapAddresses());
  if (!r) {
    return platform::Err(fmt::format(
        "failed to parse hardcoded bootstrap peers: {}\nThis is a problem with the ipfs "
        "codebase. Please report it to the dev team.",
        r.error().Text()));
  }
  return r;
}

std::vector<std::string> BootstrapPeerStrings(const std::vector<peer::AddrInfo>& peers) {
  std::vector<std::string> out;
  for (const auto& pi : peers) {
    // A record whose ID cannot form a /p2p/ component is left out.
    auto addrs = peer::AddrInfoToP2pAddrs(pi);
    if (!addrs) continue;
    for (const auto& a : *addrs) out.push_back(a.String());
  }
  return out;
}

Result<std::vector<peer::AddrInfo>> Config::BootstrapPeers() const {
  return ParseBootstrapPeers(Bootstrap.value_or(std::vector<std::string>{}));
}

void Config::SetBootstrapPeers(const std::vector<peer::AddrInfo>& peers) {
  Bootstrap = BootstrapPeerStrings(peers);
}

Result<Config> InitWithKey(std::ostream& out, const crypto::PrivKeyPtr& key) {
  config::Identity ident;
  auto skbytes = crypto::MarshalPrivateKey(*key);
  if (!skbytes) return std::unexpected(skbytes.error());
  ident.PrivKey = platform::encoding::Base64Encode(*skbytes);
  auto id = peer::IDFromPublicKey(*key->GetPublic());
  if (!id) return std::unexpected(id.error());
  ident.PeerID = id->String();
  out << "peer identity: " << ident.PeerID << "\n";
  out.flush();

  auto bootstrapPeers = DefaultBootstrapPeers();
  if (!bootstrapPeers) return std::unexpected(bootstrapPeers.error());

  Config c;
  c.Identity = std::move(ident);
  c.Datastore = DefaultDatastoreConfig();
  c.Addresses.Swarm = std::vector<std::string>{"/ip4/0.0.0.0/udp/4001/quic"};
  c.Addresses.Announce = std::vector<std::string>{};
  c.Addresses.NoAnnounce = std::vector<std::string>{};
  c.Addresses.API.v = {LoopbackAddr(5001)};
  c.Addresses.Gateway.v = {LoopbackAddr(8080)};
  // Never null: with no seeds configured the list is written as [].
  c.Bootstrap = BootstrapPeerStrings(*bootstrapPeers);
  c.Discovery.MDNS = {true, 10};
  c.Routing.Type = "dht";
  c.Mounts = {"/ipfs", "/ipns", false};
  c.Ipns.ResolveCacheSize = 128;
  c.Gateway.HTTPHeaders = std::map<std::string, std::vector<std::string>>{
      {"Access-Control-Allow-Origin", {"*"}},
      {"Access-Control-Allow-Methods", {"GET"}},
      {"Access-Control-Allow-Headers", {"X-Requested-With", "Range", "User-Agent"}}};
  c.Gateway.PathPrefixes = std::vector<std::string>{};
  c.Gateway.APICommands = std::vector<std::string>{};
  c.API.HTTPHeaders = std::map<std::string, std::vector<std::string>>{};
  c.Swarm.DisableRelay = true;
  c.Swarm.ConnMgr = {"basic", 600, 900, "20s"};
  c.Reprovider = {"12h", "all"};
  c.Experimental.QUIC = true;
  return c;
}

Result<Config> Init(std::ostream& out, int bits) {
  if (bits < crypto::MinRsaKeyBits()) return std::unexpected(crypto::ErrRsaKeyTooSmall());
  out << "generating " << bits << "-bit RSA keypair...";
  out.flush();
  auto kp = crypto::GenerateKeyPair(static_cast<int>(crypto::KeyType_RSA), bits);
  if (!kp) return std::unexpected(kp.error());
  out << "done\n";
  return InitWithKey(out, kp->first);
}

// ---- Paths ----

Result<std::string> PathRoot() {
  if (const char* p = std::getenv("IPFS_PATH"); p != nullptr && *p != '\0') return std::string(p);
  std::string home;
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') {
    home = h;
  } else if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    home = pw->pw_dir;
  } else {
    return platform::Err("cannot determine the home folder: HOME is not set");
  }
  return (std::filesystem::path(home) / ".ipfs").string();
}

Result<std::string> Path(const std::string& root, const std::string& file) {
  std::string r = root;
  if (r.empty()) {
    auto pr = PathRoot();
    if (!pr) return pr;
    r = *pr;
  }
  return (std::filesystem::path(r) / file).lexically_normal().string();
}

Result<int> getAvailablePort() {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return platform::Err(fmt::format("listen tcp [::]:0: {}", std::strerror(errno)));
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_any;
  a.sin6_port = 0;
  socklen_t len = sizeof(a);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(fd, 1) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    int e = errno;
    ::close(fd);
    return platform::Err(fmt::format("listen tcp [::]:0: {}", std::strerror(e)));
  }
  ::close(fd);
  return static_cast<int>(ntohs(a.sin6_port));
}

}  // namespace ipfs::config
