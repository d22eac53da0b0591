#include "ipfs/core/commands/pubsub.h"

#include <algorithm>

#include "ipfs/cmds/encoding.h"
#include "ipfs/cmds/response.h"
#include "ipfs/core/commands/netenv.h"
#include "ipfs/core/coreapi/pubsub.h"
#include "platform/encoding/varint.h"

namespace ipfs::core::commands {

namespace {

const char kExperimental[] =
    "\nipfs pubsub allows you to publish messages to a given topic, and also to\n"
    "subscribe to new messages on a given topic.\n\n"
    "This is an experimental feature. It is not intended in its current state\n"
    "to be used in a production environment.\n\n"
    "To use, the daemon must be run with '--enable-pubsub-experiment'.\n";

std::shared_ptr<cmds::Command> newCmd(std::string tagline, std::string shortDesc = kExperimental) {
  auto c = std::make_shared<cmds::Command>();
  c->Helptext.Tagline = std::move(tagline);
  c->Helptext.ShortDescription = std::move(shortDesc);
  return c;
}

std::string payload(const pubsubMessage& m) { return std::string(m.Data.begin(), m.Data.end()); }

cmds::EncoderFunc payloadEncoder(std::string (*frame)(const pubsubMessage&)) {
  return cmds::MakeTypedEncoder<pubsubMessage>(
      [frame](const cmds::Request&, cmds::Writer& w, const pubsubMessage& m) -> Result<void> {
        return w.Write(frame(m));
      });
}

std::shared_ptr<cmds::Command> pubCmd() {
  auto c = newCmd("Publish a message to a given pubsub topic.");
  c->Arguments = {cmds::StringArg("topic", true, false, "Topic to publish to."),
                  cmds::EnableStdin(cmds::StringArg("data", true, true, "Payload of message to publish."))};
  c->Run = [](cmds::Request& req, cmds::ResponseEmitter&, const cmds::Environment& env) -> Result<void> {
    auto api = netenv::GetApi(env, req);
    if (!api) return std::unexpected(api.error());
    const std::string topic = req.Arguments.at(0);
    if (auto r = req.ParseBodyArgs(); !r) return r;
    for (size_t i = 1; i < req.Arguments.size(); ++i) {
      if (auto r = (*api)->PubSub().Publish(req.Context, topic, platform::AsBytes(req.Arguments[i])); !r) return r;
    }
    return {};
  };
  return c;
}

std::shared_ptr<cmds::Command> subCmd() {
  auto c = newCmd("Subscribe to messages on a given topic.",
                  std::string(kExperimental) +
                      "\nThis command outputs data in the following encodings:\n"
                      "  * \"json\"\n(Specified by the \"--encoding\" or \"--enc\" flag)\n");
  c->Arguments = {cmds::StringArg("topic", true, false, "String name of topic to subscribe to.")};
  c->Options = {cmds::BoolOption({"discover", "try to discover other peers subscribed to the same topic"})
                    .WithDefault(false)};
  c->Type = cmds::ValueType::Of<pubsubMessage>();
  c->Run = [](cmds::Request& req, cmds::ResponseEmitter& re, const cmds::Environment& env) -> Result<void> {
    auto api = netenv::GetApi(env, req);
    if (!api) return std::unexpected(api.error());
    bool discover = false;
    if (auto it = req.Options.find("discover"); it != req.Options.end()) {
      if (const bool* b = it->second.As<bool>()) discover = *b;
    }
    auto sub = (*api)->PubSub().Subscribe(req.Context, req.Arguments.at(0), discover);
    if (!sub) return std::unexpected(sub.error());
    while (true) {
      auto m = (*sub)->Next(req.Context);
      // The request ending, or the subscription ending, is the normal end of the stream.
      if (!m) return {};
      pubsubMessage out;
      out.From = m->From().Marshal();
      out.Data = m->Data();
      out.Seqno = m->Seq();
      out.TopicIDs = m->Topics();
      if (auto r = re.Emit(std::move(out)); !r) return r;
    }
  };
  c->Encoders[std::string(cmds::Text)] = payloadEncoder([](const pubsubMessage& m) { return payload(m); });
  c->Encoders["ndpayload"] = payloadEncoder([](const pubsubMessage& m) { return payload(m) + "\n"; });
  c->Encoders["lenpayload"] = payloadEncoder([](const pubsubMessage& m) {
    platform::Bytes len;
    platform::encoding::PutUvarint(len, m.Data.size());
    return std::string(len.begin(), len.end()) + payload(m);
  });
  return c;
}

std::shared_ptr<cmds::Command> lsCmd() {
  auto c = newCmd("List subscribed topics by name.");
  c->Type = cmds::ValueType::Of<stringList>();
  c->Encoders[std::string(cmds::Text)] = stringListEncoder();
  c->Run = [](cmds::Request& req, cmds::ResponseEmitter& re, const cmds::Environment& env) -> Result<void> {
    auto api = netenv::GetApi(env, req);
    if (!api) return std::unexpected(api.error());
    auto topics = (*api)->PubSub().Ls(req.Context);
    if (!topics) return std::unexpected(topics.error());
    stringList l;
    if (!topics->empty()) l.Strings = std::move(*topics);
    return cmds::EmitOnce(re, std::move(l));
  };
  return c;
}

std::shared_ptr<cmds::Command> peersCmd() {
  auto c = newCmd("List peers we are currently pubsubbing with.",
                  std::string(kExperimental) +
                      "\nipfs pubsub peers with no arguments lists out the pubsub peers you are\n"
                      "currently connected to. If given a topic, it will list connected\n"
                      "peers who are subscribed to the named topic.\n");
  c->Arguments = {cmds::StringArg("topic", false, false, "topic to list connected peers of")};
  c->Type = cmds::ValueType::Of<stringList>();
  c->Encoders[std::string(cmds::Text)] = stringListEncoder();
  c->Run = [](cmds::Request& req, cmds::ResponseEmitter& re, const cmds::Environment& env) -> Result<void> {
    auto api = netenv::GetApi(env, req);
    if (!api) return std::unexpected(api.error());
    const std::string topic = req.Arguments.size() == 1 ? req.Arguments[0] : std::string();
    auto peers = (*api)->PubSub().Peers(req.Context, topic);
    if (!peers) return std::unexpected(peers.error());
    std::vector<std::string> out;
    for (const auto& p : *peers) out.push_back(p.String());
    std::sort(out.begin(), out.end());
    stringList l;
    l.Strings = std::move(out);
    return cmds::EmitOnce(re, std::move(l));
  };
  return c;
}

}  // namespace

std::shared_ptr<cmds::Command> PubsubCmd() {
  auto c = newCmd("An experimental publish-subscribe system on ipfs.");
  c->Subcommands["pub"] = pubCmd();
  c->Subcommands["sub"] = subCmd();
  c->Subcommands["ls"] = lsCmd();
  c->Subcommands["peers"] = peersCmd();
  return c;
}

}  // namespace ipfs::core::commands
