// The IPFS download (type 2) and the screenshot download (type 4).
#include <filesystem>
#include <ostream>
#include <streambuf>

#include "client/ipfs/api/api_client.h"
#include "client/task/content.h"
#include "client/workers/contribute.h"
#include "client/workers/progress.h"
#include "client/workers/workers.h"
#include "ipfs/httpapi/api.h"
#include "platform/json/record.h"

namespace client::workers {

namespace fs = std::filesystem;
using db::user::kStatusRunning;

namespace {

// Reads the "下载进度 <bytes>" lines that the archive extraction writes and hands each count on.
class ProgressLines : public std::streambuf {
 public:
  explicit ProgressLines(std::function<void(int64_t)> fn) : fn_(std::move(fn)) {}

 protected:
  int_type overflow(int_type c) override {
    if (c == traits_type::eof()) return traits_type::not_eof(c);
    Put(static_cast<char>(c));
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    for (std::streamsize i = 0; i < n; ++i) Put(s[i]);
    return n;
  }

 private:
  void Put(char c) {
    if (c != '\n') {
      if (line_.size() < 256) line_ += c;
      return;
    }
    auto sp = line_.rfind(' ');
    if (sp != std::string::npos) {
      try {
        fn_(std::stoll(line_.substr(sp + 1)));
      } catch (const std::exception&) {
      }
    }
    line_.clear();
  }
  std::function<void(int64_t)> fn_;
  std::string line_;
};

// Gets `hash` into `path` with byte progress. True when it finished, false when the pause
// came first; the error otherwise.
platform::Result<bool> Fetch(task::RunningTask& t, const WorkerDeps& deps, Reporter& rep, const std::string& hash,
                             const std::string& path) {
  std::error_code ec;
  const fs::path target(path);
  // The path was free when the task was made; what a stopped run left there is ours.
  fs::remove_all(target, ec);
  if (target.has_parent_path()) fs::create_directories(target.parent_path(), ec);
  if (ec) return platform::Err("create " + target.parent_path().string() + ": " + ec.message());
  auto res = deps.ipfs->Http().Request("get", {hash}).Send(t.pause);
  if (t.pause.Err()) return false;
  if (!res) return std::unexpected(res.error());
  if (res->Error) return platform::Err(res->Error->Message);
  ProgressLines lines([&](int64_t n) { rep.Bytes(n); });
  std::ostream out(&lines);
  auto r = ipfs::api::ExtractGetArchive(*res->Output, path, out);
  if (t.pause.Err()) {
    (void)res->Cancel();
    return false;
  }
  if (!r) {
    (void)res->Cancel();
    return std::unexpected(r.error());
  }
  return true;
}

void RunGet(task::RunningTask& t, const WorkerDeps& deps, bool contribution) {
  Reporter rep(t, *deps.logger);
  task::DownloadTaskContent c;
  if (auto r = platform::json::Unmarshal(t.row.Content, c); !r) {
    rep.Fail("task content: " + r.error().Text());
    return;
  }
  if (!deps.ipfs) {
    rep.Fail("ipfs node not started");
    return;
  }
  // The path is removed and rewritten: it must name an entry inside a folder, never a folder
  // such as "/" or ".." itself.
  const fs::path where(c.download_path);
  const std::string leaf = where.filename().string();
  if (c.data_hash.empty() || leaf.empty() || leaf == "." || leaf == ".." || !where.has_parent_path()) {
    rep.Fail("task content: no data_hash or no download_path inside a folder");
    return;
  }
  t.row.Status = kStatusRunning;
  t.row.Msg.clear();
  rep.Write();
  auto got = Fetch(t, deps, rep, c.data_hash, c.download_path);
  if (!got) {
    if (t.pause.Err()) return rep.Paused();
    rep.Fail(got.error().Text());
    return;
  }
  if (!*got) {
    rep.Paused();
    return;
  }
  if (contribution) {
    auto row = WriteContribution(t.pause, *deps.ipfs, t.engine->Db(), c.data_hash, c.creator, deps.supplier);
    if (!row) {
      if (t.pause.Err()) return rep.Paused();
      // The files are complete; a buy without the row pays the creator alone.
      deps.logger->Error("contribution row", {{"task_id", t.row.TaskId}, {"err", row.error().Text()}});
    }
  }
  rep.Done();
}

}  // namespace

void RunDownload(task::RunningTask& t, const WorkerDeps& deps) { RunGet(t, deps, true); }
void RunCapture(task::RunningTask& t, const WorkerDeps& deps) { RunGet(t, deps, false); }

}  // namespace client::workers
