// Building blocks shared by the modules' command groups: a command with a positional word count
// and a run step, the long help form with example lines, the query-and-print step, and the start
// of a transaction step (builder from the settings, context reading the command's input).
#pragma once

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <functional>
#include <istream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/client/context/context.h"
#include "framework/client/flags/flags.h"
#include "framework/version/version.h"
#include "framework/x/auth/client/utils/utils.h"
#include "framework/x/auth/types/txbuilder.h"
#include "platform/amino/amino.h"

namespace framework::x::cli {

using framework::client::context::CLIContext;
using framework::client::flags::Command;

// The sample addresses of the help texts (the framework's sample values and default prefixes).
inline constexpr const char* SampleAcc = "zuln1gghjut3ccd8ay0zduzj64hwre2fxs9ld5ey907";
inline constexpr const char* SampleVal1 = "zulnvaloper1gghjut3ccd8ay0zduzj64hwre2fxs9ld40gp6w";
inline constexpr const char* SampleVal2 = "zulnvaloper1l2rsakp388kuv9k8qzq6lrm9taddae7f0ftda8";
inline constexpr const char* SampleVal3 = "zulnvaloper1lwjmdnks33xwnmfayc64ycprww49n33m956zq9";

// The client program's name as the help texts' example lines write it.
inline std::string App() { return framework::version::NewInfo().ClientName; }

// "<description>\n\nExample:\n$ <appcli> <group> <example line>..." with white space trimmed.
inline std::string LongHelp(const std::string& description, const std::string& group,
                            const std::vector<std::string>& examples) {
  std::string out = description + "\n\nExample:";
  for (const auto& e : examples) {
    std::string line = fmt::format("\n$ {} {} {}", App(), group, e);
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line;
  }
  return out;
}

inline std::string_view Text(const platform::Bytes& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// A command taking minArgs..maxArgs positional words, whose run step gets them. Its name is the
// first word of `use` ("delegate [validator-addr] [amount]" is the command "delegate").
inline Command NewCmd(const std::string& use, const std::string& shortText, size_t minArgs, size_t maxArgs,
                      const std::string& longHelp,
                      std::function<platform::Result<void>(const std::vector<std::string>&)> run) {
  auto cmd = std::make_shared<CLI::App>(shortText, use.substr(0, use.find(' ')));
  if (!longHelp.empty()) cmd->footer(longHelp);
  auto args = std::make_shared<std::vector<std::string>>();
  if (maxArgs > 0) {
    auto* o = cmd->add_option("args", *args);
    o->expected(static_cast<int>(minArgs), static_cast<int>(maxArgs));
    if (minArgs > 0) o->required();
  }
  cmd->callback([args, run = std::move(run)] { framework::client::flags::RaiseCommandFailure(run(*args)); });
  return cmd;
}

inline CLIContext QueryContext(const platform::amino::Codec& cdc) {
  return framework::client::context::NewCLIContext().WithCodec(cdc);
}

// Sends the query, decodes the answer as Amino JSON into T (a decoding failure wrapped with
// `wrapDecode` when given) and prints it.
template <class T>
platform::Result<void> QueryAndPrint(const CLIContext& ctx, const platform::amino::Codec& cdc, const std::string& path,
                                     platform::ByteView data, const char* wrapDecode = nullptr) {
  auto res = ctx.QueryWithData(path, data);
  if (!res) return std::unexpected(res.error());
  T out;
  if (auto d = cdc.UnmarshalJSON(Text(res->value), out); !d) {
    if (wrapDecode) return platform::Err(platform::Error::Wrap(d.error(), wrapDecode));
    return d;
  }
  return ctx.PrintOutput(out);
}

// The shared start of a transaction step: the builder from the settings and the context that
// reads `input`.
struct TxStart {
  auth::types::TxBuilder builder;
  CLIContext ctx;
};
inline platform::Result<TxStart> StartTx(const platform::amino::Codec& cdc, std::istream& input) {
  auto txBldr = auth::types::NewTxBuilderFromCLI(input);
  if (!txBldr) return std::unexpected(txBldr.error());
  return TxStart{txBldr->WithTxEncoder(auth::client::utils::GetTxEncoder(cdc)),
                 framework::client::context::NewCLIContextWithInput(input).WithCodec(cdc)};
}

}  // namespace framework::x::cli
