#include "chain/sensitive/sensitive.h"

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>

#include "chain/db/log.h"
#include "engine/privval/write_file_atomic.h"
#include "platform/gotext/utf8.h"

namespace chain::sensitive {
namespace {

// A published word list, replaced whole while others read it. Readers copy the pointer under
// a lock held for that copy only. (The standard library's atomic shared pointer of this
// compiler releases its internal lock after a read with relaxed order, so a read and the next
// replacement are not ordered, which the thread checker rightly reports.)
class Published {
 public:
  Root Load() const {
    std::lock_guard l(mu_);
    return root_;
  }
  void Store(Root root) {
    std::lock_guard l(mu_);
    root_.swap(root);
    // The old list is freed, if this was its last holder, after the lock is let go.
  }

 private:
  mutable std::mutex mu_;
  Root root_;  // guarded by mu_
};

Published g_system;
Published g_person;
std::atomic<int> g_status{1};
std::mutex g_settingsMu;
std::string g_settings = "1|-|";  // guarded by g_settingsMu
std::string g_builtin = "1|-|";   // guarded by g_settingsMu

bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
  return s;
}

// The file's text; a missing file is empty text.
platform::Result<std::string> ReadDataFile(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    if (ec) return platform::Err("read " + path.string() + ": " + ec.message());
    return std::string();
  }
  if (std::filesystem::is_directory(path, ec)) return platform::Err("read " + path.string() + ": is a directory");
  std::ifstream in(path, std::ios::binary);
  if (!in) return platform::Err("read " + path.string() + ": cannot open the file");
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return platform::Err("read " + path.string() + ": I/O error");
  return ss.str();
}

// Walks from `start` over `chars`; the first marked candidate, or empty.
std::string MatchFrom(const SensitiveMap& root, const std::vector<std::string>& chars, size_t start) {
  const SensitiveMap* node = &root;
  std::string candidate;
  for (size_t i = start; i < chars.size(); ++i) {
    auto it = node->sensitiveNode.find(chars[i]);
    if (it == node->sensitiveNode.end()) return {};
    candidate += chars[i];
    node = it->second.get();
    if (node->isEnd) return candidate;
  }
  return {};
}

bool Matches(const Root& root, std::string_view text) {
  if (!root || text.empty()) return false;
  return CheckSensitive(root, text).second;
}

}  // namespace

std::vector<std::string> SplitChars(std::string_view text) {
  std::vector<std::string> out;
  // By code points, as the words were listed: an invalid byte is one U+FFFD of its own, so it
  // can never swallow the characters after it and hide a listed word behind it.
  for (size_t i = 0; i < text.size();) {
    const auto d = platform::gotext::DecodeRune(text.substr(i));
    if (d.rune == platform::gotext::kRuneError && d.width == 1) {
      out.emplace_back("\xEF\xBF\xBD");
    } else {
      out.emplace_back(text.substr(i, d.width));
    }
    i += d.width;
  }
  return out;
}

std::vector<std::string> SplitWords(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && IsSpace(static_cast<unsigned char>(text[i]))) ++i;
    size_t j = i;
    while (j < text.size() && !IsSpace(static_cast<unsigned char>(text[j]))) ++j;
    if (j > i) out.emplace_back(text.substr(i, j - i));
    i = j;
  }
  return out;
}

Root BuildSensitiveMap(const std::vector<std::string>& words) {
  auto root = std::make_shared<SensitiveMap>();
  for (const auto& word : words) {
    auto chars = SplitChars(word);
    SensitiveMap* node = root.get();
    for (size_t i = 0; i < chars.size(); ++i) {
      auto& child = node->sensitiveNode[chars[i]];
      if (!child) child = std::make_unique<SensitiveMap>();
      // A word's end stays an end when a longer word passes through it later.
      if (i + 1 == chars.size()) child->isEnd = true;
      node = child.get();
    }
  }
  return root;
}

std::pair<std::string, bool> CheckSensitive(const Root& root, std::string_view text) {
  if (!root) return {"", false};
  std::string compact;
  compact.reserve(text.size());
  for (char c : text) {
    if (c != ' ') compact.push_back(c);
  }
  auto chars = SplitChars(compact);
  for (size_t start = 0; start < chars.size(); ++start) {
    auto m = MatchFrom(*root, chars, start);
    if (!m.empty()) return {m, true};
  }
  return {"", false};
}

std::map<std::string, Target> FindAllSensitive(const Root& root, std::string_view text) {
  std::map<std::string, Target> out;
  if (!root) return out;
  auto chars = SplitChars(text);
  for (size_t start = 0; start < chars.size(); ++start) {
    auto m = MatchFrom(*root, chars, start);
    if (m.empty()) continue;
    auto it = out.find(m);
    if (it != out.end()) {
      it->second.Indexes.push_back(static_cast<int>(start));
    } else {
      out.emplace(m, Target{{static_cast<int>(start)}, static_cast<int>(SplitChars(m).size())});
    }
  }
  return out;
}

Root SystemRoot() { return g_system.Load(); }
Root PersonRoot() { return g_person.Load(); }
int SenSitiveStatus() { return g_status.load(); }
void SetSenSitiveStatus(int status) { g_status.store(status); }
void PublishSystem(Root root) { g_system.Store(std::move(root)); }
void PublishPerson(Root root) { g_person.Store(std::move(root)); }

Analysis SensitiveAnalyse(std::string_view text) {
  auto sys = SystemRoot();
  if (text.empty() || !sys) return {};
  if (Matches(sys, text)) return {true, 1, 0};
  if (Matches(PersonRoot(), text)) return {true, 0, 1};
  return {};
}

std::pair<int, int> SensitiveWholeAnalyse(std::string_view text) {
  if (text.empty()) return {0, 0};
  auto sys = SystemRoot();
  if (!sys) return {0, PerSenStatus};
  return {Matches(sys, text) ? 1 : 0, Matches(PersonRoot(), text) ? 1 : 0};
}

int SystemSensitiveAnalyse(std::string_view text) {
  if (text.empty()) return 0;
  return Matches(SystemRoot(), text) || Matches(PersonRoot(), text) ? 1 : 0;
}

std::string QuerySensitive() {
  std::lock_guard l(g_settingsMu);
  return g_settings;
}

void SetSensitiveSettings(std::string settings) {
  std::lock_guard l(g_settingsMu);
  g_settings = std::move(settings);
}

std::string BuiltInSensitive() {
  std::lock_guard l(g_settingsMu);
  return g_builtin;
}

void SetBuiltInSensitive(std::string settings) {
  std::lock_guard l(g_settingsMu);
  g_builtin = std::move(settings);
}

void PersonSensitiveWordsUpdate(std::string_view words) {
  PublishPersonFor(BeginPersonUpdate(), BuildSensitiveMap(SplitWords(words)));
}

namespace {
std::atomic<uint64_t> g_nextTicket{1};
std::mutex g_publishMu;
uint64_t g_publishedTicket = 0;  // guarded by g_publishMu
}  // namespace

uint64_t BeginPersonUpdate() { return g_nextTicket.fetch_add(1); }

bool PublishPersonFor(uint64_t ticket, Root root) {
  std::lock_guard l(g_publishMu);
  if (ticket < g_publishedTicket) return false;
  g_publishedTicket = ticket;
  PublishPerson(std::move(root));
  return true;
}

platform::Result<void> writeSensitiveToFile(const std::filesystem::path& path, std::string_view settings) {
  std::error_code ec;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) {
    auto err = platform::Err("mkdir " + path.parent_path().string() + ": " + ec.message());
    chain::db::IndexLog()->Error("敏感词文件不存在", {"err", err.error().Text()});
    return err;
  }
  if (auto w = engine::privval::WriteFileAtomic(path.string(), platform::AsBytes(settings), 0644); !w) {
    chain::db::IndexLog()->Error("保存新增敏感词文本失败", {"err", w.error().Text()});
    return w;
  }
  return {};
}

std::filesystem::path DataDir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return ".";
  return exe.parent_path();
}

platform::Result<Root> initSystemSensitiveWords(const std::filesystem::path& dir) {
  if (auto cur = SystemRoot()) return cur;
  auto text = ReadDataFile(dir / kSystemWordsFile);
  if (!text) return std::unexpected(text.error());
  auto root = BuildSensitiveMap(SplitWords(*text));
  PublishSystem(root);
  return root;
}

platform::Result<platform::concurrency::Thread> SernsitiveInit(const std::filesystem::path& dir,
                                                               const std::optional<std::filesystem::path>& saved) {
  std::error_code ec;
  const bool useSaved = saved && std::filesystem::exists(*saved, ec);
  auto text = ReadDataFile(useSaved ? *saved : dir / kPersonWordsFile);
  if (!text) return std::unexpected(text.error());
  std::string settings = *text;
  while (!settings.empty() && (settings.back() == '\n' || settings.back() == '\r')) settings.pop_back();
  if (settings.empty()) settings = "1|-|";
  SetBuiltInSensitive(settings);
  SetSensitiveSettings(settings);
  const auto sep = settings.find(SensitiveStatusSplit);
  const std::string statusText = settings.substr(0, sep);
  try {
    size_t used = 0;
    int status = std::stoi(statusText, &used);
    if (used != statusText.size()) throw std::invalid_argument("trailing text");
    SetSenSitiveStatus(status);
  } catch (const std::exception&) {
    chain::db::IndexLog()->Error("获取敏感词状态失败", {"status", statusText});
  }
  if (sep != std::string::npos) {
    std::string words = settings.substr(sep + SensitiveStatusSplit.size());
    if (!words.empty()) PersonSensitiveWordsUpdate(ReplaceAll(words, SensitiveWordSplit, " "));
  }
  // The system file is read here, so an unreadable one fails the start; the trie is built off
  // the start-up path.
  auto system = ReadDataFile(dir / kSystemWordsFile);
  if (!system) return std::unexpected(system.error());
  return platform::concurrency::Thread("sensitive-load", [words = std::move(*system)] {
    if (!SystemRoot()) PublishSystem(BuildSensitiveMap(SplitWords(words)));
  });
}

void ResetForTest() {
  PublishSystem(nullptr);
  PublishPerson(nullptr);
  SetSenSitiveStatus(1);
  SetSensitiveSettings("1|-|");
  SetBuiltInSensitive("1|-|");
}

}  // namespace chain::sensitive
