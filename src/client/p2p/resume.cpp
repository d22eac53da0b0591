// The torrent worker's part of the BitTorrent client: resumable adds, progress, the saved
// resume data of a stopped download.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/read_resume_data.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>
#include <libtorrent/write_resume_data.hpp>
#include <sstream>

#include "client/p2p/client.h"

namespace client::p2p {

namespace lt = libtorrent;
namespace fs = std::filesystem;
using platform::Err;
using platform::Result;

namespace {

std::string HashHex(const lt::sha1_hash& h) {
  std::ostringstream out;
  out << h;
  return out.str();
}

Result<lt::torrent_handle> Find(lt::session& s, const std::string& info_hash) {
  if (info_hash.size() != 40) return Err("info-hash " + info_hash + " is not 40 hexadecimal digits");
  lt::sha1_hash h;
  for (int i = 0; i < 20; ++i) {
    unsigned v = 0;
    if (std::sscanf(info_hash.c_str() + 2 * i, "%2x", &v) != 1) return Err("info-hash " + info_hash + " is not hexadecimal");
    h[i] = static_cast<char>(v);
  }
  lt::torrent_handle t = s.find_torrent(h);
  if (!t.is_valid()) return Err("torrent " + info_hash + " not found");
  return t;
}

}  // namespace

Result<std::string> Client::AddResumable(const platform::Bytes& meta_info, const std::string& save_path,
                                         const std::string& root_name, const std::string& resume_file) {
  lt::error_code ec;
  auto ti = std::make_shared<lt::torrent_info>(
      lt::span<const char>(reinterpret_cast<const char*>(meta_info.data()), long(meta_info.size())), ec, lt::from_span);
  if (ec) return Err("torrent meta-info: " + ec.message());
  // The root takes the name chosen for the download: the first element of every file path.
  const std::string old = ti->name();
  if (!root_name.empty() && root_name != old && root_name.find('/') == std::string::npos) {
    const auto& fst = ti->files();
    for (lt::file_index_t i : fst.file_range()) {
      std::string p = fst.file_path(i);
      if (p == old) {
        p = root_name;
      } else if (p.rfind(old + "/", 0) == 0) {
        p = root_name + p.substr(old.size());
      } else {
        continue;
      }
      ti->rename_file(i, p);
    }
  }
  lt::add_torrent_params p;
  std::error_code fec;
  if (!resume_file.empty() && fs::exists(resume_file, fec)) {
    std::ifstream in(resume_file, std::ios::binary);
    std::vector<char> buf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    lt::error_code rec;
    lt::add_torrent_params r = lt::read_resume_data(buf, rec);
    if (!rec && r.info_hashes == ti->info_hashes()) p = std::move(r);
  }
  p.ti = ti;
  p.save_path = save_path;
  // A resumed torrent starts running even if it was saved paused.
  p.flags &= ~lt::torrent_flags::paused;
  p.flags &= ~lt::torrent_flags::auto_managed;
  p.flags |= lt::torrent_flags::duplicate_is_error;
  lt::torrent_handle h = session_->add_torrent(std::move(p), ec);
  if (ec) return Err("add torrent: " + ec.message());
  return HashHex(h.info_hashes().get_best());
}

Result<Client::Progress> Client::TorrentProgress(const std::string& info_hash) const {
  auto h = Find(*session_, info_hash);
  if (!h) return Err(h.error());
  lt::torrent_status st = h->status();
  Progress out;
  out.done = st.total_wanted_done;
  out.wanted = st.total_wanted;
  out.rate = st.download_payload_rate;
  out.finished = st.has_metadata && (st.state == lt::torrent_status::finished || st.state == lt::torrent_status::seeding) &&
                 st.total_wanted_done == st.total_wanted;
  if (st.errc) out.error = st.errc.message();
  return out;
}

Result<void> Client::PauseAndSaveResume(const std::string& info_hash, const std::string& resume_file,
                                        std::chrono::milliseconds limit) {
  std::lock_guard l(resumeMu_);
  auto h = Find(*session_, info_hash);
  if (!h) return Err(h.error());
  h->unset_flags(lt::torrent_flags::auto_managed);
  h->pause(lt::torrent_handle::graceful_pause);
  h->save_resume_data(lt::torrent_handle::flush_disk_cache | lt::torrent_handle::save_info_dict);
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    session_->wait_for_alert(std::chrono::milliseconds(100));
    std::vector<lt::alert*> alerts;
    session_->pop_alerts(&alerts);
    for (lt::alert* a : alerts) {
      if (auto* ok = lt::alert_cast<lt::save_resume_data_alert>(a)) {
        if (ok->handle != *h) continue;
        std::vector<char> buf = lt::write_resume_data_buf(ok->params);
        const std::string tmp = resume_file + ".tmp";
        {
          std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
          out.write(buf.data(), std::streamsize(buf.size()));
          out.flush();
          if (!out) return Err("write " + tmp + ": failed");
        }
        std::error_code ec;
        fs::rename(tmp, resume_file, ec);
        if (ec) return Err("rename " + tmp + ": " + ec.message());
        return {};
      }
      if (auto* bad = lt::alert_cast<lt::save_resume_data_failed_alert>(a)) {
        if (bad->handle != *h) continue;
        return Err("save resume data: " + bad->error.message());
      }
    }
  }
  return Err("save resume data: no answer in time");
}

Result<void> Client::ConnectPeer(const std::string& info_hash, const std::string& host, uint16_t port) {
  auto h = Find(*session_, info_hash);
  if (!h) return Err(h.error());
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(host, ec);
  if (ec) return Err("peer address " + host + ": " + ec.message());
  h->connect_peer(lt::tcp::endpoint(addr, port));
  return {};
}

}  // namespace client::p2p
