#include "framework/client/flags/flags.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <iostream>

#include "framework/types/config.h"
#include "platform/gotext/strconv.h"

namespace framework::client::flags {
namespace {

platform::concurrency::Mutex gGasMu;
GasSetting gGas GUARDED_BY(gGasMu);

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Levenshtein distance without regard to case.
size_t Distance(std::string_view a, std::string_view b) {
  std::string x = Lower(a), y = Lower(b);
  std::vector<size_t> prev(y.size() + 1), cur(y.size() + 1);
  for (size_t j = 0; j <= y.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= x.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= y.size(); ++j) {
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (x[i - 1] == y[j - 1] ? 0 : 1)});
    }
    std::swap(prev, cur);
  }
  return prev[y.size()];
}

// A boolean flag: given alone it is true; "--name=false" also reads.
CLI::Option* AddBool(CLI::App& app, const std::string& names, bool def, const std::string& help) {
  CLI::Option* o = app.add_flag(names.rfind("-", 0) == 0 ? names : "--" + names);
  o->description(help);
  o->default_str(def ? "true" : "false");
  return o;
}

void AddText(CLI::App& app, const std::string& names, const std::string& def, const std::string& help) {
  auto* o = app.add_option(names, help);
  if (!def.empty()) o->default_val(def);
}

void Bind(const Command& cmd, std::initializer_list<const char*> keys) {
  for (const char* k : keys) Settings().BindFlag(k, cmd);
}

void MarkChainIDRequired(CLI::App& app) {
  if (auto* o = app.get_option_no_throw(std::string("--") + FlagChainID)) o->required();
}

void AddQueryFlags(CLI::App& app) {
  AddBool(app, FlagIndentResponse, false, "Add indent to JSON response");
  AddBool(app, FlagTrustNode, false, "Trust connected full node (don't verify proofs for responses)");
  AddBool(app, FlagUseLedger, false, "Use a connected Ledger device");
  AddText(app, std::string("--") + FlagNode, "tcp://localhost:26657", "<host>:<port> to Zidudodaro RPC interface for this chain");
  Int64Flag(app.add_option(std::string("--") + FlagHeight,
                            "Use a specific height to query state at (this can error if the node is pruning state)")
                ->default_val("0"));
}

}  // namespace

std::string GasSetting::String() const { return Simulate ? GasFlagAuto : std::to_string(Gas); }

platform::Result<void> GasSetting::Set(std::string_view text) {
  auto r = ParseGas(text);
  if (!r) {
    Simulate = false;
    Gas = 0;
    return std::unexpected(r.error());
  }
  Simulate = r->first;
  Gas = r->second;
  return {};
}

platform::Result<std::pair<bool, uint64_t>> ParseGas(std::string_view text) {
  if (text.empty()) return std::make_pair(false, DefaultGasLimit);
  if (text == GasFlagAuto) return std::make_pair(true, uint64_t{0});
  auto v = platform::gotext::ParseUint(text, 10, 64);
  if (!v) return platform::Err(fmt::format("gas must be either integer or \"{}\"", GasFlagAuto));
  return std::make_pair(false, *v);
}

GasSetting GetGasFlagVar() {
  platform::concurrency::ScopedLock l(gGasMu);
  return gGas;
}

void SetGasFlagVar(const GasSetting& g) {
  platform::concurrency::ScopedLock l(gGasMu);
  gGas = g;
}

void Registry::Set(const std::string& key, std::string value) {
  platform::concurrency::ScopedLock l(mu_);
  set_[key] = std::move(value);
}

void Registry::BindFlag(const std::string& key, const Command& cmd) {
  platform::concurrency::ScopedLock l(mu_);
  bound_[key] = cmd;
}

std::string Registry::GetString(const std::string& key) const {
  platform::concurrency::ScopedLock l(mu_);
  if (auto it = set_.find(key); it != set_.end()) return it->second;
  if (auto it = bound_.find(key); it != bound_.end()) {
    if (const auto* o = it->second->get_option_no_throw("--" + key)) {
      if (o->count() > 0) {
        auto results = o->results();
        return results.empty() || results.back().empty() ? std::string("true") : results.back();
      }
      return o->get_default_str();
    }
  }
  return "";
}

bool Registry::IsSet(const std::string& key) const {
  platform::concurrency::ScopedLock l(mu_);
  if (set_.count(key)) return true;
  if (auto it = bound_.find(key); it != bound_.end()) {
    if (const auto* o = it->second->get_option_no_throw("--" + key)) return o->count() > 0;
  }
  return false;
}

bool Registry::GetBool(const std::string& key) const {
  std::string v = Lower(GetString(key));
  return v == "true" || v == "1" || v == "t";
}

uint64_t Registry::GetUint64(const std::string& key) const {
  auto v = platform::gotext::ParseUint(GetString(key), 10, 64);
  return v ? *v : 0;
}

int64_t Registry::GetInt64(const std::string& key) const {
  auto v = platform::gotext::ParseInt(GetString(key), 10, 64);
  return v ? *v : 0;
}

double Registry::GetFloat64(const std::string& key) const {
  auto v = platform::gotext::ParseFloat(GetString(key), 64);
  return v ? *v : 0;
}

void Registry::Reset() {
  platform::concurrency::ScopedLock l(mu_);
  set_.clear();
  bound_.clear();
}

Registry& Settings() {
  static Registry r;
  return r;
}

const std::map<std::string, std::string>& ConfigDefaults() {
  static const auto* defaults = new std::map<std::string, std::string>{
      {FlagChainID, ""}, {FlagKeyringBackend, "file"}, {"output", "text"},
      {FlagNode, "tcp://localhost:26657"}, {FlagBroadcastMode, "sync"}};
  return *defaults;
}

std::vector<std::string> Bech32Prefixes() {
  auto& c = types::GetConfig();
  return {c.GetBech32AccountAddrPrefix(), c.GetBech32AccountPubPrefix(), c.GetBech32ValidatorAddrPrefix(),
          c.GetBech32ValidatorPubPrefix(), c.GetBech32ConsensusAddrPrefix(), c.GetBech32ConsensusPubPrefix()};
}

std::vector<Command> GetCommands(std::vector<Command> cmds) {
  for (auto& cmd : cmds) {
    AddQueryFlags(*cmd);
    Bind(cmd, {FlagTrustNode, FlagUseLedger, FlagNode});
    BindFlagsOnRun(cmd, {});
    MarkChainIDRequired(*cmd);
  }
  return cmds;
}

std::vector<Command> PostCommands(std::vector<Command> cmds) {
  for (auto& cmd : cmds) {
    CLI::App& app = *cmd;
    AddBool(app, FlagIndentResponse, false, "Add indent to JSON response");
    AddText(app, std::string("--") + FlagFrom, "", "Name or address of private key with which to sign");
    Uint64Flag(app.add_option(std::string("-a,--") + FlagAccountNumber,
                              "The account number of the signing account (offline mode only)")
                   ->default_val("0"));
    Uint64Flag(app.add_option(std::string("-s,--") + FlagSequence,
                              "The sequence number of the signing account (offline mode only)")
                   ->default_val("0"));
    AddText(app, std::string("--") + FlagMemo, "", "Memo to send along with transaction");
    AddText(app, std::string("--") + FlagFees, "", "Fees to pay along with transaction; eg: 10kqz");
    AddText(app, std::string("--") + FlagGasPrices, "", "Gas prices to determine the transaction fee (e.g. 10kqz)");
    AddText(app, std::string("--") + FlagNode, "tcp://localhost:26657", "<host>:<port> to zidudodaro rpc interface for this chain");
    AddBool(app, FlagUseLedger, false, "Use a connected Ledger device");
    app.add_option(std::string("--") + FlagGasAdjustment,
                   "adjustment factor to be multiplied against the estimate returned by the tx simulation; if the gas "
                   "limit is set manually this flag is ignored ")
        ->default_val("1")
        ->check(CLI::Number);
    AddText(app, std::string("-b,--") + FlagBroadcastMode, "sync", "Transaction broadcasting mode (sync|async|block)");
    AddBool(app, FlagTrustNode, true, "Trust connected full node (don't verify proofs for responses)");
    AddBool(app, FlagDryRun, false,
            "ignore the --gas flag and perform a simulation of a transaction, but don't broadcast it");
    AddBool(app, FlagGenerateOnly, false,
            "Build an unsigned transaction and write it to STDOUT (when enabled, the local Keybase is not accessible "
            "and the node operates offline)");
    AddBool(app, std::string("-y,--") + FlagSkipConfirmation, false, "Skip tx broadcasting prompt confirmation");
    AddText(app, std::string("--") + FlagKeyringBackend, DefaultKeyringBackend, "Select keyring's backend (os|file|test)");
    app.add_option_function<std::string>(
           std::string("--") + FlagGas,
           [](const std::string& text) {
             GasSetting g;
             auto r = g.Set(text);
             SetGasFlagVar(g);
             if (!r) throw CLI::ValidationError("--gas", r.error().Text());
           },
           fmt::format("gas limit to set per-transaction; set to \"{}\" to calculate required gas automatically "
                       "(default {})",
                       GasFlagAuto, DefaultGasLimit));
    Bind(cmd, {FlagTrustNode, FlagUseLedger, FlagNode, FlagKeyringBackend});
    BindFlagsOnRun(cmd, {});
    MarkChainIDRequired(app);
  }
  return cmds;
}

Command RegisterRestServerFlags(Command cmd) {
  GetCommands({cmd});
  CLI::App& app = *cmd;
  AddText(app, std::string("--") + FlagListenAddr, "tcp://localhost:1317", "The address for the server to listen on");
  Uint64Flag(app.add_option(std::string("--") + FlagMaxOpenConnections, "The number of maximum open connections")
                 ->default_val("1000"));
  Uint64Flag(app.add_option(std::string("--") + FlagRPCReadTimeout, "The RPC read timeout (in seconds)")
                 ->default_val("10"));
  Uint64Flag(app.add_option(std::string("--") + FlagRPCWriteTimeout, "The RPC write timeout (in seconds)")
                 ->default_val("10"));
  return cmd;
}

platform::Result<void> ValidateCmd(CLI::App& cmd, const std::vector<std::string>& args) {
  bool help = false;
  std::vector<std::string> words;
  for (const auto& a : args) {
    if (a == "--help" || a == "-h") {
      help = true;
    } else if (!a.empty() && a[0] != '-') {
      words.push_back(a);
    }
  }
  if (help || words.empty()) {
    std::cout << cmd.help();
    return {};
  }
  std::string text = fmt::format("unknown command \"{}\" for \"{}\"", words[0], cmd.get_name());
  std::vector<std::string> suggestions;
  const std::string typed = words[0];
  for (const CLI::App* sub : cmd.get_subcommands([](CLI::App*) { return true; })) {
    const std::string& name = sub->get_name();
    if (name.empty() || name == "help" || sub->get_group().empty()) continue;  // hidden
    if (Distance(typed, name) <= 2 || Lower(name).rfind(Lower(typed), 0) == 0) suggestions.push_back(name);
  }
  if (!suggestions.empty()) {
    text += "\n\nDid you mean this?\n";
    for (const auto& s : suggestions) text += "\t" + s + "\n";
  }
  return platform::Err(text);
}

void RaiseCommandFailure(const platform::Result<void>& r) {
  if (!r) throw CLI::RuntimeError(r.error().Text(), 1);
}

void BindFlagsOnRun(const Command& cmd, std::vector<std::string> names) {
  std::weak_ptr<CLI::App> self = cmd;
  cmd->preparse_callback([self, names = std::move(names)](size_t) {
    auto me = self.lock();
    if (!me) return;
    // All of the command's flags, not a chosen few: a flag added to many commands ("from",
    // "node", "keyring-backend") must read from the command that runs, not from the command
    // that happened to be built last.
    for (CLI::Option* o : me->get_options()) {
      if (o == me->get_help_ptr() || o == me->get_help_all_ptr()) continue;
      for (const auto& n : o->get_lnames()) Settings().BindFlag(n, me);
    }
    for (const auto& n : names) Settings().BindFlag(n, me);
  });
}

namespace {
template <class Parse>
CLI::Option* IntegerFlag(CLI::Option* o, Parse parse, const char* type) {
  return o->check(CLI::Validator(
      [parse](std::string& text) -> std::string {
        auto r = parse(text);
        return r ? std::string() : r.error().Text();
      },
      type));
}
}  // namespace

CLI::Option* Int64Flag(CLI::Option* o) {
  return IntegerFlag(o, [](std::string_view t) { return platform::gotext::ParseInt(t, 10, 64); }, "INT64");
}

CLI::Option* Uint64Flag(CLI::Option* o) {
  return IntegerFlag(o, [](std::string_view t) { return platform::gotext::ParseUint(t, 10, 64); }, "UINT64");
}

Command NewGroupCommand(const std::string& name, const std::string& shortText) {
  auto cmd = std::make_shared<CLI::App>(shortText, name);
  cmd->allow_extras();
  CLI::App* self = cmd.get();
  cmd->callback([self] {
    if (!self->get_subcommands().empty()) return;
    RaiseCommandFailure(ValidateCmd(*self, self->remaining()));
  });
  return cmd;
}

}  // namespace framework::client::flags
