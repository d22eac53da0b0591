#include "client/api/handlers.h"

#include "client/api/binder.h"
#include "client/api/envelope.h"
#include "client/api/records.h"
#include "client/api/sysinfo.h"
#include "client/api/video_finder.h"
#include "client/chain/copyright.h"
#include "client/core/globals.h"
#include "client/util/ecode/ecode.h"
#include "platform/gotext/strconv.h"
#include "platform/sql/orm.h"

namespace client::api {

namespace http = platform::http;
namespace ecode = util::ecode;
using db::user::Contract;
using db::user::DownloadPathHistory;

namespace {

int64_t IntOrZero(const std::string& s) {
  auto v = platform::gotext::ParseInt(s, 10, 64);
  return v ? *v : 0;
}

ContractRes ToRes(const Contract& c) { return ContractRes{c.Id, c.Name, c.Note, c.Account}; }

void ContactList(const Services& s, http::Request& req, http::ResponseWriter& w) {
  OldReply<std::optional<std::vector<ContractRes>>> reply(w);
  const db::user::UserDb* db = s.Db();
  if (db == nullptr) return reply.Fail(ecode::DbErr.AsError());
  const std::string id = req.FormValue("id");
  if (!id.empty()) {
    auto row = db->GetContractById(IntOrZero(id));
    if (!row) {
      s.Log().Error("contract by id", {{"err", row.error().Text()}});
      return reply.Fail(ecode::CallChainErr.AsError());
    }
    reply.data.emplace();
    if (*row) reply.data->push_back(ToRes(**row));
    return;
  }
  auto rows = platform::sql::Find<Contract>(db->Engine());
  if (!rows) {
    s.Log().Error("contract list", {{"err", rows.error().Text()}});
    return reply.Fail(ecode::DbErr.AsError());
  }
  reply.data.emplace();
  for (const auto& c : *rows) reply.data->push_back(ToRes(c));
}

void ContactSave(const Services& s, http::Request& req, http::ResponseWriter& w) {
  OldReply<std::string> reply(w);
  Contract row;
  row.Name = req.FormValue("name");
  row.Note = req.FormValue("note");
  row.Account = req.FormValue("account");
  if (row.Name.empty() && row.Note.empty() && row.Account.empty()) return reply.Fail(ecode::InvalidParams.AsError());
  row.Id = IntOrZero(req.FormValue("id"));
  const db::user::UserDb* db = s.Db();
  if (db == nullptr) return reply.Fail(ecode::DbErr.AsError());
  if (auto r = db->SaveContract(row); !r) {
    s.Log().Error("contract save", {{"err", r.error().Text()}});
    return reply.Fail(platform::sql::ResultCode(r.error()) == platform::sql::kConstraint
                          ? ecode::ContactExistedErr.AsError()
                          : ecode::DbErr.AsError());
  }
}

void ContactDelete(const Services& s, http::Request& req, http::ResponseWriter& w) {
  OldReply<std::string> reply(w);
  Contract row;
  row.Id = IntOrZero(req.FormValue("id"));
  if (row.Id == 0) return reply.Fail(ecode::InvalidParams.AsError());
  const db::user::UserDb* db = s.Db();
  if (db == nullptr) return reply.Fail(ecode::DbErr.AsError());
  if (auto r = db->DeleteContract(row); !r) {
    s.Log().Error("contract delete", {{"err", r.error().Text()}});
    reply.Fail(ecode::DbErr.AsError());
  }
}

void InterestSwitch(const Services& s, http::Request& req, http::ResponseWriter& w) {
  OldReply<std::string> reply(w);
  const std::string id = req.FormValue("publish_id");
  if (id.empty()) return reply.Fail(ecode::InvalidParams.AsError());
  const db::user::UserDb* db = s.Db();
  if (db == nullptr) return reply.Fail(ecode::DbErr.AsError());
  auto on = db->InterestedSwitch(id, "");
  if (!on) {
    s.Log().Error("interested switch", {{"err", on.error().Text()}});
    return reply.Fail(ecode::DbErr.AsError());
  }
  reply.data = *on ? "1" : "0";
}

void InterestStatus(const Services& s, http::Request& req, http::ResponseWriter& w) {
  OldReply<std::string> reply(w);
  const std::string id = req.FormValue("publish_id");
  if (id.empty()) return reply.Fail(ecode::InvalidParams.AsError());
  const db::user::UserDb* db = s.Db();
  reply.data = db != nullptr && db->IsInterested(id) ? "1" : "0";
}

// ---- system figures ----

MinerDiskRes ToRes(const MinerDisk& d) {
  return MinerDiskRes{d.mount, d.total, d.sys_used, d.sys_free, d.repo_used, d.repo_free, d.limit};
}

void Monitor(const Services& s, http::Request& req, http::ResponseWriter& w) {
  MonitorRes res;
  auto cpu = SampleCpu(req.Context(), std::chrono::milliseconds(1000));
  if (!cpu) return ErrorRes(w, cpu.error());
  res.cpu = static_cast<int64_t>(*cpu);
  auto mem = ReadMemory();
  if (!mem) return ErrorRes(w, mem.error());
  res.memory = MemoryRes{mem->total, mem->available};
  res.start_time = core::StartTime.load();
  auto repo = s.RepoStatus();
  if (!repo) return ErrorRes(w, ecode::DbErr.AsError());
  const db::user::UserDb* db = s.Db();
  if (db == nullptr) return ErrorRes(w, ecode::DbErr.AsError());
  auto path = db->GetConfigKey("repo_path");
  if (!path) return ErrorRes(w, ecode::DbErr.AsError());
  auto disk = Usage(*path);
  if (!disk) return ErrorRes(w, ecode::DbErr.AsError());
  auto limit = db->GetConfigKey("repo_limit");
  if (!limit) return ErrorRes(w, ecode::DbErr.AsError());
  res.disk = ToRes(ComputeMinerDisk(*disk, static_cast<int64_t>(repo->RepoSize), *limit));
  auto bw = s.Bandwidth();
  if (!bw) {
    s.Log().Error("ipfs bandwidth", {{"err", bw.error().Text()}});
    return ErrorRes(w, bw.error());
  }
  res.bandwidth = BandwidthRes{bw->total_in, bw->total_out, bw->rate_in, bw->rate_out};
  SuccessRes(w, res);
}

void MinerInfo(const Services& s, http::Request& req, http::ResponseWriter& w) {
  ReqLoginBase rec;
  if (auto r = ParseReqForm(req, rec, s.Db()); !r) return ErrorRes(w, r.error());
  BoundPage(rec.Page, rec.PageSize);
  if (!s.bridge) return ErrorRes(w, platform::Error("chain bridge not started"));
  auto info = chain::miner::Info(*s.bridge, rec.User.Address, std::to_string(rec.PageSize));
  if (!info) return ErrorRes(w, info.error());
  SuccessRes(w, MinerInfoRes{std::move(*info)});
}

struct DiskInfoReq : ReqBase {
  std::string FilePath;
  static constexpr auto FormFields() {
    return std::tuple_cat(ReqBase::FormFields(), form::Fields(form::Field("file_path", &DiskInfoReq::FilePath)));
  }
};

void DiskInfo(const Services&, http::Request& req, http::ResponseWriter& w) {
  DiskInfoReq rec;
  if (auto r = ParseReqForm(req, rec); !r) return ErrorRes(w, r.error());
  auto u = Usage(rec.FilePath);
  if (!u) return ErrorRes(w, ecode::DownloadPathErr.AsError());
  SuccessRes(w, DiskInfoRes{u->free});
}

void DiskList(const Services&, http::Request&, http::ResponseWriter& w) {
  std::optional<std::vector<DiskRes>> out;
  out.emplace();
  if (auto mounts = RealMounts()) {
    for (const auto& m : *mounts) {
      // A volume listed but not measurable (gone, no access), or one without any size, is no
      // drive to offer.
      auto u = Usage(m);
      if (u && u->total > 0) out->push_back(DiskRes{m, u->total, u->free});
    }
  }
  SuccessRes(w, out);
}

void DownloadUsage(const Services& s, http::Request&, http::ResponseWriter& w) {
  const db::user::UserDb* db = s.Db();
  if (db == nullptr) return ErrorRes(w, ecode::DownloadPathErr.AsError());
  auto path = db->GetConfigKey("download_path");
  if (!path) return ErrorRes(w, ecode::DownloadPathErr.AsError());
  auto down = Usage(*path);
  if (!down) return ErrorRes(w, ecode::DownloadPathErr.AsError());
  auto repo = s.RepoStatus();
  if (!repo) {
    s.Log().Error("ipfs repo status", {{"err", repo.error().Text()}});
    return ErrorRes(w, ecode::IpfsPeersErr.AsError());
  }
  auto ipfs = Usage(repo->RepoPath);
  if (!ipfs) return ErrorRes(w, ecode::DownloadPathErr.AsError());
  SuccessRes(w, DownloadUsageRes{PathFree{*path, down->free}, PathFree{repo->RepoPath, ipfs->free}});
}

void PathHistory(const Services& s, http::Request&, http::ResponseWriter& w) {
  const db::user::UserDb* db = s.Db();
  if (db == nullptr) return ErrorRes(w, ecode::DbErr.AsError());
  auto rows = db->GetDownloadPathHistory();
  if (!rows) return ErrorRes(w, ecode::DbErr.AsError());
  constexpr size_t kKeep = 10;
  if (rows->size() > kKeep) {
    // The table keeps the ten newest rows; a failed trim is tried again next time.
    (void)platform::sql::Delete<DownloadPathHistory>(db->Engine(),
                                                     platform::sql::Where("id <= ?", (*rows)[kKeep].Id));
  }
  std::optional<std::vector<DownloadPathHistoryRes>> out;
  out.emplace();
  for (size_t i = 0; i < rows->size() && i < kKeep; ++i) {
    const auto& r = (*rows)[i];
    if (auto u = Usage(r.Path)) out->push_back(DownloadPathHistoryRes{r.Id, r.Path, u->free, r.UpdateTime});
  }
  SuccessRes(w, out);
}

struct DeleteDownloadPathHistoryReq : ReqBase {
  int64_t HistoryId = 0;
  static constexpr auto FormFields() {
    return std::tuple_cat(ReqBase::FormFields(),
                          form::Fields(form::Field("history_id", &DeleteDownloadPathHistoryReq::HistoryId)));
  }
};

void DeletePathHistory(const Services& s, http::Request& req, http::ResponseWriter& w) {
  DeleteDownloadPathHistoryReq rec;
  if (auto r = ParseReqForm(req, rec); !r) return ErrorRes(w, r.error());
  const db::user::UserDb* db = s.Db();
  if (db == nullptr) return ErrorRes(w, ecode::DbErr.AsError());
  platform::Result<void> r;
  if (rec.HistoryId != 0) {
    r = db->DeleteDownloadPathHistoryById(rec.HistoryId);
  } else {
    auto n = platform::sql::Delete<DownloadPathHistory>(db->Engine(), platform::sql::Where("1"));
    if (!n) r = std::unexpected(n.error());
  }
  if (!r) return ErrorRes(w, ecode::DbErr.AsError());
  SuccessRes(w);
}

template <void (*F)(const Services&, http::Request&, http::ResponseWriter&)>
http::Handler Bind(const Services& s) {
  return [&s](http::Request& req, http::ResponseWriter& w) { F(s, req, w); };
}

}  // namespace

void AddContactHandlers(HandlerSet& set, const Services& s) {
  set.Add("contact", "List", Bind<ContactList>(s));
  set.Add("contact", "Save", Bind<ContactSave>(s));
  set.Add("contact", "Delete", Bind<ContactDelete>(s));
  set.Add("interested", "Switch", Bind<InterestSwitch>(s));
  set.Add("interested", "Status", Bind<InterestStatus>(s));
}

void AddSysHandlers(HandlerSet& set, const Services& s) {
  set.Add("sys", "Monitor", Bind<Monitor>(s));
  set.Add("sys", "MinerInfo", Bind<MinerInfo>(s));
  set.Add("sys", "DiskInfo", Bind<DiskInfo>(s));
  set.Add("sys", "DiskList", Bind<DiskList>(s));
  set.Add("sys", "DownloadUsage", Bind<DownloadUsage>(s));
  set.Add("sys", "DownloadPathHistory", Bind<PathHistory>(s));
  set.Add("sys", "DeleteDownloadPathHistory", Bind<DeletePathHistory>(s));
}

void AddPingHandler(HandlerSet& set) {
  set.Add("ping", "Ping", [](http::Request&, http::ResponseWriter& w) { SuccessRes(w, std::string("pong")); });
}

}  // namespace client::api

namespace client::api {

namespace {

struct FindVideoReq : ReqBase {
  std::string Path;
  bool Reload = false;
  static constexpr auto FormFields() {
    return std::tuple_cat(ReqBase::FormFields(), form::Fields(form::Field("path", &FindVideoReq::Path),
                                                              form::Field("reload", &FindVideoReq::Reload)));
  }
};

}  // namespace

void AddVideoHandler(HandlerSet& set, const Services&, VideoFinder& finder) {
  set.Add("sys", "FindVideo", [&finder](http::Request& req, http::ResponseWriter& w) {
    FindVideoReq rec;
    if (auto r = ParseReqForm(req, rec); !r) return ErrorRes(w, r.error());
    auto res = finder.Find(rec.Path, rec.Reload);
    if (!res) return ErrorRes(w, res.error());
    SuccessRes(w, *res);
  });
}

}  // namespace client::api
