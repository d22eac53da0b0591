// The content records a task row carries as JSON text, one per task type.
#pragma once

#include <cstdint>
#include <string>

#include "platform/json/record.h"

namespace client::task {

namespace pj = platform::json;

// A publish (type 1).
struct UploadTaskContent {
  std::string title, account, file_path, upload_dir, price, charge_rate, pwd, publisher_id,
      complete_time, publish_time, author, video_path, chain_path, Group, raw_data_hash, data_hash,
      pre_hash;
  bool is_dir = false;
  std::string classify_uid, publish_price;
  static constexpr auto JsonFields() {
    using C = UploadTaskContent;
    return pj::Fields("task.UploadTaskContent", pj::Field("title", &C::title), pj::Field("account", &C::account),
                      pj::Field("file_path", &C::file_path), pj::Field("upload_dir", &C::upload_dir),
                      pj::Field("price", &C::price), pj::Field("charge_rate", &C::charge_rate),
                      pj::Field("pwd", &C::pwd), pj::Field("publisher_id", &C::publisher_id),
                      pj::Field("complete_time", &C::complete_time), pj::Field("publish_time", &C::publish_time),
                      pj::Field("author", &C::author), pj::Field("video_path", &C::video_path),
                      pj::Field("chain_path", &C::chain_path), pj::Field("Group", &C::Group),
                      pj::Field("raw_data_hash", &C::raw_data_hash), pj::Field("data_hash", &C::data_hash),
                      pj::Field("pre_hash", &C::pre_hash), pj::Field("is_dir", &C::is_dir),
                      pj::Field("classify_uid", &C::classify_uid), pj::Field("publish_price", &C::publish_price));
  }
};

// An IPFS download (type 2) or a screenshot download (type 4).
struct DownloadTaskContent {
  std::string data_hash, download_path, save_name, title, price, publisher_id;
  bool is_dir = false;
  std::string creator, publish_price;
  static constexpr auto JsonFields() {
    using C = DownloadTaskContent;
    return pj::Fields("task.DownloadTaskContent", pj::Field("data_hash", &C::data_hash),
                      pj::Field("download_path", &C::download_path), pj::Field("save_name", &C::save_name),
                      pj::Field("title", &C::title), pj::Field("price", &C::price),
                      pj::Field("publisher_id", &C::publisher_id), pj::Field("is_dir", &C::is_dir),
                      pj::Field("creator", &C::creator), pj::Field("publish_price", &C::publish_price));
  }
};

// A torrent download (type 5).
struct P2pContent {
  std::string data_hash, title, download_path;
  bool is_dir = false;
  static constexpr auto JsonFields() {
    using C = P2pContent;
    return pj::Fields("task.P2pContent", pj::Field("data_hash", &C::data_hash), pj::Field("title", &C::title),
                      pj::Field("download_path", &C::download_path), pj::Field("is_dir", &C::is_dir));
  }
};

// A chain-transaction watch (type 3): `active` is the transaction kind.
struct TxTaskContent {
  std::string tx_hash;
  int32_t active = 0;
  std::string remark, data_hash;
  static constexpr auto JsonFields() {
    using C = TxTaskContent;
    return pj::Fields("task.TxTaskContent", pj::Field("tx_hash", &C::tx_hash), pj::Field("active", &C::active),
                      pj::Field("remark", &C::remark), pj::Field("data_hash", &C::data_hash));
  }
};

// The kind of a resource deletion: its success also drops the resource's pin.
inline constexpr int32_t kTxKindDelete = 13;

}  // namespace client::task
