#include "ipfs/cmds/encoding.h"

#include <cstring>

#include "ipfs/cmds/xml.h"
#include "platform/json/node.h"

namespace ipfs::cmds {

namespace {

class JsonEncoder final : public Encoder {
 public:
  explicit JsonEncoder(Writer& w) : w_(w) {}
  Result<void> Encode(const Value& v) override {
    auto text = v.JSON(true);
    if (!text) return std::unexpected(text.error());
    text->push_back('\n');
    return w_.Write(*text);
  }

 private:
  Writer& w_;
};

class XmlEncoder final : public Encoder {
 public:
  explicit XmlEncoder(Writer& w) : w_(w) {}
  Result<void> Encode(const Value& v) override {
    auto text = v.XML();
    if (!text) return std::unexpected(text.error());
    return w_.Write(*text);
  }

 private:
  Writer& w_;
};

class TextEncoder final : public Encoder {
 public:
  TextEncoder(Writer& w, std::string suffix) : w_(w), suffix_(std::move(suffix)) {}
  Result<void> Encode(const Value& v) override {
    std::string text;
    if (const auto* s = v.As<std::string>()) {
      text = *s;
    } else if (const auto* e = v.As<platform::Error>()) {
      text = e->Text();
    } else {
      text = v.Text();
    }
    text += suffix_;
    return w_.Write(text);
  }

 private:
  Writer& w_;
  std::string suffix_;
};

class GenericEncoder final : public Encoder {
 public:
  GenericEncoder(const EncodeFunc& f, Writer& w, const Request& req) : f_(f), w_(w), req_(req) {}
  Result<void> Encode(const Value& v) override { return f_(req_, w_, v); }

 private:
  EncodeFunc f_;
  Writer& w_;
  const Request& req_;
};

// Reads consecutive JSON values from a byte stream. Values are split by scanning for the end
// of each top-level value; memory follows the bytes of one value, bounded by kMaxValue.
class JsonDecoder final : public Decoder {
 public:
  static constexpr size_t kMaxValue = 64 << 20;
  explicit JsonDecoder(platform::http::BodyReader& r) : r_(r) {}

  Result<Value> Decode(const ValueType& type) override {
    auto text = NextValue();
    if (!text) return std::unexpected(text.error());
    return type.DecodeJSON(*text);
  }

 private:
  Result<bool> Fill() {
    if (pos_ > 0) {
      buf_.erase(0, pos_);
      scan_ -= pos_;
      pos_ = 0;
    }
    char chunk[4096];
    auto n = r_.Read(chunk, sizeof chunk);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return false;
    buf_.append(chunk, *n);
    return true;
  }

  // The text of the next top-level value.
  Result<std::string> NextValue() {
    for (;;) {
      // Skip whitespace before a value.
      while (pos_ < buf_.size() && std::strchr(" \t\r\n", buf_[pos_]) && buf_[pos_] != '\0') ++pos_;
      if (pos_ < buf_.size()) break;
      auto more = Fill();
      if (!more) return std::unexpected(more.error());
      if (!*more) return std::unexpected(ErrEOF());
    }
    scan_ = pos_;
    depth_ = 0;
    in_string_ = escape_ = false;
    started_ = false;
    for (;;) {
      while (scan_ < buf_.size()) {
        char c = buf_[scan_];
        if (in_string_) {
          if (escape_) {
            escape_ = false;
          } else if (c == '\\') {
            escape_ = true;
          } else if (c == '"') {
            in_string_ = false;
            if (depth_ == 0) return Take(scan_ + 1);
          }
        } else if (c == '"') {
          in_string_ = true;
          started_ = true;
        } else if (c == '{' || c == '[') {
          ++depth_;
          started_ = true;
        } else if (c == '}' || c == ']') {
          if (--depth_ <= 0) return Take(scan_ + 1);
        } else if (std::strchr(" \t\r\n", c) && c != '\0') {
          if (depth_ == 0 && started_) return Take(scan_);
        } else {
          started_ = true;
        }
        ++scan_;
      }
      if (scan_ - pos_ > kMaxValue) {
        return std::unexpected(platform::Error("json: value longer than " + std::to_string(kMaxValue) +
                                     " bytes"));
      }
      auto more = Fill();
      if (!more) return std::unexpected(more.error());
      if (!*more) {
        if (depth_ == 0 && started_ && !in_string_) return Take(scan_);
        return std::unexpected(platform::Error("unexpected EOF"));
      }
    }
  }

  std::string Take(size_t end) {
    std::string out = buf_.substr(pos_, end - pos_);
    pos_ = end;
    return out;
  }

  platform::http::BodyReader& r_;
  std::string buf_;
  size_t pos_ = 0;
  size_t scan_ = 0;
  int depth_ = 0;
  bool in_string_ = false;
  bool escape_ = false;
  bool started_ = false;
};

// Reads consecutive XML elements; memory follows the bytes of one element, bounded by kMaxValue.
class XmlDecoder final : public Decoder {
 public:
  static constexpr size_t kMaxValue = 64 << 20;
  explicit XmlDecoder(platform::http::BodyReader& r) : r_(r) {}

  Result<Value> Decode(const ValueType& type) override {
    for (;;) {
      size_t consumed = 0;
      std::string json;
      auto scan = detail::ParseXmlElement(std::string_view(buf_).substr(pos_), type.ZeroJSON(),
                                          consumed, json);
      if (!scan) return std::unexpected(scan.error());
      if (*scan == detail::XmlScan::kComplete) {
        pos_ += consumed;
        return type.DecodeJSON(json);
      }
      if (buf_.size() - pos_ > kMaxValue) {
        return std::unexpected(platform::Error("xml: element longer than " +
                                               std::to_string(kMaxValue) + " bytes"));
      }
      buf_.erase(0, pos_);
      pos_ = 0;
      char chunk[4096];
      auto n = r_.Read(chunk, sizeof chunk);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) {
        if (buf_.find_first_not_of(" \t\r\n") == std::string::npos) {
          return std::unexpected(ErrEOF());
        }
        return std::unexpected(platform::Error("unexpected EOF"));
      }
      buf_.append(chunk, *n);
    }
  }

 private:
  platform::http::BodyReader& r_;
  std::string buf_;
  size_t pos_ = 0;
};

}  // namespace

EncoderFunc MakeEncoder(EncodeFunc f) {
  return [f = std::move(f)](const Request& req, Writer& w) -> std::unique_ptr<Encoder> {
    return std::make_unique<GenericEncoder>(f, w, req);
  };
}

const EncoderMap& Encoders() {
  static const auto* m = new EncoderMap{
      {std::string(JSON),
       [](const Request&, Writer& w) { return std::make_unique<JsonEncoder>(w); }},
      {std::string(XML), [](const Request&, Writer& w) { return std::make_unique<XmlEncoder>(w); }},
      {std::string(Text),
       [](const Request&, Writer& w) { return std::make_unique<TextEncoder>(w, ""); }},
      {std::string(TextNewline),
       [](const Request&, Writer& w) { return std::make_unique<TextEncoder>(w, "\n"); }},
  };
  return *m;
}

const std::map<EncodingType, DecoderFunc>& Decoders() {
  static const auto* m = new std::map<EncodingType, DecoderFunc>{
      {std::string(JSON),
       [](platform::http::BodyReader& r) -> std::unique_ptr<Decoder> {
         return std::make_unique<JsonDecoder>(r);
       }},
      {std::string(XML),
       [](platform::http::BodyReader& r) -> std::unique_ptr<Decoder> {
         return std::make_unique<XmlDecoder>(r);
       }},
  };
  return *m;
}

Result<GetEncoderResult> GetEncoder(const Request& req, Writer& w, const EncodingType& def) {
  EncodingType name = GetEncoding(req, def);
  const EncoderFunc* f = nullptr;
  if (req.Command) {
    auto it = req.Command->Encoders.find(name);
    if (it != req.Command->Encoders.end()) f = &it->second;
  }
  if (!f) {
    auto it = Encoders().find(name);
    if (it != Encoders().end()) f = &it->second;
  }
  if (!f || !*f) return std::unexpected(ClientError("invalid encoding: " + name));
  return GetEncoderResult{name, (*f)(req, w)};
}

}  // namespace ipfs::cmds
