// The gateway's directory listing page: the page template from the embedded asset
// "dir-index-html/dir-index.html", filled with a directory's rows. Every value is escaped for
// the place it lands in (element text, attribute value, link target), so no entry name can add
// markup or script to the page. The template and the icon set are read once and shared; use
// from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace ipfs::core::corehttp {

using platform::Result;

struct directoryItem {
  std::string Size;  // formatted size text
  std::string Name;  // entry name
  std::string Path;  // link target
};

struct listingTemplateData {
  std::vector<directoryItem> Listing;
  std::string Path;      // the directory's path as the client asked for it
  std::string BackLink;  // target of the ".." row
  std::string Hash;      // the directory's CID text, or empty
};

// A parsed page template. The language is the small one the asset uses: `{{ .Field }}`,
// `{{ .Field | fn }}`, `{{ fn .Field }}`, `{{ if .Field }}...{{ end }}` and
// `{{ range .Listing }}...{{ end }}`, with the functions `iconFromExt` and `urlEscape`.
class ListingTemplate {
 public:
  // Parses `text`; errors name what is wrong ("template: dir: ...").
  static Result<std::shared_ptr<const ListingTemplate>> Parse(std::string_view text,
                                                              std::set<std::string> knownIcons);
  std::string Execute(const listingTemplateData& data) const;

  struct Node;

 private:
  std::vector<Node> nodes_;
  std::set<std::string> icons_;
  void Run(const std::vector<Node>& nodes, const listingTemplateData& data,
           const directoryItem* item, std::string& out) const;
};

// The template of the embedded asset with the embedded icon set, parsed at the first call.
Result<std::shared_ptr<const ListingTemplate>> listingTemplate();

// "ipfs-" and the extension of `name` without its dot when the extension is a known icon,
// else "ipfs-_blank".
std::string iconFromExt(std::string_view name, const std::set<std::string>& known);
// `s` as the path of an otherwise empty URL, percent-encoded where a URL path may not hold a
// character.
std::string urlEscape(std::string_view s);
// Size text: "999 B", "1.5 kB", "12 kB", "1.0 MB".
std::string sizeText(uint64_t size);

}  // namespace ipfs::core::corehttp
