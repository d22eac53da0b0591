#include "client/api/resources.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <system_error>

#include "chain/db/dht/bencode.h"
#include "client/api/binder.h"
#include "client/api/envelope.h"
#include "client/api/sysinfo.h"
#include "client/chain/account.h"
#include "client/chain/bridge.h"
#include "client/chain/copyright.h"
#include "client/chain/resource.h"
#include "client/chain/search.h"
#include "client/core/globals.h"
#include "client/task/content.h"
#include "client/task/engine.h"
#include "client/util/aes/crypt.h"
#include "client/util/ecode/ecode.h"
#include "client/util/files/files.h"
#include "client/util/path/path.h"
#include "client/util/strings/strings.h"
#include "client/util/time/time.h"
#include "client/util/video/video.h"
#include "platform/concurrency/context.h"
#include "platform/concurrency/thread.h"
#include "platform/encoding/base58.h"
#include "platform/gotext/strconv.h"
#include "platform/sql/orm.h"
#include "util/decimal/decimal.h"

namespace client::api {

namespace http = platform::http;
namespace ecode = util::ecode;
namespace cc = platform::concurrency;
namespace fs = std::filesystem;
namespace pj = platform::json;
using db::user::Task;
using platform::Error;
using platform::Result;

// ---------------------------------------------------------------- pure pieces

namespace resources {

std::string FilePrice(int64_t n) {
  // Whole hundredths, so the price is exact: one for every started block of ten.
  int64_t cents = 1;
  if (n > 10) cents = n / 10 + (n % 10 != 0 ? 1 : 0);
  std::string text = std::to_string(cents / 100);
  int64_t frac = cents % 100;
  if (frac != 0) {
    char buf[4];
    std::snprintf(buf, sizeof buf, "%02d", static_cast<int>(frac));
    std::string f = buf;
    while (!f.empty() && f.back() == '0') f.pop_back();
    text += "." + f;
  }
  return text;
}

namespace {

bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// "YYYY-MM-DDTHH:MM:SS[.fraction]Z" as nanoseconds since the epoch.
Result<int64_t> ParseBlockTime(std::string_view s) {
  int y, mo, d, h, mi, se;
  if (!Digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
      !Digits(s, 8, 2, d) || s[10] != 'T' || !Digits(s, 11, 2, h) || s[13] != ':' || !Digits(s, 14, 2, mi) ||
      s[16] != ':' || !Digits(s, 17, 2, se)) {
    return platform::Err("parsing time \"" + std::string(s) + "\": bad layout");
  }
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int64_t scale = 100000000;
    size_t start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return platform::Err("parsing time \"" + std::string(s) + "\": bad fraction");
  }
  if (pos + 1 != s.size() || s[pos] != 'Z') return platform::Err("parsing time \"" + std::string(s) + "\": bad zone");
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 59) {
    return platform::Err("parsing time \"" + std::string(s) + "\": out of range");
  }
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = se;
  const int64_t secs = static_cast<int64_t>(timegm(&tm));
  return secs * 1'000'000'000 + nanos;
}

}  // namespace

Result<int64_t> BlocksBehind(const std::string& height, const std::string& time,
                             std::chrono::system_clock::time_point now) {
  auto t = ParseBlockTime(time);
  if (!t) return std::unexpected(t.error());
  const int64_t now_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  const double age = static_cast<double>(now_ns - *t) / 1e9;
  // The lag is rounded to one place through its printed form, as the estimate always did.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", age - 30);
  const double lag = std::strtod(buf, nullptr);
  auto h = platform::gotext::ParseFloat(height, 64);
  if (!h) return std::unexpected(h.error());
  const double local = std::trunc(*h);
  const int64_t remote = static_cast<int64_t>(std::floor(lag / 30) + local);
  return remote - static_cast<int64_t>(local);
}

std::string SafeSaveName(const std::string& name, const std::string& fallback) {
  std::string out = name;
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || u < 0x20 || u == 0x7f) c = '_';
  }
  if (out.empty() || out == "." || out == "..") return fallback;
  return out;
}

namespace {

// Entry names of a folder in byte order; false when it cannot be listed.
bool ListNames(int dirfd_owned, std::vector<std::string>& names) {
  DIR* dir = fdopendir(dirfd_owned);
  if (dir == nullptr) {
    ::close(dirfd_owned);
    return false;
  }
  while (dirent* e = readdir(dir)) {
    const char* n = e->d_name;
    if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
    names.emplace_back(n);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return true;
}

}  // namespace

bool CheckFile(const std::string& path, const util::plog::Logger& log) {
  struct stat st;
  // A link is probed as a file: the check never walks into a linked folder, so links back up
  // the tree (two of them already double the walk at every level) cannot make it run forever.
  if (::lstat(path.c_str(), &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) {
    std::vector<std::string> names;
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) (void)ListNames(fd, names);
    for (const auto& n : names) {
      const std::string child = path + "/" + n;
      if (!CheckFile(child, log)) {
        log.Error("file magic number", {{"path", child}});
        return false;
      }
    }
    return true;
  }
  auto r = util::video::CheckVideo(path);
  if (!r) {
    log.Error("check video error", {{"err", r.error().Text()}});
    return false;
  }
  return *r;
}

namespace {

struct TreeFail {};

// Builds the node of `name` inside the folder `parent_fd` (or the path itself when the fd is
// AT_FDCWD). Throws nothing; a failure is reported through `ok`.
bool BuildNode(int parent_fd, const std::string& rel, const std::string& name, DirStruct& node,
               const util::plog::Logger& log, std::string* top_err) {
  struct stat st;
  if (::fstatat(parent_fd, rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    const std::string e = std::error_code(errno, std::generic_category()).message();
    log.Error("lstat " + rel + ": " + e);
    if (top_err) *top_err = "lstat " + rel + ": " + e;
    return false;
  }
  node.name = name;
  node.content.emplace();
  if (S_ISDIR(st.st_mode)) {
    node.is_dir = true;
    const int fd = ::openat(parent_fd, rel.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    std::vector<std::string> names;
    if (fd < 0 || !ListNames(::dup(fd), names)) {
      const std::string e = std::error_code(errno, std::generic_category()).message();
      if (fd >= 0) ::close(fd);
      log.Error("open " + rel + ": " + e);
      if (top_err) *top_err = "open " + rel + ": " + e;
      return false;
    }
    node.content->reserve(names.size());
    bool ok = true;
    for (const auto& n : names) {
      DirStruct child;
      if (!BuildNode(fd, n, n, child, log, nullptr)) {
        ok = false;
        break;
      }
      node.size += child.size;
      node.content->push_back(std::move(child));
    }
    ::close(fd);
    if (!ok) {
      if (top_err) *top_err = "";
      return false;
    }
    return true;
  }
  if (!util::video::IsVideo(name)) {
    if (top_err) *top_err = "";
    return false;
  }
  node.size = static_cast<int64_t>(st.st_size);
  return true;
}

}  // namespace

Result<DirStruct> GetDirStruct(const std::string& path, const util::plog::Logger& log) {
  // The file system would read the path only up to a NUL (and look at another file, or at "").
  if (path.find('\0') != std::string::npos) return platform::Err("the path must not contain NUL characters");
  DirStruct top;
  std::string err = "";
  if (!BuildNode(AT_FDCWD, path, util::path::Base(path), top, log, &err)) {
    // A failure at the top path itself is answered with its text; anything deeper (a file that
    // is not a video, an unreadable entry) is the file-type error.
    if (!err.empty()) return platform::Err(err);
    return platform::Err(ecode::FileTypeErr.AsError());
  }
  return top;
}

}  // namespace resources

// ---------------------------------------------------------------- records

namespace {

using resources::DirStruct;

struct HashStatusRes {
  int32_t status = 0;
  std::string err;
  static constexpr auto JsonFields() {
    return pj::Fields("source.HashStatusRes", pj::Field("status", &HashStatusRes::status),
                      pj::Field("err", &HashStatusRes::err));
  }
};

struct UploadTaskRes {
  std::string task_id, title;
  int32_t process = 0;
  int64_t size = 0, left_time = 0;
  int32_t status = 0;
  std::string dir_path, msg;
  static constexpr auto JsonFields() {
    using R = UploadTaskRes;
    return pj::Fields("source.uploadTask", pj::Field("task_id", &R::task_id), pj::Field("title", &R::title),
                      pj::Field("process", &R::process), pj::Field("size", &R::size),
                      pj::Field("left_time", &R::left_time), pj::Field("status", &R::status),
                      pj::Field("dir_path", &R::dir_path), pj::Field("msg", &R::msg));
  }
};

struct UploadingRes {
  int64_t per_page = 0, total = 0;
  std::optional<std::vector<UploadTaskRes>> data;
  static constexpr auto JsonFields() {
    using R = UploadingRes;
    return pj::Fields("source.uploadingRes", pj::Field("per_page", &R::per_page), pj::Field("total", &R::total),
                      pj::Field("data", &R::data));
  }
};

struct DownloadTaskRes {
  std::string task_id, data_hash, title;
  int32_t process = 0;
  int64_t size = 0, left_time = 0;
  int32_t status = 0;
  std::string dir_path;
  int64_t speed = 0;
  int32_t type = 0;
  std::string msg;
  static constexpr auto JsonFields() {
    using R = DownloadTaskRes;
    return pj::Fields("source.downloadTask", pj::Field("task_id", &R::task_id), pj::Field("data_hash", &R::data_hash),
                      pj::Field("title", &R::title), pj::Field("process", &R::process), pj::Field("size", &R::size),
                      pj::Field("left_time", &R::left_time), pj::Field("status", &R::status),
                      pj::Field("dir_path", &R::dir_path), pj::Field("speed", &R::speed), pj::Field("type", &R::type),
                      pj::Field("msg", &R::msg));
  }
};

struct DownloadRes {
  int64_t per_page = 0, total = 0;
  std::optional<std::vector<DownloadTaskRes>> data;
  static constexpr auto JsonFields() {
    using R = DownloadRes;
    return pj::Fields("source.downloadRes", pj::Field("per_page", &R::per_page), pj::Field("total", &R::total),
                      pj::Field("data", &R::data));
  }
};

struct CaptureRes {
  int32_t process = 0, status = 0;
  std::optional<std::vector<std::string>> images;
  static constexpr auto JsonFields() {
    using R = CaptureRes;
    return pj::Fields("source.CaptureRes", pj::Field("process", &R::process), pj::Field("status", &R::status),
                      pj::Field("images", &R::images));
  }
};

struct FileNode {
  bool is_dir = false;
  int64_t size = 0;
  std::string name;
  std::optional<std::vector<FileNode>> content;
  static FileNode From(const util::files::Files& f) {
    FileNode n{f.is_dir, f.size, f.name, std::vector<FileNode>{}};
    for (const auto& c : f.content) n.content->push_back(From(c));
    return n;
  }
  static constexpr auto JsonFields() {
    return pj::Fields("utils.Files", pj::Field("is_dir", &FileNode::is_dir), pj::Field("size", &FileNode::size),
                      pj::Field("name", &FileNode::name), pj::Field("content", &FileNode::content));
  }
};

struct SourceInfo2 {
  std::string finish_time, publish_time, author, hash, name, charge_rate, price, token;
  int64_t create_time = 0;
  std::string creator;
  int64_t publisher = 0;
  std::string payment;
  int64_t size = 0;
  std::string pre_hash;
  std::optional<std::vector<FileNode>> files = std::vector<FileNode>{};
  std::string flag, status, publish_price;
  int64_t sell_times = 0, torrent_num = 0;
  std::string location;
  bool is_seed = false;
  static constexpr auto JsonFields() {
    using R = SourceInfo2;
    return pj::Fields(
        "structs.SourceInfo2", pj::Field("finish_time", &R::finish_time), pj::Field("publish_time", &R::publish_time),
        pj::Field("author", &R::author), pj::Field("hash", &R::hash), pj::Field("name", &R::name),
        pj::Field("charge_rate", &R::charge_rate), pj::Field("price", &R::price), pj::Field("token", &R::token),
        pj::Field("create_time", &R::create_time), pj::Field("creator", &R::creator),
        pj::Field("publisher", &R::publisher), pj::Field("payment", &R::payment), pj::Field("size", &R::size),
        pj::Field("pre_hash", &R::pre_hash), pj::Field("files", &R::files), pj::Field("flag", &R::flag),
        pj::Field("status", &R::status), pj::Field("publish_price", &R::publish_price),
        pj::Field("sell_times", &R::sell_times), pj::Field("torrent_num", &R::torrent_num),
        pj::Field("location", &R::location), pj::Field("is_seed", &R::is_seed));
  }
};

struct BuyerRes {
  std::string buyer;
  int64_t time = 0;
  static constexpr auto JsonFields() {
    return pj::Fields("structs.ApiReturnSourceBuyHistoryBuyer", pj::Field("buyer", &BuyerRes::buyer),
                      pj::Field("time", &BuyerRes::time));
  }
};

struct LinkRes {
  std::string hash, name;
  uint64_t size = 0;
  static constexpr auto JsonFields() {
    return pj::Fields("source.Link", pj::Field("hash", &LinkRes::hash), pj::Field("name", &LinkRes::name),
                      pj::Field("size", &LinkRes::size));
  }
};

struct IpfsRes {
  std::optional<std::vector<LinkRes>> link = std::vector<LinkRes>{};
  std::optional<std::vector<std::string>> peers = std::vector<std::string>{};
  static constexpr auto JsonFields() {
    return pj::Fields("source.IpfsRes", pj::Field("link", &IpfsRes::link), pj::Field("peers", &IpfsRes::peers));
  }
};

struct MySourceEntry {
  std::string datahash, title, price, token, createTimeStamp, resourceType, downloadNum, size, id, status;
  bool is_dir = false;
  std::string task_id;
  static constexpr auto JsonFields() {
    using R = MySourceEntry;
    return pj::Fields("source.Source", pj::Field("datahash", &R::datahash), pj::Field("title", &R::title),
                      pj::Field("price", &R::price), pj::Field("token", &R::token),
                      pj::Field("createTimeStamp", &R::createTimeStamp), pj::Field("resourceType", &R::resourceType),
                      pj::Field("downloadNum", &R::downloadNum), pj::Field("size", &R::size), pj::Field("id", &R::id),
                      pj::Field("status", &R::status), pj::Field("is_dir", &R::is_dir),
                      pj::Field("task_id", &R::task_id));
  }
};

struct MySourceRes {
  int64_t total = 0, per_page = 0;
  std::optional<std::vector<MySourceEntry>> data = std::vector<MySourceEntry>{};
  static constexpr auto JsonFields() {
    return pj::Fields("source.MySourceRes", pj::Field("total", &MySourceRes::total),
                      pj::Field("per_page", &MySourceRes::per_page), pj::Field("data", &MySourceRes::data));
  }
};

struct MySourceAsideRes {
  int64_t publish_count = 0, buy_count = 0, upload_count = 0, download_count = 0, complete_count = 0;
  static constexpr auto JsonFields() {
    using R = MySourceAsideRes;
    return pj::Fields("source.mySourceAside", pj::Field("publish_count", &R::publish_count),
                      pj::Field("buy_count", &R::buy_count), pj::Field("upload_count", &R::upload_count),
                      pj::Field("download_count", &R::download_count), pj::Field("complete_count", &R::complete_count));
  }
};

// ---------------------------------------------------------------- requests

struct HashReq : ReqLoginBase {
  std::string File;
  static constexpr auto FormFields() {
    return std::tuple_cat(ReqBase::FormFields(), form::Fields(form::Field("file", &HashReq::File)));
  }
};

struct HashStatusReq : ReqLoginBase {
  std::string HashId;
  static constexpr auto FormFields() {
    return std::tuple_cat(ReqBase::FormFields(), form::Fields(form::Field("hash_id", &HashStatusReq::HashId)));
  }
};

struct PublishReq : ReqLoginBase {
  std::string HashId, Price, Pwd, SourceName, ChargeRate, SourceCompleteTime, SourcePublishTime, Author, ClassifyUid,
      PublishPrice;
  db::user::SourceHash Job;
  static constexpr auto FormFields() {
    using R = PublishReq;
    return std::tuple_cat(
        ReqBase::FormFields(),
        form::Fields(form::Field("hash_id", &R::HashId), form::Field("price", &R::Price), form::Field("pwd", &R::Pwd),
                     form::Field("source_name", &R::SourceName),
                     form::Field("charge_rate", &R::ChargeRate).Default("0.02"),
                     form::Field("finish_time", &R::SourceCompleteTime),
                     form::Field("publish_time", &R::SourcePublishTime), form::Field("author", &R::Author),
                     form::Field("classify_uid", &R::ClassifyUid).Default("0"),
                     form::Field("publish_price", &R::PublishPrice)));
  }
};

struct TaskIdReq : ReqLoginBase {
  std::string TaskId;
  static constexpr auto FormFields() {
    return std::tuple_cat(ReqBase::FormFields(), form::Fields(form::Field("task_id", &TaskIdReq::TaskId).Required()));
  }
};

struct DownloadReq : ReqLoginBase {
  std::string FilePath;
  bool IsCopyRight = false;
  std::string DataHash;
  bool IsCapture = false;
  static constexpr auto FormFields() {
    using R = DownloadReq;
    return std::tuple_cat(ReqBase::FormFields(),
                          form::Fields(form::Field("file_path", &R::FilePath),
                                       form::Field("is_copyright", &R::IsCopyRight),
                                       form::Field("data_hash", &R::DataHash), form::Field("is_capture", &R::IsCapture)));
  }
};

struct DataHashReq : ReqLoginBase {
  std::string DataHash;
  static constexpr auto FormFields() {
    return std::tuple_cat(ReqBase::FormFields(),
                          form::Fields(form::Field("data_hash", &DataHashReq::DataHash).Required()));
  }
};

struct InfoWithCreatorReq : ReqLoginBase {
  std::string TaskId;
  static constexpr auto FormFields() {
    return std::tuple_cat(ReqBase::FormFields(), form::Fields(form::Field("task_id", &InfoWithCreatorReq::TaskId)));
  }
};

struct IpfsReq : ReqBase {
  std::string SourceHash;
  static constexpr auto FormFields() {
    return std::tuple_cat(ReqBase::FormFields(), form::Fields(form::Field("source_hash", &IpfsReq::SourceHash)));
  }
};

struct MySourceReq : ReqLoginBase {
  std::string SourceType;
  static constexpr auto FormFields() {
    return std::tuple_cat(ReqBase::FormFields(),
                          form::Fields(form::Field("source_type", &MySourceReq::SourceType).Required()));
  }
};

struct FilesInfoReq : ReqLoginBase {
  std::string AbsPath;
  static constexpr auto FormFields() {
    return std::tuple_cat(ReqBase::FormFields(), form::Fields(form::Field("abs_path", &FilesInfoReq::AbsPath).Required()));
  }
};

struct EditReq : ReqLoginBase {
  std::string DataHash, SourceName, Price, ChargeRate, Pwd, SourceCompleteTime, SourcePublishTime, Author;
  static constexpr auto FormFields() {
    using R = EditReq;
    return std::tuple_cat(
        ReqBase::FormFields(),
        form::Fields(form::Field("data_hash", &R::DataHash).Required(), form::Field("source_name", &R::SourceName),
                     form::Field("price", &R::Price), form::Field("charge_rate", &R::ChargeRate),
                     form::Field("pwd", &R::Pwd), form::Field("finish_time", &R::SourceCompleteTime),
                     form::Field("publish_time", &R::SourcePublishTime), form::Field("author", &R::Author)));
  }
};

struct HashPwdReq : ReqLoginBase {
  std::string DataHash, Pwd;
  static constexpr auto FormFields() {
    return std::tuple_cat(ReqBase::FormFields(),
                          form::Fields(form::Field("data_hash", &HashPwdReq::DataHash).Required(),
                                       form::Field("pwd", &HashPwdReq::Pwd).Required()));
  }
};

// ---------------------------------------------------------------- helpers

Error NoBridge() { return Error("chain bridge not started"); }
Error NoEngine() { return Error("task engine not started"); }

int64_t IntOrZero(const std::string& s) {
  auto v = platform::gotext::ParseInt(s, 10, 64);
  return v ? *v : 0;
}

int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The chain-sync check of the hashing and publish routes.
Result<void> SyncCheck(const Services& s) {
  if (!s.bridge) return platform::Err(ecode::IoReaderErr.AsError());
  auto head = chain::block::Info(*s.bridge);
  if (!head) return platform::Err(ecode::IoReaderErr.AsError());
  auto behind = resources::BlocksBehind(head->height, head->time, std::chrono::system_clock::now());
  if (!behind) return platform::Err(ecode::IoReaderErr.AsError());
  if (*behind >= resources::kMaxBlocksBehind) return platform::Err(ecode::SyncErr.AsError());
  return {};
}

// A time text of the publish and edit routes: empty or "0" is `missing`, a text that is not a
// decimal 64-bit integer `invalid`.
Result<void> CheckTimeText(const std::string& t, const ecode::Code& missing, const ecode::Code& invalid) {
  if (t.empty() || t == "0") return platform::Err(missing.AsError());
  if (!platform::gotext::ParseInt(t, 10, 64)) return platform::Err(invalid.AsError());
  return {};
}

// The task of the selected account with that id and type, for the routes that may act only on
// the account's own tasks of one kind.
Result<Task> OwnTask(const Services& s, const std::string& account, const std::string& task_id, int type) {
  const auto* db = s.Db();
  if (db == nullptr) return platform::Err(ecode::DbErr.AsError());
  auto t = db->GetTaskById(task_id);
  if (!t) return platform::Err(ecode::DbErr.AsError());
  if (!*t) return platform::Err(ecode::TaskNotExistErr.AsError());
  if (type != 0 && ((*t)->Type != type || (*t)->Account != account)) {
    return platform::Err(ecode::TaskNotExistErr.AsError());
  }
  return std::move(**t);
}

// ---------------------------------------------------------------- the group

class ResourceGroup {
 public:
  explicit ResourceGroup(const Services& s) : s_(s) { std::tie(stop_, cancel_) = cc::WithCancel(cc::Background()); }
  ~ResourceGroup() {
    cancel_();
    jobs_.JoinAll();
  }

  void Hash(http::Request& req, http::ResponseWriter& w);
  void HashStatus(http::Request& req, http::ResponseWriter& w);
  void Publish(http::Request& req, http::ResponseWriter& w);
  void UploadingList(http::Request& req, http::ResponseWriter& w);
  void StartPublish(http::Request& req, http::ResponseWriter& w);
  void StopPublish(http::Request& req, http::ResponseWriter& w);
  void RemovePublish(http::Request& req, http::ResponseWriter& w);

  void Download(http::Request& req, http::ResponseWriter& w);
  void DownloadList(http::Request& req, http::ResponseWriter& w);
  void StartDownload(http::Request& req, http::ResponseWriter& w, bool restart);
  void PreStatus(http::Request& req, http::ResponseWriter& w);

  void HashInfo(http::Request& req, http::ResponseWriter& w);
  void InfoWithCreator(http::Request& req, http::ResponseWriter& w);
  void Ipfs(http::Request& req, http::ResponseWriter& w);
  void HashBuyers(http::Request& req, http::ResponseWriter& w);
  void MySource(http::Request& req, http::ResponseWriter& w);
  void MySourceAside(http::Request& req, http::ResponseWriter& w);

  void FilesInfo(http::Request& req, http::ResponseWriter& w);

  void Edit(http::Request& req, http::ResponseWriter& w);
  void Buy(http::Request& req, http::ResponseWriter& w);
  void Delete(http::Request& req, http::ResponseWriter& w);

 private:
  void GetHash(db::user::SourceHash job);
  Result<std::string> DownloadIpfs(const DownloadReq& rec, const std::string& task_id);
  Result<std::string> DownloadTorrent(const DownloadReq& rec, const std::string& task_id);
  void RememberFolder(const std::string& path);
  Result<void> CollectLinks(const std::string& cid, std::vector<LinkRes>& out, int depth);

  const Services& s_;
  cc::Context stop_;
  cc::CancelFunc cancel_;
  cc::ThreadGroup jobs_;
};

// ---- publishing

void ResourceGroup::Hash(http::Request& req, http::ResponseWriter& w) {
  HashReq rec;
  if (auto r = ParseReqForm(req, rec, s_.Db()); !r) return ErrorRes(w, r.error());
  if (rec.File.empty()) return ErrorRes(w, ecode::FileNotFoundErr.AsError());
  if (auto r = SyncCheck(s_); !r) return ErrorRes(w, r.error());
  if (!resources::CheckFile(rec.File, s_.Log())) return ErrorRes(w, ecode::FileTypeErr.AsError());
  const auto* db = s_.Db();
  if (db == nullptr) return ErrorRes(w, ecode::DbErr.AsError());
  db::user::SourceHash job;
  job.Id = db::user::NewUUID();
  job.FilePath = rec.File;
  job.Status = 0;
  job.CreateTime = NowUnix();
  if (auto r = platform::sql::Insert(db->Engine(), job); !r) {
    s_.Log().Error("source hash insert", {{"err", r.error().Text()}});
    return ErrorRes(w, ecode::DbErr.AsError());
  }
  jobs_.Go("source-hash", [this, job] { GetHash(job); });
  SuccessRes(w, job.Id);
}

void ResourceGroup::GetHash(db::user::SourceHash job) {
  constexpr const char* kNoPath = "资源文件路径获取失败";
  auto [ctx, cancel] = cc::WithTimeout(stop_, std::chrono::seconds(300));
  if (!s_.ipfs) {
    job.Status = -1;
    job.Err = "ipfs node not started";
  } else {
    auto r = s_.ipfs->Add(ctx, job.FilePath, true);
    if (!r) {
      job.Status = -1;
      job.Err = r.error().Text();
    } else if (!*r || (*r)->Path.empty()) {
      job.Status = -1;
      job.Err = kNoPath;
    } else {
      const std::string& p = (*r)->Path;
      job.Status = 1;
      job.Hash = p.substr(p.rfind('/') + 1);
    }
  }
  cancel();
  const auto* db = s_.Db();
  if (db == nullptr) return;
  auto u = platform::sql::Update(db->Engine(), job, {"status", "hash", "err"});
  if (!u) s_.Log().Error("getHash", {{"err", u.error().Text()}});
}

void ResourceGroup::HashStatus(http::Request& req, http::ResponseWriter& w) {
  HashStatusReq rec;
  if (auto r = ParseReqForm(req, rec, s_.Db()); !r) return ErrorRes(w, r.error());
  auto job = s_.Db()->GetSourceHash(rec.HashId);
  if (!job) return ErrorRes(w, ecode::DbErr.AsError());
  if (!*job) return ErrorRes(w, ecode::InvalidParams.AsError());
  SuccessRes(w, HashStatusRes{(*job)->Status, (*job)->Err});
}

void ResourceGroup::Publish(http::Request& req, http::ResponseWriter& w) {
  PublishReq rec;
  if (auto r = ParseReqForm(req, rec, s_.Db()); !r) return ErrorRes(w, r.error());
  const auto* db = s_.Db();
  // Validity checks, in order.
  if (auto r = SyncCheck(s_); !r) return ErrorRes(w, r.error());
  if (rec.SourceName.size() > 60) return ErrorRes(w, ecode::SourceNameLenError.AsError());
  auto job = db->GetSourceHash(rec.HashId);
  if (!job) return ErrorRes(w, ecode::DbErr.AsError());
  if (!*job) return ErrorRes(w, ecode::InvalidParams.AsError());
  rec.Job = **job;
  // A job still computing or failed has no hash: publishing it would register an empty one.
  if (rec.Job.Status != 1 || rec.Job.Hash.empty()) return ErrorRes(w, ecode::InvalidParams.AsError());
  std::error_code ec;
  (void)fs::status(rec.Job.FilePath, ec);
  if (ec || !fs::exists(rec.Job.FilePath, ec)) return ErrorRes(w, ecode::OpenFileErr.AsError());

  if (core::IsRepoPathChange.load()) return ErrorRes(w, ecode::RepoPathChanged.AsError());
  const chain::Bridge& b = *s_.bridge;  // the sync check above needed it
  auto existing = chain::GetCopyrightByRawDataHash(b, rec.Job.Hash);
  if (!existing) return ErrorRes(w, existing.error());
  if (existing->status == "1") return ErrorRes(w, ecode::SourceExistedErr.AsError());
  if (auto r = chain::VerifyPassword(b, rec.User.Name, rec.Pwd); !r) return ErrorRes(w, ecode::PasswordErr.AsError());
  auto balances = chain::BankBalances(b, rec.User.Address);
  if (!balances) return ErrorRes(w, ecode::CallChainErr.AsError());
  auto space = chain::GetCopyrightSpace(b);
  if (!space) return ErrorRes(w, space.error());
  rec.PublishPrice = resources::FilePrice(space->count + 1);
  bool has_kqz = false;
  for (const auto& c : balances->coins) {
    if (c.denom != "kqz") continue;
    has_kqz = true;
    auto amount = ::util::decimal::NewDecimalFromString(c.amount);
    auto price = ::util::decimal::NewDecimalFromString(rec.PublishPrice);
    if (!amount || !price) return ErrorRes(w, ecode::ParseFloatErr.AsError());
    if (price->Cmp(*amount) > 0) return ErrorRes(w, ecode::InvalidBalance.AsError());
  }
  if (!has_kqz) return ErrorRes(w, ecode::InvalidBalance.AsError());
  auto upload_dir = db->GetConfigKey("download_path");
  if (!upload_dir) return ErrorRes(w, ecode::DownloadPathErr.AsError());
  auto publisher = chain::GetPublisher(b, rec.User.Address);
  if (!publisher) return ErrorRes(w, publisher.error());
  if (!s_.crypt) return ErrorRes(w, ecode::PasswordErr.AsError());
  auto sealed = s_.crypt->Encrypt(platform::ByteView(reinterpret_cast<const uint8_t*>(rec.Pwd.data()), rec.Pwd.size()));
  if (!sealed) return ErrorRes(w, ecode::PasswordErr.AsError());
  if (auto r = CheckTimeText(rec.SourcePublishTime, ecode::PublishTimeErr, ecode::PublishTimeInvalidErr); !r) {
    return ErrorRes(w, r.error());
  }
  if (auto r = CheckTimeText(rec.SourceCompleteTime, ecode::CompleteTimeErr, ecode::CompleteTimeInvalidErr); !r) {
    return ErrorRes(w, r.error());
  }
  const auto st = fs::status(rec.Job.FilePath, ec);
  if (ec) return ErrorRes(w, ecode::OpenFileErr.AsError());

  task::UploadTaskContent c;
  c.title = rec.SourceName;
  c.account = rec.User.Name;
  c.file_path = rec.Job.FilePath;
  c.upload_dir = *upload_dir;
  c.price = rec.Price;
  c.charge_rate = rec.ChargeRate;
  c.pwd = *sealed;
  c.publisher_id = publisher->id;
  c.complete_time = rec.SourceCompleteTime;
  c.publish_time = rec.SourcePublishTime;
  c.author = rec.Author;
  c.raw_data_hash = rec.Job.Hash;
  c.is_dir = fs::is_directory(st);
  c.classify_uid = rec.ClassifyUid;
  c.publish_price = rec.PublishPrice;
  if (s_.engine == nullptr) {
    s_.Log().Error("publish task", {{"err", NoEngine().Text()}});
    return ErrorRes(w, ecode::UploadErr.AsError());
  }
  const std::string id = db::user::NewUUID();
  if (auto r = s_.engine->NewDBTask(rec.User.Address, db::user::kTaskPublish, 0, c, id); !r) {
    s_.Log().Error("publish task", {{"err", r.error().Text()}});
    return ErrorRes(w, ecode::UploadErr.AsError());
  }
  SuccessRes(w, id);
}

void ResourceGroup::UploadingList(http::Request& req, http::ResponseWriter& w) {
  ReqLoginBase rec;
  if (auto r = ParseReqForm(req, rec, s_.Db()); !r) return ErrorRes(w, r.error());
  BoundPage(rec.Page, rec.PageSize);
  auto page = s_.Db()->GetUploadingTaskList(rec.User.Address, db::user::kStatusRunning, rec.Page, rec.PageSize);
  if (!page) return ErrorRes(w, page.error());
  UploadingRes res{rec.PageSize, page->count, std::vector<UploadTaskRes>{}};
  for (const auto& t : page->rows) {
    UploadTaskRes u{t.TaskId, "", static_cast<int32_t>(t.Process), t.Total, t.LeftTime, t.Status, "", ""};
    task::UploadTaskContent c;
    if (platform::json::Unmarshal(t.Content, c)) {
      u.title = c.title;
      u.dir_path = c.upload_dir;
    }
    if (t.Status == db::user::kStatusFailed) u.msg = t.Msg;
    res.data->push_back(std::move(u));
  }
  SuccessRes(w, res);
}

void ResourceGroup::StartPublish(http::Request& req, http::ResponseWriter& w) {
  TaskIdReq rec;
  if (auto r = ParseReqForm(req, rec, s_.Db()); !r) return ErrorRes(w, r.error());
  auto t = OwnTask(s_, rec.User.Address, rec.TaskId, db::user::kTaskPublish);
  if (!t) return ErrorRes(w, t.error());
  if (t->Status != db::user::kStatusFailed && t->Status != db::user::kStatusPaused) {
    return ErrorRes(w, ecode::TaskCantStartErr.AsError());
  }
  if (s_.engine == nullptr) return ErrorRes(w, NoEngine());
  if (auto r = s_.engine->CheckLimit(t->Type); !r) return ErrorRes(w, r.error());
  s_.engine->AddTask(*t);
  SuccessRes(w);
}

void ResourceGroup::StopPublish(http::Request& req, http::ResponseWriter& w) {
  TaskIdReq rec;
  if (auto r = ParseReqForm(req, rec, s_.Db()); !r) return ErrorRes(w, r.error());
  auto t = OwnTask(s_, rec.User.Address, rec.TaskId, db::user::kTaskPublish);
  if (!t) return ErrorRes(w, t.error());
  if (t->Status == db::user::kStatusRunning) {
    if (s_.engine != nullptr) s_.engine->StopTask(t->TaskId);
    return SuccessRes(w);
  }
  if (t->Status == db::user::kStatusWaitTx) return ErrorRes(w, ecode::TaskTxPendingErr.AsError());
  ErrorRes(w, ecode::TaskCantPauseErr.AsError());
}

void ResourceGroup::RemovePublish(http::Request& req, http::ResponseWriter& w) {
  TaskIdReq rec;
  if (auto r = ParseReqForm(req, rec, s_.Db()); !r) return ErrorRes(w, r.error());
  auto t = OwnTask(s_, rec.User.Address, rec.TaskId, db::user::kTaskPublish);
  if (!t) return ErrorRes(w, t.error());
  if (t->Status == db::user::kStatusWaitTx) return ErrorRes(w, ecode::TaskTxPendingErr.AsError());
  // The content is read before the row goes: a row whose content does not decode stays, rather
  // than leaving its encrypted copy on disk with nothing that names it.
  task::UploadTaskContent c;
  if (!platform::json::Unmarshal(t->Content, c)) return ErrorRes(w, ecode::JsonUnmarshalErr.AsError());
  if (s_.engine != nullptr) s_.engine->StopTask(t->TaskId);
  if (auto r = s_.Db()->DelTaskById(t->TaskId); !r) return ErrorRes(w, ecode::DbErr.AsError());
  if (!c.video_path.empty()) {
    std::error_code ec;
    fs::remove_all(c.video_path, ec);  // a copy that cannot be removed is left behind
  }
  SuccessRes(w);
}

// ---- downloads

void ResourceGroup::Download(http::Request& req, http::ResponseWriter& w) {
  const std::string task_id = db::user::NewUUID();
  DownloadReq rec;
  if (auto r = ParseReqForm(req, rec, s_.Db()); !r) return ErrorRes(w, r.error());
  const auto* db = s_.Db();
  if (rec.FilePath.empty()) {
    auto p = db->GetConfigKey("download_path");
    if (!p) return ErrorRes(w, ecode::DownloadPathErr.AsError());
    rec.FilePath = *p;
  }
  if (!rec.IsCapture) {
    auto t = db->GetTaskByHash(rec.User.Address, rec.DataHash);
    if (!t) return ErrorRes(w, ecode::DbErr.AsError());
    if (*t) {
      return ErrorRes(w, (*t)->Status == db::user::kStatusDone ? ecode::TaskCompleteExisted.AsError()
                                                               : ecode::TaskExisted.AsError());
    }
  }
  if (core::IsRepoPathChange.load()) return ErrorRes(w, ecode::RepoPathChanged.AsError());
  auto r = rec.IsCopyRight ? DownloadIpfs(rec, task_id) : DownloadTorrent(rec, task_id);
  if (!r) return ErrorRes(w, r.error());
  SuccessRes(w, task_id);
}

Result<std::string> ResourceGroup::DownloadIpfs(const DownloadReq& rec, const std::string& task_id) {
  if (!s_.bridge) return platform::Err(ecode::SourceNotExistErr.AsError());
  auto cp = chain::CopyrightQuery(*s_.bridge, rec.DataHash);
  if (!cp) {
    s_.Log().Error("资源不存在", {{"err", cp.error().Text()}});
    return platform::Err(ecode::SourceNotExistErr.AsError());
  }
  if (cp->datahash.empty()) return platform::Err(ecode::SourceNotExistErr.AsError());
  auto disk = Usage(rec.FilePath);
  if (!disk) return platform::Err(ecode::DownloadPathErr.AsError());
  const int64_t size = IntOrZero(cp->size);
  if (static_cast<int64_t>(disk->free) < size) return platform::Err(ecode::NotEnoughDisk.AsError());
  int type;
  std::string fetch, save_name;
  if (rec.IsCapture) {
    type = db::user::kTaskCapture;
    fetch = cp->prehash;
    save_name = resources::SafeSaveName(cp->datahash + "_capture", cp->datahash);
  } else {
    type = db::user::kTaskDownload;
    fetch = cp->datahash;
    // The chain record's name comes from whoever registered the resource: it must stay one
    // element inside the target folder.
    save_name = resources::SafeSaveName(cp->files.name, resources::SafeSaveName(cp->datahash, "download"));
  }
  std::string path = rec.FilePath + "/" + save_name;
  auto exists = util::files::CheckSourceExist(path);
  if (!exists) return std::unexpected(exists.error());
  if (*exists) {
    if (cp->files.is_dir || rec.IsCapture) {
      path = util::path::GetDirCountedPath(path);
    } else {
      // Only the last extension is split off: "movie.mp4.mp4" keeps its inner ".mp4".
      const size_t dot = save_name.rfind('.');
      const std::string ext = dot == std::string::npos ? "" : save_name.substr(dot);
      const std::string title = dot == std::string::npos ? save_name : save_name.substr(0, dot);
      path = util::path::GetFileCountedPath(rec.FilePath, title, ext);
    }
  }
  task::DownloadTaskContent c;
  c.data_hash = fetch;
  c.download_path = path;
  c.save_name = util::path::Base(path);
  c.title = cp->title;
  c.price = cp->price;
  c.publisher_id = cp->publisher_id;
  c.is_dir = cp->files.is_dir;
  c.creator = cp->creator;
  c.publish_price = cp->publish_price;
  if (s_.engine == nullptr) return platform::Err(NoEngine());
  if (auto r = s_.engine->NewDBTask(rec.User.Address, type, size, c, task_id); !r) return std::unexpected(r.error());
  if (type == db::user::kTaskDownload) RememberFolder(rec.FilePath);
  return task_id;
}

namespace bencode = ::chain::db::dht;

Result<std::string> ResourceGroup::DownloadTorrent(const DownloadReq& rec, const std::string& task_id) {
  auto meta = s_.Db()->GetP2pMetaInfo(rec.DataHash);
  if (!meta) return std::unexpected(meta.error());
  if (!*meta || (*meta)->Status != 1) return platform::Err(ecode::P2pMetaInfoMissing.AsError());
  const auto& bytes = (*meta)->MetaInfo;
  auto root = bencode::Decode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!root) return std::unexpected(root.error());
  const bencode::Dict* top = root->AsDict();
  if (top == nullptr) return platform::Err("torrent meta-info is not a dictionary");
  auto info_it = top->find("info");
  if (info_it == top->end() || info_it->second.AsDict() == nullptr) return platform::Err("torrent has no info dictionary");
  const bencode::Dict& info = *info_it->second.AsDict();
  std::string name;
  if (auto n = info.find("name"); n != info.end() && n->second.Str()) name = *n->second.Str();
  int64_t total = 0;
  if (auto l = info.find("length"); l != info.end() && l->second.Int()) {
    total = *l->second.Int();
  } else if (auto f = info.find("files"); f != info.end() && f->second.AsList()) {
    for (const auto& e : *f->second.AsList()) {
      const bencode::Dict* d = e.AsDict();
      if (d == nullptr) continue;
      if (auto len = d->find("length"); len != d->end() && len->second.Int()) total += *len->second.Int();
    }
  }
  auto exists = util::files::CheckSourceExist(rec.FilePath);
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) return platform::Err(ecode::DownloadPathErr.AsError());
  const std::string path =
      util::path::GetDirCountedPath(rec.FilePath + "/" + resources::SafeSaveName(name, rec.DataHash));
  auto disk = Usage(rec.FilePath);
  if (!disk) return platform::Err(ecode::DownloadPathErr.AsError());
  if (static_cast<int64_t>(disk->free) < total) return platform::Err(ecode::NotEnoughDisk.AsError());
  task::P2pContent c{rec.DataHash, name, path, true};
  if (s_.engine == nullptr) return platform::Err(NoEngine());
  if (auto r = s_.engine->NewDBTask(rec.User.Address, db::user::kTaskP2p, total, c, task_id); !r) {
    return std::unexpected(r.error());
  }
  RememberFolder(rec.FilePath);
  return task_id;
}

void ResourceGroup::RememberFolder(const std::string& path) {
  auto& e = s_.Db()->Engine();
  db::user::DownloadPathHistory row;
  row.Path = path;
  row.CreateTime = row.UpdateTime = NowUnix();
  if (!platform::sql::Insert(e, row)) {
    (void)platform::sql::UpdateWhere(e, row, {"update_time"}, platform::sql::Where("path = ?", path));
  }
}

void ResourceGroup::DownloadList(http::Request& req, http::ResponseWriter& w) {
  ReqLoginBase rec;
  if (auto r = ParseReqForm(req, rec, s_.Db()); !r) return ErrorRes(w, r.error());
  BoundPage(rec.Page, rec.PageSize);
  auto page = s_.Db()->GetDownloadTaskList(rec.User.Address, db::user::kStatusRunning, rec.Page, rec.PageSize);
  if (!page) return ErrorRes(w, page.error());
  DownloadRes res{rec.PageSize, page->count, std::vector<DownloadTaskRes>{}};
  res.data->reserve(page->rows.size());
  for (const auto& t : page->rows) {
    task::DownloadTaskContent c;
    if (!platform::json::Unmarshal(t.Content, c)) continue;
    DownloadTaskRes d;
    d.task_id = t.TaskId;
    d.data_hash = c.data_hash;
    d.title = c.title;
    d.process = static_cast<int32_t>(t.Process);
    d.size = t.Total;
    d.left_time = t.LeftTime;
    d.status = t.Status;
    d.dir_path = c.is_dir ? c.download_path : fs::path(c.download_path).parent_path().string();
    d.speed = t.SpeedByte;
    d.type = t.Type;
    if (t.Status == db::user::kStatusFailed) d.msg = t.Msg;
    res.data->push_back(std::move(d));
  }
  SuccessRes(w, res);
}

void ResourceGroup::StartDownload(http::Request& req, http::ResponseWriter& w, bool restart) {
  TaskIdReq rec;
  if (auto r = ParseReqForm(req, rec, s_.Db()); !r) return ErrorRes(w, r.error());
  auto t = OwnTask(s_, rec.User.Address, rec.TaskId, 0);
  if (!t) return ErrorRes(w, t.error());
  if (t->Status != db::user::kStatusPaused && t->Status != db::user::kStatusFailed) {
    return ErrorRes(w, ecode::TaskHasStarted.AsError());
  }
  if (s_.engine == nullptr) return ErrorRes(w, NoEngine());
  if (auto r = s_.engine->CheckLimit(t->Type); !r) return ErrorRes(w, r.error());
  if (restart) {
    std::string path;
    if (t->Type == db::user::kTaskDownload) {
      task::DownloadTaskContent c;
      if (!platform::json::Unmarshal(t->Content, c)) return ErrorRes(w, ecode::DbErr.AsError());
      path = c.download_path;
    } else if (t->Type == db::user::kTaskP2p) {
      task::P2pContent c;
      if (!platform::json::Unmarshal(t->Content, c)) return ErrorRes(w, ecode::DbErr.AsError());
      path = c.download_path;
    } else {
      return ErrorRes(w, ecode::TaskNotExistErr.AsError());
    }
    if (!path.empty()) {
      // remove_all removes a link itself, never what it points to.
      std::error_code ec;
      fs::remove_all(path, ec);
    }
    if (auto r = s_.Db()->ResetTask(*t); !r) return ErrorRes(w, ecode::DbErr.AsError());
    t->Now = 0;
    t->Msg.clear();
    t->Process = 0;
  }
  s_.engine->AddTask(*t);
  SuccessRes(w);
}

void ResourceGroup::PreStatus(http::Request& req, http::ResponseWriter& w) {
  DataHashReq rec;
  if (auto r = ParseReqForm(req, rec, s_.Db()); !r) return ErrorRes(w, r.error());
  auto t = s_.Db()->GetCaptureTask(rec.DataHash, rec.User.Address);
  if (!t) {
    s_.Log().Error(t.error().Text());
    return ErrorRes(w, ecode::DbErr.AsError());
  }
  if (!*t) return ErrorRes(w, ecode::DataHashNotExistErr.AsError());
  const Task& task = **t;
  CaptureRes res{static_cast<int32_t>(task.Process), task.Status, std::vector<std::string>{}};
  if (task.Status == db::user::kStatusDone) {
    task::DownloadTaskContent c;
    if (!platform::json::Unmarshal(task.Content, c)) return ErrorRes(w, ecode::JsonUnmarshalErr.AsError());
    const int fd = ::open(c.download_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::vector<std::string> names;
    if (fd < 0 || !resources::ListNames(fd, names)) return ErrorRes(w, ecode::OpenCaptureDirErr.AsError());
    for (const auto& n : names) res.images->push_back(c.download_path + "/" + n);
  }
  SuccessRes(w, res);
}

// ---- resource information

SourceInfo2 FromRecord(const chain::CPQuery& r, int64_t sells) {
  SourceInfo2 i;
  i.finish_time = r.finish_time;
  i.publish_time = r.publish_time;
  i.author = r.author;
  i.hash = r.datahash;
  i.name = r.title;
  i.charge_rate = r.chargeRate;
  i.price = util::strings::StringBalance(r.price);
  i.token = r.token;
  i.create_time = IntOrZero(r.createTimeStamp);
  i.creator = r.creator;
  i.publisher = IntOrZero(r.publisher_id);
  i.size = IntOrZero(r.size);
  i.pre_hash = r.prehash;
  i.files->push_back(FileNode::From(r.files));
  i.flag = r.flag;
  i.status = r.status;
  i.publish_price = util::strings::StringBalance(r.publish_price);
  i.sell_times = sells;
  return i;
}

void ResourceGroup::HashInfo(http::Request& req, http::ResponseWriter& w) {
  OldReply<SourceInfo2> reply(w);
  const std::string hash = req.FormValue("hash");
  if (hash.empty()) return reply.Fail(ecode::InvalidParams.AsError());
  if (!s_.bridge) return reply.Fail(NoBridge());
  auto cp = chain::CopyrightQuery(*s_.bridge, hash);
  if (!cp) return reply.Fail(Error(InfoText(cp.error())));
  if (cp->datahash.empty()) return reply.Fail(ecode::DataHashNotExistErr.AsError());
  auto sells = chain::QueryCopyrightSellList(*s_.bridge, hash, 1, 999);
  if (!sells) return reply.Fail(Error(InfoText(sells.error())));
  reply.data = FromRecord(*cp, sells->total);
}

void ResourceGroup::InfoWithCreator(http::Request& req, http::ResponseWriter& w) {
  InfoWithCreatorReq rec;
  if (auto r = ParseReqForm(req, rec, s_.Db()); !r) return ErrorRes(w, r.error());
  auto t = OwnTask(s_, rec.User.Address, rec.TaskId, 0);
  if (!t) return ErrorRes(w, t.error());
  task::DownloadTaskContent c;
  if (!platform::json::Unmarshal(t->Content, c)) return ErrorRes(w, ecode::JsonUnmarshalErr.AsError());
  if (!s_.bridge) return ErrorRes(w, NoBridge());
  auto f = chain::InfoWithCreator(*s_.bridge, c.creator, c.data_hash);
  if (!f) return ErrorRes(w, f.error());
  SourceInfo2 i;
  i.finish_time = f->finish_time;
  i.publish_time = f->publish_time;
  i.author = f->author;
  i.hash = f->datahash;
  i.name = f->title;
  i.charge_rate = f->chargeRate;
  i.price = f->price;
  i.token = f->token;
  i.create_time = IntOrZero(f->createTimeStamp);
  i.creator = f->creator;
  i.publisher = IntOrZero(f->publisher_id);
  i.size = IntOrZero(f->size);
  i.pre_hash = f->prehash;
  i.files->push_back(FileNode::From(f->files));
  i.flag = f->flag;
  i.status = f->status;
  SuccessRes(w, i);
}

// Links larger than this are pieces of a big file: their own links are listed in their place.
constexpr uint64_t kMaxListedLink = 45'623'854;
// A chain of nested objects deeper than this is no file the client published.
constexpr int kMaxLinkDepth = 64;

Result<void> ResourceGroup::CollectLinks(const std::string& cid, std::vector<LinkRes>& out, int depth) {
  if (depth > kMaxLinkDepth) return platform::Err("links nested too deep");
  auto [ctx, cancel] = cc::WithTimeout(stop_, std::chrono::seconds(10));
  auto links = s_.ipfs->LinksCtx(ctx, cid);
  cancel();
  if (!links) return std::unexpected(links.error());
  for (const auto& l : *links) {
    if (l.Size > kMaxListedLink) {
      if (auto r = CollectLinks(l.Cid, out, depth + 1); !r) return r;
    } else {
      out.push_back(LinkRes{l.Cid, l.Name, l.Size});
    }
  }
  return {};
}

void ResourceGroup::Ipfs(http::Request& req, http::ResponseWriter& w) {
  IpfsReq rec;
  if (auto r = ParseReqForm(req, rec); !r) return ErrorRes(w, r.error());
  if (!s_.ipfs) return ErrorRes(w, ecode::IpfsErr.AsError());
  IpfsRes res;
  if (auto r = CollectLinks(rec.SourceHash, *res.link, 0); !r) {
    s_.Log().Error("ipfs links", {{"err", r.error().Text()}});
    return ErrorRes(w, ecode::IpfsErr.AsError());
  }
  auto providers = s_.ipfs->FindProviders(rec.SourceHash, std::chrono::seconds(10));
  if (!providers) {
    s_.Log().Error("ipfs providers", {{"err", providers.error().Text()}});
    return ErrorRes(w, ecode::IpfsErr.AsError());
  }
  for (const auto& p : *providers) res.peers->push_back(platform::encoding::Base58Encode(p.Id));
  SuccessRes(w, res);
}

void ResourceGroup::HashBuyers(http::Request& req, http::ResponseWriter& w) {
  OldReply<std::optional<std::vector<BuyerRes>>> reply(w);
  reply.data.emplace();
  const std::string hash = req.FormValue("hash");
  if (hash.empty()) return reply.Fail(ecode::InvalidParams.AsError());
  if (!s_.bridge) return reply.Fail(NoBridge());
  auto sells = chain::QueryCopyrightSellList(*s_.bridge, hash, 1, 999);
  if (!sells) return reply.Fail(Error(InfoText(sells.error())));
  for (const auto& r : sells->rows) {
    auto t = util::time::ParseStr2TimeStamp(r.createTime);
    reply.data->push_back(BuyerRes{r.purchaser, t ? *t : 0});
  }
}

void ResourceGroup::MySource(http::Request& req, http::ResponseWriter& w) {
  MySourceReq rec;
  if (auto r = ParseReqForm(req, rec, s_.Db()); !r) return ErrorRes(w, r.error());
  BoundPage(rec.Page, rec.PageSize);
  if (!s_.bridge) return ErrorRes(w, NoBridge());
  auto page = chain::MySource(*s_.bridge, rec.User.Address, rec.SourceType, std::to_string(rec.Page),
                              std::to_string(rec.PageSize));
  if (!page) return ErrorRes(w, page.error());
  std::vector<std::string> hashes;
  for (const auto& r : page->rows) hashes.push_back(r.datahash);
  auto tasks = s_.Db()->GetSourceTask(hashes);
  if (!tasks) return ErrorRes(w, ecode::DbErr.AsError());
  MySourceRes res{page->total, rec.PageSize};
  for (const auto& r : page->rows) {
    MySourceEntry e{r.datahash, r.title, r.price, r.token, r.createTimeStamp, r.resourceType, r.downloadNum,
                    r.size,     r.id,    r.status, r.is_dir, ""};
    for (const auto& t : *tasks) {
      if ((t.Type == db::user::kTaskPublish || t.Type == db::user::kTaskDownload) && t.Hash == r.datahash) {
        e.task_id = t.TaskId;
      }
    }
    res.data->push_back(std::move(e));
  }
  SuccessRes(w, res);
}

void ResourceGroup::MySourceAside(http::Request& req, http::ResponseWriter& w) {
  ReqLoginBase rec;
  if (auto r = ParseReqForm(req, rec, s_.Db()); !r) return ErrorRes(w, r.error());
  if (!s_.bridge) return ErrorRes(w, NoBridge());
  MySourceAsideRes res;
  auto pub = chain::MySource(*s_.bridge, rec.User.Address, "1", "1", "1");
  if (!pub) return ErrorRes(w, pub.error());
  res.publish_count = pub->total;
  auto buy = chain::MySource(*s_.bridge, rec.User.Address, "2", "1", "1");
  if (!buy) return ErrorRes(w, buy.error());
  res.buy_count = buy->total;
  const auto* db = s_.Db();
  auto up = db->CountUploadTaskByStatus(rec.User.Address, db::user::kStatusRunning);
  if (!up) return ErrorRes(w, up.error());
  res.upload_count = *up;
  auto down = db->CountDownloadTaskByStatus(rec.User.Address, db::user::kStatusRunning);
  if (!down) return ErrorRes(w, down.error());
  res.download_count = *down;
  auto done = db->CountDownloadTaskByStatus(rec.User.Address, db::user::kStatusDone);
  if (!done) return ErrorRes(w, done.error());
  res.complete_count = *done;
  SuccessRes(w, res);
}

// ---- the file tool

void ResourceGroup::FilesInfo(http::Request& req, http::ResponseWriter& w) {
  FilesInfoReq rec;
  if (auto r = ParseReqForm(req, rec, s_.Db()); !r) return ErrorRes(w, r.error());
  if (!s_.bridge) return ErrorRes(w, NoBridge());
  auto space = chain::GetCopyrightSpace(*s_.bridge);
  if (!space) return ErrorRes(w, space.error());
  auto tree = resources::GetDirStruct(rec.AbsPath, s_.Log());
  if (!tree) return ErrorRes(w, tree.error());
  tree->price = resources::FilePrice(space->count + 1);
  SuccessRes(w, *tree);
}

// ---- edit, buy and delete

void ResourceGroup::Edit(http::Request& req, http::ResponseWriter& w) {
  EditReq rec;
  if (auto r = ParseReqForm(req, rec, s_.Db()); !r) return ErrorRes(w, r.error());
  if (!s_.bridge) return ErrorRes(w, NoBridge());
  auto cp = chain::CopyrightQuery(*s_.bridge, rec.DataHash);
  if (!cp) return ErrorRes(w, cp.error());
  if (cp->datahash.empty()) return ErrorRes(w, ecode::SourceNotExistErr.AsError());
  if (auto r = CheckTimeText(rec.SourcePublishTime, ecode::PublishTimeErr, ecode::PublishTimeInvalidErr); !r) {
    return ErrorRes(w, r.error());
  }
  if (auto r = CheckTimeText(rec.SourceCompleteTime, ecode::CompleteTimeErr, ecode::CompleteTimeInvalidErr); !r) {
    return ErrorRes(w, r.error());
  }
  // Without the engine no watch task can be stored: nothing is sent that nobody would follow.
  if (s_.engine == nullptr) return ErrorRes(w, ecode::TaskCreateErr.AsError());
  chain::EditSourceReq e{rec.User.Address, rec.User.Name,      rec.Pwd,
                         rec.DataHash,     rec.Price + "kqz",  rec.SourceName,
                         rec.ChargeRate,   rec.SourceCompleteTime, rec.SourcePublishTime,
                         rec.Author};
  auto hash = chain::EditSource(*s_.bridge, e);
  if (!hash) return ErrorRes(w, hash.error());
  const std::string id = db::user::NewUUID();
  if (auto r = s_.engine->NewTxTask(rec.User.Address, *hash, 12, "修改资源", id); !r) {
    return ErrorRes(w, ecode::TaskCreateErr.AsError());
  }
  SuccessRes(w, id);
}

void ResourceGroup::Buy(http::Request& req, http::ResponseWriter& w) {
  HashPwdReq rec;
  if (auto r = ParseReqForm(req, rec, s_.Db()); !r) return ErrorRes(w, r.error());
  if (!s_.bridge) return ErrorRes(w, NoBridge());
  auto cp = chain::CopyrightQuery(*s_.bridge, rec.DataHash);
  if (!cp) return ErrorRes(w, cp.error());
  if (cp->datahash.empty()) return ErrorRes(w, ecode::DataHashNotExistErr.AsError());
  auto contrib = s_.Db()->GetContribute(rec.DataHash);
  if (!contrib) return ErrorRes(w, ecode::DbErr.AsError());
  const std::string list = *contrib ? (*contrib)->ContributeList : cp->creator + ":1000";
  if (s_.engine == nullptr) return ErrorRes(w, ecode::TaskCreateErr.AsError());
  auto tx = chain::RewardBuy(*s_.bridge, rec.DataHash, rec.User.Address, rec.User.Name, rec.Pwd, list);
  if (!tx) return ErrorRes(w, tx.error());
  const std::string id = db::user::NewUUID();
  task::TxTaskContent c{tx->txhash, 2, "购买资源", rec.DataHash};
  if (auto r = s_.engine->NewDBTask(rec.User.Address, db::user::kTaskTx, IntOrZero(cp->size), c, id); !r) {
    return ErrorRes(w, ecode::TaskCreateErr.AsError());
  }
  SuccessRes(w, id);
}

void ResourceGroup::Delete(http::Request& req, http::ResponseWriter& w) {
  HashPwdReq rec;
  if (auto r = ParseReqForm(req, rec, s_.Db()); !r) return ErrorRes(w, r.error());
  if (!s_.bridge) return ErrorRes(w, NoBridge());
  if (s_.engine == nullptr) return ErrorRes(w, ecode::TaskCreateErr.AsError());
  auto tx = chain::DeleteCopyRightSign(*s_.bridge, rec.User.Address, rec.DataHash, "10kqz", rec.User.Name, rec.Pwd);
  if (!tx) return ErrorRes(w, tx.error());
  const std::string id = db::user::NewUUID();
  task::TxTaskContent c{tx->txhash, task::kTxKindDelete, "删除资源", rec.DataHash};
  if (auto r = s_.engine->NewDBTask(rec.User.Address, db::user::kTaskTx, 0, c, id); !r) {
    return ErrorRes(w, ecode::TaskCreateErr.AsError());
  }
  SuccessRes(w, id);
}

}  // namespace

void AddResourceHandlers(HandlerSet& set, const Services& s) {
  auto g = std::make_shared<ResourceGroup>(s);
  auto add = [&](std::string_view pkg, std::string_view name, void (ResourceGroup::*m)(http::Request&, http::ResponseWriter&)) {
    set.Add(pkg, name, [g, m](http::Request& req, http::ResponseWriter& w) { ((*g).*m)(req, w); });
  };
  add("source", "Hash", &ResourceGroup::Hash);
  add("source", "HashStatus", &ResourceGroup::HashStatus);
  add("source", "Publish", &ResourceGroup::Publish);
  add("source", "UploadingList", &ResourceGroup::UploadingList);
  add("source", "StartPublish", &ResourceGroup::StartPublish);
  add("source", "StopPublish", &ResourceGroup::StopPublish);
  add("source", "RemovePublish", &ResourceGroup::RemovePublish);
  add("source", "Download", &ResourceGroup::Download);
  add("source", "DownloadList", &ResourceGroup::DownloadList);
  set.Add("source", "StartDownload", [g](http::Request& req, http::ResponseWriter& w) { g->StartDownload(req, w, false); });
  set.Add("source", "RestartDownload", [g](http::Request& req, http::ResponseWriter& w) { g->StartDownload(req, w, true); });
  add("source", "PreStatus", &ResourceGroup::PreStatus);
  add("source", "HashInfo", &ResourceGroup::HashInfo);
  add("source", "InfoWithCreator", &ResourceGroup::InfoWithCreator);
  add("source", "Ipfs", &ResourceGroup::Ipfs);
  add("source", "HashBuyers", &ResourceGroup::HashBuyers);
  add("source", "MySource", &ResourceGroup::MySource);
  add("source", "MySourceAside", &ResourceGroup::MySourceAside);
  add("tool", "FilesInfo", &ResourceGroup::FilesInfo);
  add("source", "Edit", &ResourceGroup::Edit);
  add("source", "Buy", &ResourceGroup::Buy);
  add("source", "Delete", &ResourceGroup::Delete);
}

}  // namespace client::api
