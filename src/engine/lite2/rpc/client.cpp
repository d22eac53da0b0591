#include "engine/lite2/rpc/client.h"

#include <fmt/format.h>

#include <algorithm>

#include "engine/crypto/merkle/proof_simple_value.h"
#include "engine/libs/pubsub/pubsub.h"
#include "engine/types/tx.h"
#include "platform/amino/amino.h"
#include "platform/concurrency/select.h"
#include "platform/encoding/hex.h"
#include "platform/http/url.h"

namespace engine::lite2::rpc {

using platform::Err;
using platform::Error;
using platform::encoding::HexEncodeUpper;

namespace {

bool SameBytes(platform::ByteView a, platform::ByteView b) { return std::ranges::equal(a, b); }
std::unexpected<Error> Wrap(const Error& e, std::string msg) { return Err(Error::Wrap(e, std::move(msg))); }
std::string Hex(platform::ByteView b) { return HexEncodeUpper(b); }

}  // namespace

Result<std::string> parseQueryStorePath(const std::string& path) {
  if (path.empty() || path[0] != '/') return Err("expected path to start with /");
  // The rest split at "/" into at most three parts: "store", the name, "key".
  std::vector<std::string> parts;
  std::string_view rest(path);
  rest.remove_prefix(1);
  while (parts.size() < 2) {
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) break;
    parts.emplace_back(rest.substr(0, slash));
    rest.remove_prefix(slash + 1);
  }
  parts.emplace_back(rest);
  if (parts.size() != 3 || parts[0] != "store" || parts[2] != "key") {
    return Err("expected format like /store/<storeName>/key");
  }
  return parts[1];
}

Client::Client(std::shared_ptr<NodeClient> next, std::shared_ptr<lite2::Client> lc)
    : BaseService(nullptr, "Client"), next_(std::move(next)), lc_(std::move(lc)) {
  prt_.RegisterOpDecoder(engine::crypto::merkle::ProofOpSimpleValue, engine::crypto::merkle::SimpleValueOpDecoder);
}

Client::~Client() { (void)Stop(); }

Result<void> Client::OnStart() {
  if (!next_->IsRunning()) return next_->Start();
  return {};
}

void Client::OnStop() {
  std::map<std::string, std::unique_ptr<Hub>> hubs;
  {
    std::lock_guard lock(subsMu_);
    hubs.swap(hubs_);
  }
  for (auto& [query, hub] : hubs) {
    hub->quit.Close();
    if (hub->forwarder.joinable()) hub->forwarder.join();
  }
  if (next_->IsRunning()) (void)next_->Stop();
}

void Client::RegisterOpDecoder(const std::string& type, engine::crypto::merkle::OpDecoder decoder) {
  prt_.RegisterOpDecoder(type, std::move(decoder));
}

Result<SignedHeaderPtr> Client::updateLiteClientIfNeededTo(int64_t height) {
  std::lock_guard lock(updateMu_);
  auto last = lc_->LastTrustedHeight();
  if (!last) return Wrap(last.error(), "LastTrustedHeight");
  const auto now = platform::gotext::Time::Now();
  if (*last < height) return lc_->VerifyHeaderAtHeight(height, now);
  auto h = lc_->TrustedHeader(height, now);
  if (!h) return Wrap(h.error(), fmt::format("TrustedHeader(#{})", height));
  if (*h) return *h;
  return linkedHeader(height, now);
}

Result<SignedHeaderPtr> Client::linkedHeader(int64_t height, const platform::gotext::Time& now) {
  if (height < 1) return Err(fmt::format("no trusted header at height {}", height));
  auto last = lc_->LastTrustedHeight();
  if (!last) return Wrap(last.error(), "LastTrustedHeight");
  SignedHeaderPtr above;
  for (int64_t h = height + 1; h <= *last && !above; ++h) {
    auto t = lc_->TrustedHeader(h, now);
    if (!t) return Wrap(t.error(), fmt::format("TrustedHeader(#{})", h));
    above = *t;
  }
  if (!above) return Err(fmt::format("no trusted header at or above height {}", height));
  // Each header names the hash of the one below it: a header that hashes to that name is the
  // chain's header of that height, whoever served it.
  while (above->Header->Height > height) {
    const int64_t h = above->Header->Height - 1;
    auto c = next_->Commit(h);
    if (!c) return std::unexpected(c.error());
    auto below = std::make_shared<engine::types::SignedHeader>((*c)->SignedHeader);
    if (!below->Header) return Err(fmt::format("header #{} missing in the node's answer", h));
    const auto want = above->Header->LastBlockID.Hash;
    if (const auto got = below->Header->Hash(); below->Header->Height != h || !SameBytes(got, want)) {
      return Err(fmt::format("header {} does not match with trusted header {}", Hex(got), Hex(want)));
    }
    above = below;
  }
  return above;
}

Result<Ptr<ctypes::ResultABCIQuery>> Client::ABCIQuery(const std::string& path, const libs::bytes::HexBytes& data) {
  return ABCIQueryWithOptions(path, data, DefaultABCIQueryOptions);
}

Result<Ptr<ctypes::ResultABCIQuery>> Client::ABCIQueryWithOptions(const std::string& path,
                                                                  const libs::bytes::HexBytes& data,
                                                                  ABCIQueryOptions opts) {
  auto res = next_->ABCIQueryWithOptions(path, data, opts);
  if (!res) return std::unexpected(res.error());
  const auto& resp = (*res)->Response;
  if (resp.IsErr()) return Err(fmt::format("err response code: {}", resp.Code));
  if (resp.Key.empty() || !resp.Proof || resp.Proof->Ops.empty()) return Err("empty tree");
  if (resp.Height <= 0) return Err("negative or zero height");
  auto h = updateLiteClientIfNeededTo(resp.Height + 1);
  if (!h) return std::unexpected(h.error());
  const auto& appHash = (*h)->Header->AppHash;
  auto storeName = parseQueryStorePath(path);
  if (!storeName) return std::unexpected(storeName.error());
  const std::string key(resp.Key.begin(), resp.Key.end());
  const std::string keyPath = "/" + platform::http::PathEscape(*storeName) + "/" + platform::http::PathEscape(key);
  if (!resp.Value.empty()) {
    if (auto r = prt_.VerifyValue(*resp.Proof, appHash, keyPath, resp.Value); !r) {
      return Wrap(r.error(), "verify value proof");
    }
  } else {
    // The absence of a key in a store is proved along the same store-and-key path as a value.
    if (auto r = prt_.VerifyAbsence(*resp.Proof, appHash, keyPath); !r) return Wrap(r.error(), "verify absence proof");
  }
  // The proof proves the answer's own key: an answer about another key of the store is not an
  // answer to this query, however true.
  if (!SameBytes(resp.Key, data)) {
    return Err(fmt::format("query answered for key {}, asked for {}", Hex(resp.Key), Hex(data)));
  }
  auto out = std::make_shared<ctypes::ResultABCIQuery>();
  out->Response = resp;
  return out;
}

Result<Ptr<ctypes::ResultBlock>> Client::Block(std::optional<int64_t> height) {
  auto res = next_->Block(height);
  if (!res) return std::unexpected(res.error());
  auto& block = (*res)->Block;
  if (!block) return Err("nil block in the node's answer");
  if (auto r = (*res)->BlockID.ValidateBasic(); !r) return std::unexpected(r.error());
  if (auto r = block->ValidateBasic(); !r) return std::unexpected(r.error());
  const auto blockHash = block->Hash();
  if (!SameBytes((*res)->BlockID.Hash, blockHash)) {
    return Err(fmt::format("BlockID {} does not match with Block {}", Hex((*res)->BlockID.Hash), Hex(blockHash)));
  }
  auto h = updateLiteClientIfNeededTo(block->Header.Height);
  if (!h) return std::unexpected(h.error());
  if (const auto trusted = (*h)->Header->Hash(); !SameBytes(blockHash, trusted)) {
    return Err(fmt::format("Block#Header {} does not match with trusted header {}", Hex(blockHash), Hex(trusted)));
  }
  return *res;
}

Result<Ptr<ctypes::ResultBlockchainInfo>> Client::BlockchainInfo(int64_t minHeight, int64_t maxHeight) {
  auto res = next_->BlockchainInfo(minHeight, maxHeight);
  if (!res) return std::unexpected(res.error());
  const auto& metas = (*res)->BlockMetas;
  for (const auto& m : metas) {
    if (auto r = m.ValidateBasic(); !r) return Wrap(r.error(), "invalid BlockMeta");
  }
  if (metas.empty()) return *res;
  int64_t top = metas.front().Header.Height;
  for (const auto& m : metas) top = std::max(top, m.Header.Height);
  if (auto h = updateLiteClientIfNeededTo(top); !h) return std::unexpected(h.error());
  // The node lists the metas newest first: a meta directly below one already checked is
  // checked by the hash that one names, so a list over heights the store skipped costs no
  // further requests.
  const engine::types::Header* checkedAbove = nullptr;
  for (const auto& m : metas) {
    platform::Bytes want;
    if (checkedAbove && checkedAbove->Height == m.Header.Height + 1) {
      want = checkedAbove->LastBlockID.Hash;
    } else {
      auto h = updateLiteClientIfNeededTo(m.Header.Height);
      if (!h) return Wrap(h.error(), fmt::format("TrustedHeader({})", m.Header.Height));
      want = (*h)->Header->Hash();
    }
    if (const auto metaHash = m.Header.Hash(); !SameBytes(metaHash, want)) {
      return Err(fmt::format("BlockMeta#Header {} does not match with trusted header {}", Hex(metaHash), Hex(want)));
    }
    checkedAbove = &m.Header;
  }
  return *res;
}

Result<Ptr<ctypes::ResultCommit>> Client::Commit(std::optional<int64_t> height) {
  auto res = next_->Commit(height);
  if (!res) return std::unexpected(res.error());
  const auto& sh = (*res)->SignedHeader;
  if (auto r = sh.ValidateBasic(lc_->ChainID()); !r) return std::unexpected(r.error());
  auto h = updateLiteClientIfNeededTo(sh.Header->Height);
  if (!h) return std::unexpected(h.error());
  const auto got = sh.Header->Hash();
  if (const auto trusted = (*h)->Header->Hash(); !SameBytes(got, trusted)) {
    return Err(fmt::format("header {} does not match with trusted header {}", Hex(got), Hex(trusted)));
  }
  return *res;
}

Result<Ptr<ctypes::ResultTx>> Client::Tx(const platform::Bytes& hash, bool prove) {
  auto res = next_->Tx(hash, prove);
  if (!res || !prove) return res;
  if ((*res)->Height <= 0) {
    return Err(fmt::format("invalid ResultTx: {{hash {} height {} index {}}}", Hex((*res)->Hash), (*res)->Height,
                           (*res)->Index));
  }
  auto h = updateLiteClientIfNeededTo((*res)->Height);
  if (!h) return std::unexpected(h.error());
  if (!(*res)->Proof) return Err("invalid ResultTx: no proof in the node's answer");
  if (auto r = (*res)->Proof->Validate((*h)->Header->DataHash); !r) return std::unexpected(r.error());
  // The proof covers only its own data: the transaction handed back, and the hash it was asked
  // by, must be that data, or a node could pass off another block transaction's proof (or any
  // text beside a true proof) as verified.
  const auto& proven = (*res)->Proof->Data;
  if (!std::ranges::equal((*res)->Tx, proven)) {
    return Err("invalid ResultTx: the transaction is not the one its proof covers");
  }
  if (!SameBytes(engine::types::TxHash(proven), hash)) {
    return Err(fmt::format("invalid ResultTx: the proven transaction has hash {}, asked for {}",
                           Hex(engine::types::TxHash(proven)), Hex(hash)));
  }
  return *res;
}

// Subscriptions.

Result<ctypes::ResultSubscribe> Client::SubscribeWS(RPCContext& ctx, const std::string& query) {
  if (!ctx.WSConn) return Err("subscriptions are served only over a websocket");
  const std::string subscriber = ctx.RemoteAddr();
  std::lock_guard lock(subsMu_);
  if (auto it = hubs_.find(query); it != hubs_.end()) {
    auto& subs = it->second->subscribers;
    if (subs.contains(subscriber)) return Err(libs::pubsub::ErrAlreadySubscribed());
    subs.emplace(subscriber, ctx);
    return ctypes::ResultSubscribe{};
  }
  auto ch = next_->Events().Subscribe(platform::concurrency::Background(), subscriber, query);
  if (!ch) return std::unexpected(ch.error());
  auto hub = std::make_unique<Hub>();
  hub->query = query;
  hub->events = *ch;
  hub->quit = platform::concurrency::Chan<platform::concurrency::Empty>::Make();
  hub->subscribers.emplace(subscriber, ctx);
  hub->forwarder = std::thread([this, p = hub.get()] { forward(p); });
  hubs_.emplace(query, std::move(hub));
  return ctypes::ResultSubscribe{};
}

void Client::forward(Hub* hub) {
  for (;;) {
    std::optional<ctypes::ResultEvent> ev;
    bool quit = false;
    platform::concurrency::Select()
        .Recv(hub->events,
              [&](ctypes::ResultEvent e, bool ok) {
                if (ok) ev = std::move(e);
                else quit = true;
              })
        .Recv(hub->quit, [&](platform::concurrency::Empty, bool) { quit = true; })
        .Run();
    if (quit) return;
    std::vector<RPCContext> targets;
    {
      std::lock_guard lock(subsMu_);
      for (const auto& [addr, ctx] : hub->subscribers) targets.push_back(ctx);
    }
    for (auto& ctx : targets) {
      auto result = ctx.WSConn->Codec().MarshalJSON(*ev);
      if (!result) {
        Logger()->Error("Failed to encode an event", {"err", result.error().Text()});
        continue;
      }
      // Events carry the id of the subscribe request, as the node's own events do: the
      // engine's websocket client takes only integer ids, so a text id such as "1#event" would
      // make every event unreadable to it. A full send queue drops the event for that
      // connection only.
      const auto id = ctx.JSONReq ? ctx.JSONReq->ID : std::nullopt;
      (void)ctx.WSConn->TryWriteRPCResponse(
          ::engine::rpc::jsonrpc::types::NewRPCSuccessResponse(id, std::move(*result)));
    }
  }
}

Result<void> Client::closeHub(std::unique_ptr<Hub> hub) {
  auto r = next_->Events().Unsubscribe(platform::concurrency::Background(), "", hub->query);
  hub->quit.Close();
  if (hub->forwarder.joinable()) hub->forwarder.join();
  return r;
}

Result<ctypes::ResultUnsubscribe> Client::UnsubscribeWS(RPCContext& ctx, const std::string& query) {
  const std::string subscriber = ctx.RemoteAddr();
  std::unique_ptr<Hub> last;
  {
    std::lock_guard lock(subsMu_);
    auto it = hubs_.find(query);
    if (it == hubs_.end() || !it->second->subscribers.erase(subscriber)) {
      return Err(libs::pubsub::ErrSubscriptionNotFound());
    }
    if (it->second->subscribers.empty()) {
      last = std::move(it->second);
      hubs_.erase(it);
    }
  }
  if (last) {
    if (auto r = closeHub(std::move(last)); !r) return std::unexpected(r.error());
  }
  return ctypes::ResultUnsubscribe{};
}

size_t Client::Subscribers(const std::string& query) {
  std::lock_guard lock(subsMu_);
  auto it = hubs_.find(query);
  return it == hubs_.end() ? 0 : it->second->subscribers.size();
}

Result<ctypes::ResultUnsubscribe> Client::UnsubscribeAllWS(RPCContext& ctx) {
  if (auto r = UnsubscribeAll(ctx.RemoteAddr()); !r) return std::unexpected(r.error());
  return ctypes::ResultUnsubscribe{};
}

Result<void> Client::UnsubscribeAll(const std::string& subscriber) {
  std::vector<std::unique_ptr<Hub>> emptied;
  bool found = false;
  {
    std::lock_guard lock(subsMu_);
    for (auto it = hubs_.begin(); it != hubs_.end();) {
      if (it->second->subscribers.erase(subscriber)) found = true;
      if (it->second->subscribers.empty()) {
        emptied.push_back(std::move(it->second));
        it = hubs_.erase(it);
      } else {
        ++it;
      }
    }
  }
  Result<void> result;
  for (auto& hub : emptied) {
    if (auto r = closeHub(std::move(hub)); !r && result) result = r;
  }
  if (!found) return Err(libs::pubsub::ErrSubscriptionNotFound());
  return result;
}

}  // namespace engine::lite2::rpc
