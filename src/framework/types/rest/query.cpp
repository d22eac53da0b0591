#include "framework/types/rest/query.h"

namespace framework::types::rest {

std::string PathVar(Request& r, std::string_view name) {
  auto it = r.Vars().find(name);
  return it == r.Vars().end() ? std::string() : it->second;
}

void QueryAndWrite(ResponseWriter& w, CLIContext ctx, const std::string& path, platform::ByteView data, int failStatus) {
  auto res = ctx.QueryWithData(path, data);
  if (!res) return WriteErrorResponse(w, failStatus, res.error().Text());
  ctx = ctx.WithHeight(res->height);
  PostProcessResponse(w, ctx, RawJSON{std::string(res->value.begin(), res->value.end())});
}

}  // namespace framework::types::rest
