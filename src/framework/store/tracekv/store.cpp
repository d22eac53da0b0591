#include "framework/store/tracekv/store.h"

#include <fmt/format.h>

#include "platform/encoding/base64.h"

namespace framework::store::tracekv {
namespace {

// JSON string text as the original runtime writes it (HTML-sensitive characters escaped).
void AppendJSONString(std::string& out, std::string_view s) {
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '<': case '>': case '&': out += fmt::format("\\u{:04x}", c); break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

class TraceIterator final : public types::Iterator {
 public:
  TraceIterator(std::unique_ptr<types::Iterator> parent, types::TraceWriter writer, const types::TraceContext& ctx)
      : parent_(std::move(parent)), writer_(std::move(writer)), context_(ctx) {}

  ByteView Start() const override { return parent_->Start(); }
  ByteView End() const override { return parent_->End(); }
  bool Valid() const override { return parent_->Valid(); }
  void Next() override { parent_->Next(); }
  ByteView Key() const override {
    ByteView k = parent_->Key();
    WriteOperation(*writer_, "iterKey", context_, k, {});
    return k;
  }
  ByteView Value() const override {
    ByteView v = parent_->Value();
    WriteOperation(*writer_, "iterValue", context_, {}, v);
    return v;
  }
  platform::Result<void> Error() const override { return parent_->Error(); }
  void Close() override { parent_->Close(); }

 private:
  std::unique_ptr<types::Iterator> parent_;
  types::TraceWriter writer_;
  types::TraceContext context_;
};

}  // namespace

void WriteOperation(std::ostream& out, std::string_view op, const types::TraceContext& context, ByteView key,
                    ByteView value) {
  std::string line = "{\"operation\":";
  AppendJSONString(line, op);
  line += ",\"key\":\"" + platform::encoding::Base64Encode(key) + "\"";
  line += ",\"value\":\"" + platform::encoding::Base64Encode(value) + "\"";
  line += ",\"metadata\":";
  if (context.empty()) {
    line += "null";
  } else {
    line.push_back('{');
    bool first = true;
    for (const auto& [name, v] : context) {
      if (!first) line.push_back(',');
      first = false;
      AppendJSONString(line, name);
      line.push_back(':');
      if (const auto* i = std::get_if<int64_t>(&v)) {
        line += std::to_string(*i);
      } else {
        AppendJSONString(line, std::get<std::string>(v));
      }
    }
    line.push_back('}');
  }
  line += "}\n";
  out.write(line.data(), static_cast<std::streamsize>(line.size()));
  if (!out) throw platform::Panic("failed to write trace operation");
}

Store::Store(std::shared_ptr<types::KVStore> parent, types::TraceWriter writer, types::TraceContext context)
    : parent_(std::move(parent)), writer_(std::move(writer)), context_(std::move(context)) {}

std::shared_ptr<Store> NewStore(std::shared_ptr<types::KVStore> parent, types::TraceWriter writer,
                                types::TraceContext context) {
  return std::make_shared<Store>(std::move(parent), std::move(writer), std::move(context));
}

std::optional<Bytes> Store::Get(ByteView key) {
  std::optional<Bytes> value = parent_->Get(key);
  WriteOperation(*writer_, "read", context_, key, value ? ByteView(*value) : ByteView());
  return value;
}

void Store::Set(ByteView key, ByteView value) {
  WriteOperation(*writer_, "write", context_, key, value);
  parent_->Set(key, value);
}

void Store::Delete(ByteView key) {
  WriteOperation(*writer_, "delete", context_, key, {});
  parent_->Delete(key);
}

std::unique_ptr<types::Iterator> Store::Iterator(ByteView start, ByteView end) {
  return std::make_unique<TraceIterator>(parent_->Iterator(start, end), writer_, context_);
}

std::unique_ptr<types::Iterator> Store::ReverseIterator(ByteView start, ByteView end) {
  return std::make_unique<TraceIterator>(parent_->ReverseIterator(start, end), writer_, context_);
}

std::shared_ptr<types::CacheKVStore> Store::CacheWrap() {
  throw platform::Panic("cannot CacheWrap a TraceKVStore");
}

std::shared_ptr<types::CacheKVStore> Store::CacheWrapWithTrace(types::TraceWriter, types::TraceContext) {
  throw platform::Panic("cannot CacheWrapWithTrace a TraceKVStore");
}

}  // namespace framework::store::tracekv
