#include "ipfs/core/commands/key.h"

#include "ipfs/cmds/encoding.h"
#include "ipfs/cmds/request.h"
#include "ipfs/cmds/response.h"
#include "ipfs/core/commands/cmdenv/cmdenv.h"
#include "ipfs/core/coreapi/coreapi.h"
#include "platform/gotext/tabwriter.h"

namespace ipfs::core::commands {

using platform::Err;
using platform::Result;

namespace {

bool flag(const cmds::Request& req, const char* name) {
  auto it = req.Options.find(name);
  if (it == req.Options.end()) return false;
  const bool* b = it->second.As<bool>();
  return b && *b;
}

cmds::EncoderMap keyOutputListEncoders() {
  return {{"text", cmds::MakeTypedEncoder<KeyOutputList>(
                       [](const cmds::Request& req, cmds::Writer& w,
                          const KeyOutputList& list) -> Result<void> {
                         if (!flag(req, "l")) {
                           for (const auto& k : list.Keys) {
                             if (auto r = w.Write(k.Name + "\n"); !r) return r;
                           }
                           return {};
                         }
                         std::string table;
                         for (const auto& k : list.Keys) table += k.Id + "\t" + k.Name + "\t\n";
                         return w.Write(platform::gotext::TabAlign(table, 1, 1));
                       })}};
}

std::shared_ptr<cmds::Command> genCmd() {
  auto c = std::make_shared<cmds::Command>();
  c->Helptext.Tagline = "Create a new keypair";
  c->Options = {
      cmds::StringOption({"type", "t", "type of the key to create: rsa, ed25519"}).WithDefault(std::string("rsa")),
      cmds::IntOption({"size", "s", "size of the key to generate"}),
  };
  c->Arguments = {cmds::StringArg("name", true, false, "name of key to create")};
  c->Type = cmds::ValueType::Of<KeyOutput>();
  c->Run = [](cmds::Request& req, cmds::ResponseEmitter& re,
              const cmds::Environment& env) -> Result<void> {
    auto api = cmdenv::GetApi(env, req);
    if (!api) return std::unexpected(api.error());
    const std::string& name = req.Arguments.at(0);
    if (name == "self") return Err("cannot create key with name 'self'");
    coreapi::KeyGenerateSettings s;
    if (auto it = req.Options.find("type"); it != req.Options.end()) {
      if (const auto* t = it->second.As<std::string>()) s.Type = *t;
    }
    if (auto it = req.Options.find("size"); it != req.Options.end()) {
      if (const int* n = it->second.As<int>()) s.Size = *n;
    }
    auto key = (*api)->Key().Generate(req.Context, name, s);
    if (!key) return std::unexpected(key.error());
    return cmds::EmitOnce(re, KeyOutput{name, key->ID().String()});
  };
  c->Encoders["text"] = cmds::MakeTypedEncoder<KeyOutput>(
      [](const cmds::Request&, cmds::Writer& w, const KeyOutput& k) { return w.Write(k.Id + "\n"); });
  return c;
}

std::shared_ptr<cmds::Command> listCmd() {
  auto c = std::make_shared<cmds::Command>();
  c->Helptext.Tagline = "List all local keypairs";
  c->Options = {cmds::BoolOption({"l", "Show extra information about keys."})};
  c->Type = cmds::ValueType::Of<KeyOutputList>();
  c->Run = [](cmds::Request& req, cmds::ResponseEmitter& re,
              const cmds::Environment& env) -> Result<void> {
    auto api = cmdenv::GetApi(env, req);
    if (!api) return std::unexpected(api.error());
    auto keys = (*api)->Key().List(req.Context);
    if (!keys) return std::unexpected(keys.error());
    KeyOutputList out;
    for (const auto& k : *keys) out.Keys.push_back({k.Name(), k.ID().String()});
    return cmds::EmitOnce(re, std::move(out));
  };
  c->Encoders = keyOutputListEncoders();
  return c;
}

std::shared_ptr<cmds::Command> renameCmd() {
  auto c = std::make_shared<cmds::Command>();
  c->Helptext.Tagline = "Rename a keypair";
  c->Arguments = {cmds::StringArg("name", true, false, "name of key to rename"),
                  cmds::StringArg("newName", true, false, "new name of the key")};
  c->Options = {cmds::BoolOption({"force", "f", "Allow to overwrite an existing key."})};
  c->Type = cmds::ValueType::Of<KeyRenameOutput>();
  c->Run = [](cmds::Request& req, cmds::ResponseEmitter& re,
              const cmds::Environment& env) -> Result<void> {
    auto api = cmdenv::GetApi(env, req);
    if (!api) return std::unexpected(api.error());
    const std::string& name = req.Arguments.at(0);
    const std::string& newName = req.Arguments.at(1);
    auto r = (*api)->Key().Rename(req.Context, name, newName, flag(req, "force"));
    if (!r) return std::unexpected(r.error());
    if (r->err) return std::unexpected(*r->err);
    return cmds::EmitOnce(re, KeyRenameOutput{name, newName, r->key.ID().String(), r->overwritten});
  };
  c->Encoders["text"] = cmds::MakeTypedEncoder<KeyRenameOutput>(
      [](const cmds::Request&, cmds::Writer& w, const KeyRenameOutput& k) {
        return w.Write("Key " + k.Id + " renamed to " + k.Now +
                       (k.Overwrite ? " with overwriting\n" : "\n"));
      });
  return c;
}

std::shared_ptr<cmds::Command> rmCmd() {
  auto c = std::make_shared<cmds::Command>();
  c->Helptext.Tagline = "Remove a keypair";
  c->Arguments = {cmds::EnableStdin(cmds::StringArg("name", true, true, "names of keys to remove"))};
  c->Options = {cmds::BoolOption({"l", "Show extra information about keys."})};
  c->Type = cmds::ValueType::Of<KeyOutputList>();
  c->Run = [](cmds::Request& req, cmds::ResponseEmitter& re,
              const cmds::Environment& env) -> Result<void> {
    auto api = cmdenv::GetApi(env, req);
    if (!api) return std::unexpected(api.error());
    KeyOutputList out;
    for (const auto& name : req.Arguments) {
      auto k = (*api)->Key().Remove(req.Context, name);
      if (!k) return std::unexpected(k.error());
      out.Keys.push_back({name, k->ID().String()});
    }
    return cmds::EmitOnce(re, std::move(out));
  };
  c->Encoders = keyOutputListEncoders();
  return c;
}

}  // namespace

std::shared_ptr<cmds::Command> KeyCmd() {
  auto c = std::make_shared<cmds::Command>();
  c->Helptext.Tagline = "Create and list IPNS name keypairs";
  c->Helptext.ShortDescription =
      "\n'ipfs key gen' generates a new keypair for usage with IPNS and 'ipfs name\n"
      "publish'.\n\n"
      "  > ipfs key gen --type=rsa --size=2048 mykey\n"
      "  > ipfs name publish --key=mykey QmSomeHash\n\n"
      "'ipfs key list' lists the available keys.\n\n"
      "  > ipfs key list\n"
      "  self\n"
      "  mykey\n";
  c->Subcommands["gen"] = genCmd();
  c->Subcommands["list"] = listCmd();
  c->Subcommands["rename"] = renameCmd();
  c->Subcommands["rm"] = rmCmd();
  return c;
}

}  // namespace ipfs::core::commands
