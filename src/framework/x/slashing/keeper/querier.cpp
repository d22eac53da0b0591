// The message handler and the querier of route "slashing".
#include <fmt/format.h>

#include "framework/types/errors/errors.h"
#include "framework/types/events.h"
#include "framework/x/slashing/keeper/keeper.h"

namespace framework::x::slashing::keeper {

namespace ft = framework::types;
namespace errs = framework::types::errors;
using Answer = platform::Result<platform::Bytes>;

ft::Handler NewHandler(Keeper k) {
  return [k = std::move(k)](ft::Context ctx, const ft::MsgPtr& msg) -> platform::Result<ft::Result> {
    ctx = ctx.WithEventManager(std::make_shared<ft::EventManager>());
    const ft::Msg* m = msg.get();
    if (const auto* x = dynamic_cast<const st::MsgUnjail*>(m)) {
      if (auto r = k.Unjail(ctx, x->ValidatorAddr); !r) return std::unexpected(r.error());
      ctx.EventManager()->EmitEvent(ft::NewEvent(ft::EventTypeMessage, {{ft::AttributeKeyModule, st::ModuleName},
                                                                        {ft::AttributeKeySender, x->ValidatorAddr.String()}}));
      return ft::Result{{}, {}, ctx.EventManager()->events()};
    }
    return platform::Err(errs::Wrap(
        errs::ErrUnknownRequest, fmt::format("unrecognized {} message type: {}", st::ModuleName, typeid(*m).name())));
  };
}

namespace {

template <class T>
Answer Encode(const T& v) {
  auto json = st::ModuleCdc().MarshalJSONIndent(v, "", "  ");
  if (!json) return platform::Err(errs::Wrap(errs::ErrJSONMarshal, json.error().Text()));
  return platform::ToBytes(*json);
}

template <class T>
platform::Result<T> Decode(const engine::abci::types::RequestQuery& req) {
  T params;
  std::string_view body(reinterpret_cast<const char*>(req.Data.data()), req.Data.size());
  if (auto r = st::ModuleCdc().UnmarshalJSON(body, params); !r) {
    return platform::Err(errs::Wrap(errs::ErrJSONUnmarshal, r.error().Text()));
  }
  return params;
}

// The records of page `page` (from 1) of `limit` each; page 0, a page past the end, bounds
// that do not fit a signed 64-bit number and a start beyond the end give nothing.
std::pair<size_t, size_t> Page(size_t n, int64_t page, int64_t limit) {
  if (page == 0) return {0, 0};
  const __int128 start = (static_cast<__int128>(page) - 1) * limit;
  __int128 end = start + limit;
  if (end > static_cast<__int128>(n)) end = n;
  constexpr __int128 kMax = INT64_MAX;
  constexpr __int128 kMin = INT64_MIN;
  // Two negative figures give a start past the end (page -1, limit -1: from 2 to 1): nothing.
  if (start < 0 || end < 0 || start > kMax || start < kMin || start >= static_cast<__int128>(n) || start > end) {
    return {0, 0};
  }
  return {static_cast<size_t>(start), static_cast<size_t>(end)};
}

}  // namespace

ft::Querier NewQuerier(Keeper k) {
  return [k = std::move(k)](Context ctx, const std::vector<std::string>& path,
                            const engine::abci::types::RequestQuery& req) -> Answer {
    const std::string route = path.empty() ? std::string() : path[0];
    if (route == st::QueryParameters) return Encode(k.GetParams(ctx));
    if (route == st::QuerySigningInfo) {
      auto p = Decode<st::QuerySigningInfoParams>(req);
      if (!p) return std::unexpected(p.error());
      auto info = k.GetValidatorSigningInfo(ctx, p->ConsAddress);
      if (!info) return platform::Err(errs::Wrap(st::ErrNoSigningInfoFound, p->ConsAddress.String()));
      return Encode(*info);
    }
    if (route == st::QuerySigningInfos) {
      auto p = Decode<st::QuerySigningInfosParams>(req);
      if (!p) return std::unexpected(p.error());
      std::vector<st::ValidatorSigningInfo> all;
      k.IterateValidatorSigningInfos(ctx, [&](const ConsAddress&, const st::ValidatorSigningInfo& info) {
        all.push_back(info);
        return false;
      });
      const int64_t limit = p->Limit == 0 ? static_cast<int64_t>(k.StakingKeeper().MaxValidators(ctx)) : p->Limit;
      auto [start, end] = Page(all.size(), p->Page, limit);
      // An empty page is an empty list, never null.
      std::optional<std::vector<st::ValidatorSigningInfo>> page(std::in_place);
      page->assign(all.begin() + static_cast<std::ptrdiff_t>(start), all.begin() + static_cast<std::ptrdiff_t>(end));
      return Encode(page);
    }
    return platform::Err(
        errs::Wrap(errs::ErrUnknownRequest, fmt::format("unknown {} query endpoint: {}", st::QuerierRoute, route)));
  };
}

}  // namespace framework::x::slashing::keeper
