#include "chain/db/blockchain/replay.h"

#include <fstream>
#include <map>
#include <sstream>
#include <optional>
#include <set>

#include "chain/db/blockchain/events.h"
#include "chain/db/blockchain/tables.h"
#include "chain/db/blockchain/writers.h"
#include "chain/db/client/sequence.h"
#include "chain/db/log.h"
#include "framework/types/address.h"
#include "framework/x/auth/keeper/keeper.h"
#include "platform/json/node.h"
#include "platform/sql/orm.h"

namespace chain::db::blockchain {

namespace sql = platform::sql;
using platform::Err;
using platform::Result;

std::pair<int, int> SensitiveUnloaded(std::string_view text) {
  if (text.empty()) return {0, 0};
  return {0, 1};
}

std::string BalanceText(std::string_view baseUnits) {
  std::string digits(baseUnits);
  bool negative = !digits.empty() && digits[0] == '-';
  if (negative) digits.erase(0, 1);
  if (digits.empty()) digits = "0";
  if (digits.size() < 7) digits.insert(0, 7 - digits.size(), '0');
  std::string out = digits.substr(0, digits.size() - 6) + "." + digits.substr(digits.size() - 6);
  return negative ? "-" + out : out;
}

BalanceFn AccountBalances(framework::types::Context ctx,
                          const framework::x::auth::keeper::AccountKeeper* ak) {
  return [ctx = std::move(ctx), ak](std::string_view account) -> std::string {
    auto addr = framework::types::AccAddressFromBech32(account);
    if (!addr || !ak) return "0.000000";
    try {
      auto acc = ak->GetAccount(ctx, *addr);
      if (!acc) return "0.000000";
      return BalanceText(acc->GetCoins().AmountOf("kqz").String());
    } catch (const platform::Panic& p) {
      // A state that cannot be read must not stop the chain; the index shows no balance.
      IndexLog()->Error("balance", {"account", std::string(account), "err", std::string(p.what())});
      return "0.000000";
    }
  };
}

namespace {

// Every attribute value (and every member name of a JSON object value) that is an account
// address: the accounts whose balances the writers may show.
std::set<std::string> NamedAccounts(const std::vector<StoredEvent>& events) {
  std::set<std::string> out;
  auto consider = [&](const std::string& text) {
    if (text.size() < 8 || text.size() > 90) return;
    if (framework::types::AccAddressFromBech32(text)) out.insert(text);
  };
  for (const auto& e : events) {
    for (const auto& [k, v] : e.attributes) {
      consider(v);
      if (!v.empty() && v.front() == '{') {
        if (auto n = platform::json::Parse(v); n && n->kind == platform::json::Node::Kind::kObject) {
          for (const auto& m : n->children) consider(m.key);
        }
      }
    }
  }
  return out;
}

// Balances read when the replay was added, for the accounts its events named; others are read
// when asked.
struct BalanceSnapshot {
  std::map<std::string, std::string, std::less<>> known;
  BalanceFn live;
  std::string operator()(std::string_view account) const {
    if (auto it = known.find(account); it != known.end()) return it->second;
    return live ? live(account) : std::string("0.000000");
  }
};

std::string HeightLine(int64_t height, std::string_view what) {
  return "height " + std::to_string(height) + " Unmarshal error: " + std::string(what);
}

// Whether the result of `hash` in block `height` is recorded (by the unique index on txhash).
Result<bool> Replayed(sql::Database& bl, int64_t height, const std::string& hash) {
  auto n = sql::Count<TxhashInfor>(bl, sql::Where("txhash = ?", hash).And("blocknum = ?", height));
  if (!n) return Err(n.error());
  return *n > 0;
}

}  // namespace

// A stored row, decoded.
struct Decoded {
  std::vector<StoredEvent> events;
  std::map<std::string, int64_t> status;
};

// Reads and decodes the row of `height`: none when there is no row or it cannot be decoded (one
// log line); an error only when the file fails.
Result<std::optional<Decoded>> ReadRow(sql::Database& bl, int64_t height) {
  auto row = sql::Get<BlockEvents>(bl, sql::Where("blocknum = ?", height), {sql::Asc("uid")});
  if (!row) {
    IndexLog()->Info("Block2Db " + std::to_string(height) + " " + row.error().Text());
    return Err(row.error());  // the file failed: the height rolls back and is tried again
  }
  if (!*row) return std::optional<Decoded>();
  auto events = DecodeEvents((*row)->Events);
  if (!events) {
    IndexLog()->Error(HeightLine(height, (*row)->Events));
    return std::optional<Decoded>();
  }
  auto status = DecodeStatus((*row)->Status);
  if (!status) {
    IndexLog()->Error(HeightLine(height, (*row)->Status));
    return std::optional<Decoded>();
  }
  return std::optional<Decoded>(Decoded{std::move(*events), std::move(*status)});
}

// Replays `height`; `pre` is the row already decoded when the replay was added (a stored row
// never changes), else it is read now.
Result<std::vector<std::string>> ReplayHeightWith(sql::Database& bl, int64_t height,
                                                  const ReplayEnv& env, const BalanceFn& balance,
                                                  const Decoded* pre) {
  std::vector<std::string> released;
  std::optional<Decoded> read;
  if (!pre) {
    auto r = ReadRow(bl, height);
    if (!r) return Err(r.error());
    if (!*r) return released;
    read = std::move(*r);
    pre = &*read;
  }
  IndexLog()->Debug("Block2Db", {"height", height});
  const auto* events = &pre->events;
  const auto* status = &pre->status;
  // The results are written in the same transaction as every other row of the replay, so a
  // result of this height means the height is in the index already.
  if (!status->empty()) {
    auto done = Replayed(bl, height, status->begin()->first);
    if (!done) return Err(done.error());
    if (*done) return released;
  }
  std::map<std::string, std::string> errors;
  std::vector<std::string> rateDue;
  // The award events seen so far of each transaction: the n-th is the transaction's n-th split,
  // as the begin block numbered the split's payments.
  std::map<std::string, uint32_t> splits;
  for (const auto& ev : *events) {
    if (ev.attributes.empty()) {
      IndexLog()->Error("event without attributes", {"height", height, "type", ev.type});
      continue;
    }
    writers::Ctx c{bl, env, balance};
    c.rateDue = &rateDue;
    c.height = height;
    c.blockTime = env.blockTime;
    c.hash = ev.attributes.front().second;
    auto st = status->find(c.hash);
    c.result = st == status->end() ? 0 : st->second;
    errors[c.hash] = FindError(ev);
    if (ev.type == "copyright-down-bonus-offer") c.split = splits[c.hash]++;
    auto writer = writers::Find(ev.type);
    if (!writer) continue;
    if (ev.type == "validator_create") IndexLog()->Error("创建验证器逻辑");
    c.attrs = ArrayToMap(ev);
    c.attrCount = ev.attributes.size();
    if (auto r = writer(c); !r) return Err(r.error());
  }
  for (const auto& account : rateDue) {
    writers::Ctx c{bl, env, balance};
    c.height = height;
    c.blockTime = env.blockTime;
    if (auto r = writers::calculation(c, account); !r) return Err(r.error());
  }
  for (const auto& [hash, value] : *status) {
    auto it = errors.find(hash);
    auto r = bl.Exec(
        "insert into txhash_infor(txhash,raw_log,status,blocknum,createTimeStamp)values(?,?,?,?,?)",
        hash, it == errors.end() ? std::string() : it->second, value, height, env.blockTime);
    if (!r) {
      if (auto s = writers::Soft(r.error(), "写入通用txhash信息失败"); !s) return Err(s.error());
    }
    released.push_back(hash);
  }
  if (env.pauseInside) env.pauseInside();
  return released;
}

std::function<void()> AddReplay(int64_t height, ReplayEnv env, chain::node::IndexBatch& batch);

Result<std::vector<std::string>> ReplayHeight(sql::Database& bl, int64_t height,
                                              const ReplayEnv& env) {
  return ReplayHeightWith(bl, height, env, env.balance ? env.balance : BalanceFn(BalanceSnapshot{}), nullptr);
}

std::function<void()> Block2Db(int64_t height, ReplayEnv env, chain::node::IndexBatch& batch) {
  try {
    return AddReplay(height, std::move(env), batch);
  } catch (const std::exception& e) {
    // The index never stops the chain: the height's replay is left out, and logged.
    IndexLog()->Error("Block2Db", {"height", height, "err", std::string(e.what())});
    return [] {};
  }
}

std::function<void()> AddReplay(int64_t height, ReplayEnv env, chain::node::IndexBatch& batch) {
  auto snapshot = std::make_shared<BalanceSnapshot>();
  snapshot->live = env.balance;
  // The balances after the begin block's payments are those of now; the rows are written later.
  std::shared_ptr<const Decoded> pre;
  // With no row to name the accounts now, the balances are read from the state when the rows
  // are written.
  auto reads = chain::node::IndexBatch::StateReads::kYes;
  if (auto bl = env.dbs.Bl()) {
    auto row = ReadRow(**bl, height);
    if (row && *row) {
      for (const auto& acc : NamedAccounts((*row)->events)) {
        snapshot->known.emplace(acc, env.balance ? env.balance(acc) : "0.000000");
      }
      pre = std::make_shared<const Decoded>(std::move(**row));
    } else if (row) {
      reads = chain::node::IndexBatch::StateReads::kIfEarlierPending;
    }
  }
  if (!pre && snapshot->live) batch.MarkReadsState(reads);
  auto released = std::make_shared<std::vector<std::string>>();
  auto shared = std::make_shared<ReplayEnv>(std::move(env));
  batch.Add([height, shared, snapshot, released, pre](sql::Database& bl) -> Result<void> {
    released->clear();
    Result<std::vector<std::string>> r;
    try {
      r = ReplayHeightWith(bl, height, *shared,
                           [snapshot](std::string_view a) { return (*snapshot)(a); }, pre.get());
    } catch (const std::exception& e) {
      // Rolled back with the height and tried again; never raised into the chain.
      return Err(std::string("replay of height ") + std::to_string(height) + ": " + e.what());
    }
    if (!r) return Err(r.error());
    *released = std::move(*r);
    return {};
  });
  return [shared, released] {
    auto cl = shared->dbs.Cl();
    if (!cl) return;
    try {
      client::UpdateSequencesByTxhash(**cl, *released);
    } catch (const std::exception& e) {
      IndexLog()->Error("release sequence guards", {"err", std::string(e.what())});
    }
  };
}

FailedPaymentMap FailedPayments(const std::vector<chain::node::DueOutcome>& outcomes) {
  FailedPaymentMap out;
  for (const auto& o : outcomes) {
    if (!o.Paid()) out[{o.TxHash, o.Split, o.Member}] = o.Error;
  }
  return out;
}

std::function<void()> Block2Db(int64_t height, const framework::types::Context& ctx,
                               const framework::x::auth::keeper::AccountKeeper* ak,
                               const IndexDbs& dbs, const ReplaySettings& settings,
                               const SensitiveFn& sensitive, chain::node::IndexBatch& batch,
                               const ReplayHooks* hooks) {
  ReplayEnv env;
  if (hooks && hooks->failedPayments) env.failedPayments = hooks->failedPayments(ctx);
  // The split payments this begin block just made from the recorded dues: a failed one's row is
  // written with status 2 and the payment's error.
  for (auto& [key, error] : FailedPayments(batch.DueOutcomes())) env.failedPayments[key] = std::move(error);
  if (hooks && hooks->mortgages) {
    env.mortgages = [list = hooks->mortgages(ctx)] { return list; };
  }
  env.dbs = dbs;
  env.blockTime = ctx.BlockTime().seconds;
  env.balance = AccountBalances(ctx, ak);
  env.sensitive = sensitive ? sensitive : SensitiveFn(SensitiveUnloaded);
  env.settings = settings;
  return Block2Db(height, std::move(env), batch);
}

Block2DbFn MakeBlock2Db(IndexDbs dbs, const framework::x::auth::keeper::AccountKeeper* ak,
                        ReplaySettings settings, SensitiveFn sensitive, ReplayHooks hooks) {
  struct Pending {
    int64_t height;
    std::function<void()> release;
    int waited = 0;
  };
  auto pending = std::make_shared<std::vector<Pending>>();
  return [=](const framework::types::Context& prevCtx, int64_t height, chain::node::IndexBatch& batch) {
    // Release what has committed; give up on a height after a few blocks without its commit.
    if (auto bl = dbs.Bl()) {
      std::vector<Pending> keep;
      for (auto& p : *pending) {
        auto row = sql::Get<BlockEvents>(**bl, sql::Where("blocknum = ?", p.height));
        std::optional<std::string> first;
        if (row && *row) {
          if (auto st = DecodeStatus((*row)->Status); st && !st->empty()) first = st->begin()->first;
        }
        auto done = first ? Replayed(**bl, p.height, *first) : Result<bool>(false);
        if (done && *done) {
          p.release();
        } else if (++p.waited < 8) {
          keep.push_back(std::move(p));
        }
      }
      *pending = std::move(keep);
    }
    auto release = Block2Db(height, prevCtx, ak, dbs, settings, sensitive, batch, &hooks);
    pending->push_back({height, std::move(release)});
  };
}

platform::Result<ReplaySettings> ParseReplaySettings(std::string_view json) {
  auto root = platform::json::Parse(json);
  if (!root) return std::unexpected(root.error());
  if (root->kind != platform::json::Node::Kind::kObject) {
    return platform::Err("trade accounts: expected a JSON object, got " + std::string(root->KindName()));
  }
  ReplaySettings out;
  const std::pair<const char*, std::string*> fields[] = {{"SystemTradeAccount", &out.SystemTradeAccount},
                                                         {"MiningTradeAccount", &out.MiningTradeAccount},
                                                         {"NodeAuthTradeAccount", &out.NodeAuthTradeAccount}};
  for (const auto& member : root->children) {
    for (const auto& [name, field] : fields) {
      if (member.key != name || member.IsNull()) continue;
      if (member.kind != platform::json::Node::Kind::kString) {
        return platform::Err(std::string("trade accounts: \"") + name + "\" must be a string");
      }
      *field = member.text;
    }
  }
  return out;
}

platform::Result<ReplaySettings> LoadReplaySettings(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec) && !ec) return ReplaySettings{};
  std::ifstream in(path, std::ios::binary);
  if (!in) return platform::Err("trade accounts " + path.string() + ": cannot be read");
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return platform::Err("trade accounts " + path.string() + ": cannot be read");
  auto parsed = ParseReplaySettings(text.str());
  if (!parsed) return platform::Err("trade accounts " + path.string() + ": " + parsed.error().Text());
  return parsed;
}

}  // namespace chain::db::blockchain
