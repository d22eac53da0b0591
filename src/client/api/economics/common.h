// Helpers shared by the economics route groups (internal to them).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "client/api/binder.h"
#include "client/api/envelope.h"
#include "client/api/services.h"
#include "client/chain/bridge.h"
#include "client/util/ecode/ecode.h"
#include "platform/http/handler.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"

namespace client::api::economics {

namespace http = platform::http;
namespace ecode = util::ecode;

using HandlerFn = void (*)(const Services&, http::Request&, http::ResponseWriter&);

template <HandlerFn F>
http::Handler Bind(const Services& s) {
  return [&s](http::Request& req, http::ResponseWriter& w) { F(s, req, w); };
}

// The chain bridge, or `CallChainErr` while the chain side is not started.
platform::Result<const chain::Bridge*> BridgeOf(const Services& s);

// A decimal integer text, or 0 when it is not one.
int64_t IntOrZero(std::string_view s);
// True for one or more ASCII letters and digits only.
bool IsAlnum(std::string_view s);
// True for a decimal integer above 0 written with digits only.
bool IsPositiveNumber(std::string_view s);

// Stores a chain-transaction watch of `kind` for the account and answers its new id;
// `TaskCreateErr` when it cannot be stored or the engine is not running.
platform::Result<std::string> NewWatch(const Services& s, const std::string& account, const std::string& tx_hash,
                                       int32_t kind, const std::string& remark, const std::string& data_hash = "");
// `TaskCreateErr` unless the task engine exists: checked before a transaction is sent, so a
// transaction is never broadcast without a watch to follow it.
platform::Result<void> NeedEngine(const Services& s);

// Plain decimal text of a value without trailing fraction zeros ("0" for zero).
std::string PlainDecimal(const ::util::decimal::Decimal& d);

}  // namespace client::api::economics
