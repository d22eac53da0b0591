// Publisher bindings: bind (or re-describe) the selected account, look bindings up, show the
// account's own. A new publisher id is "192168" followed by six digits drawn from the system's
// secure random source.
//
// A binding is retried only when the chain REST server itself refused it. A failure to reach
// the server or to read its answer ends the attempts at once: the transaction may have been
// broadcast, and a second attempt could bind twice.
#include "client/api/economics/common.h"
#include "client/api/economics/economics.h"
#include "client/chain/search.h"
#include "platform/crypto/random.h"
#include "platform/json/record.h"

namespace client::api::economics {

namespace pj = platform::json;

namespace {

struct PublisherRec {
  int64_t id = 0;
  std::string account, intro;
  int64_t time = 0, sell_times = 0, source_num = 0, update_time = 0;
  static constexpr auto JsonFields() {
    using R = PublisherRec;
    return pj::Fields("structs.Publisher", pj::Field("id", &R::id), pj::Field("account", &R::account),
                      pj::Field("intro", &R::intro), pj::Field("time", &R::time),
                      pj::Field("sell_times", &R::sell_times), pj::Field("source_num", &R::source_num),
                      pj::Field("update_time", &R::update_time));
  }
};

struct BindData {
  std::string publisher_id, task_id;
  static constexpr auto JsonFields() {
    return pj::Fields("structs.PublisherBind", pj::Field("publisher_id", &BindData::publisher_id),
                      pj::Field("task_id", &BindData::task_id));
  }
};

constexpr size_t kMaxIntroBytes = 300;
constexpr int kBindAttempts = 5;

}  // namespace

// "192168" and a number from 100000 to 999999, uniform (rejection keeps it unbiased).
std::string NewPublisherId() {
  constexpr uint32_t kSpan = 900000;
  constexpr uint32_t kLimit = UINT32_MAX - UINT32_MAX % kSpan;
  uint32_t v = 0;
  do {
    platform::crypto::RandomFill(std::span<uint8_t>(reinterpret_cast<uint8_t*>(&v), sizeof v));
  } while (v >= kLimit);
  return "192168" + std::to_string(100000 + v % kSpan);
}

// Whether a failed binding may be tried again: only a refusal that the chain REST server
// answered (an error status or a refused transaction).
bool BindRetryable(const platform::Error& e) {
  return !(e.Is(ecode::CallChainErr.AsError()) || e.Is(ecode::IoReaderErr.AsError()) ||
           e.Is(ecode::JsonUnmarshalErr.AsError()));
}

namespace {

void PublisherBind(const Services& s, http::Request& req, http::ResponseWriter& w) {
  OldReply<BindData> reply(w);
  const std::string intro = req.FormValue("intro");
  if (intro.empty()) return reply.Fail(ecode::InvalidParams.AsError());
  if (intro.size() > kMaxIntroBytes) return reply.Fail(ecode::ContentTooLongErr.AsError());
  const std::string pwd = req.FormValue("pwd");
  if (pwd.empty()) return reply.Fail(ecode::InvalidParams.AsError());
  auto user = CurrentUser(s.Db());
  if (!user) return reply.Fail(user.error());
  auto b = BridgeOf(s);
  if (!b) return reply.Fail(b.error());
  std::string kept;
  if (auto p = chain::GetPublisher(**b, user->Address)) kept = p->id;
  if (auto r = NeedEngine(s); !r) return reply.Fail(r.error());
  platform::Error last(ecode::CallChainErr.AsError());
  for (int attempt = 0; attempt < kBindAttempts; ++attempt) {
    const std::string id = kept.empty() ? NewPublisherId() : kept;
    auto tx = chain::BindAccountSign(**b, user->Address, id, intro, user->Name, pwd);
    if (tx) {
      auto task = kept.empty() ? NewWatch(s, user->Address, *tx, 4, "版权上链发布")
                               : NewWatch(s, user->Address, *tx, 17, "版权上链修改");
      if (!task) return reply.Fail(task.error());
      reply.data = BindData{id, *task};
      return;
    }
    last = tx.error();
    if (!BindRetryable(last)) break;
  }
  reply.Fail(last);
}

void PublisherQuery(const Services& s, http::Request& req, http::ResponseWriter& w) {
  OldReply<std::optional<std::vector<PublisherRec>>> reply(w);
  reply.data.emplace();
  const std::string intro = req.FormValue("intro");
  const std::string id = req.FormValue("id");
  const std::string account = req.FormValue("account");
  if (intro.empty() && id.empty() && account.empty()) return reply.Fail(ecode::InvalidParams.AsError());
  auto b = BridgeOf(s);
  if (!b) return reply.Fail(b.error());
  if (!account.empty()) {
    auto p = chain::GetPublisher(**b, account);
    if (p) reply.data->push_back(PublisherRec{IntOrZero(p->id), p->account, p->intro});
    return;
  }
  auto found = chain::QueryBindInfor(**b, !id.empty() ? id : intro);
  if (!found) return reply.Fail(found.error());
  for (const auto& f : *found) reply.data->push_back(PublisherRec{IntOrZero(f.id), f.creator, f.intro});
}

void CurrentPublisher(const Services& s, http::Request&, http::ResponseWriter& w) {
  OldReply<PublisherRec> reply(w);
  auto user = CurrentUser(s.Db());
  if (!user) return reply.Fail(user.error());
  auto b = BridgeOf(s);
  if (!b) return reply.Fail(b.error());
  auto p = chain::GetPublisher(**b, user->Address);
  if (!p) return reply.Fail(p.error());
  reply.data = PublisherRec{IntOrZero(p->id), p->account, p->intro};
}

}  // namespace

void AddPublisherHandlers(HandlerSet& set, const Services& s) {
  set.Add("publisher", "PublisherBind", Bind<PublisherBind>(s));
  set.Add("publisher", "PublisherQuery", Bind<PublisherQuery>(s));
  set.Add("publisher", "CurrentPublisher", Bind<CurrentPublisher>(s));
}

}  // namespace client::api::economics
