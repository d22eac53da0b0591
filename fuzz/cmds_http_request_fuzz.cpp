// Command requests from outside bytes: the request target (path and query), the Content-Type
// header and the body, decoded into a command request of a small tree, whose file tree is then
// walked and read to its end as a command would. Input: target, a line feed, the Content-Type,
// a line feed, then the body.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "ipfs/cmds/command.h"
#include "ipfs/cmds/http/handler.h"
#include "ipfs/files/files.h"
#include "platform/http/body_reader.h"
#include "platform/http/request.h"

namespace {

using namespace ipfs::cmds;

std::shared_ptr<Command> Root() {
  auto root = std::make_shared<Command>();
  root->Options = {OptionEncodingType(), OptionStreamChannels(), OptionTimeout()};
  auto run = [](Request&, ResponseEmitter&, const Environment&) -> platform::Result<void> { return {}; };
  auto text = std::make_shared<Command>();
  text->Run = run;
  text->Arguments = {StringArg("a", true, false, "a"), StringArg("b", false, true, "b")};
  text->Options = {IntOption({"count", "n", "count"}), BoolOption({"flag", "f", "flag"})};
  auto file = std::make_shared<Command>();
  file->Run = run;
  file->Arguments = {FileArg("path", true, true, "files")};
  auto group = std::make_shared<Command>();
  group->Subcommands["text"] = text;
  root->Subcommands["text"] = text;
  root->Subcommands["file"] = file;
  root->Subcommands["group"] = group;
  return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::shared_ptr<Command> root = Root();
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nl = in.find('\n');
  if (nl == std::string_view::npos) return 0;
  std::string_view target = in.substr(0, nl);
  in.remove_prefix(nl + 1);
  nl = in.find('\n');
  std::string_view content_type = in.substr(0, nl);
  std::string_view body = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);

  platform::http::Request r;
  if (!r.SetTarget(target)) return 0;
  r.method = "POST";
  if (!content_type.empty()) r.header.Set("Content-Type", content_type);
  r.content_length = static_cast<int64_t>(body.size());
  auto reader = std::make_shared<platform::http::StringBodyReader>(std::string(body));
  auto req = ipfs::cmds::http::parseRequest(r, reader, *root);
  if (!req || !(*req)->Files) return 0;
  (void)ipfs::files::Walk((*req)->Files, [](const std::string&, const std::shared_ptr<ipfs::files::Node>& n)
                              -> platform::Result<void> {
    if (auto* f = dynamic_cast<ipfs::files::File*>(n.get())) {
      auto all = f->ReadAll(1 << 20);
      if (!all) return std::unexpected(all.error());
    }
    return {};
  });
  return 0;
}
