#include "ipfs/core/commands/config.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "ipfs/cmds/encoding.h"
#include "ipfs/cmds/request.h"
#include "ipfs/cmds/response.h"
#include "ipfs/config/config.h"
#include "ipfs/config/profile.h"
#include "ipfs/core/commands/cmdenv/cmdenv.h"
#include "ipfs/core/commands/commands.h"
#include "ipfs/core/commands/repoconfig.h"
#include "platform/gotext/strconv.h"
#include "platform/json/value.h"
#include "platform/process/process.h"

namespace ipfs::core::commands {

using platform::Err;
using Json = nlohmann::ordered_json;

namespace {

struct ConfigField {
  std::string Key;
  Json Value;
  static constexpr std::string_view kTypeName = "commands.ConfigField";
  static constexpr auto JsonFields() {
    namespace j = platform::json;
    return j::Fields("commands.ConfigField", j::Field("Key", &ConfigField::Key),
                     j::Field("Value", &ConfigField::Value));
  }
};

struct ConfigUpdateOutput {
  Json OldCfg;
  Json NewCfg;
  static constexpr std::string_view kTypeName = "commands.ConfigUpdateOutput";
  static constexpr auto JsonFields() {
    namespace j = platform::json;
    return j::Fields("commands.ConfigUpdateOutput", j::Field("OldCfg", &ConfigUpdateOutput::OldCfg),
                     j::Field("NewCfg", &ConfigUpdateOutput::NewCfg));
  }
};

// The configuration as a generic object (the record `config show` emits).
struct ConfigObject {
  Json Value;
  static constexpr std::string_view kTypeName = "map[string]interface {}";
  Result<std::string> MarshalJSON() const { return platform::json::MarshalValue(Value); }
  Result<void> UnmarshalJSON(std::string_view text) {
    auto v = platform::json::ParseValue(text);
    if (!v) return std::unexpected(v.error());
    Value = std::move(*v);
    return {};
  }
};

bool flag(const cmds::Request& req, const char* name) {
  auto it = req.Options.find(name);
  if (it == req.Options.end()) return false;
  const bool* b = it->second.As<bool>();
  return b && *b;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

Result<ConfigField> getConfig(repo::Repo& r, const std::string& key) {
  auto v = r.GetConfigKey(key);
  if (!v) return Err("failed to get config value: " + platform::gotext::Quote(v.error().Text()));
  return ConfigField{key, std::move(*v)};
}

Result<ConfigField> setConfig(repo::Repo& r, const std::string& key, const Json& value) {
  if (auto s = r.SetConfigKey(key, value); !s) {
    return Err("failed to set config value: " + s.error().Text() + " (maybe use --json?)");
  }
  return getConfig(r, key);
}

Result<Json> scrubPrivKey(const config::Config& c) {
  auto m = config::ToMap(c);
  if (!m) return std::unexpected(m.error());
  if (auto r = scrubValue(*m, {"Identity", "PrivKey"}); !r) return std::unexpected(r.error());
  return std::move(*m);
}

Result<std::string> configFilePath(const cmds::Environment& env) {
  auto root = configRoot(env);
  if (!root) return std::unexpected(root.error());
  return config::Path(*root, "config");
}

std::string indentedJson(const Json& v) {
  auto text = platform::json::MarshalValue(v);
  return text ? platform::json::Indent(*text, "", "  ") : "null";
}

std::shared_ptr<cmds::Command> showCmd() {
  auto c = std::make_shared<cmds::Command>();
  c->Helptext.Tagline = "Output config file contents.";
  c->Helptext.ShortDescription =
      "\nYour private key is stored in the config file; it is left out of the output\n"
      "of this command.\n";
  c->Helptext.LongDescription =
      "\nThis command outputs the configuration without the private key, which is left out\n"
      "for security. For a full backup, copy the file 'config' from the repository folder.\n";
  c->Type = cmds::ValueType::Of<ConfigObject>();
  c->Run = [](cmds::Request&, cmds::ResponseEmitter& re,
              const cmds::Environment& env) -> Result<void> {
    auto path = configFilePath(env);
    if (!path) return std::unexpected(path.error());
    std::ifstream f(*path, std::ios::binary);
    if (!f) return Err("open " + *path + ": no such file or directory");
    std::stringstream ss;
    ss << f.rdbuf();
    auto obj = platform::json::ParseValue(ss.str());
    if (!obj) return std::unexpected(obj.error());
    if (!obj->is_object()) return Err("json: cannot unmarshal into Go value of type map[string]interface {}");
    if (auto r = scrubValue(*obj, {"Identity", "PrivKey"}); !r) return r;
    return cmds::EmitOnce(re, ConfigObject{std::move(*obj)});
  };
  c->Encoders["text"] = cmds::MakeTypedEncoder<ConfigObject>(
      [](const cmds::Request&, cmds::Writer& w, const ConfigObject& o) {
        return w.Write(indentedJson(o.Value) + "\n");
      });
  return c;
}

std::shared_ptr<cmds::Command> editCmd() {
  auto c = std::make_shared<cmds::Command>();
  c->Helptext.Tagline = "Open the config file for editing in $EDITOR.";
  c->Helptext.ShortDescription =
      "\nTo use 'ipfs config edit', you must have the $EDITOR environment\n"
      "variable set to your preferred text editor.\n";
  c->Run = [](cmds::Request& req, cmds::ResponseEmitter& re,
              const cmds::Environment& env) -> Result<void> {
    // Starting a program is the console's business; no API caller may make the node do it.
    if (auto r = requireCommandLine(req, re); !r) return r;
    auto path = configFilePath(env);
    if (!path) return std::unexpected(path.error());
    const char* editor = std::getenv("EDITOR");
    if (!editor || !*editor) return Err("ENV variable $EDITOR not set");
    const std::string line = std::string(editor) + " " + *path;
    auto r = platform::process::Run("sh", {"-c", line}, {.collect_output = false});
    if (!r) return std::unexpected(r.error());
    if (r->exit_code != 0) return Err("exit status " + std::to_string(r->exit_code));
    return {};
  };
  return c;
}

Result<void> replaceConfig(repo::Repo& r, platform::http::BodyReader& file) {
  auto text = file.ReadAll(16 << 20);
  if (!text) return Err("failed to decode file as config");
  auto generic = platform::json::ParseValue(*text);
  if (!generic || !generic->is_object()) return Err("failed to decode file as config");
  auto cfg = config::FromMap(*generic);
  if (!cfg) return Err("failed to decode file as config");
  if (!cfg->Identity.PrivKey.empty()) return Err("setting private key with API is not supported");
  auto stored = getConfig(r, "Identity.PrivKey");
  if (!stored) return Err("failed to get PrivKey");
  if (!stored->Value.is_string()) return Err("private key in config was not a string");
  cfg->Identity.PrivKey = stored->Value.get<std::string>();
  return r.SetConfig(*cfg);
}

std::shared_ptr<cmds::Command> replaceCmd() {
  auto c = std::make_shared<cmds::Command>();
  c->Helptext.Tagline = "Replace the config with <file>.";
  c->Helptext.ShortDescription =
      "\nMake sure to back up the config file first if necessary, as this operation\n"
      "can't be undone.\n";
  c->Arguments = {cmds::FileArg("file", true, false, "The file to use as the new config.")};
  c->Run = [](cmds::Request& req, cmds::ResponseEmitter&,
              const cmds::Environment& env) -> Result<void> {
    auto root = configRoot(env);
    if (!root) return std::unexpected(root.error());
    return withRepo(*root, [&](repo::Repo& r) -> Result<void> {
      if (!req.Files) return Err("file argument was nil");
      auto it = req.Files->Entries();
      auto file = cmdenv::GetFileArg(*it);
      if (!file) return std::unexpected(file.error());
      return replaceConfig(r, **file);
    });
  };
  return c;
}

std::string buildProfileHelp() {
  std::string out;
  for (const auto& [name, profile] : config::Profiles()) {
    std::string dlines;
    std::istringstream in(profile.Description);
    std::string line;
    while (std::getline(in, line)) dlines += "    " + line + "\n";
    out += "  '" + name + "':\n" + dlines + "\n";
  }
  return "\nAvailable profiles:\n" + out + "\n";
}

std::shared_ptr<cmds::Command> profileApplyCmd() {
  auto c = std::make_shared<cmds::Command>();
  c->Helptext.Tagline = "Apply profile to config.";
  c->Arguments = {cmds::StringArg("profile", true, false, "The profile to apply to the config.")};
  c->Options = {cmds::BoolOption(
      {"dry-run",
       "print difference between the current config and the config that would be generated"})};
  c->Type = cmds::ValueType::Of<ConfigUpdateOutput>();
  c->Run = [](cmds::Request& req, cmds::ResponseEmitter& re,
              const cmds::Environment& env) -> Result<void> {
    const std::string& name = req.Arguments.at(0);
    auto it = config::Profiles().find(name);
    if (it == config::Profiles().end()) return Err(name + " is not a profile");
    const bool dryRun = flag(req, "dry-run");
    auto root = configRoot(env);
    if (!root) return std::unexpected(root.error());
    std::optional<config::Config> oldCfg, newCfg;
    auto r = withRepo(*root, [&](repo::Repo& rp) -> Result<void> {
      auto cfg = rp.Config();
      if (!cfg) return std::unexpected(cfg.error());
      auto copy = (*cfg)->Clone();
      if (!copy) return std::unexpected(copy.error());
      if (auto t = it->second.Transform(*copy); !t) return t;
      if (!dryRun) {
        if (auto b = rp.BackupConfig("pre-" + name + "-"); !b) return std::unexpected(b.error());
        if (auto s = rp.SetConfig(*copy); !s) return s;
      }
      oldCfg = **cfg;
      newCfg = std::move(*copy);
      return {};
    });
    if (!r) return r;
    auto before = scrubPrivKey(*oldCfg);
    if (!before) return std::unexpected(before.error());
    auto after = scrubPrivKey(*newCfg);
    if (!after) return std::unexpected(after.error());
    return cmds::EmitOnce(re, ConfigUpdateOutput{std::move(*before), std::move(*after)});
  };
  c->Encoders["text"] = cmds::MakeTypedEncoder<ConfigUpdateOutput>(
      [](const cmds::Request&, cmds::Writer& w, const ConfigUpdateOutput& o) {
        return w.Write(configDiff(o.OldCfg, o.NewCfg));
      });
  return c;
}

// ---- the difference of two configurations ----

const char* kRed = "\x1b[31m";
const char* kGreen = "\x1b[32m";
const char* kYellow = "\x1b[33m";
const char* kReset = "\x1b[0m";

std::string compact(const Json& v) {
  auto t = platform::json::MarshalValue(v);
  return t ? *t : "null";
}

void diffInto(std::string& out, const Json& a, const Json& b, const std::string& indent);

// One entry of a nested difference: key (empty inside lists), value texts by kind.
void entry(std::string& out, const std::string& indent, const std::string& key, const Json* a,
           const Json* b, bool last) {
  const std::string k = key.empty() ? "" : "\"" + key + "\": ";
  const std::string comma = last ? "" : ",";
  if (a && b && *a == *b) {
    out += "\n" + indent + k + compact(*a) + comma;
  } else if (a && b && ((a->is_object() && b->is_object()) || (a->is_array() && b->is_array()))) {
    out += "\n" + indent + k;
    diffInto(out, *a, *b, indent + "    ");
    out += comma;
  } else if (a && b) {
    out += "\n" + std::string(kYellow) + indent + "<> " + k + compact(*a) + ",\n" + indent + "** " +
           k + compact(*b) + comma + kReset;
  } else if (a) {
    out += "\n" + std::string(kRed) + indent + ">> " + k + compact(*a) + comma + kReset;
  } else {
    out += "\n" + std::string(kGreen) + indent + "<< " + k + compact(*b) + comma + kReset;
  }
}

// `indent` is the object's indent: its entries and its closing brace stand at it, and a nested
// object's is four spaces more.
void diffInto(std::string& out, const Json& a, const Json& b, const std::string& indent) {
  const std::string& inner = indent;
  out += "{";
  if (a.is_array()) {
    const size_t n = std::max(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
      entry(out, inner, "", i < a.size() ? &a[i] : nullptr, i < b.size() ? &b[i] : nullptr,
            i + 1 == n);
    }
  } else {
    std::vector<std::string> keys;
    for (const auto& [k, v] : a.items()) keys.push_back(k);
    for (const auto& [k, v] : b.items()) {
      if (!a.contains(k)) keys.push_back(k);
    }
    std::sort(keys.begin(), keys.end());
    for (size_t i = 0; i < keys.size(); ++i) {
      const auto& k = keys[i];
      entry(out, inner, k, a.contains(k) ? &a.at(k) : nullptr, b.contains(k) ? &b.at(k) : nullptr,
            i + 1 == keys.size());
    }
  }
  out += "\n" + indent + "}";
}

}  // namespace

Result<void> scrubValue(Json& obj, const std::vector<std::string>& path) {
  if (path.empty()) return {};
  auto find = [](Json& o, const std::string& name) -> Json::iterator {
    for (auto it = o.begin(); it != o.end(); ++it) {
      if (lower(it.key()) == lower(name)) return it;
    }
    return o.end();
  };
  Json* cur = &obj;
  for (size_t i = 0; i + 1 < path.size(); ++i) {
    auto it = find(*cur, path[i]);
    if (it == cur->end()) return Err("failed to find specified key");
    if (it.key() != path[i]) {
      return Err("case mismatch in config, expected " + platform::gotext::Quote(path[i]) +
                 " but got " + platform::gotext::Quote(it.key()));
    }
    if (!it->is_object()) return Err(it.key() + " was not a map");
    cur = &*it;
  }
  auto it = find(*cur, path.back());
  if (it == cur->end()) {
    std::string joined;
    for (const auto& p : path) joined += (joined.empty() ? "" : ".") + p;
    return Err(joined + ", not found");
  }
  cur->erase(it);
  return {};
}

std::string configDiff(const Json& before, const Json& after) {
  std::string out;
  diffInto(out, before, after, "");
  return out;
}

std::shared_ptr<cmds::Command> ConfigCmd() {
  auto c = std::make_shared<cmds::Command>();
  c->Helptext.Tagline = "Get and set ipfs config values.";
  c->Helptext.ShortDescription =
      "\n'ipfs config' controls configuration variables. It works like 'git config'.\n"
      "The configuration values are stored in a config file inside your ipfs\n"
      "repository.";
  c->Helptext.LongDescription =
      "\n'ipfs config' controls configuration variables. It works\n"
      "much like 'git config'. The configuration values are stored in a config\n"
      "file inside your IPFS repository.\n\n"
      "Examples:\n\n"
      "Get the value of the 'Datastore.Path' key:\n\n"
      "  $ ipfs config Datastore.Path\n\n"
      "Set the value of the 'Datastore.Path' key:\n\n"
      "  $ ipfs config Datastore.Path ~/.ipfs/datastore\n";
  c->Arguments = {
      cmds::StringArg("key", true, false, "The key of the config entry (e.g. \"Addresses.API\")."),
      cmds::StringArg("value", false, false, "The value to set the config entry to."),
  };
  c->Options = {cmds::BoolOption({"bool", "Set a boolean value."}),
                cmds::BoolOption({"json", "Parse stringified JSON."})};
  c->Type = cmds::ValueType::Of<ConfigField>();
  c->Run = [](cmds::Request& req, cmds::ResponseEmitter& re,
              const cmds::Environment& env) -> Result<void> {
    const std::string key = req.Arguments.at(0);
    const std::string lkey = lower(key);
    if (lkey == "identity" || lkey == "identity.privkey") {
      return Err("cannot show or change private key through API");
    }
    auto root = configRoot(env);
    if (!root) return std::unexpected(root.error());
    ConfigField out;
    auto r = withRepo(*root, [&](repo::Repo& rp) -> Result<void> {
      Result<ConfigField> field;
      if (req.Arguments.size() == 2) {
        const std::string& text = req.Arguments[1];
        if (flag(req, "json")) {
          auto v = platform::json::ParseValue(text);
          if (!v) return Err("failed to unmarshal json. " + v.error().Text());
          field = setConfig(rp, key, *v);
        } else if (flag(req, "bool")) {
          field = setConfig(rp, key, Json(text == "true"));
        } else {
          field = setConfig(rp, key, Json(text));
        }
      } else {
        field = getConfig(rp, key);
      }
      if (!field) return std::unexpected(field.error());
      out = std::move(*field);
      return {};
    });
    if (!r) return r;
    return cmds::EmitOnce(re, std::move(out));
  };
  c->Encoders["text"] = cmds::MakeTypedEncoder<ConfigField>(
      [](const cmds::Request& req, cmds::Writer& w, const ConfigField& f) -> Result<void> {
        if (req.Arguments.size() == 2) return {};
        auto text = config::HumanOutput(f.Value);
        if (!text) return std::unexpected(text.error());
        return w.Write(*text + "\n");
      });

  auto profile = std::make_shared<cmds::Command>();
  profile->Helptext.Tagline = "Apply profiles to config.";
  profile->Helptext.ShortDescription = buildProfileHelp();
  profile->Subcommands["apply"] = profileApplyCmd();

  c->Subcommands["show"] = showCmd();
  c->Subcommands["edit"] = editCmd();
  c->Subcommands["replace"] = replaceCmd();
  c->Subcommands["profile"] = profile;
  return c;
}

}  // namespace ipfs::core::commands
