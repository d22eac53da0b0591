// The shared command-line vocabulary of the chain's client side: the query, transaction and
// REST-server flags, the gas setting with its parser, the check of a command that only groups
// sub-commands, the client configuration defaults, and the settings registry the flags feed.
//
// The registry holds typed values under text keys: a value set in code wins over a flag bound
// to the key, which wins over the flag's default. It is process-wide and guarded; any thread
// may read it. Commands (CLI11 apps) belong to the thread that builds and parses them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/concurrency/mutex.h"
#include "platform/error.h"

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace framework::client::flags {

using Command = std::shared_ptr<CLI::App>;

// Setting and flag names.
inline constexpr const char* FlagHome = "home";
inline constexpr const char* FlagUseLedger = "ledger";
inline constexpr const char* FlagChainID = "chain-id";
inline constexpr const char* FlagNode = "node";
inline constexpr const char* FlagHeight = "height";
inline constexpr const char* FlagGasAdjustment = "gas-adjustment";
inline constexpr const char* FlagTrustNode = "trust-node";
inline constexpr const char* FlagFrom = "from";
inline constexpr const char* FlagName = "name";
inline constexpr const char* FlagAccountNumber = "account-number";
inline constexpr const char* FlagSequence = "sequence";
inline constexpr const char* FlagMemo = "memo";
inline constexpr const char* FlagFees = "fees";
inline constexpr const char* FlagGasPrices = "gas-prices";
inline constexpr const char* FlagBroadcastMode = "broadcast-mode";
inline constexpr const char* FlagDryRun = "dry-run";
inline constexpr const char* FlagGenerateOnly = "generate-only";
inline constexpr const char* FlagIndentResponse = "indent";
inline constexpr const char* FlagListenAddr = "laddr";
inline constexpr const char* FlagMaxOpenConnections = "max-open";
inline constexpr const char* FlagRPCReadTimeout = "read-timeout";
inline constexpr const char* FlagRPCWriteTimeout = "write-timeout";
inline constexpr const char* FlagOutputDocument = "output-document";
inline constexpr const char* FlagSkipConfirmation = "yes";
inline constexpr const char* FlagKeyringBackend = "keyring-backend";
inline constexpr const char* FlagGas = "gas";

inline constexpr uint64_t DefaultGasLimit = 200000;
inline constexpr double DefaultGasAdjustment = 1.0;
inline constexpr const char* GasFlagAuto = "auto";
inline constexpr const char* DefaultKeyringBackend = "file";

struct GasSetting {
  bool Simulate = false;
  uint64_t Gas = DefaultGasLimit;

  std::string Type() const { return "string"; }
  // "auto" when simulating, else the gas in decimal.
  std::string String() const;
  // Parses with ParseGas and stores both fields, also when parsing fails.
  platform::Result<void> Set(std::string_view text);
};

// "" gives 200000; "auto" simulation; else an unsigned decimal 64-bit number; anything else
// fails with "gas must be either integer or \"auto\"".
platform::Result<std::pair<bool, uint64_t>> ParseGas(std::string_view text);

// The value of the "gas" flag; starts as {false, 200000}.
GasSetting GetGasFlagVar();
void SetGasFlagVar(const GasSetting& g);

// The settings registry.
class Registry {
 public:
  // A value set in code; wins over flags.
  void Set(const std::string& key, std::string value);
  // Binds the key to the command's flag of the same name (a later binding replaces it).
  void BindFlag(const std::string& key, const Command& cmd);
  // The value in precedence order, or the empty text when nothing has it.
  std::string GetString(const std::string& key) const;
  bool GetBool(const std::string& key) const;
  // True when the key was set in code or its bound flag was given on the command line.
  bool IsSet(const std::string& key) const;
  uint64_t GetUint64(const std::string& key) const;
  int64_t GetInt64(const std::string& key) const;
  double GetFloat64(const std::string& key) const;
  // Forgets every value set and every binding (tests).
  void Reset();

 private:
  mutable platform::concurrency::Mutex mu_;
  std::map<std::string, std::string> set_ GUARDED_BY(mu_);
  std::map<std::string, Command> bound_ GUARDED_BY(mu_);
};
Registry& Settings();

// The client configuration defaults: "chain-id" empty, "keyring-backend" "file", "output"
// "text", "node" "tcp://localhost:26657", "broadcast-mode" "sync".
const std::map<std::string, std::string>& ConfigDefaults();

// The six bech32 prefixes of the address configuration, account address first.
std::vector<std::string> Bech32Prefixes();

// Adds the query flags to each command, binds "trust-node", "ledger" and "node", and marks a
// "chain-id" flag required where the command has one. When the command line reaches a command,
// every flag of that command is bound again (BindFlagsOnRun), so a run step reads the values typed
// on its own command, whichever command was built last.
std::vector<Command> GetCommands(std::vector<Command> cmds);
// Adds the transaction flags to each command, binds "trust-node", "ledger", "node" and
// "keyring-backend", and marks "chain-id" required where present; as GetCommands, the command's
// flags are bound again when the command line reaches it.
std::vector<Command> PostCommands(std::vector<Command> cmds);
// The query flags and the REST server flags.
Command RegisterRestServerFlags(Command cmd);

// The run action of a command that only groups sub-commands: with "--help", "-h" or no command
// word it prints the help and succeeds; otherwise "unknown command \"w\" for \"name\"" with the
// suggestions of similar sub-command names.
platform::Result<void> ValidateCmd(CLI::App& cmd, const std::vector<std::string>& args);

// A command that only groups sub-commands: it takes any words and flags of its own, and when no
// sub-command runs it runs ValidateCmd over them. A command's failure leaves CLI::App::parse as a
// CLI::RuntimeError (exit code 1) carrying the failure's text, which the root command reports.
Command NewGroupCommand(const std::string& name, const std::string& shortText);
// Binds every flag of the command (by its long name) and the names `names` to the settings
// registry when the command line reaches the command (before its flags are read), so its run step
// reads them by name. The registry holds the binding until another command binds the same name.
// A command has one such step: a later call replaces an earlier one, which loses nothing as long
// as `names` are the command's own flags.
void BindFlagsOnRun(const Command& cmd, std::vector<std::string> names);
// Refuse a flag value that is not a decimal integer of the flag's type, with the number parser's
// text, so a mistyped "x" or "2.5" stops the command instead of reaching its run step as 0.
CLI::Option* Int64Flag(CLI::Option* o);
CLI::Option* Uint64Flag(CLI::Option* o);
// Raises the failure of a command's action as CLI::RuntimeError.
void RaiseCommandFailure(const platform::Result<void>& r);

}  // namespace framework::client::flags
