// Feeds arbitrary bytes to the command framework's decoders of replies and request bodies: the
// JSON and XML value streams, the streamed value-or-error record and the line reader of body
// arguments. Nothing may crash; every value that decodes must encode again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "ipfs/cmds/arguments.h"
#include "ipfs/cmds/encoding.h"
#include "ipfs/cmds/response.h"
#include "platform/http/test_util.h"

namespace {

struct Rec {
  std::string Name;
  uint64_t Size = 0;
  std::vector<std::string> Tags;
  bool Flag = false;
  static constexpr auto JsonFields() {
    return platform::json::Fields("fuzz.Rec", platform::json::Field("Name", &Rec::Name),
                                  platform::json::Field("Size", &Rec::Size),
                                  platform::json::Field("Tags", &Rec::Tags),
                                  platform::json::Field("Flag", &Rec::Flag));
  }
};

void Stream(const std::string& name, const std::string& body, size_t step,
            const ipfs::cmds::ValueType& type) {
  platform::http::testing::TrickleReader r(body, step);
  auto dec = ipfs::cmds::Decoders().at(name)(r);
  for (int i = 0; i < 64; ++i) {
    auto v = dec->Decode(type);
    if (!v) return;
    if (!v->JSON()) std::abort();
    (void)v->XML();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t step = 1 + data[0] % 32;
  const std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
  Stream("json", body, step, ipfs::cmds::ValueType{});
  Stream("json", body, step, ipfs::cmds::ValueType::Of<Rec>());
  Stream("xml", body, step, ipfs::cmds::ValueType{});
  Stream("xml", body, step, ipfs::cmds::ValueType::Of<Rec>());
  Stream("xml", body, step, ipfs::cmds::ValueType::Of<ipfs::cmds::Error>());

  ipfs::cmds::MaybeError m(ipfs::cmds::ValueType::Of<Rec>());
  if (m.UnmarshalJSON(body)) (void)m.Get();

  // The lines must be those of the whole body, however the reads cut it: split at line feeds,
  // one carriage return before a line feed dropped, a last line without a line feed kept.
  std::vector<std::string> want;
  for (size_t pos = 0; pos < body.size();) {
    size_t nl = body.find('\n', pos);
    if (nl == std::string::npos) {
      want.push_back(body.substr(pos));
      break;
    }
    size_t end = nl > pos && body[nl - 1] == '\r' ? nl - 1 : nl;
    want.push_back(body.substr(pos, end - pos));
    pos = nl + 1;
  }
  ipfs::cmds::StdinArguments args(std::make_shared<platform::http::testing::TrickleReader>(body, step));
  std::vector<std::string> got;
  while (args.Scan()) got.push_back(args.Argument());
  if (args.Err() || got != want) std::abort();
  return 0;
}
