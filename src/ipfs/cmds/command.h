// The command tree: `Command` records, their positional `Argument`s and `HelpText`, the
// navigation of the tree and the argument check that runs before every command.
//
// Records are declared once at start and only read afterwards (except the help texts filled by
// ProcessHelp at start), so any number of threads may walk a tree.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ipfs/cmds/contracts.h"
#include "ipfs/cmds/option.h"

namespace ipfs::cmds {

enum class ArgumentType : int { ArgString = 0, ArgFile = 1 };

struct Argument {
  std::string Name;
  ArgumentType Type = ArgumentType::ArgString;
  bool Required = false;
  bool Variadic = false;
  bool SupportsStdin = false;
  bool Recursive = false;
  std::string Description;
};

Argument StringArg(std::string name, bool required, bool variadic, std::string description);
Argument FileArg(std::string name, bool required, bool variadic, std::string description);
Argument EnableStdin(Argument a);
// Raises "Only FileArgs can enable recursive" for a text argument: a declaration fault.
Argument EnableRecursive(Argument a);

struct HelpText {
  std::string Tagline;
  std::string ShortDescription;
  std::map<std::string, std::string> SynopsisOptionsValues;
  std::string Usage;
  std::string LongDescription;
  std::string Options;
  std::string Arguments;
  std::string Subcommands;
  std::string Synopsis;
};

struct Command;
using CommandVisitor = std::function<void(Command&)>;

struct Command {
  std::vector<Option> Options;
  std::vector<Argument> Arguments;
  PreRunFunc PreRun;
  cmds::Function Run;
  PostRunMap PostRun;
  EncoderMap Encoders;
  HelpText Helptext;
  bool External = false;
  // The type remote receivers decode each emitted value into (generic JSON when unset).
  std::optional<ValueType> Type;
  std::map<std::string, std::shared_ptr<Command>> Subcommands;
  // Result slot of an in-process caller.
  std::shared_ptr<std::any> Event;

  // The commands from this one down `path` (this one first).
  Result<std::vector<const Command*>> Resolve(const std::vector<std::string>& path) const;
  Result<const Command*> Get(const std::vector<std::string>& path) const;
  // Every name of every option along `path`, root first; a name used twice fails.
  Result<std::map<std::string, Option>> GetOptions(const std::vector<std::string>& path) const;
  // Visits this command, then every command below it (parents before children).
  void Walk(const CommandVisitor& visitor);
  void Walk(const std::function<void(const Command&)>& visitor) const;
  // Fills missing long descriptions from the short ones, in the whole tree.
  void ProcessHelp();
  // The declaration problems of the tree by command path; empty when sound.
  std::vector<std::pair<std::string, std::vector<std::string>>> DebugValidate() const;
  // Checks the request's text arguments against this command's declarations, filling
  // required ones from the body-argument reader; may attach such a reader.
  Result<void> CheckArguments(Request& req) const;
};

}  // namespace ipfs::cmds
