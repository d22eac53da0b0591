// The copyright REST routes that read the chain event index (and the folder table of the client
// file): account lists, publisher and top lists, statistics, totals, resource search, folders
// and the hash-node look-up. None of them asks the chain except the publish count.
//
// Each constructor takes the server's client context and the shared services and returns the
// handler, which keeps copies of both; handlers run on any number of request threads at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chain/db/dht/source.h"
#include "chain/node/client/rest/rest.h"
#include "chain/util/word_split.h"
#include "platform/http/handler.h"

namespace chain::node::client::rest {

using platform::http::Handler;

// Account lists.
Handler queryBuyList(CLIContext ctx, ServicesPtr s);
Handler querySellList(CLIContext ctx, ServicesPtr s);
Handler queryCopyrightList(CLIContext ctx, ServicesPtr s);
Handler queryCopyrightAndShareList(CLIContext ctx, ServicesPtr s);

// Publisher and top lists.
Handler queryTopCopyright(CLIContext ctx, ServicesPtr s);
Handler queryTopCopyrightList(CLIContext ctx, ServicesPtr s);
Handler queryTopCopyrightListById(CLIContext ctx, ServicesPtr s);
Handler queryCopyrightListById(CLIContext ctx, ServicesPtr s);
Handler queryCopyrightListByIdOrAccount(CLIContext ctx, ServicesPtr s);

// Statistics, totals and income.
Handler queryCopyrightData(CLIContext ctx, ServicesPtr s);
Handler copyrightCountHandler(CLIContext ctx, ServicesPtr s);
Handler queryCopyrightTotalAndShareInforHandler(CLIContext ctx, ServicesPtr s);
Handler queryCopyrightIncomeInforHandler(CLIContext ctx, ServicesPtr s);

// Resource search.
Handler queryCopyrightAuthorListByName(CLIContext ctx, ServicesPtr s);
Handler queryCopyrightListByName(CLIContext ctx, ServicesPtr s);
Handler queryResource(CLIContext ctx, ServicesPtr s);

// Resource folders.
Handler createDir(CLIContext ctx, ServicesPtr s);
Handler modifyDir(CLIContext ctx, ServicesPtr s);
Handler deleteDir(CLIContext ctx, ServicesPtr s);
Handler queryClassifyAndCopyrightList(CLIContext ctx, ServicesPtr s);
Handler moveClassify(CLIContext ctx, ServicesPtr s);

// Hash-node look-up.
Handler queryDhtNodeInfor(CLIContext ctx, ServicesPtr s);

// --- Shared by the handlers above (and their tests).

// A whole number as Go's integer parser reads it (optional sign, decimal digits, within int64).
std::optional<int64_t> WholeNumber(std::string_view text);

// A page of rows: `start` rows skipped, at most `size` rows. The size lies in [0, kMaxPageSize],
// so no request reads more than that many rows at once.
inline constexpr int64_t kMaxPageSize = 1000;
struct PageWindow {
  int64_t start = 0;
  int64_t size = 0;
};
// page below 1 counts as 1; size below 1 as `defaultSize`, above kMaxPageSize as kMaxPageSize;
// the start is (page - 1) × size, saturating.
PageWindow BoundedPage(int64_t page, int64_t size, int64_t defaultSize);

// The search segmenter: the services' own when set, else the process-wide one loaded on first
// use from the dictionary file (an empty dictionary when that cannot be read, so every
// character stands alone).
const chain::util::Segmenter& SearchSegmenter(const Services& s);
// The words of a search text (WordSplit), at most kMaxSearchWords of them: each word costs up to
// six bound parameters of one statement.
inline constexpr size_t kMaxSearchWords = 64;
std::vector<std::string> SearchWords(const Services& s, std::string_view name);

// One node of a resource's stored file tree.
struct file {
  bool IsDir = false;
  int64_t Size = 0;
  std::string Name;
  std::vector<file> Content;
};
// The comma-joined names of a file tree: a plain file adds its name; a directory its name and
// then, as one further element, the names below it.
std::string contentInfo(const std::vector<file>& entries);
// Rewrites the description of every row of types "2" (a resource): its stored file tree becomes
// `contentInfo` of the root's content when the root is a directory, else the root's name; text
// that is no file tree becomes empty. Publisher rows stay as they are.
void desReplace(std::vector<chain::db::dht::Resources>& rows);

}  // namespace chain::node::client::rest
