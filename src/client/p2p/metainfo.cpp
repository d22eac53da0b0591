#include "client/p2p/metainfo.h"

#include <libtorrent/bdecode.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/entry.hpp>
#include <libtorrent/torrent_info.hpp>

#include <sstream>

namespace client::p2p {

namespace lt = libtorrent;
using platform::Err;
using platform::Result;

namespace {

constexpr int kDepthLimit = 100;
constexpr int kTokenLimit = 3000000;

std::string HashText(const lt::sha1_hash& h) {
  std::ostringstream out;
  out << h;
  return out.str();
}

}  // namespace

Result<MetaInfo> ReadMetaInfo(std::string_view bytes) {
  if (bytes.size() > kMaxMetaInfoBytes) return Err("torrent meta-info larger than " + std::to_string(kMaxMetaInfoBytes) + " bytes");
  lt::error_code ec;
  int pos = 0;
  lt::bdecode_node root = lt::bdecode(lt::span<const char>(bytes.data(), long(bytes.size())), ec, &pos, kDepthLimit,
                                      kTokenLimit);
  if (ec) return Err("torrent meta-info: " + ec.message() + " at byte " + std::to_string(pos));
  if (root.type() != lt::bdecode_node::dict_t) return Err("torrent meta-info: not a dictionary");
  lt::bdecode_node info = root.dict_find_dict("info");
  if (!info) return Err("torrent meta-info: no info dictionary");

  lt::load_torrent_limits limits;
  limits.max_buffer_size = int(kMaxMetaInfoBytes);
  limits.max_decode_depth = kDepthLimit;
  limits.max_decode_tokens = kTokenLimit;
  std::shared_ptr<lt::torrent_info> ti;
  try {
    ti = std::make_shared<lt::torrent_info>(root, limits);
  } catch (const std::exception& e) {
    return Err(std::string("torrent meta-info: ") + e.what());
  }
  if (ec) return Err("torrent meta-info: " + ec.message());

  MetaInfo out;
  // The SHA-1 of the info dictionary names the torrent in magnet links and rows, also for a
  // torrent that carries a second, SHA-256 hash.
  const lt::info_hash_t& ih = ti->info_hashes();
  out.info_hash = HashText(ih.has_v1() ? ih.v1 : ih.get_best());
  lt::bdecode_node name = info.dict_find_string("name");
  out.name = name ? std::string(name.string_value()) : ti->name();
  lt::bdecode_node files = info.dict_find_list("files");
  if (!files) {
    out.length = info.dict_find_int_value("length", 0);
  } else {
    out.has_files = true;
    out.files.reserve(size_t(files.list_size()));
    for (int i = 0; i < files.list_size(); ++i) {
      lt::bdecode_node f = files.list_at(i);
      if (f.type() != lt::bdecode_node::dict_t) return Err("torrent meta-info: file " + std::to_string(i) + " is not a dictionary");
      MetaFile mf;
      mf.length = f.dict_find_int_value("length", 0);
      lt::bdecode_node path = f.dict_find_list("path");
      if (path) {
        if (size_t(path.list_size()) > kMaxPathComponents) {
          return Err("torrent meta-info: path of file " + std::to_string(i) + " has more than " +
                     std::to_string(kMaxPathComponents) + " components");
        }
        for (int k = 0; k < path.list_size(); ++k) {
          lt::bdecode_node c = path.list_at(k);
          if (c.type() != lt::bdecode_node::string_t) return Err("torrent meta-info: path of file " + std::to_string(i) + " is not a list of texts");
          mf.path.emplace_back(c.string_value());
        }
      }
      out.files.push_back(std::move(mf));
    }
  }

  // The record again, key by key, the info dictionary as its own bytes.
  lt::entry record(lt::entry::dictionary_t);
  for (int i = 0; i < root.dict_size(); ++i) {
    auto [key, value] = root.dict_at(i);
    // A repeated key keeps its first value, the one the look-ups above read and the info-hash
    // covers; a later "info" must not slip into the stored record.
    if (record.dict().count(std::string(key)) != 0) continue;
    if (key == "info") {
      lt::span<const char> raw = value.data_section();
      record[std::string(key)] = lt::entry(lt::entry::preformatted_type(raw.begin(), raw.end()));
    } else {
      record[std::string(key)] = value;
    }
  }
  std::vector<char> buf;
  lt::bencode(std::back_inserter(buf), record);
  out.encoded.assign(buf.begin(), buf.end());
  return out;
}

}  // namespace client::p2p
