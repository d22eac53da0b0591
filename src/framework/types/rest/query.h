// The steps every module's read route shares: a path variable, and an application query whose
// answer is written with the height it was read at.
#pragma once

#include <string>

#include "framework/types/rest/rest.h"

namespace framework::types::rest {

// The path variable `name`, or the empty text.
std::string PathVar(Request& r, std::string_view name);

// Queries `path` with `data` at the context's height; a failure answers `failStatus` with its
// text; otherwise the answer bytes go out as "result" under the height the engine answered at.
void QueryAndWrite(ResponseWriter& w, CLIContext ctx, const std::string& path, platform::ByteView data,
                   int failStatus = 500);

// QueryAndWrite with `params` encoded as the context's Amino JSON (failure: `encodeStatus`).
template <class Params>
void QueryAndWrite(ResponseWriter& w, const CLIContext& ctx, const std::string& path, const Params& params,
                   int encodeStatus = 400, int failStatus = 500) {
  auto bz = ctx.MarshalJSON(params);
  if (!bz) return WriteErrorResponse(w, encodeStatus, bz.error().Text());
  QueryAndWrite(w, ctx, path, platform::AsBytes(*bz), failStatus);
}

}  // namespace framework::types::rest
