#include "client/db/user/user_db.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "chain/db/index_dbs.h"
#include "client/util/aes/crypt.h"
#include "client/util/ecode/ecode.h"
#include "platform/process/process.h"
#include "platform/testing/temp_dir.h"

namespace client::db::user {
namespace {

namespace sql = platform::sql;
namespace ecode = client::util::ecode;
using platform::Err;
using platform::Result;

class UserDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The client shares the chain side's writer of `.cl`, as the running program does.
    path_ = dir_.path.string() + "/.cl";
    writer_ = chain::db::InitClientDb(path_, false);
    ASSERT_TRUE(writer_);
    auto crypt = util::aes::Crypt::Open(dir_.path.string());
    ASSERT_TRUE(crypt) << crypt.error().Text();
    auto db = UserDb::Open(writer_, std::make_shared<util::aes::Crypt>(*crypt));
    ASSERT_TRUE(db) << db.error().Text();
    db_.emplace(std::move(*db));
  }

  // A second handle on the fixture's writer whose reads go through `pool`.
  std::optional<UserDb> HandleReadingThrough(std::shared_ptr<sql::ReadPool> pool) {
    auto crypt = util::aes::Crypt::Open(dir_.path.string());
    EXPECT_TRUE(crypt);
    if (!crypt) return std::nullopt;
    auto h = UserDb::Open(writer_, std::make_shared<util::aes::Crypt>(*crypt), nullptr, [pool] { return pool->Get(); });
    EXPECT_TRUE(h) << h.error().Text();
    if (!h) return std::nullopt;
    return std::move(*h);
  }

  Task MakeTask(std::string id, int type, int status, int64_t created, std::string account = "acc") {
    Task t;
    t.TaskId = std::move(id);
    t.Account = std::move(account);
    t.Type = type;
    t.Status = status;
    t.CreateTime = created;
    EXPECT_TRUE(db_->InsertTask(t));
    return t;
  }

  // A handle on the writer whose next read through the pool, once `during` is set, first takes
  // its reader's snapshot (an open read transaction on the pooled connection, left to the test
  // to commit), runs `during`, and only then reads: a read that began before `during`'s write.
  struct PinnedReads {
    std::shared_ptr<sql::ReadPool> pool;
    std::function<void()> during;
    sql::Database* pinned = nullptr;
    std::optional<UserDb> db;
  };
  std::unique_ptr<PinnedReads> OpenPinned() {
    auto p = std::make_unique<PinnedReads>();
    p->pool = std::make_shared<sql::ReadPool>(path_, 2);
    auto crypt = util::aes::Crypt::Open(dir_.path.string());
    EXPECT_TRUE(crypt);
    if (!crypt) return p;
    auto db = UserDb::Open(writer_, std::make_shared<util::aes::Crypt>(*crypt), nullptr,
                           [p = p.get()]() -> Result<sql::Reader> {
                             auto r = p->pool->Get();
                             if (!r || !p->during) return r;
                             p->pinned = r->get();
                             EXPECT_TRUE((*r)->Exec("BEGIN"));
                             EXPECT_TRUE((*r)->Query("SELECT count(*) FROM account"));
                             std::exchange(p->during, nullptr)();
                             return r;
                           });
    EXPECT_TRUE(db);
    if (db) p->db.emplace(std::move(*db));
    return p;
  }

  std::string Sqlite3(const std::string& command) {
    auto out = platform::process::Run("sqlite3", {path_, command});
    EXPECT_TRUE(out) << out.error().Text();
    return out ? out->output : "";
  }

  platform::testing::TempDir dir_;
  std::string path_;
  std::shared_ptr<sql::Database> writer_;
  std::optional<UserDb> db_;
};

TEST_F(UserDbTest, TablesSitBesideTheChainTablesInOneWalFile) {
  std::string tables = Sqlite3(".tables");
  for (const char* name : {"account", "config", "coin", "contract", "interested", "source_hash",
                           "download_path_history", "vide_search", "p2p_meta_info", "task",
                           "contribute", "copyright_classify", "tx_retry", "user_sequence"}) {
    EXPECT_NE(tables.find(name), std::string::npos) << name << " missing in: " << tables;
  }
  EXPECT_EQ(Sqlite3("PRAGMA journal_mode;"), "wal\n");
  // Opening again over existing tables keeps their rows.
  Account a{.Address = "addr1", .Name = "k1"};
  ASSERT_TRUE(db_->InsertAccount(a));
  auto again = UserDb::Open(writer_, std::make_shared<util::aes::Crypt>(*util::aes::Crypt::Open(dir_.path.string())));
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->GetAccount("addr1"));
}

TEST_F(UserDbTest, AccountsSealMnemonicsAndAnswerTheirErrors) {
  Account a{.Address = "addr1", .Name = "key1", .Mnemonic = "abandon ability able", .Tokens = {"kqz", "usdt"}};
  ASSERT_TRUE(db_->InsertAccount(a));
  EXPECT_GT(a.Id, 0);
  // The file never holds the words in the clear; the tokens are a JSON list.
  std::string stored = Sqlite3("SELECT mnemonic || '|' || tokens FROM account;");
  EXPECT_EQ(stored.find("abandon"), std::string::npos) << stored;
  EXPECT_NE(stored.find("[\"kqz\",\"usdt\"]"), std::string::npos) << stored;
  auto got = db_->GetAccount("addr1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Mnemonic, "abandon ability able");
  EXPECT_EQ(got->Tokens, (std::vector<std::string>{"kqz", "usdt"}));

  Account dup{.Address = "addr1", .Name = "key2"};
  auto r = db_->InsertAccount(dup);
  ASSERT_FALSE(r);
  EXPECT_EQ(sql::ResultCode(r.error()), sql::kConstraint);

  auto missing = db_->GetAccount("nobody");
  ASSERT_FALSE(missing);
  EXPECT_EQ(ecode::MessageOf(missing.error()), "用户nobody不存在");
  auto byName = db_->GetAccountByName("ghost");
  ASSERT_FALSE(byName);
  EXPECT_EQ(byName.error().Text(), "name ghost not found");
  auto current = db_->GetCurrentAccount();
  ASSERT_FALSE(current);
  EXPECT_EQ(ecode::MessageOf(current.error()), ecode::CurrentAccountErr.Message());

  // Updating named columns leaves the others (the sealed words included) as they were.
  got->NickName = "nick";
  got->Mnemonic = "changed but not written";
  ASSERT_TRUE(db_->UpdateAccount(*got, {"nick_name"}));
  auto after = db_->GetAccountByName("key1");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->NickName, "nick");
  EXPECT_EQ(after->Mnemonic, "abandon ability able");
  // Deleting the words after the backup.
  after->Mnemonic.clear();
  ASSERT_TRUE(db_->UpdateAccount(*after, {"mnemonic"}));
  EXPECT_EQ(db_->GetAccount("addr1")->Mnemonic, "");
}

TEST_F(UserDbTest, ConcurrentSelectionsLeaveExactlyOneSelectedRow) {
  Account a{.Address = "a"}, b{.Address = "b"}, c{.Address = "c"};
  ASSERT_TRUE(db_->InsertAccount(a));
  ASSERT_TRUE(db_->InsertAccount(b));
  ASSERT_TRUE(db_->InsertAccount(c));
  ASSERT_TRUE(db_->SelectAccount(a));
  std::atomic<bool> failed{false};
  auto run = [&](Account first, Account second) {
    for (int i = 0; i < 1000; ++i) {
      if (!db_->SelectAccount(i % 2 ? first : second)) failed = true;
    }
  };
  // One thread selects by id, the other by address (id 0).
  std::thread t1(run, a, b);
  std::thread t2(run, Account{.Address = "c"}, Account{.Address = "a"});
  // A reader on its own connection never sees zero or two selected rows between the steps.
  auto reader = sql::Database::OpenReadOnly(path_);
  ASSERT_TRUE(reader);
  std::atomic<bool> done{false};
  int bad = 0;
  std::thread watch([&] {
    while (!done) {
      auto n = (*reader)->Query("SELECT COUNT(*) FROM account WHERE is_selected = 1");
      if (n && std::get<int64_t>(n->rows[0][0]) != 1) ++bad;
    }
  });
  t1.join();
  t2.join();
  done = true;
  watch.join();
  EXPECT_FALSE(failed);
  EXPECT_EQ(bad, 0);
  auto n = sql::Count<Account>(db_->Engine(), sql::Where("is_selected = 1"));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1);
  EXPECT_TRUE(db_->GetCurrentAccount());
}

// The settings read through the file's read pool: they see each committed change at once and
// never a writer's open transaction, and a read does not wait while another thread holds the
// writer in a transaction (the local API reads settings on many requests at once).
TEST_F(UserDbTest, SettingsAreReadThroughTheReadPoolBesideAnOpenWrite) {
  auto pool = std::make_shared<sql::ReadPool>(path_, 2, std::chrono::milliseconds(20));
  auto pooled = HandleReadingThrough(pool);
  ASSERT_TRUE(pooled);
  ASSERT_TRUE(db_->SetConfigKey("repo_limit", "30"));
  EXPECT_EQ(pooled->GetConfigKey("repo_limit").value(), "30");
  EXPECT_GE(pool->OpenConnections(), 1u);
  EXPECT_EQ(pooled->GetConfigKey("nothing").error().Text(), ecode::ConfigNotExistErr.AsError().Text());

  std::mutex mu;
  std::condition_variable cv;
  bool inside = false, read = false, let_go_by_reader = false;
  std::thread writer([&] {
    auto r = writer_->Transaction([&]() -> Result<void> {
      if (auto e = writer_->Exec("UPDATE config SET value = ? WHERE key = ?", "40", "repo_limit"); !e) {
        return Err(e.error());
      }
      std::unique_lock l(mu);
      inside = true;
      cv.notify_all();
      let_go_by_reader = cv.wait_for(l, std::chrono::seconds(20), [&] { return read; });
      return {};
    });
    EXPECT_TRUE(r) << r.error().Text();
  });
  {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return inside; });
  }
  auto all = pooled->GetAllConfig();
  auto one = pooled->GetConfigKey("repo_limit");
  {
    std::lock_guard l(mu);
    read = true;
  }
  cv.notify_all();
  writer.join();
  EXPECT_TRUE(let_go_by_reader) << "the reads waited for the writer's transaction";
  ASSERT_TRUE(all) << all.error().Text();
  ASSERT_TRUE(one) << one.error().Text();
  EXPECT_EQ(*one, "30");  // what was committed then
  bool found = false;
  for (const Config& c : *all) {
    if (c.Key == "repo_limit") found = c.Value == "30";
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(pooled->GetConfigKey("repo_limit").value(), "40");  // committed now
}

// The settings are kept once read, and every write of the file, through either handle or
// straight on the writer, failed ones too, shows at once in both, as the file itself holds them.
TEST_F(UserDbTest, KeptSettingsFollowEverySettingsWrite) {
  auto pool = std::make_shared<sql::ReadPool>(path_, 2);
  auto other = HandleReadingThrough(pool);
  ASSERT_TRUE(other);
  // A value the file refuses, half-way through a write.
  ASSERT_TRUE(writer_->Exec("CREATE TRIGGER refuse_bad BEFORE UPDATE ON config "
                            "WHEN NEW.value = 'bad' BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  const UserDb& mine = *db_;
  const UserDb& theirs = *other;
  struct Step {
    const char* what;
    std::function<void()> write;
  };
  const std::vector<Step> steps = {
      {"a first key", [&] { ASSERT_TRUE(mine.SetConfigKey("mint", "false")); }},
      {"a second key through the other handle", [&] { ASSERT_TRUE(theirs.SetConfigKey("repo_limit", "80")); }},
      {"a change", [&] { ASSERT_TRUE(theirs.SetConfigKey("mint", "true")); }},
      {"the same value again", [&] { ASSERT_TRUE(mine.SetConfigKey("mint", "true")); }},
      {"a refused change", [&] { EXPECT_FALSE(mine.SetConfigKey("repo_limit", "bad")); }},
      {"a change after it", [&] { ASSERT_TRUE(mine.SetConfigKey("repo_limit", "70")); }},
      {"an empty value", [&] { ASSERT_TRUE(theirs.SetConfigKey("download_path", "")); }},
      {"a row deleted on the writer", [&] { ASSERT_TRUE(writer_->Exec("DELETE FROM config WHERE key = 'mint'")); }},
      {"a change in a transaction of the writer's own", [&] {
         ASSERT_TRUE(writer_->Exec("BEGIN"));
         ASSERT_TRUE(writer_->Exec("UPDATE config SET value = '60' WHERE key = 'repo_limit'"));
         for (const UserDb* h : {&mine, &theirs}) {  // not yet committed: the old value, kept
           EXPECT_EQ(h->GetConfigKey("repo_limit").value(), "70");
         }
         ASSERT_TRUE(writer_->Exec("COMMIT"));
       }},
      {"a change rolled back", [&] {
         EXPECT_FALSE(writer_->Transaction([&]() -> Result<void> {
           if (auto r = mine.SetConfigKey("repo_limit", "10"); !r) return Err(r.error());
           return Err("changed my mind");
         }));
       }},
  };
  auto stored = [&] {
    std::vector<Config> rows;
    auto q = writer_->Query("SELECT key, value FROM config");
    for (const auto& r : q->rows) rows.push_back(Config{std::get<std::string>(r[0]), std::get<std::string>(r[1])});
    return rows;
  };
  EXPECT_TRUE(mine.GetAllConfig()->empty());  // an empty list is kept as well
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    for (const UserDb* h : {&mine, &theirs}) {
      ASSERT_TRUE(h->GetAllConfig());  // both keep what there is now
    }
    s.write();
    const auto want = stored();
    for (const UserDb* h : {&mine, &theirs}) {
      auto all = h->GetAllConfig();
      ASSERT_TRUE(all) << all.error().Text();
      ASSERT_EQ(all->size(), want.size());
      for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ((*all)[i].Key, want[i].Key);
        EXPECT_EQ((*all)[i].Value, want[i].Value);
        EXPECT_EQ(h->GetConfigKey(want[i].Key).value(), want[i].Value);
      }
    }
  }
  EXPECT_EQ(ecode::MessageOf(theirs.GetConfigKey("nothing").error()), ecode::ConfigNotExistErr.Message());
}

// A read of the settings whose snapshot was taken before a settings write ended answers what
// its snapshot holds, and is not kept: the next read shows the write.
// A settings read made on the writer by the thread running a transaction sees that transaction's
// rows before they are committed; they answer that caller only, and another handle keeps
// answering what the file holds.
TEST_F(UserDbTest, ASettingsReadInsideAnOpenTransactionIsNotKeptForOthers) {
  auto pool = std::make_shared<sql::ReadPool>(path_, 2);
  auto other = HandleReadingThrough(pool);
  ASSERT_TRUE(other);
  ASSERT_TRUE(db_->SetConfigKey("k", "old"));
  std::string seenByOther;
  auto r = writer_->Transaction([&]() -> Result<void> {
    if (auto w = db_->SetConfigKey("k", "new"); !w) return Err(w.error());
    EXPECT_EQ(db_->GetConfigKey("k").value(), "new");  // the transaction's own view
    seenByOther = other->GetConfigKey("k").value();
    return Err("roll back");
  });
  EXPECT_FALSE(r);
  EXPECT_EQ(seenByOther, "old") << "another handle answered a write that was never committed";
  EXPECT_EQ(other->GetConfigKey("k").value(), "old");
  EXPECT_EQ(db_->GetConfigKey("k").value(), "old");
}

TEST_F(UserDbTest, ASettingsReadOverlappingASettingsWriteIsNotKept) {
  auto p = OpenPinned();
  ASSERT_TRUE(p->db);
  const UserDb* hooked = &*p->db;
  std::function<void()>& during = p->during;
  sql::Database*& pinned = p->pinned;
  ASSERT_TRUE(db_->SetConfigKey("mint", "false"));
  for (const char* v : {"true", "false", "true"}) {
    SCOPED_TRACE(v);
    ASSERT_TRUE(db_->SetConfigKey("round", v));  // drops what the last round kept
    during = [&] { ASSERT_TRUE(db_->SetConfigKey("mint", v)); };
    auto overlapped = hooked->GetConfigKey("mint");
    ASSERT_NE(pinned, nullptr);
    ASSERT_TRUE(pinned->Exec("COMMIT"));
    ASSERT_TRUE(overlapped) << overlapped.error().Text();
    EXPECT_NE(*overlapped, v);  // the state its snapshot held
    EXPECT_EQ(hooked->GetConfigKey("mint").value(), v);
    EXPECT_EQ(hooked->GetAllConfig()->at(0).Value, v);
    pinned = nullptr;
  }
}

// The selected row read through the file's read pool: each committed selection is seen at
// once, the mnemonic opens as through the writer, selections racing on the writer never show
// readers zero selected rows, and with every connection out the writer answers.
TEST_F(UserDbTest, SelectedAccountThroughTheReadPool) {
  auto pool = std::make_shared<sql::ReadPool>(path_, 2, std::chrono::milliseconds(20));
  auto pooled = HandleReadingThrough(pool);
  ASSERT_TRUE(pooled);
  EXPECT_EQ(pooled->GetCurrentAccount().error().Text(), ecode::CurrentAccountErr.AsError().Text());
  Account a{.Address = "a", .Mnemonic = "word one two"}, b{.Address = "b"}, c{.Address = "c"};
  ASSERT_TRUE(db_->InsertAccount(a));
  ASSERT_TRUE(db_->InsertAccount(b));
  ASSERT_TRUE(db_->InsertAccount(c));
  for (const Account* row : {&a, &b, &c, &a}) {
    ASSERT_TRUE(db_->SelectAccount(*row));
    auto now = pooled->GetCurrentAccount();
    ASSERT_TRUE(now) << now.error().Text();
    EXPECT_EQ(now->Address, row->Address);
  }
  EXPECT_EQ(pooled->GetCurrentAccount()->Mnemonic, "word one two");
  EXPECT_GE(pool->OpenConnections(), 1u);

  std::atomic<bool> done{false};
  std::thread selector([&] {
    for (int i = 0; i < 300; ++i) EXPECT_TRUE(db_->SelectAccount(i % 2 ? b : c));
    done = true;
  });
  std::vector<std::thread> readers;
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!done) {
        auto now = pooled->GetCurrentAccount();
        if (!now || (now->Address != "a" && now->Address != "b" && now->Address != "c")) ++bad;
      }
    });
  }
  selector.join();
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);

  // Every connection out, each held by a thread of its own: the writer answers.
  std::mutex mu;
  std::condition_variable cv;
  int held = 0;          // guarded by mu
  bool release = false;  // guarded by mu
  auto hold = [&] {
    auto r = pool->Get();
    EXPECT_TRUE(r);
    std::unique_lock l(mu);
    ++held;
    cv.notify_all();
    cv.wait(l, [&] { return release; });
  };
  std::thread h1(hold), h2(hold);
  {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return held == 2; });
  }
  ASSERT_TRUE(db_->SelectAccount(b));
  auto now = pooled->GetCurrentAccount();
  {
    std::lock_guard l(mu);
    release = true;
    cv.notify_all();
  }
  h1.join();
  h2.join();
  ASSERT_TRUE(now) << now.error().Text();
  EXPECT_EQ(now->Address, "b");
}

// The selected row as the file holds it, read without the kept row: the selected address from
// a `sqlite3` shell, then that row through the uncached look-up by address.
Result<Account> StoredSelection(UserDbTest& t, const UserDb& db, const std::string& sqlite3_out) {
  (void)t;
  if (sqlite3_out.empty()) return Err(ecode::CurrentAccountErr.AsError());
  return db.GetAccount(sqlite3_out.substr(0, sqlite3_out.find('\n')));
}

// After each write of the account table, through either of two handles on the one writer, the
// selected row answered equals the stored one: selections, switches, edits of every kept column,
// a plain-text mnemonic sealed by its next write, deletes, imports, writes that fail and a
// selection whose transaction rolls back. Fails on a kept row that a write path does not drop,
// on one refreshed with what a write meant to store rather than what it stored, and on one kept
// per handle.
TEST_F(UserDbTest, KeptSelectedRowFollowsEveryAccountWrite) {
  auto pool = std::make_shared<sql::ReadPool>(path_, 4);
  auto other = HandleReadingThrough(pool);
  ASSERT_TRUE(other);
  Account a{.Address = "a", .Name = "ka", .NickName = "A", .Mnemonic = "one two", .Tokens = {"kqz"}, .IsSelected = true};
  Account b{.Address = "b", .Name = "kb", .NickName = "B", .Tokens = {"kqz"}};
  Account c{.Address = "c", .Name = "kc", .NickName = "C"};
  // Selecting c fails half-way through its transaction, after every row was unselected.
  ASSERT_TRUE(writer_->Exec("CREATE TRIGGER refuse_c BEFORE UPDATE OF is_selected ON account "
                            "WHEN NEW.account = 'c' AND NEW.is_selected = 1 BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  struct Step {
    const char* what;
    std::function<void()> write;
  };
  const UserDb& mine = *db_;
  const UserDb& theirs = *other;
  const std::vector<Step> steps = {
      {"first row, selected", [&] { ASSERT_TRUE(mine.InsertAccount(a)); }},
      {"a second row, not selected", [&] { ASSERT_TRUE(theirs.InsertAccount(b)); }},
      {"switch through the other handle", [&] { ASSERT_TRUE(theirs.SelectAccount(b)); }},
      {"switch back by address", [&] { ASSERT_TRUE(mine.SelectAccount(Account{.Address = "a"})); }},
      {"rename", [&] {
         Account r = *mine.GetAccount("a");
         r.NickName = "renamed";
         r.Prompt = "hint";
         ASSERT_TRUE(theirs.UpdateAccount(r, {"prompt", "nick_name"}));
       }},
      {"tokens", [&] {
         Account r = *mine.GetAccount("a");
         r.Tokens = {"gold", "kqz"};
         ASSERT_TRUE(mine.UpdateAccount(r, {"tokens"}));
       }},
      {"mnemonic deleted (backed up)", [&] {
         Account r = *mine.GetAccount("a");
         r.Mnemonic.clear();
         ASSERT_TRUE(theirs.UpdateAccount(r, {"mnemonic"}));
       }},
      {"every column", [&] {
         Account r = *mine.GetAccount("a");
         r.Name = "ka2";
         r.Mnemonic = "three four";
         ASSERT_TRUE(mine.UpdateAccount(r));
       }},
      {"a failed insert (address taken)", [&] {
         Account dup = a;
         dup.NickName = "dup";
         dup.IsSelected = true;
         EXPECT_FALSE(theirs.InsertAccount(dup));
       }},
      {"an import of a third row, then its selection rolls back", [&] {
         ASSERT_TRUE(mine.InsertAccount(c));
         EXPECT_FALSE(theirs.SelectAccount(c));
       }},
      {"switch to b", [&] { ASSERT_TRUE(mine.SelectAccount(b)); }},
      {"the selected row deleted", [&] { ASSERT_TRUE(theirs.DeleteAccount(b)); }},
      {"none selected, then a", [&] { ASSERT_TRUE(mine.SelectAccount(a)); }},
      {"a selection of a row that is gone leaves none selected", [&] { ASSERT_TRUE(theirs.SelectAccount(b)); }},
      {"a again", [&] { ASSERT_TRUE(theirs.SelectAccount(a)); }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    // Read (and so keep) the current row through both handles first.
    (void)mine.GetCurrentAccount();
    (void)theirs.GetCurrentAccount();
    step.write();
    auto want = StoredSelection(*this, mine, Sqlite3("SELECT account FROM account WHERE is_selected = 1"));
    for (const UserDb* h : {&mine, &theirs}) {
      for (int i = 0; i < 2; ++i) {
        auto got = h->GetCurrentAccount();
        ASSERT_EQ(got.has_value(), want.has_value()) << (got ? got->Address : got.error().Text());
        if (want) {
          EXPECT_EQ(*got, *want);
        } else {
          EXPECT_EQ(got.error().Text(), want.error().Text());
        }
      }
    }
  }
  EXPECT_EQ(mine.GetCurrentAccount()->Mnemonic, "three four");
  // A row stored in plain text by an earlier build, selected in place by this process: read as
  // plain, and sealed (and still read the same) after its next write.
  ASSERT_TRUE(writer_->Exec("UPDATE account SET mnemonic = 'five six' WHERE account = 'a'"));
  ASSERT_TRUE(mine.SelectAccount(a));
  EXPECT_EQ(theirs.GetCurrentAccount()->Mnemonic, "five six");
  Account r = *mine.GetCurrentAccount();
  r.NickName = "sealed";
  ASSERT_TRUE(mine.UpdateAccount(r, {"nick_name"}));
  EXPECT_EQ(Sqlite3("SELECT mnemonic LIKE '% %' FROM account WHERE account = 'a'"), "0\n");
  EXPECT_EQ(theirs.GetCurrentAccount()->Mnemonic, "five six");
  EXPECT_EQ(theirs.GetCurrentAccount()->NickName, "sealed");
}

// A look-up whose read comes from a state before a write that ended meanwhile answers that
// state once, and the next look-up reads again. The reader's snapshot is pinned before the
// write (an open read transaction on its pooled connection), so the race is exact: fails when
// such a read is kept.
TEST_F(UserDbTest, AReadOverlappingAWriteIsNotKept) {
  auto p = OpenPinned();
  ASSERT_TRUE(p->db);
  const UserDb* hooked = &*p->db;
  std::function<void()>& during = p->during;
  sql::Database*& pinned = p->pinned;
  Account a{.Address = "a", .IsSelected = true}, b{.Address = "b"};
  ASSERT_TRUE(db_->InsertAccount(a));
  ASSERT_TRUE(db_->InsertAccount(b));
  struct Case {
    const char* what;
    std::function<void()> write;
    std::string after;
  };
  const std::vector<Case> cases = {
      {"a selection", [&] { ASSERT_TRUE(db_->SelectAccount(b)); }, "b"},
      {"an edit", [&] {
         Account r = *db_->GetAccount("b");
         r.NickName = "edited";
         ASSERT_TRUE(db_->UpdateAccount(r, {"nick_name"}));
       }, "b"},
      {"a delete", [&] { ASSERT_TRUE(db_->DeleteAccount(b)); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto before = hooked->GetCurrentAccount();  // keeps the row of now (or reads none)
    if (before) { ASSERT_TRUE(db_->UpdateAccount(*before, {"prompt"})); }  // and drops it again
    during = c.write;
    auto overlapped = hooked->GetCurrentAccount();
    ASSERT_NE(pinned, nullptr);
    ASSERT_TRUE(pinned->Exec("COMMIT"));
    if (before) {
      ASSERT_TRUE(overlapped);
      EXPECT_EQ(overlapped->Address, before->Address);  // the state its snapshot held
    }
    auto now = hooked->GetCurrentAccount();
    if (c.after.empty()) {
      EXPECT_FALSE(now);
    } else {
      ASSERT_TRUE(now) << now.error().Text();
      EXPECT_EQ(now->Address, c.after);
      EXPECT_EQ(*now, *db_->GetAccount(c.after));
    }
  }
}

// Selections and edits on one thread while readers ask for the selected row through the pool:
// every answer is a row as it was stored at some moment (an address with its own nickname of
// that round), and the writing thread always reads back what it has just written, which fails
// when a read that overlapped a write is kept after the write ended.
TEST_F(UserDbTest, KeptSelectedRowBesideConcurrentSelections) {
  auto pool = std::make_shared<sql::ReadPool>(path_, 4);
  auto pooled = HandleReadingThrough(pool);
  ASSERT_TRUE(pooled);
  Account a{.Address = "a", .NickName = "a0", .IsSelected = true}, b{.Address = "b", .NickName = "b0"};
  ASSERT_TRUE(db_->InsertAccount(a));
  ASSERT_TRUE(db_->InsertAccount(b));
  std::atomic<bool> done{false};
  std::atomic<int> bad{0}, stale{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 6; ++t) {
    readers.emplace_back([&] {
      while (!done) {
        auto now = pooled->GetCurrentAccount();
        // Nicknames are "<address><round>": a row mixed from two states would not match.
        if (!now || now->NickName.empty() || now->NickName[0] != now->Address[0]) ++bad;
      }
    });
  }
  for (int i = 1; i <= 300; ++i) {
    Account& row = i % 2 ? b : a;
    if (!db_->SelectAccount(row)) ++bad;
    row.NickName = row.Address + std::to_string(i);
    if (!db_->UpdateAccount(row, {"nick_name"})) ++bad;
    auto back = pooled->GetCurrentAccount();
    if (!back || back->Address != row.Address || back->NickName != row.NickName) ++stale;
  }
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(stale.load(), 0);
  EXPECT_EQ(pooled->GetCurrentAccount()->NickName, "a300");
}

TEST_F(UserDbTest, SetConfigKeyInsertsUpdatesOrLeavesAlone) {
  auto missing = db_->GetConfigKey("mint");
  ASSERT_FALSE(missing);
  EXPECT_EQ(ecode::MessageOf(missing.error()), ecode::ConfigNotExistErr.Message());
  // Count the writes that reach the table.
  ASSERT_TRUE(writer_->Exec("CREATE TABLE config_writes (n INTEGER)"));
  ASSERT_TRUE(writer_->Exec("CREATE TRIGGER config_upd AFTER UPDATE ON config BEGIN "
                            "INSERT INTO config_writes VALUES (1); END"));
  auto writes = [&] { return std::get<int64_t>(writer_->Query("SELECT COUNT(*) FROM config_writes")->rows[0][0]); };
  ASSERT_TRUE(db_->SetConfigKey("mint", "false"));
  EXPECT_EQ(*db_->GetConfigKey("mint"), "false");
  ASSERT_TRUE(db_->SetConfigKey("mint", "true"));
  EXPECT_EQ(*db_->GetConfigKey("mint"), "true");
  EXPECT_EQ(writes(), 1);
  ASSERT_TRUE(db_->SetConfigKey("mint", "true"));
  EXPECT_EQ(writes(), 1);
  EXPECT_EQ(db_->GetAllConfig()->size(), 1u);
}

TEST_F(UserDbTest, TaskListsArePagedNewestFirstWithCounts) {
  MakeTask("u1", kTaskPublish, kStatusDone, 100);
  MakeTask("u2", kTaskPublish, kStatusRunning, 200);
  MakeTask("u3", kTaskPublish, kStatusFailed, 300);
  MakeTask("d1", kTaskDownload, kStatusDone, 110);
  MakeTask("d2", kTaskP2p, kStatusDone, 120);
  MakeTask("d3", kTaskDownload, kStatusPaused, 130);
  MakeTask("x1", kTaskCapture, kStatusDone, 140);
  MakeTask("o1", kTaskDownload, kStatusDone, 150, "other");

  struct Case {
    const char* name;
    platform::Result<Page<Task>> page;
    int64_t count;
    std::vector<std::string> ids;
  };
  Case cases[] = {
      {"uploading not done", db_->GetUploadingTaskList("acc", 2, 1, 10), 2, {"u3", "u2"}},
      {"uploading done", db_->GetUploadingTaskList("acc", 5, 1, 10), 1, {"u1"}},
      {"uploading page 2", db_->GetUploadingTaskList("acc", 0, 2, 1), 2, {"u2"}},
      {"downloads done", db_->GetDownloadTaskList("acc", 5, 1, 10), 2, {"d2", "d1"}},
      {"downloads not done", db_->GetDownloadTaskList("acc", 3, 1, 10), 1, {"d3"}},
      {"complete", db_->GetCompleteTaskList("acc", 1, 2), 3, {"d2", "d1"}},
  };
  for (auto& c : cases) {
    ASSERT_TRUE(c.page) << c.name;
    EXPECT_EQ(c.page->count, c.count) << c.name;
    std::vector<std::string> ids;
    for (auto& t : c.page->rows) ids.push_back(t.TaskId);
    EXPECT_EQ(ids, c.ids) << c.name;
  }
  EXPECT_EQ(*db_->CountUploadTaskByStatus("acc", 5), 1);
  EXPECT_EQ(*db_->CountUploadTaskByStatus("acc", 1), 2);
  EXPECT_EQ(*db_->CountDownloadTaskByStatus("acc", 5), 2);
  EXPECT_EQ(*db_->CountDownloadTaskByStatus("acc", 0), 1);
}

TEST_F(UserDbTest, TaskWritesTouchOnlyWhatTheySay) {
  Task t = MakeTask("t1", kTaskDownload, kStatusRunning, 100);
  t.Now = 500;
  t.Msg = "half";
  t.Process = 500;
  t.SpeedByte = 42;
  ASSERT_TRUE(db_->UpdateTask(t));
  EXPECT_GT(t.UpdateTime, 1600000000);
  auto stored = db_->GetTaskById("t1");
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->UpdateTime, t.UpdateTime);
  EXPECT_EQ((*stored)->SpeedByte, 42);

  Task stale = t;
  stale.SpeedByte = 7;
  stale.Status = kStatusFailed;
  ASSERT_TRUE(db_->ResetTask(stale));
  stored = db_->GetTaskById("t1");
  EXPECT_EQ((*stored)->Now, 0);
  EXPECT_EQ((*stored)->Msg, "");
  EXPECT_EQ((*stored)->Process, 0);
  EXPECT_EQ((*stored)->SpeedByte, 42);
  EXPECT_EQ((*stored)->Status, kStatusRunning);

  ASSERT_TRUE(db_->DelTaskById("t1"));
  EXPECT_FALSE(*db_->GetTaskById("t1"));
}

TEST_F(UserDbTest, CaptureTaskMatchesTheHashAsPlainText) {
  Task a = MakeTask("c1", kTaskCapture, kStatusRunning, 1);
  a.Content = R"({"data_hash":"QmAbc"})";
  ASSERT_TRUE(db_->UpdateTask(a));
  auto found = db_->GetCaptureTask("QmAbc", "acc");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->TaskId, "c1");
  for (const char* pattern : {"%", "Qm_bc", "%Abc"}) {
    auto none = db_->GetCaptureTask(pattern, "acc");
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none) << pattern;
  }
  EXPECT_FALSE(*db_->GetCaptureTask("QmAbc", "someone else"));
  ASSERT_TRUE(db_->DelRunningCapture());
  EXPECT_FALSE(*db_->GetTaskById("c1"));
}

TEST_F(UserDbTest, SmallTablesAnswerAsStated) {
  EXPECT_TRUE(*db_->InterestedSwitch("p1", "acc"));
  EXPECT_TRUE(db_->IsInterested("p1"));
  EXPECT_FALSE(*db_->InterestedSwitch("p1", "acc"));
  EXPECT_FALSE(db_->IsInterested("p1"));

  Contract c{.Name = "bob", .Note = "n", .Account = "addr-bob"};
  ASSERT_TRUE(db_->SaveContract(c));
  ASSERT_GT(c.Id, 0);
  c.Note = "changed";
  ASSERT_TRUE(db_->SaveContract(c));
  EXPECT_EQ((*db_->GetContractById(c.Id))->Note, "changed");
  ASSERT_TRUE(db_->DeleteContract(Contract{.Account = "addr-bob"}));
  EXPECT_FALSE(*db_->GetContractById(c.Id));
  EXPECT_TRUE(db_->DeleteContract(Contract{.Id = 999}));

  P2pMetaInfo m{.Hash = "ih"};
  ASSERT_TRUE(sql::Insert(db_->Engine(), m));
  ASSERT_TRUE(db_->UpdateP2pMetaInfoHash("ih", platform::Bytes{'d', 'e'}));
  ASSERT_TRUE(db_->UpdateP2pMetaInfoHash("absent", platform::Bytes{'x'}));
  auto got = db_->GetP2pMetaInfo("ih");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->Status, 1);
  EXPECT_EQ((*got)->MetaInfo, (platform::Bytes{'d', 'e'}));

  for (const char* p : {"/a", "/b", "/c"}) {
    DownloadPathHistory h{.Path = p};
    ASSERT_TRUE(sql::Insert(db_->Engine(), h));
  }
  auto hist = db_->GetDownloadPathHistory();
  ASSERT_TRUE(hist);
  ASSERT_EQ(hist->size(), 3u);
  EXPECT_EQ((*hist)[0].Path, "/c");
  ASSERT_TRUE(db_->DeleteDownloadPathHistoryById((*hist)[0].Id));
  EXPECT_EQ(db_->GetDownloadPathHistory()->size(), 2u);

  Task s1 = MakeTask("s1", kTaskPublish, kStatusDone, 1);
  s1.Hash = "h1";
  ASSERT_TRUE(db_->UpdateTask(s1));
  EXPECT_EQ(db_->GetSourceTask({"h1", "h2"})->size(), 1u);
  EXPECT_TRUE(db_->GetSourceTask({})->empty());
}

TEST_F(UserDbTest, LookupsByHashKeepTheirFilters) {
  auto withHash = [&](std::string id, int type, int status, std::string account = "acc") {
    Task t = MakeTask(std::move(id), type, status, 1, std::move(account));
    t.Hash = "QmH";
    ASSERT_TRUE(db_->UpdateTask(t));
  };
  withHash("pub", kTaskPublish, kStatusDone);
  withHash("dl-running", kTaskDownload, kStatusRunning);
  withHash("p2p-done", kTaskP2p, kStatusDone);
  withHash("dl-other", kTaskDownload, kStatusDone, "other");
  // Only a finished IPFS download of that account counts as downloaded.
  EXPECT_FALSE(*db_->GetTaskByHashAndAccount("acc", "QmH"));
  withHash("dl-done", kTaskDownload, kStatusDone);
  auto done = db_->GetTaskByHashAndAccount("acc", "QmH");
  ASSERT_TRUE(done && *done);
  EXPECT_EQ((*done)->TaskId, "dl-done");
  // By hash alone: any type of that account; none for a hash nobody has.
  auto any = db_->GetTaskByHash("other", "QmH");
  ASSERT_TRUE(any && *any);
  EXPECT_EQ((*any)->TaskId, "dl-other");
  EXPECT_FALSE(*db_->GetTaskByHash("acc", "QmNone"));
  EXPECT_FALSE(*db_->GetTaskByHash("nobody", "QmH"));

  SourceHash job{.Id = "job1", .Hash = "QmJ", .FilePath = "/v.mp4", .Status = 1, .CreateTime = 5};
  ASSERT_TRUE(sql::Insert(db_->Engine(), job));
  EXPECT_EQ((*db_->GetSourceHash("job1"))->Hash, "QmJ");
  EXPECT_FALSE(*db_->GetSourceHash("job2"));
  Contribute c{.DataHash = "QmH", .ContributeList = "a:600-b:400"};
  ASSERT_TRUE(sql::Insert(db_->Engine(), c));
  EXPECT_EQ((*db_->GetContribute("QmH"))->ContributeList, "a:600-b:400");
  EXPECT_FALSE(*db_->GetContribute("QmOther"));
  VideSearch v{.Path = "/films", .Content = "[]"};
  ASSERT_TRUE(sql::Insert(db_->Engine(), v));
  EXPECT_EQ((*db_->GetVideoSearch("/films"))->Content, "[]");
  EXPECT_FALSE(*db_->GetVideoSearch("/films/"));
}

TEST(NewUUIDTest, ThirtyTwoLowerHexDigitsThatDoNotRepeat) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string id = NewUUID();
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace client::db::user
