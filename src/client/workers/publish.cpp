// The publish worker (type 1). Its steps run in order and each records what it made in the
// task's content before the next begins, so a task reloaded after a stop or a restart resumes
// at the first step whose result is missing: the password group, the encrypted copy
// (video_path), the added copy (data_hash), the screenshots (pre_hash, tried once per run),
// the create-copyright transaction (next_id and status 6).
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include <re2/re2.h>

#include "client/chain/bridge.h"
#include "client/chain/resource.h"
#include "client/ipfs/api/api_client.h"
#include "client/task/content.h"
#include "client/util/aes/crypt.h"
#include "client/util/aes/video_cipher.h"
#include "client/util/path/path.h"
#include "client/util/video/video.h"
#include "client/workers/progress.h"
#include "client/workers/publish_steps.h"
#include "client/workers/workers.h"
#include "platform/crypto/random.h"
#include "platform/json/record.h"
#include "platform/process/process.h"
#include "platform/sql/orm.h"

namespace client::workers {

namespace fs = std::filesystem;
using db::user::kStatusRunning;
using db::user::kStatusWaitTx;

std::string NewPasswordGroup() {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  while (out.size() < 64) {
    auto bytes = platform::crypto::RandomBytes(96);
    for (uint8_t b : bytes) {
      // 248 = 4 × 62: bytes above it are dropped so every character is equally likely.
      if (b >= 248) continue;
      out.push_back(kChars[b % 62]);
      if (out.size() == 64) break;
    }
  }
  return out;
}

platform::Result<util::files::Files> FileTree(const std::string& path) {
  std::error_code ec;
  fs::path p(path);
  auto st = fs::status(p, ec);
  if (ec) return platform::Err("stat " + path + ": " + ec.message());
  util::files::Files f;
  f.name = util::path::Base(path);
  if (!fs::is_directory(st)) {
    auto size = fs::file_size(p, ec);
    if (ec) return platform::Err("stat " + path + ": " + ec.message());
    f.size = static_cast<int64_t>(size);
    return f;
  }
  f.is_dir = true;
  std::vector<std::string> names;
  for (fs::directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) return platform::Err("read " + path + ": " + ec.message());
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    auto sub = FileTree((p / n).string());
    if (!sub) return sub;
    f.size += sub->size;
    f.content.push_back(std::move(*sub));
  }
  return f;
}

namespace {

// Copies the file `src` to `dst` (which must not exist) as it is, a chunk at a time, asking
// `stopped` before each chunk: false when it said stop. What was written stays for the caller,
// which removes the whole destination.
platform::Result<bool> CopyPlain(const fs::path& src, const fs::path& dst, const std::function<bool()>& stopped) {
  std::error_code ec;
  // Only file contents are copied: opening a pipe or a device could wait without end.
  if (!fs::is_regular_file(src, ec)) return platform::Err("copy " + src.string() + ": not a regular file");
  std::ifstream in(src, std::ios::binary);
  if (!in) return platform::Err("copy " + src.string() + ": cannot open");
  if (fs::exists(dst, ec)) return platform::Err("copy " + src.string() + ": " + dst.string() + " exists");
  std::ofstream out(dst, std::ios::binary | std::ios::trunc);
  if (!out) return platform::Err("copy " + src.string() + ": cannot create " + dst.string());
  std::vector<char> buf(1 << 20);
  for (;;) {
    if (stopped()) return false;
    in.read(buf.data(), std::streamsize(buf.size()));
    const auto got = in.gcount();
    if (got > 0 && !out.write(buf.data(), got)) return platform::Err("copy " + src.string() + ": write failed");
    if (in.eof()) break;
    if (!in) return platform::Err("copy " + src.string() + ": read failed");
  }
  out.flush();
  if (!out) return platform::Err("copy " + src.string() + ": write failed");
  return true;
}

// Copies `src` to `dst` (which must not exist): video files get the encrypted copy under their
// "c"-prefixed extension, other files are copied as they are, folders are copied entry by
// entry. Stops between files and between the chunks of a file when `pause` ends (false), so a
// stop during a large video or folder takes effect at once; the caller removes what was made.
platform::Result<bool> CopyTree(const fs::path& src, const fs::path& dst, const std::string& group,
                                const platform::concurrency::Context& pause) {
  const auto stopped = [&pause] { return pause.Err().has_value(); };
  if (stopped()) return false;
  std::error_code ec;
  if (!fs::is_directory(src, ec)) {
    if (!util::video::IsVideo(src.filename().string())) return CopyPlain(src, dst, stopped);
    auto r = util::aes::CopyVideoCipher(src.string(), dst.string(), group, stopped);
    if (!r) return std::unexpected(r.error());
    return *r == util::aes::CopyEnd::kDone;
  }
  if (!fs::create_directory(dst, ec)) return platform::Err("create " + dst.string() + ": " + (ec ? ec.message() : "exists"));
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(src, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  if (ec) return platform::Err("read " + src.string() + ": " + ec.message());
  std::sort(entries.begin(), entries.end());
  for (const auto& e : entries) {
    const std::string name = e.filename().string();
    auto r = CopyTree(e, dst / util::video::CryptoVideoName(name), group, pause);
    if (!r || !*r) return r;
  }
  return true;
}

// The first video of a file or folder (name order, depth first); "" when there is none.
std::string FirstVideo(const fs::path& p) {
  std::error_code ec;
  if (!fs::is_directory(p, ec)) return util::video::IsVideo(p.filename().string()) ? p.string() : "";
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  std::sort(entries.begin(), entries.end());
  for (const auto& e : entries) {
    auto v = FirstVideo(e);
    if (!v.empty()) return v;
  }
  return "";
}

}  // namespace

platform::Result<double> VideoSeconds(const std::string& path) {
  auto out = platform::process::Run(util::video::ToolPath(), {"-hide_banner", "-i", path});
  if (!out) return std::unexpected(out.error());
  static const auto* kDuration = new RE2("Duration: (\\d+):(\\d\\d):(\\d\\d(?:\\.\\d+)?)");
  int h = 0, m = 0;
  double s = 0;
  if (!RE2::PartialMatch(out->output, *kDuration, &h, &m, &s)) return platform::Err("no duration in the video tool's output");
  return h * 3600.0 + m * 60.0 + s;
}

platform::Result<std::vector<std::string>> TakeScreenshots(const std::string& video, const std::string& folder) {
  auto secs = VideoSeconds(video);
  if (!secs) return std::unexpected(secs.error());
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return platform::Err("create " + folder + ": " + ec.message());
  std::vector<std::string> made;
  for (int i = 1; i <= 4; ++i) {
    const double at = *secs * (i * 20) / 100.0;
    const std::string out = (fs::path(folder) / (std::to_string(i) + ".jpg")).string();
    char when[32];
    std::snprintf(when, sizeof when, "%.3f", at);
    auto r = platform::process::Run(util::video::ToolPath(),
                                    {"-hide_banner", "-loglevel", "error", "-y", "-ss", when, "-i", video,
                                     "-frames:v", "1", "-vf", "scale=480:-2", out});
    if (!r) return std::unexpected(r.error());
    if (r->exit_code == 0 && fs::exists(out, ec) && fs::file_size(out, ec) > 0) made.push_back(out);
  }
  if (made.empty()) return platform::Err("the video tool made no frame");
  return made;
}

namespace {

// The content identifier of an add's last event ("/ipfs/<cid>").
std::string CidOf(const ipfs::api::AddEvent& e) {
  const std::string prefix = "/ipfs/";
  return e.Path.rfind(prefix, 0) == 0 ? e.Path.substr(prefix.size()) : e.Path;
}

int64_t ParseInt(const std::string& s) {
  try {
    size_t used = 0;
    int64_t v = std::stoll(s, &used);
    return used == s.size() ? v : 0;
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace

void RunPublish(task::RunningTask& t, const WorkerDeps& deps) {
  const auto& log = *deps.logger;
  Reporter rep(t, log);
  task::UploadTaskContent c;
  if (auto r = platform::json::Unmarshal(t.row.Content, c); !r) {
    rep.Fail("task content: " + r.error().Text());
    return;
  }
  if (!deps.ipfs || !deps.bridge || !deps.crypt) {
    rep.Fail(!deps.ipfs ? "ipfs node not started" : !deps.bridge ? "chain bridge not started" : "password cipher missing");
    return;
  }
  // Each step's result goes into the row before the next step begins.
  auto save = [&]() -> bool {
    auto text = platform::json::Marshal(c);
    if (!text) {
      rep.Fail("task content: " + text.error().Text());
      return false;
    }
    t.row.Content = *text;
    rep.Write();
    return true;
  };

  // 1. The wallet password, sealed by the route.
  auto pwd = deps.crypt->Decrypt(c.pwd);
  if (!pwd) {
    rep.Fail("密码解密失败");
    return;
  }
  const std::string password(pwd->begin(), pwd->end());
  t.row.Status = kStatusRunning;
  t.row.Msg.clear();
  rep.Write();

  // 2. The resource's password group.
  if (c.Group.size() != 64) {
    c.Group = NewPasswordGroup();
    if (!save()) return;
  }

  // 3. The encrypted copy in the upload folder, under a free name.
  if (c.video_path.empty()) {
    std::error_code ec;
    const fs::path src(c.file_path);
    auto st = fs::status(src, ec);
    if (ec || !fs::exists(st)) {
      rep.Fail("源文件不存在: " + c.file_path);
      return;
    }
    fs::create_directories(c.upload_dir, ec);
    const std::string name = util::video::CryptoVideoName(util::path::Base(c.file_path));
    std::string dst;
    if (fs::is_directory(st)) {
      dst = util::path::GetDirCountedPath((fs::path(c.upload_dir) / name).string());
    } else {
      const std::string ext = fs::path(name).extension().string();
      dst = util::path::GetFileCountedPath(c.upload_dir, name.substr(0, name.size() - ext.size()), ext);
    }
    auto copied = CopyTree(src, dst, c.Group, t.pause);
    if (!copied || !*copied) {
      fs::remove_all(dst, ec);  // a partial copy is never recorded, so nothing refers to it
      if (t.pause.Err()) return rep.Paused();
      rep.Fail(copied ? "copy stopped" : copied.error().Text());
      return;
    }
    c.video_path = dst;
    if (!save()) return;
  }

  auto tree = FileTree(c.video_path);
  if (!tree) {
    rep.Fail(tree.error().Text());
    return;
  }
  if (t.row.Total != tree->size) {
    t.row.Total = tree->size;
    rep.Write();
  }

  // 4. Add the copy, pinned, with byte progress.
  if (c.data_hash.empty()) {
    std::map<std::string, int64_t> perEntry;
    int64_t done = 0;
    auto added = deps.ipfs->Add(t.pause, c.video_path, false, [&](const ipfs::api::AddEvent& e) {
      if (e.Bytes <= 0) return;
      auto& seen = perEntry[e.Name];
      if (e.Bytes > seen) {
        done += e.Bytes - seen;
        seen = e.Bytes;
        rep.Bytes(done);
      }
    });
    if (t.pause.Err()) return rep.Paused();
    if (!added) {
      rep.Fail(added.error().Text());
      return;
    }
    if (!*added || CidOf(**added).empty()) {
      rep.Fail("add: no root in the node's answer");
      return;
    }
    c.data_hash = CidOf(**added);
    t.row.Hash = c.data_hash;
    rep.Bytes(tree->size, true);
    if (!save()) return;
  }

  {
    // 5. Screenshots of the first video, from the source (the copy's header is encrypted).
    if (c.pre_hash.empty()) {
      const std::string video = FirstVideo(c.file_path);
      std::error_code ec;
      const fs::path shots = fs::temp_directory_path(ec) / ("zuln-shots-" + t.row.TaskId);
      fs::remove_all(shots, ec);
      auto made = video.empty() ? platform::Result<std::vector<std::string>>(platform::Err("no video file"))
                                : TakeScreenshots(video, shots.string());
      if (!made) {
        log.Warn("screenshots", {{"task_id", t.row.TaskId}, {"err", made.error().Text()}});
      } else {
        auto pre = deps.ipfs->Add(t.pause, shots.string(), false);
        if (pre && *pre && !CidOf(**pre).empty()) {
          c.pre_hash = CidOf(**pre);
        } else if (!t.pause.Err()) {
          log.Warn("add screenshots", {{"task_id", t.row.TaskId}, {"err", pre ? "no root" : pre.error().Text()}});
        }
      }
      fs::remove_all(shots, ec);
      if (t.pause.Err()) return rep.Paused();
      if (!save()) return;
    }
  }

  // 6. The create-copyright transaction. A resource this account already registered counts as
  // sent (a run stopped after the broadcast).
  if (auto rel = chain::RelationCopyrightWithAccount(*deps.bridge, t.row.Account, c.data_hash); rel && *rel == 2) {
    rep.Done();
    return;
  }
  chain::CreateCopyrightReq req;
  req.account = t.row.Account;
  req.key_name = c.account;
  req.password = password;
  req.data_hash = c.data_hash;
  req.pre_hash = c.pre_hash;
  req.resource_type = kResourceType;
  req.coin = c.price + "kqz";
  req.name = c.title;
  req.files = *tree;
  req.size = tree->size;
  req.create_time = static_cast<int64_t>(std::time(nullptr));
  req.res_password = c.Group;
  req.charge_rate = c.charge_rate;
  req.finish_time = ParseInt(c.complete_time);
  req.publish_time = ParseInt(c.publish_time);
  req.author = c.author;
  req.origin_data_hash = c.raw_data_hash;
  req.classify_uid = ParseInt(c.classify_uid);
  req.ext = tree->is_dir ? "" : fs::path(c.video_path).extension().string();
  req.publish_price = c.publish_price + "kqz";
  auto sent = chain::CreateCopyright(*deps.bridge, req);
  if (!sent) {
    rep.Fail(sent.error().Text());
    return;
  }
  if (sent->txhash.empty()) {
    rep.Fail("create copyright: no transaction hash");
    return;
  }

  // 7. The watch of the transaction; this task waits for it.
  // The row names the watch before the watch exists: a watch that ends at once finds it and
  // its final status is not overwritten by this write.
  const std::string watchId = db::user::NewUUID();
  t.row.NextId = watchId;
  t.row.Status = kStatusWaitTx;
  t.row.SpeedByte = 0;
  t.row.LeftTime = 0;
  t.row.Process = 1000;
  rep.Write();
  if (auto r = t.engine->NewTxTask(t.row.Account, sent->txhash, kTxKindPublish, kPublishRemark, watchId); !r) {
    t.row.NextId.clear();
    rep.Fail(r.error().Text());
    return;
  }
  // The transaction is on its way whatever happens to the engine now, but a watch still queued
  // (2) when the engine stops never reaches the dispatcher, and no start reloads queued watches:
  // this task would wait at 6 for ever. Marked running while still queued (the dispatcher marks
  // it so itself when it takes it), the watch is reloaded with the account's unfinished watches
  // at the next start. The engine stops while this step runs when the program ends during the
  // send, which does not heed the pause.
  db::user::Task mark;
  mark.Status = kStatusRunning;
  if (auto r = platform::sql::UpdateWhere(t.engine->Db().Engine(), mark, {"status"},
                                          platform::sql::Where("task_id = ? AND status = ?", watchId,
                                                               db::user::kStatusQueued));
      !r) {
    log.Error("mark the watch running", {{"task_id", watchId}, {"err", r.error().Text()}});
  }
}

}  // namespace client::workers
