#include "client/api/economics/common.h"

#include "client/db/user/user_db.h"
#include "client/task/content.h"
#include "client/task/engine.h"
#include "platform/gotext/strconv.h"

namespace client::api::economics {

platform::Result<const chain::Bridge*> BridgeOf(const Services& s) {
  if (!s.bridge) return std::unexpected(ecode::CallChainErr.AsError());
  return s.bridge.get();
}

int64_t IntOrZero(std::string_view s) {
  auto v = platform::gotext::ParseInt(s, 10, 64);
  return v ? *v : 0;
}

bool IsAlnum(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

bool IsPositiveNumber(std::string_view s) {
  if (s.empty() || s.size() > 19) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  auto v = platform::gotext::ParseInt(s, 10, 64);
  return v && *v > 0;
}

platform::Result<void> NeedEngine(const Services& s) {
  if (s.engine == nullptr) return std::unexpected(ecode::TaskCreateErr.AsError());
  return {};
}

platform::Result<std::string> NewWatch(const Services& s, const std::string& account, const std::string& tx_hash,
                                       int32_t kind, const std::string& remark, const std::string& data_hash) {
  if (s.engine == nullptr) return std::unexpected(ecode::TaskCreateErr.AsError());
  const std::string id = db::user::NewUUID();
  task::TxTaskContent c{tx_hash, kind, remark, data_hash};
  if (auto r = s.engine->NewDBTask(account, db::user::kTaskTx, 0, c, id); !r) {
    s.Log().Error("watch task", {{"err", r.error().Text()}});
    return std::unexpected(ecode::TaskCreateErr.AsError());
  }
  return id;
}

std::string PlainDecimal(const ::util::decimal::Decimal& d) { return d.String(); }

}  // namespace client::api::economics
