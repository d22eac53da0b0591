#include "ipfs/core/commands/cidenv.h"

#include <cmath>
#include <cstdio>

#include "ipfs/cmds/option.h"
#include "platform/json/node.h"

namespace ipfs::core::commands {

namespace mb = platform::multiformats;

Result<std::string> CidLink::MarshalJSON() const {
  if (!cid.Defined()) return std::string("null");
  return "{\"/\":\"" + cid.String() + "\"}";
}

Result<void> CidLink::UnmarshalJSON(std::string_view text) {
  auto n = platform::json::Parse(text);
  if (!n) return std::unexpected(n.error());
  if (n->IsNull()) {
    cid = Cid();
    return {};
  }
  const platform::json::Node* s = nullptr;
  if (n->kind == platform::json::Node::Kind::kObject) {
    for (const auto& m : n->children) {
      if (m.key == "/") s = &m;
    }
  }
  if (!s || s->kind != platform::json::Node::Kind::kString) {
    return platform::Err("cid link: expected an object with the key \"/\"");
  }
  auto c = platform::cid::Decode(s->text);
  if (!c) return std::unexpected(c.error());
  cid = *c;
  return {};
}

std::string HumanBytes(uint64_t n) {
  if (n < 10) return std::to_string(n) + " B";
  static const char* const units[] = {"B", "kB", "MB", "GB", "TB", "PB", "EB"};
  const double size = static_cast<double>(n);
  int e = static_cast<int>(std::floor(std::log(size) / std::log(1000.0)));
  if (e > 6) e = 6;
  // The logarithm may land a hair below an exact power of 1000.
  while (e < 6 && size >= std::pow(1000.0, e + 1)) ++e;
  while (e > 0 && size < std::pow(1000.0, e)) --e;
  const double v = std::floor(size / std::pow(1000.0, e) * 10 + 0.5) / 10;
  char buf[64];
  std::snprintf(buf, sizeof buf, v < 10 ? "%.1f %s" : "%.0f %s", v, units[e]);
  return buf;
}

std::string AlignColumns(const std::vector<std::vector<std::string>>& rows, size_t padding) {
  std::vector<size_t> width;
  for (const auto& r : rows) {
    for (size_t i = 0; i + 1 < r.size(); ++i) {
      if (width.size() <= i) width.resize(i + 1, 0);
      width[i] = std::max(width[i], r[i].size());
    }
  }
  std::string out;
  for (const auto& r : rows) {
    for (size_t i = 0; i < r.size(); ++i) {
      out += r[i];
      if (i + 1 < r.size()) out.append(width[i] + padding - r[i].size(), ' ');
    }
    out += "\n";
  }
  return out;
}

std::optional<bool> BoolOpt(const cmds::Request& req, const std::string& name) {
  auto it = req.Options.find(name);
  if (it == req.Options.end()) return std::nullopt;
  if (const bool* b = it->second.As<bool>()) return *b;
  return std::nullopt;
}

std::optional<std::string> StringOpt(const cmds::Request& req, const std::string& name) {
  auto it = req.Options.find(name);
  if (it == req.Options.end()) return std::nullopt;
  if (const std::string* s = it->second.As<std::string>()) return *s;
  return std::nullopt;
}

std::optional<int64_t> IntOpt(const cmds::Request& req, const std::string& name) {
  auto it = req.Options.find(name);
  if (it == req.Options.end()) return std::nullopt;
  if (const int* i = it->second.As<int>()) return *i;
  if (const int64_t* i = it->second.As<int64_t>()) return *i;
  if (const unsigned* u = it->second.As<unsigned>()) return *u;
  return std::nullopt;
}

}  // namespace ipfs::core::commands
