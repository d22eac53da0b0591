#include "p2p/core/routing/routing.h"

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "platform/concurrency/select.h"
#include "platform/concurrency/thread.h"
#include "platform/json/node.h"
#include "platform/json/writer.h"

namespace p2p::core::routing {

using platform::Err;
using platform::Error;
using platform::Result;
namespace cc = platform::concurrency;

const Error& ErrNotFound() {
  static const auto* e = new Error("routing: not found");
  return *e;
}
const Error& ErrNotSupported() {
  static const auto* e = new Error("routing: operation or key not supported");
  return *e;
}

// ---- options ------------------------------------------------------------------------------------

Result<void> Options::Apply(const std::vector<Option>& opts) {
  for (const auto& o : opts)
    if (auto r = o(*this); !r) return r;
  return {};
}

Option Options::ToOption() const {
  Options copy = *this;
  return [copy](Options& o) -> Result<void> {
    o.Expired = copy.Expired;
    o.Offline = copy.Offline;
    o.Other = copy.Other;
    return {};
  };
}

// ---- query events ------------------------------------------------------------------------------

namespace {

struct EventChannel {
  std::mutex mu;
  Context ctx;
  std::optional<Chan<QueryEventPtr>> ch;  // cleared once closed
};

const cc::ContextKey<std::shared_ptr<EventChannel>> kEventChannelKey{"routing.eventChannel"};

// Owns the threads that close event channels when their contexts end. A thread lives exactly as
// long as its registering context; the group joins finished ones as new ones start, and the rest
// at the end of the process, when every query context has ended with its owner.
cc::ThreadGroup& Watchers() {
  static cc::ThreadGroup group;
  return group;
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

Error TypeError(const platform::json::Node& n, std::string_view field, std::string_view type) {
  return Error(fmt::format("json: cannot unmarshal {} into Go struct field .{} of type {}", n.KindName(), field, type));
}

}  // namespace

std::pair<Context, Chan<QueryEventPtr>> RegisterForQueryEvents(const Context& ctx) {
  auto ch = Chan<QueryEventPtr>::Make(QueryEventBufferSize);
  auto reg = std::make_shared<EventChannel>();
  reg->ctx = ctx;
  reg->ch = ch;
  auto done = ctx.Done();
  // A context that can never end never closes its channel: nothing to watch.
  if (!done.IsNil()) {
    Watchers().Go("qevent-watch", [reg, done] {
      done.Recv();
      std::lock_guard l(reg->mu);
      reg->ch->Close();
      reg->ch.reset();
    });
  }
  return {cc::WithValue(ctx, kEventChannelKey, reg), ch};
}

void PublishQueryEvent(const Context& ctx, QueryEventPtr ev) {
  auto reg = ctx.Value(kEventChannelKey);
  if (!reg || !*reg) return;
  EventChannel& r = **reg;
  std::lock_guard l(r.mu);
  if (!r.ch) return;
  cc::Select().Send(*r.ch, std::move(ev), [] {}).Done(r.ctx, [] {}).Done(ctx, [] {}).Run();
}

std::string QueryEvent::MarshalJSON() const {
  platform::json::Writer w;
  w.BeginObject();
  w.Key("Extra");
  w.String(Extra);
  w.Key("ID");
  w.String(ID.String());
  w.Key("Responses");
  if (!Responses) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& r : *Responses) {
      if (r) {
        w.Raw(r->MarshalJSON());
      } else {
        w.Null();
      }
    }
    w.EndArray();
  }
  w.Key("Type");
  w.Int(Type);
  w.EndObject();
  return w.Finish().value_or("null");
}

Result<void> QueryEvent::UnmarshalJSON(std::string_view json) {
  using Kind = platform::json::Node::Kind;
  auto node = platform::json::Parse(json);
  if (!node) return std::unexpected(node.error());
  if (node->kind == Kind::kNull) return {};
  if (node->kind != Kind::kObject)
    return Err(fmt::format("json: cannot unmarshal {} into Go value of type struct", node->KindName()));

  std::string id_text;
  if (const auto* n = Member(*node, "ID"); n && !n->IsNull()) {
    if (n->kind != Kind::kString) return std::unexpected(TypeError(*n, "ID", "string"));
    id_text = n->text;
  }
  std::optional<int64_t> type;
  if (const auto* n = Member(*node, "Type"); n && !n->IsNull()) {
    if (n->kind != Kind::kNumber) return std::unexpected(TypeError(*n, "Type", "int"));
    char* end = nullptr;
    errno = 0;
    long long parsed = std::strtoll(n->text.c_str(), &end, 10);
    if (end != n->text.c_str() + n->text.size() || errno == ERANGE)
      return Err(fmt::format("json: cannot unmarshal number {} into Go struct field .Type of type int", n->text));
    type = parsed;
  }
  std::optional<std::optional<std::vector<std::shared_ptr<peer::AddrInfo>>>> responses;
  if (const auto* n = Member(*node, "Responses")) {
    if (n->IsNull()) {
      responses.emplace(std::nullopt);
    } else {
      if (n->kind != Kind::kArray) return std::unexpected(TypeError(*n, "Responses", "[]*peer.AddrInfo"));
      std::vector<std::shared_ptr<peer::AddrInfo>> list;
      for (const auto& e : n->children) {
        if (e.IsNull()) {
          list.push_back(nullptr);
          continue;
        }
        auto info = std::make_shared<peer::AddrInfo>();
        if (auto r = info->UnmarshalJSON(e.raw); !r) return r;
        list.push_back(std::move(info));
      }
      responses.emplace(std::move(list));
    }
  }
  std::optional<std::string> extra;
  if (const auto* n = Member(*node, "Extra"); n && !n->IsNull()) {
    if (n->kind != Kind::kString) return std::unexpected(TypeError(*n, "Extra", "string"));
    extra = n->text;
  }
  std::optional<peer::ID> id;
  if (!id_text.empty()) {
    auto d = peer::Decode(id_text);
    if (!d) return std::unexpected(d.error());
    id = std::move(*d);
  }
  if (id) ID = std::move(*id);
  if (type) Type = static_cast<QueryEventType>(*type);
  if (responses) Responses = std::move(*responses);
  if (extra) Extra = std::move(*extra);
  return {};
}

// ---- public keys --------------------------------------------------------------------------------

Result<crypto::PubKeyPtr> GetPublicKey(ValueStore& store, const Context& ctx, const peer::ID& id) {
  auto k = peer::ExtractPublicKey(id);
  if (k) return k;
  if (!k.error().Is(peer::ErrNoPublicKey())) return k;
  if (auto* fetcher = dynamic_cast<PubKeyFetcher*>(&store)) return fetcher->GetPublicKey(ctx, id);
  auto value = store.GetValue(ctx, "/pk/" + id.raw());
  if (!value) return std::unexpected(value.error());
  return crypto::UnmarshalPublicKey(*value);
}

}  // namespace p2p::core::routing
