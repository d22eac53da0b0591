#include "framework/keyring/keyring.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <iostream>
#include <map>
#include <mutex>

#include "platform/encoding/base64.h"
#include "platform/json/node.h"
#include "platform/json/writer.h"

namespace framework::keyring {

using platform::Err;
using platform::Error;
using platform::Result;

namespace internal {
// Opens the file backend (file_keyring.cpp).
Result<std::shared_ptr<Keyring>> OpenFileKeyring(const Config& cfg);
}  // namespace internal

namespace {

using Opener = Result<std::shared_ptr<Keyring>> (*)(const Config&);

const std::vector<BackendType>& PreferenceOrder() {
  static const auto* order = new std::vector<BackendType>{
      WinCredBackend, KeychainBackend, SecretServiceBackend, KWalletBackend, PassBackend, FileBackend};
  return *order;
}

std::map<BackendType, Opener>& Openers() {
  static std::map<BackendType, Opener> table;
  return table;
}

std::atomic<bool> gDebug{false};

void Debugf(const std::string& line) {
  if (gDebug.load()) std::cerr << "[keyring] " << line << "\n";
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

Error ErrKeyNotFound() { return Error("The specified item could not be found in the keyring"); }
Error ErrNoAvailImpl() { return Error("Specified keyring backend not available"); }
Error ErrMetadataNeedsCredentials() {
  return Error("The keyring backend requires credentials for metadata access");
}
bool IsErrKeyNotFound(const Error& e) { return e.Is(ErrKeyNotFound()); }

void RegisterBackends() {
  static std::once_flag once;
  std::call_once(once, [] { Openers()[FileBackend] = &internal::OpenFileKeyring; });
}

std::vector<BackendType> AvailableBackends() {
  std::vector<BackendType> out;
  for (const auto& b : PreferenceOrder()) {
    if (Openers().count(b)) out.push_back(b);
  }
  return out;
}

Result<std::shared_ptr<Keyring>> Open(const Config& cfg) {
  RegisterBackends();
  std::vector<BackendType> allowed = cfg.AllowedBackends ? *cfg.AllowedBackends : AvailableBackends();
  Debugf(fmt::format("Considering backends: [{}]", fmt::join(allowed, " ")));
  for (const auto& name : allowed) {
    auto it = Openers().find(name);
    if (it == Openers().end()) continue;
    auto kr = it->second(cfg);
    if (kr) return kr;
    Debugf(fmt::format("Failed backend {}: {}", name, kr.error().Text()));
  }
  return Err(ErrNoAvailImpl());
}

void SetDebug(bool on) { gDebug.store(on); }

Result<void> CheckItemName(std::string_view name) {
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    std::string shown;
    platform::json::AppendString(shown, name, false);
    return Err(fmt::format("invalid keyring item name {}: a name must be a plain file name "
                           "(not empty, \".\" or \"..\", without \"/\", \"\\\" or NUL)",
                           shown));
  }
  return {};
}

std::string MarshalItem(const Item& item) {
  std::string out = "{\"Key\":";
  platform::json::AppendString(out, item.Key, true);
  out += ",\"Data\":\"" + platform::encoding::Base64Encode(item.Data) + "\",\"Label\":";
  platform::json::AppendString(out, item.Label, true);
  out += ",\"Description\":";
  platform::json::AppendString(out, item.Description, true);
  out += ",\"KeychainNotTrustApplication\":";
  out += item.KeychainNotTrustApplication ? "true" : "false";
  out += ",\"KeychainNotSynchronizable\":";
  out += item.KeychainNotSynchronizable ? "true" : "false";
  out += "}";
  return out;
}

Result<Item> UnmarshalItem(std::string_view json) {
  using Kind = platform::json::Node::Kind;
  auto node = platform::json::Parse(json);
  if (!node) return std::unexpected(node.error());
  if (node->kind != Kind::kObject) {
    return Err(fmt::format("json: cannot unmarshal {} into Go value of type keyring.Item", node->KindName()));
  }
  Item item;
  auto typeErr = [](const platform::json::Node& m, std::string_view field, std::string_view type) {
    return Err(fmt::format("json: cannot unmarshal {} into Go struct field Item.{} of type {}",
                           m.KindName(), field, type));
  };
  for (const auto& m : node->children) {
    auto text = [&](std::string_view field, std::string& dst) -> Result<void> {
      if (m.IsNull()) return {};
      if (m.kind != Kind::kString) return typeErr(m, field, "string");
      dst = m.text;
      return {};
    };
    auto flag = [&](std::string_view field, bool& dst) -> Result<void> {
      if (m.IsNull()) return {};
      if (m.kind != Kind::kBool) return typeErr(m, field, "bool");
      dst = m.boolean;
      return {};
    };
    Result<void> r;
    if (EqualFold(m.key, "Key")) {
      r = text("Key", item.Key);
    } else if (EqualFold(m.key, "Data")) {
      if (m.IsNull()) {
        item.Data.clear();
      } else if (m.kind != Kind::kString) {
        r = typeErr(m, "Data", "[]uint8");
      } else {
        auto bz = platform::encoding::Base64Decode(m.text);
        if (!bz) return std::unexpected(bz.error());
        item.Data = std::move(*bz);
      }
    } else if (EqualFold(m.key, "Label")) {
      r = text("Label", item.Label);
    } else if (EqualFold(m.key, "Description")) {
      r = text("Description", item.Description);
    } else if (EqualFold(m.key, "KeychainNotTrustApplication")) {
      r = flag("KeychainNotTrustApplication", item.KeychainNotTrustApplication);
    } else if (EqualFold(m.key, "KeychainNotSynchronizable")) {
      r = flag("KeychainNotSynchronizable", item.KeychainNotSynchronizable);
    }
    if (!r) return std::unexpected(r.error());
  }
  return item;
}

}  // namespace framework::keyring
