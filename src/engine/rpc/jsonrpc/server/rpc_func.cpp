#include "engine/rpc/jsonrpc/server/rpc_func.h"

#include <fmt/format.h>

namespace engine::rpc::jsonrpc::server {

std::vector<std::string> RPCFunc::ArgNames() const {
  std::vector<std::string> out;
  out.reserve(args.size());
  for (const auto& a : args) out.push_back(a.name);
  return out;
}

std::vector<std::string> SplitArgNames(std::string_view names) {
  std::vector<std::string> out;
  if (names.empty()) return out;
  size_t start = 0;
  while (true) {
    const size_t comma = names.find(',', start);
    if (comma == std::string_view::npos) {
      out.emplace_back(names.substr(start));
      return out;
    }
    out.emplace_back(names.substr(start, comma - start));
    start = comma + 1;
  }
}

namespace detail {

void BadArgNames(size_t names, size_t params) {
  throw platform::Panic(fmt::format(
      "route declares {} argument names for a handler with {} parameters after the context",
      names, params));
}

platform::Error UnquotedInteger(const platform::json::Node& n) {
  return platform::Error(fmt::format(
      "invalid character -- Amino:JSON int/int64/uint/uint64 expects quoted values for "
      "javascript numeric support, got: {}.",
      n.raw));
}

}  // namespace detail

}  // namespace engine::rpc::jsonrpc::server
