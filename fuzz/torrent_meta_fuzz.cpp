// Feeds arbitrary bytes to the torrent meta-information reader, as an upload or a peer would:
// none may crash or grow memory beyond the input's size, and whatever reads must give a file
// tree, and a record that reads again to the same torrent and encodes to itself.
//
// An input that starts as bencode can (a dictionary, list, number or text) is read as it is. Any
// other first byte, which the reader would refuse at once, asks for a torrent built from the
// bytes that follow instead: they choose the piece length, the files, their lengths and path
// elements, the name and the optional keys, and the builder supplies the framing and the count
// of piece hashes the reader demands before it looks at any file, so that random bytes reach the
// file list and the tree made of it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "chain/db/dht/bencode.h"
#include "client/api/torrents.h"
#include "client/p2p/metainfo.h"
#include "input_bytes.h"

namespace {

namespace bc = chain::db::dht;

void Check(bool ok) {
  if (!ok) std::abort();
}

void Run(std::string_view bytes) {
  auto meta = client::p2p::ReadMetaInfo(bytes);
  if (!meta) return;
  Check(meta->info_hash.size() == 40);
  auto content = client::api::torrents::CalContent(*meta);
  auto tree = nlohmann::json::parse(client::api::torrents::FilesJson(content.info), nullptr, false);
  Check(tree.is_array());
  auto again = client::p2p::ReadMetaInfo(
      std::string_view(reinterpret_cast<const char*>(meta->encoded.data()), meta->encoded.size()));
  Check(again.has_value());
  Check(again->info_hash == meta->info_hash);
  Check(again->encoded == meta->encoded);
}

// Mostly small lengths, now and then none, a negative one or one past any real file.
int64_t Length(fuzz::InputBytes& in) {
  switch (in.Byte() % 8) {
    case 0:
      return 0;
    case 1:
      return -int64_t(in.Byte());
    case 2:
      return int64_t(in.Byte()) << 40;
    default: {
      const int64_t high = in.Byte();
      return high << 8 | in.Byte();
    }
  }
}

// Path elements the file tree treats on their own: padding files, dot names, nesting.
std::string Element(fuzz::InputBytes& in) {
  static const char* const kNames[] = {"sub", "a.mp4", ".", "..", "_____padding_file_0", "", "deep", "x/y"};
  const uint8_t c = in.Byte();
  if (c < 0x80) return kNames[c % 8];
  return in.Text(16);
}

std::string Build(fuzz::InputBytes& in) {
  static const int64_t kPieceLengths[] = {16384, 32768, 65536, 1 << 20, 1 << 24, 1, 0, 16385};
  const uint8_t flags = in.Byte();
  const int64_t pieceLength = kPieceLengths[in.Byte() % 8];
  bc::Dict info;
  int64_t total = 0;
  const int files = in.Byte() % 9;
  if (files == 0) {
    const int64_t length = Length(in);
    info["length"] = length;
    if (length > 0) total = length;
  } else {
    bc::List list;
    for (int i = 0; i < files; ++i) {
      bc::Dict f;
      const int64_t length = Length(in);
      f["length"] = length;
      if (length > 0) total += length;
      bc::List path;
      for (int k = in.Byte() % 5; k > 0; --k) path.emplace_back(Element(in));
      f["path"] = std::move(path);
      const uint8_t extra = in.Byte();
      if (extra & 1) f["attr"] = std::string("p");
      if (extra & 2) f["path.utf-8"] = bc::List{Element(in)};
      // A file that is not a dictionary, or a path element that is not a text.
      if ((extra & 0x1c) == 0x1c) {
        list.emplace_back(int64_t(extra));
        continue;
      }
      if ((extra & 0x1c) == 0x18) f["path"] = bc::List{int64_t(extra)};
      list.emplace_back(std::move(f));
    }
    info["files"] = std::move(list);
  }
  if (flags & 1) info["name"] = in.Text(24);
  if (flags & 2) info["name.utf-8"] = in.Text(24);
  info["piece length"] = pieceLength;
  int64_t pieces = pieceLength > 0 ? (total + pieceLength - 1) / pieceLength : 0;
  if (flags & 4) pieces += int64_t(in.Byte() % 3) - 1;  // one hash too few or too many
  if (pieces < 0 || pieces > 4096) pieces = 0;
  info["pieces"] = std::string(size_t(pieces) * 20, 'p');
  if (flags & 8) info["private"] = int64_t(in.Byte() % 3);
  bc::Dict root;
  root["info"] = std::move(info);
  if (flags & 16) root["announce"] = "http://t/" + in.Text(16);
  if (flags & 32) root["comment"] = in.Text(16);
  if (flags & 64) root["created by"] = in.Text(16);
  if (flags & 128) root["url-list"] = bc::List{"http://w/" + in.Text(16)};
  return bc::Encode(root);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (size == 0 || std::string_view("dli0123456789").find(bytes[0]) != std::string_view::npos) {
    Run(bytes);
    return 0;
  }
  fuzz::InputBytes in(data + 1, size - 1);
  Run(Build(in));
  return 0;
}
