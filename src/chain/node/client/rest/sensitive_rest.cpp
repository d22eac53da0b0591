// The personal sensitive-word settings: save, query and a trial check, and the re-marking of the
// torrent-source rows after a save.
#include <chrono>

#include "chain/db/dht/source.h"
#include "chain/node/client/rest/common.h"
#include "chain/node/client/rest/handlers.h"
#include "chain/sensitive/sensitive.h"
#include "platform/json/writer.h"

namespace chain::node::client::rest {

namespace sens = chain::sensitive;

namespace {

struct sensitiveConfigStruct {
  std::string SensitiveWords;
  std::string Status;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    using S = sensitiveConfigStruct;
    return a::Fields("rest.sensitiveConfigStruct", a::Field(1, "sensitive_words", &S::SensitiveWords),
                     a::Field(2, "status", &S::Status));
  }
};

std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
  return s;
}

// A decimal integer as Go's Atoi reads it (optional sign, digits, at most 18 of them).
std::optional<int64_t> Atoi(std::string_view s) {
  size_t i = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    i = 1;
  }
  if (i == s.size() || s.size() - i > 18) return std::nullopt;
  int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return neg ? -v : v;
}

// The words part of a settings text.
std::string SettingsWords(const std::string& settings) {
  auto sep = settings.find(sens::SensitiveStatusSplit);
  return sep == std::string::npos ? std::string() : settings.substr(sep + sens::SensitiveStatusSplit.size());
}

}  // namespace

void judgePersonSensitive(const Services& s) {
  const auto started = std::chrono::steady_clock::now();
  auto* p2 = P2(s);
  if (!p2) return;
  auto count = chain::db::dht::SearchCountBySensitive(*p2);
  if (!count) {
    if (!chain::db::IsNoRows(count.error())) Log()->Error("查询失败", {"err", count.error().Text()});
    return;
  }
  if (*count < 1) return;
  constexpr int64_t kPage = 200;
  const auto person = sens::PersonRoot();
  std::vector<int64_t> batch;
  const int64_t pages = *count / kPage + 1;
  for (int64_t p = 1; p <= pages; ++p) {
    auto rows = chain::db::dht::SearchSourceByLimit(*p2, (p - 1) * kPage, kPage);
    if (!rows) {
      Log()->Error("获取资源信息失败", {"err", rows.error().Text()});
      return;
    }
    for (const auto& row : *rows) {
      auto name = row.find("name");
      auto uid = row.find("uid");
      Log()->Debug("敏感词校验");
      if (name == row.end() || name->second.empty() || uid == row.end()) continue;
      if (!sens::CheckSensitive(person, name->second).second) continue;
      if (auto id = Atoi(uid->second)) batch.push_back(*id);
    }
    if (batch.size() > 100) {
      (void)chain::db::dht::BatUpdateStatus(*p2, batch);
      batch.clear();
    }
  }
  if (!batch.empty()) (void)chain::db::dht::BatUpdateStatus(*p2, batch);
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
  Log()->Error("*************************************************************时间差",
               {"seconds", static_cast<int64_t>(secs.count())});
}

Handler saveSensitiveInfor(CLIContext ctx, ServicesPtr s) {
  return [ctx, s](Request& r, ResponseWriter& w) {
    sensitiveConfigStruct req;
    std::string body;
    if (!ReadBodyAndDecode(w, r, ctx, body, [&](const std::string& b) { return ctx.Codec->UnmarshalJSON(b, req); })) {
      return;
    }
    auto status = Atoi(req.Status);
    if (!status) return WriteRecordFail(w, ctx, 400, ParseError);
    if (*status != 0 && *status != 1) return WriteRecordFail(w, ctx, 400, SensitiveStatusError);
    sens::SetSenSitiveStatus(static_cast<int>(*status));
    const std::string builtInWords = SettingsWords(sens::BuiltInSensitive());
    if (!req.SensitiveWords.empty()) {
      // The list is rebuilt (and, with status "1", the sources marked again) only when the words
      // differ from those loaded at start; saving those leaves the list as it is.
      if (req.SensitiveWords != builtInWords) {
        const std::string words = ReplaceAll(req.SensitiveWords, sens::SensitiveWordSplit, " ");
        const uint64_t ticket = sens::BeginPersonUpdate();
        const bool remark = req.Status == "1";
        // The worker holds the index handles, never the services, so the group that owns it
        // is never joined from its own thread.
        Services copy;
        copy.dbs = s->dbs;
        copy.workers = nullptr;
        s->workers->Go("sensitive-save", [copy = std::move(copy), words, ticket, remark] {
          sens::PublishPersonFor(ticket, sens::BuildSensitiveMap(sens::SplitWords(words)));
          if (remark) judgePersonSensitive(copy);
        });
      }
    } else {
      sens::PublishPersonFor(sens::BeginPersonUpdate(), sens::BuildSensitiveMap({}));
      if (auto* p2 = P2(*s)) (void)chain::db::dht::ClearSensitiveStatus(*p2);
    }
    const std::string settings = req.Status + std::string(sens::SensitiveStatusSplit) + req.SensitiveWords;
    sens::SetSensitiveSettings(settings);
    if (auto wr = sens::writeSensitiveToFile(s->sensitiveFile, settings); !wr) {
      return WriteRecordFail(w, ctx, 400, "save sensitive words error");
    }
    WriteRecordOK(w, ctx, "", 0);
  };
}

Handler querySensitiveInfor(CLIContext ctx, ServicesPtr) {
  return [ctx](Request&, ResponseWriter& w) {
    // What was last saved (the loaded settings before any save).
    const std::string settings = sens::QuerySensitive();
    auto sep = settings.find(sens::SensitiveStatusSplit);
    const std::string status = settings.substr(0, sep);
    const std::string words = SettingsWords(settings);
    platform::json::Writer jw;
    jw.BeginObject();
    jw.Key("sensitive_words");
    jw.String(words);
    jw.Key("status");
    jw.String(status);
    jw.EndObject();
    auto data = jw.Finish();
    if (!data) return WriteSensitiveRecordFail(w, ctx, 400, MarshalError);
    framework::types::rest::PostProcessResponseBare(w, ctx, querySensitive{0, "", *data});
  };
}

Handler testSensitiveInfor(CLIContext ctx, ServicesPtr) {
  return [ctx](Request& r, ResponseWriter& w) {
    const auto& vars = r.Vars();
    auto it = vars.find("words");
    const std::string words = it == vars.end() ? std::string() : it->second;
    auto a = sens::SensitiveAnalyse(words);
    Log()->Error("敏感词校验判断", {"found", a.found, "system", a.system, "personal", a.personal});
    if (!words.empty()) {
      Log()->Error("敏感词校验判断", {"personal", sens::CheckSensitive(sens::PersonRoot(), words).second ? 1 : 0});
    }
    framework::types::rest::PostProcessResponseBare(w, ctx, queryResponse{0, "", "", 0});
  };
}

}  // namespace chain::node::client::rest
