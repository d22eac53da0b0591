#include "ipfs/log/tracer/propagation.h"

#include <array>

#include <fmt/format.h>

#include "ipfs/log/tracer/wire/wire.h"
#include "platform/gotext/strconv.h"
#include "platform/http/ascii.h"

namespace ipfs::log::tracer {

namespace {

std::optional<bool> ParseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

std::shared_ptr<const SpanContext> Make(uint64_t trace, uint64_t span, bool sampled,
                                        std::map<std::string, std::string> baggage, bool has_baggage) {
  auto c = std::make_shared<SpanContext>();
  c->TraceID = trace;
  c->SpanID = span;
  c->Sampled = sampled;
  if (has_baggage) c->Baggage = std::make_shared<const std::map<std::string, std::string>>(std::move(baggage));
  return c;
}

}  // namespace

Result<void> textMapPropagator::Inject(const std::shared_ptr<const ot::SpanContext>& ctx,
                                       ot::Carrier& carrier) const {
  auto sc = std::dynamic_pointer_cast<const SpanContext>(ctx);
  if (!sc) return std::unexpected(ot::ErrInvalidSpanContext());
  auto* w = dynamic_cast<ot::TextMapWriter*>(&carrier);
  if (w == nullptr) return std::unexpected(ot::ErrInvalidCarrier());
  w->Set(std::string(kFieldNameTraceID), fmt::format("{:x}", sc->TraceID));
  w->Set(std::string(kFieldNameSpanID), fmt::format("{:x}", sc->SpanID));
  w->Set(std::string(kFieldNameSampled), sc->Sampled ? "true" : "false");
  if (sc->Baggage) {
    for (const auto& [k, v] : *sc->Baggage) w->Set(std::string(kPrefixBaggage) + k, v);
  }
  return {};
}

Result<std::shared_ptr<const ot::SpanContext>> textMapPropagator::Extract(const ot::Carrier& carrier) const {
  const auto* r = dynamic_cast<const ot::TextMapReader*>(&carrier);
  if (r == nullptr) return std::unexpected(ot::ErrInvalidCarrier());
  int count = 0;
  uint64_t trace = 0, span = 0;
  bool sampled = false;
  std::map<std::string, std::string> baggage;
  bool has_baggage = false;
  auto walk = r->ForeachKey([&](const std::string& k, const std::string& v) -> Result<void> {
    std::string key = platform::http::AsciiLower(k);
    if (key == kFieldNameTraceID || key == kFieldNameSpanID) {
      auto n = platform::gotext::ParseUint(v, 16, 64);
      if (!n) return std::unexpected(ot::ErrSpanContextCorrupted());
      (key == kFieldNameTraceID ? trace : span) = *n;
      ++count;
    } else if (key == kFieldNameSampled) {
      auto b = ParseBool(v);
      if (!b) return std::unexpected(ot::ErrSpanContextCorrupted());
      sampled = *b;
      ++count;
    } else if (key.starts_with(kPrefixBaggage)) {
      baggage[key.substr(kPrefixBaggage.size())] = v;
      has_baggage = true;
    }
    return {};
  });
  if (!walk) return std::unexpected(walk.error());
  if (count == 0) return std::unexpected(ot::ErrSpanContextNotFound());
  if (count < 3) return std::unexpected(ot::ErrSpanContextCorrupted());
  return Make(trace, span, sampled, std::move(baggage), has_baggage);
}

Result<void> binaryPropagator::Inject(const std::shared_ptr<const ot::SpanContext>& ctx,
                                      ot::Carrier& carrier) const {
  auto sc = std::dynamic_pointer_cast<const SpanContext>(ctx);
  if (!sc) return std::unexpected(ot::ErrInvalidSpanContext());
  auto* w = dynamic_cast<ot::ByteWriter*>(&carrier);
  if (w == nullptr) return std::unexpected(ot::ErrInvalidCarrier());
  wire::TracerState st;
  st.TraceId = sc->TraceID;
  st.SpanId = sc->SpanID;
  st.Sampled = sc->Sampled;
  if (sc->Baggage) st.BaggageItems = *sc->Baggage;
  platform::Bytes body = st.Marshal();
  const uint32_t n = static_cast<uint32_t>(body.size());
  std::array<uint8_t, 4> len = {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                                static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  if (auto r = w->Write(len); !r) return std::unexpected(r.error());
  if (auto r = w->Write(body); !r) return std::unexpected(r.error());
  return {};
}

Result<std::shared_ptr<const ot::SpanContext>> binaryPropagator::Extract(const ot::Carrier& carrier) const {
  // Reading consumes the reader; the carrier is the caller's cursor over its bytes.
  auto* r = dynamic_cast<ot::ByteReader*>(const_cast<ot::Carrier*>(&carrier));
  if (r == nullptr) return std::unexpected(ot::ErrInvalidCarrier());
  std::array<uint8_t, 4> len{};
  size_t got = 0;
  while (got < len.size()) {
    auto n = r->Read(std::span<uint8_t>(len.data() + got, len.size() - got));
    if (!n || *n == 0) return std::unexpected(ot::ErrSpanContextCorrupted());
    got += *n;
  }
  const uint32_t size = (uint32_t{len[0]} << 24) | (uint32_t{len[1]} << 16) | (uint32_t{len[2]} << 8) | len[3];
  // The declared length is the sender's word, not a promise: the buffer grows with the bytes
  // that arrive (in steps, each step one read that must come back full to go on), and bytes
  // declared but never sent count as zero, as after a short read.
  constexpr size_t kStep = 64 * 1024;
  constexpr size_t kMaxMissing = 64 * 1024;
  platform::Bytes buf;
  size_t filled = 0;
  if (size == 0) {
    // One read into an empty buffer: at the end of the input it reports the end, having
    // delivered nothing.
    if (!r->Read(std::span<uint8_t>())) return std::unexpected(ot::ErrSpanContextNotFound());
  }
  while (filled < size) {
    const size_t want = std::min<size_t>(kStep, size - filled);
    buf.resize(filled + want);
    auto n = r->Read(std::span<uint8_t>(buf.data() + filled, want));
    if (!n) {
      if (filled == 0) return std::unexpected(ot::ErrSpanContextNotFound());
      break;
    }
    filled += *n;
    if (*n < want) break;
  }
  if (size - filled > kMaxMissing) return std::unexpected(ot::ErrSpanContextCorrupted());
  buf.resize(filled);
  buf.resize(size, 0);
  wire::TracerState st;
  if (!st.Unmarshal(buf)) return std::unexpected(ot::ErrSpanContextCorrupted());
  return Make(st.TraceId, st.SpanId, st.Sampled, st.BaggageItems, !st.BaggageItems.empty());
}

Result<void> accessorPropagator::Inject(const std::shared_ptr<const ot::SpanContext>& ctx,
                                        ot::Carrier& carrier) const {
  auto* dc = dynamic_cast<DelegatingCarrier*>(&carrier);
  if (dc == nullptr) return std::unexpected(ot::ErrInvalidCarrier());
  auto sc = std::dynamic_pointer_cast<const SpanContext>(ctx);
  if (!sc) return std::unexpected(ot::ErrInvalidSpanContext());
  dc->SetState(sc->TraceID, sc->SpanID, sc->Sampled);
  if (sc->Baggage) {
    for (const auto& [k, v] : *sc->Baggage) dc->SetBaggageItem(k, v);
  }
  return {};
}

Result<std::shared_ptr<const ot::SpanContext>> accessorPropagator::Extract(const ot::Carrier& carrier) const {
  const auto* dc = dynamic_cast<const DelegatingCarrier*>(&carrier);
  if (dc == nullptr) return std::unexpected(ot::ErrInvalidCarrier());
  uint64_t trace = 0, span = 0;
  bool sampled = false;
  dc->State(trace, span, sampled);
  std::map<std::string, std::string> baggage;
  bool has = false;
  dc->GetBaggage([&](const std::string& k, const std::string& v) {
    baggage[k] = v;
    has = true;
  });
  return Make(trace, span, sampled, std::move(baggage), has);
}

}  // namespace ipfs::log::tracer
