// The torrent routes of the local API: the meta-information of a torrent by its hash or magnet
// link (fetched from peers while the front-end polls) or by an uploaded ".torrent" file, the
// route check, the lists of completed and uploading tasks with the deletion and stopping of one
// task, and the magnet search over the configured search sites.
//
// The pure pieces (hash forms, the file tree, the site table and the page counters) are
// declared here for the tests and fuzz targets. Every function is safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/api/routes.h"
#include "client/api/services.h"
#include "client/p2p/metainfo.h"
#include "client/util/files/files.h"
#include "platform/error.h"

namespace platform::json {
class Writer;
}

namespace client::api {

// p2p.GetMetaInfoByHash, p2p.GetMetaInfoByFile, p2p.CheckRouteIsAvailable.
void AddMetaInfoHandlers(HandlerSet& set, const Services& s);
// torrent.GetCompleteTask, torrent.DelDownload, torrent.StopDownload.
void AddTorrentTaskHandlers(HandlerSet& set, const Services& s);
// torrent.PpSpider. Reads the site table; a table that is there but cannot be read or parsed
// is the error.
platform::Result<void> AddMagnetSearchHandler(HandlerSet& set, const Services& s);
// All of the above.
platform::Result<void> AddTorrentHandlers(HandlerSet& set, const Services& s);

namespace torrents {

inline constexpr std::string_view kMagnetPrefix = "magnet:?xt=urn:btih:";

// The 40 lower-case hexadecimal digits of a torrent's info-hash from any form the front-end
// sends: a magnet link (its "xt=urn:btih:" parameter wherever it stands), 40 hexadecimal digits
// in either case, or 32 base32 letters (either case); surrounding text after "?" or "&" of a
// link is dropped. Anything else is `InvalidHash`.
platform::Result<std::string> NormaliseHash(std::string_view text);
// The magnet link a fetch hands the engine for `request`, whose normalised hash is `hash`: the
// request itself when it is a magnet link whose hash parameter holds nothing but the hash (its
// trackers and name are kept), else the magnet prefix followed by `hash`.
std::string MagnetLink(std::string_view request, std::string_view hash);

// The file tree shown to the front-end and the total size of a torrent's files. Padding files
// (one-component paths beginning with "_____padding_file_") are skipped; equal names are merged
// at every depth, in first-seen order; a folder's size is the sum of the files under it.
struct Content {
  std::vector<util::files::P2PFiles> info;
  int64_t total = 0;
};
Content CalContent(const p2p::MetaInfo& meta);
// The tree as JSON: a list of {"is_dir","size","name","content"} in that key order, with
// children lists always written as lists.
std::string FilesJson(const std::vector<util::files::P2PFiles>& files);
void WriteFiles(platform::json::Writer& w, const std::vector<util::files::P2PFiles>& files);

// ---- magnet search ----

enum class Parser { kResultText, kPagerPath, kPagerQuery };

struct Site {
  std::string key;
  std::string scheme;  // "http" or "https"
  std::string host;    // host[:port]
  Parser parser = Parser::kResultText;
};

// The site table: one site per line, "key scheme host parser" separated by blanks or tabs, the
// parser one of "countFromResultText", "countFromPagerPath", "countFromPagerQuery"; blank lines
// and lines starting with "#" are skipped. A malformed line or a repeated key is the error.
platform::Result<std::vector<Site>> ParseSiteTable(std::string_view text);
// Reads the table from `path`; a missing file is the empty table.
platform::Result<std::vector<Site>> LoadSiteTable(const std::string& path);
// The path the program reads: `configured`, else "p2p_sites.tsv" in the working directory when
// it exists, else the file of that name beside the program.
std::string SiteTablePath(const std::string& configured);

// The search address of a site for a keyword: the keyword escaped as a URL query component
// (letters, digits and "-_.~" kept, a blank as "+", every other byte as "%XX").
std::string SearchUrl(const Site& site, std::string_view keyword);

// Parses a page as HTML and counts its results with the parser; none when the page does not
// parse.
std::optional<int64_t> CountPage(std::string_view html, Parser parser);

}  // namespace torrents

}  // namespace client::api
