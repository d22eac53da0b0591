#include "p2p/core/peer/peer.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <random>
#include <unordered_map>

#include <fmt/format.h>

#include "platform/cid/cid.h"
#include "platform/encoding/base58.h"
#include "platform/json/node.h"
#include "platform/json/writer.h"
#include "platform/multiformats/multicodec.h"
#include "platform/multiformats/multihash.h"

namespace p2p::core::peer {

using platform::ByteView;
using platform::Err;
using platform::Error;
using platform::Result;
namespace mh = platform::multiformats;

bool AdvancedEnableInlining = true;

namespace {

// Envelopes up to this size are carried inside the ID itself.
constexpr size_t kMaxInlineKeyLength = 42;

Result<void> ValidMultihash(ByteView b) {
  auto d = mh::DecodeMultihash(b);
  if (!d) return std::unexpected(d.error());
  if (d->name.empty()) return Err(fmt::format("unknown multihash code {}", d->code));
  return {};
}

const platform::json::Node* Member(const platform::json::Node& obj, std::string_view key) {
  for (const auto& c : obj.children)
    if (c.key == key) return &c;
  for (const auto& c : obj.children) {
    if (c.key.size() != key.size()) continue;
    bool same = true;
    for (size_t i = 0; i < key.size() && same; ++i)
      same = std::tolower(static_cast<unsigned char>(c.key[i])) == std::tolower(static_cast<unsigned char>(key[i]));
    if (same) return &c;
  }
  return nullptr;
}

}  // namespace

const Error& ErrInvalidAddr() {
  static const auto* e = new Error("invalid p2p multiaddr");
  return *e;
}
const Error& ErrEmptyPeerID() {
  static const auto* e = new Error("empty peer ID");
  return *e;
}
const Error& ErrNoPublicKey() {
  static const auto* e = new Error("public key is not embedded in peer ID");
  return *e;
}

// ---- ID ------------------------------------------------------------------------------------------

std::string ID::String() const { return platform::encoding::Base58Encode(Bytes()); }

std::string ID::ShortString() const {
  std::string pid = String();
  if (pid.size() <= 10) return fmt::format("<peer.ID {}>", pid);
  return fmt::format("<peer.ID {}*{}>", pid.substr(0, 2), pid.substr(pid.size() - 6));
}

std::map<std::string, std::string> ID::Loggable() const { return {{"peerID", String()}}; }

size_t ID::MarshalTo(std::span<uint8_t> buf) const {
  size_t n = std::min(buf.size(), raw_.size());
  std::memcpy(buf.data(), raw_.data(), n);
  return n;
}

Result<void> ID::Unmarshal(ByteView b) {
  auto id = IDFromBytes(b);
  if (!id) {
    raw_.clear();
    return std::unexpected(id.error());
  }
  *this = std::move(*id);
  return {};
}

std::string ID::MarshalJSON() const {
  std::string out;
  platform::json::AppendString(out, String(), true);
  return out;
}

Result<void> ID::UnmarshalJSON(std::string_view json) {
  auto node = platform::json::Parse(json);
  if (!node) return std::unexpected(node.error());
  if (node->kind != platform::json::Node::Kind::kString)
    return Err(fmt::format("json: cannot unmarshal {} into Go value of type string", node->KindName()));
  auto id = Decode(node->text);
  if (!id) {
    raw_.clear();
    return std::unexpected(id.error());
  }
  *this = std::move(*id);
  return {};
}

Result<void> ID::UnmarshalText(std::string_view text) {
  auto id = Decode(text);
  if (!id) return std::unexpected(id.error());
  *this = std::move(*id);
  return {};
}

// ---- derivation ----------------------------------------------------------------------------------

Result<ID> IDFromPublicKey(const crypto::PubKey& k) {
  auto env = k.Bytes();
  if (!env) return std::unexpected(env.error());
  platform::Bytes hash;
  if (AdvancedEnableInlining && env->size() <= kMaxInlineKeyLength) {
    hash = mh::EncodeMultihash(*env, mh::kIdentity);
  } else {
    auto h = mh::Sum(*env, mh::kSha2_256);
    if (!h) return std::unexpected(h.error());
    hash = std::move(*h);
  }
  return ID::FromRaw(platform::ToString(hash));
}

Result<ID> IDFromPrivateKey(const crypto::PrivKey& k) { return IDFromPublicKey(*k.GetPublic()); }

bool MatchesPublicKey(const ID& id, const crypto::PubKey& k) {
  auto other = IDFromPublicKey(k);
  return other && *other == id;
}

bool MatchesPrivateKey(const ID& id, const crypto::PrivKey& k) { return MatchesPublicKey(id, *k.GetPublic()); }

Result<crypto::PubKeyPtr> ExtractPublicKey(const ID& id) {
  auto d = mh::DecodeMultihash(id.Bytes());
  if (!d) return std::unexpected(d.error());
  if (d->code != mh::kIdentity) return std::unexpected(ErrNoPublicKey());
  return crypto::UnmarshalPublicKey(d->digest);
}

Result<void> Validate(const ID& id) {
  if (id.empty()) return std::unexpected(ErrEmptyPeerID());
  return {};
}

Result<ID> IDFromBytes(ByteView b) {
  if (auto v = ValidMultihash(b); !v) return std::unexpected(v.error());
  return ID::FromRaw(platform::ToString(b));
}

Result<ID> IDFromString(std::string_view raw) { return IDFromBytes(platform::AsBytes(raw)); }

Result<ID> Decode(std::string_view text) {
  auto fail = [](const Error& e) { return Err(fmt::format("failed to parse peer ID: {}", e.Text())); };
  if (text.starts_with("Qm") || text.starts_with("1")) {
    auto raw = platform::encoding::Base58Decode(text);
    if (!raw) return fail(raw.error());
    auto id = IDFromBytes(*raw);
    if (!id) return fail(id.error());
    return id;
  }
  auto c = platform::cid::Decode(text);
  if (!c) return fail(c.error());
  return FromCid(*c);
}

Result<ID> FromCid(const platform::cid::Cid& c) {
  if (c.Codec() != mh::kCodecLibp2pKey) {
    std::string name;
    for (const auto& [code, n] : mh::CodecTable())
      if (code == c.Codec()) name = std::string(n);
    if (name.empty()) name = fmt::format("[unknown multicodec {}]", c.Codec());
    return Err(fmt::format("can't convert CID of type {} to a peer ID", name));
  }
  return ID::FromRaw(platform::ToString(c.Hash()));
}

// ---- address records -------------------------------------------------------------------------------

std::string AddrInfo::String() const {
  std::string addrs;
  for (size_t i = 0; i < Addrs.size(); ++i) {
    if (i) addrs += ' ';
    addrs += Addrs[i].String();
  }
  return fmt::format("{{{}: [{}]}}", ID.String(), addrs);
}

std::string AddrInfo::MarshalJSON() const {
  platform::json::Writer w;
  w.BeginObject();
  w.Key("Addrs");
  if (Addrs.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& a : Addrs) w.String(a.String());
    w.EndArray();
  }
  w.Key("ID");
  w.String(ID.String());
  w.EndObject();
  return w.Finish().value_or("null");
}

Result<void> AddrInfo::UnmarshalJSON(std::string_view json) {
  auto node = platform::json::Parse(json);
  if (!node) return std::unexpected(node.error());
  using Kind = platform::json::Node::Kind;
  if (node->kind != Kind::kObject)
    return Err(fmt::format("json: cannot unmarshal {} into Go value of type map[string]interface {{}}",
                           node->KindName()));
  const auto* id_node = Member(*node, "ID");
  if (id_node != nullptr && id_node->kind != Kind::kString)
    return Err(fmt::format("json: cannot unmarshal {} into Go value of type string", id_node->KindName()));
  auto id = Decode(id_node != nullptr ? std::string_view(id_node->text) : std::string_view());
  if (!id) return std::unexpected(id.error());
  std::vector<multiaddr::Multiaddr> added;
  if (const auto* addrs = Member(*node, "Addrs"); addrs != nullptr && addrs->kind == Kind::kArray) {
    for (const auto& a : addrs->children) {
      if (a.kind != Kind::kString)
        return Err(fmt::format("json: cannot unmarshal {} into Go value of type string", a.KindName()));
      auto m = multiaddr::NewMultiaddr(a.text);
      if (!m) return std::unexpected(m.error());
      added.push_back(std::move(*m));
    }
  }
  ID = std::move(*id);
  Addrs.insert(Addrs.end(), added.begin(), added.end());
  return {};
}

std::pair<std::optional<multiaddr::Multiaddr>, ID> SplitAddr(const std::optional<multiaddr::Multiaddr>& m) {
  if (!m) return {std::nullopt, ID()};
  auto [rest, last] = multiaddr::SplitLast(*m);
  if (!last || last->Protocol().Code != multiaddr::P_P2P) return {m, ID()};
  return {rest, ID::FromRaw(platform::ToString(last->RawValue()))};
}

Result<AddrInfo> AddrInfoFromP2pAddr(const multiaddr::Multiaddr& m) {
  auto [transport, id] = SplitAddr(m);
  if (id.empty()) return std::unexpected(ErrInvalidAddr());
  AddrInfo info{id, {}};
  if (transport) info.Addrs.push_back(*transport);
  return info;
}

Result<std::vector<AddrInfo>> AddrInfosFromP2pAddrs(const std::vector<multiaddr::Multiaddr>& addrs) {
  std::vector<AddrInfo> out;
  std::unordered_map<ID, size_t, IDHash> index;
  for (const auto& a : addrs) {
    auto [transport, id] = SplitAddr(a);
    if (id.empty()) return std::unexpected(ErrInvalidAddr());
    auto [it, fresh] = index.try_emplace(id, out.size());
    if (fresh) out.push_back(AddrInfo{id, {}});
    if (transport) out[it->second].Addrs.push_back(*transport);
  }
  return out;
}

Result<std::vector<multiaddr::Multiaddr>> AddrInfoToP2pAddrs(const AddrInfo& info) {
  auto p2p = multiaddr::NewComponent("p2p", info.ID.String());
  if (!p2p) return std::unexpected(p2p.error());
  if (info.Addrs.empty()) return std::vector<multiaddr::Multiaddr>{p2p->AsMultiaddr()};
  std::vector<multiaddr::Multiaddr> out;
  out.reserve(info.Addrs.size());
  for (const auto& a : info.Addrs) out.push_back(a.Encapsulate(*p2p));
  return out;
}

// ---- Set -----------------------------------------------------------------------------------------------

void Set::Add(const ID& id) {
  std::unique_lock l(lk_);
  ps_.insert(id);
}

bool Set::TryAdd(const ID& id) {
  std::unique_lock l(lk_);
  if (ps_.contains(id)) return false;
  if (size_ != -1 && static_cast<int>(ps_.size()) >= size_) return false;
  ps_.insert(id);
  return true;
}

bool Set::Contains(const ID& id) const {
  std::shared_lock l(lk_);
  return ps_.contains(id);
}

int Set::Size() const {
  std::shared_lock l(lk_);
  return static_cast<int>(ps_.size());
}

std::vector<ID> Set::Peers() const {
  std::unique_lock l(lk_);
  return {ps_.begin(), ps_.end()};
}

void ShuffleAddrInfos(std::vector<AddrInfo>& peers) {
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  std::lock_guard l(mu);
  for (size_t i = 1; i < peers.size(); ++i) std::swap(peers[i], peers[std::uniform_int_distribution<size_t>(0, i)(gen)]);
}

}  // namespace p2p::core::peer
