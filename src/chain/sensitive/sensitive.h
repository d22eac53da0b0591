// The sensitive-word filter: two word lists, each a character trie, and the checks that the REST
// endpoints and the event index run on titles, introductions, memos and names.
//
// The system list and the personal list with its on/off status are process-wide. Each list is
// built privately and then published whole by replacing its root (an atomic shared pointer), so
// a check uses the trie it found when it started and never sees a half-built one; a list that is
// not published yet finds nothing.
//
// The words belong to the deployed network, not to the program: they are read from two data
// files beside the program (`sensitive_system.txt`: words separated by white space;
// `sensitive_person.txt`: the personal settings text "<status>|-|<words>"), shipped empty. A
// missing file is an empty list; an unreadable one fails the load. The personal settings that
// the save endpoint writes (`sensitive/sensitive.txt` under the working directory) replace the
// shipped ones at the next start, so a saved list outlives a restart.
//
// Any thread may call every function here.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/concurrency/thread.h"
#include "platform/error.h"

namespace chain::sensitive {

// One trie node: the children by character (one code point as UTF-8 text) and the end mark.
struct SensitiveMap {
  std::unordered_map<std::string, std::unique_ptr<SensitiveMap>> sensitiveNode;
  bool isEnd = false;
};
using Root = std::shared_ptr<const SensitiveMap>;

// Start positions (in characters) of one word's occurrences and the word's length.
struct Target {
  std::vector<int> Indexes;
  int Len = 0;
};

inline constexpr std::string_view SensitiveStatusSplit = "|-|";
inline constexpr std::string_view SensitiveWordSplit = "|*|";
// The personal verdict while the system list is absent.
inline constexpr int PerSenStatus = 1;

inline constexpr std::string_view kSystemWordsFile = "sensitive_system.txt";
inline constexpr std::string_view kPersonWordsFile = "sensitive_person.txt";
// Where the save endpoint keeps the personal settings, relative to the working directory.
inline constexpr std::string_view kSavedSettingsFile = "sensitive/sensitive.txt";

// The text split into characters (code points); invalid bytes count one character each.
std::vector<std::string> SplitChars(std::string_view text);
// A trie of `words` (empty words skipped). A word marks its last node as an end whatever words
// came before or after it, so "ABC" added after "AB" keeps "AB" a word.
Root BuildSensitiveMap(const std::vector<std::string>& words);
// Words separated by white space.
std::vector<std::string> SplitWords(std::string_view text);

// The leftmost match, and from it the shortest marked word, after removing every blank
// (U+0020); letter case counts. An absent root finds nothing.
std::pair<std::string, bool> CheckSensitive(const Root& root, std::string_view text);
// Every match from every start position (blanks kept).
std::map<std::string, Target> FindAllSensitive(const Root& root, std::string_view text);

// --- The process-wide lists.
Root SystemRoot();
Root PersonRoot();
int SenSitiveStatus();
void SetSenSitiveStatus(int status);
void PublishSystem(Root root);
void PublishPerson(Root root);

// (found, system, personal): the personal list is asked only when the system list did not match;
// an empty text or an absent system list gives (false, 0, 0).
struct Analysis {
  bool found = false;
  int system = 0;
  int personal = 0;
};
Analysis SensitiveAnalyse(std::string_view text);
// (system, personal): empty text (0, 0); while the system list is absent (0, PerSenStatus).
std::pair<int, int> SensitiveWholeAnalyse(std::string_view text);
// 1 when a word of either list occurs, else 0; the personal status does not matter.
int SystemSensitiveAnalyse(std::string_view text);

// The personal settings text last loaded or saved ("<status>|-|<words>").
std::string QuerySensitive();
// Records `settings` as the personal settings text that QuerySensitive answers.
void SetSensitiveSettings(std::string settings);
// The personal settings text as loaded at start: a save rebuilds the personal list only when
// its words differ from these, whatever was saved since.
std::string BuiltInSensitive();
void SetBuiltInSensitive(std::string settings);
// Replaces the personal list with one built from the blank-separated words of `words`.
void PersonSensitiveWordsUpdate(std::string_view words);
// Replacements of the personal list that are built off the caller's thread take a ticket first
// and publish with it; a list whose ticket is older than the last one published is dropped, so
// the last save wins whichever build finishes first.
uint64_t BeginPersonUpdate();
bool PublishPersonFor(uint64_t ticket, Root root);

// Writes `settings` as the whole file `path` (mode 0644), creating its folder when missing. The
// text goes to a temporary file that then replaces `path`, so a crash leaves the old settings or
// the new ones, never a cut text. Failures are logged ("敏感词文件不存在", "保存新增敏感词文本失败")
// and returned.
platform::Result<void> writeSensitiveToFile(const std::filesystem::path& path, std::string_view settings);

// The two data files' places in `dir` (the program's folder by default).
std::filesystem::path DataDir();

// Loads the personal settings and list from `dir` at once, then builds the system list on the
// returned thread, which the caller owns (its destructor joins it). With `saved`, a settings file
// there (what the save endpoint wrote) is loaded in place of the shipped personal file. A
// personal file that cannot be read fails before any thread starts; a system file that cannot be
// read is logged and leaves the system list absent.
platform::Result<platform::concurrency::Thread> SernsitiveInit(
    const std::filesystem::path& dir, const std::optional<std::filesystem::path>& saved = std::nullopt);
// Builds and publishes the system list from `dir` unless one is published already.
platform::Result<Root> initSystemSensitiveWords(const std::filesystem::path& dir);

// Clears the process-wide lists and status back to their load-time state (tests).
void ResetForTest();

}  // namespace chain::sensitive
