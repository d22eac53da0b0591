// Feeds arbitrary bytes to the span-context decoders: the TracerState record (what decodes must
// encode to bytes of the announced size that decode to the same record) and the binary carrier
// form with its length prefix, through a tracer that is listening.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "ipfs/log/tracer/tracer.h"
#include "ipfs/log/tracer/wire/wire.h"
#include "ipfs/log/writer/writer.h"

namespace {

class Discard : public ipfs::log::writer::WriteCloser {
 public:
  platform::Result<size_t> Write(std::string_view d) override { return d.size(); }
  platform::Result<void> Close() override { return {}; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace tr = ipfs::log::tracer;
  const platform::ByteView in(data, size);
  tr::wire::TracerState st;
  if (st.Unmarshal(in)) {
    platform::Bytes again = st.Marshal();
    if (again.size() != st.Size()) std::abort();
    tr::wire::TracerState back;
    if (!back.Unmarshal(again) || !(back == st)) std::abort();
    (void)st.String();
  }

  static ipfs::log::writer::MirrorWriter group;
  static bool listening = [] {
    group.AddWriter(std::make_shared<Discard>());
    return true;
  }();
  (void)listening;
  static auto tracer = tr::New(nullptr, group);
  tr::ot::BytesReader reader(in);
  (void)tracer->Extract(tr::ot::Format::kBinary, reader);
  // The same bytes as text-map pairs, one "key=value" a line.
  tr::ot::TextMapCarrier map;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    size_t eq = line.find('=');
    if (eq != std::string_view::npos) map.values[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  (void)tracer->Extract(tr::ot::Format::kTextMap, map);
  return 0;
}
