// The REST server's request readers on outside bytes: a transaction request body read into the
// common request record (and checked, encoded and read back), and a query string read into the
// event conditions, page and limit. Every input must give a value or an error reply, never
// anything else.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "framework/codec/codec.h"
#include "framework/types/rest/rest.h"
#include "framework/x/testutil/init.h"
#include "platform/http/recorder.h"

namespace {

namespace rest = framework::types::rest;

void Run(const uint8_t* data, size_t size) {
  static const bool init = [] {
    framework::x::testutil::InitModules();
    return true;
  }();
  (void)init;
  const auto& cdc = framework::codec::Cdc();
  std::string_view text(reinterpret_cast<const char*>(data), size);

  rest::BaseReq req;
  if (cdc.UnmarshalJSON(text, req)) {
    platform::http::ResponseRecorder w;
    (void)req.Sanitize().ValidateBasic(w);
    auto json = cdc.MarshalJSON(req);
    if (!json) __builtin_trap();
    rest::BaseReq back;
    if (!cdc.UnmarshalJSON(*json, back)) __builtin_trap();
  }

  platform::http::Request r;
  if (r.SetTarget("/txs?" + std::string(text))) {
    (void)r.ParseForm();
    (void)rest::ParseHTTPArgsWithLimit(r, 30);
    platform::http::ResponseRecorder w;
    framework::client::context::CLIContext ctx;
    (void)rest::ParseQueryHeightOrReturnBadRequest(w, ctx, r);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Run(data, size);
  return 0;
}
