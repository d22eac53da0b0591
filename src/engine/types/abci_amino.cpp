#include "engine/types/abci_amino.h"

#include <fmt/format.h>

#include "platform/encoding/base64.h"

namespace engine::types::abciamino {

namespace at = abci::types;
using platform::Result;
using platform::amino::Codec;
using platform::json::Node;
using platform::json::Writer;

namespace {

void QuotedInt(Writer& w, int64_t v) { w.String(fmt::format("{}", v)); }

void WriteEvents(const std::vector<at::Event>& events, Writer& w) {
  w.BeginArray();
  for (const auto& e : events) w.Raw(e.MarshalJSON(), "json: error calling MarshalJSON for type types.Event: ");
  w.EndArray();
}

void WriteValidatorUpdate(const at::ValidatorUpdate& u, Writer& w) {
  w.BeginObject();
  w.Key("pub_key");
  w.BeginObject();
  if (!u.PubKey.Type.empty()) {
    w.Key("type");
    w.String(u.PubKey.Type);
  }
  if (!u.PubKey.Data.empty()) {
    w.Key("data");
    w.String(platform::encoding::Base64Encode(u.PubKey.Data));
  }
  w.EndObject();
  if (u.Power != 0) {
    w.Key("power");
    QuotedInt(w, u.Power);
  }
  w.EndObject();
}

void WriteConsensusParams(const at::ConsensusParams& p, Writer& w) {
  w.BeginObject();
  if (p.Block) {
    w.Key("block");
    w.BeginObject();
    if (p.Block->MaxBytes != 0) {
      w.Key("max_bytes");
      QuotedInt(w, p.Block->MaxBytes);
    }
    if (p.Block->MaxGas != 0) {
      w.Key("max_gas");
      QuotedInt(w, p.Block->MaxGas);
    }
    w.EndObject();
  }
  if (p.Evidence) {
    w.Key("evidence");
    w.BeginObject();
    if (p.Evidence->MaxAgeNumBlocks != 0) {
      w.Key("max_age_num_blocks");
      QuotedInt(w, p.Evidence->MaxAgeNumBlocks);
    }
    w.Key("max_age_duration");
    QuotedInt(w, p.Evidence->MaxAgeDuration.count());
    w.EndObject();
  }
  if (p.Validator) {
    w.Key("validator");
    w.BeginObject();
    if (!p.Validator->PubKeyTypes.empty()) {
      w.Key("pub_key_types");
      w.BeginArray();
      for (const auto& t : p.Validator->PubKeyTypes) w.String(t);
      w.EndArray();
    }
    w.EndObject();
  }
  w.EndObject();
}

// Checks that `n` is an object (or null, which gives false) and calls fn(member) for each
// member until one fails.
template <class Fn>
Result<bool> ForMembers(const Node& n, std::string_view type, Fn&& fn) {
  if (n.IsNull()) return false;
  if (n.kind != Node::Kind::kObject) {
    return std::unexpected(platform::Error(fmt::format("cannot decode JSON {} into {}", n.KindName(), type)));
  }
  for (const Node& m : n.children) {
    if (auto r = fn(m); !r) {
      return std::unexpected(platform::Error::Wrap(
          r.error(), fmt::format("decoding field \"{}\" of {}", m.key, type)));
    }
  }
  return true;
}

// A list whose elements are read with fn(element, out); null is the empty list.
template <class T, class Fn>
Result<void> ReadList(const Node& n, std::vector<T>& out, Fn&& fn) {
  out.clear();
  if (n.IsNull()) return {};
  if (n.kind != Node::Kind::kArray) {
    return platform::Err(fmt::format("cannot decode JSON {} into list", n.KindName()));
  }
  for (const Node& e : n.children) {
    T x{};
    if (auto r = fn(e, x); !r) return r;
    out.push_back(std::move(x));
  }
  return {};
}

Result<void> ReadEvents(const Node& n, std::vector<at::Event>& out) {
  return ReadList(n, out, [](const Node& e, at::Event& ev) -> Result<void> {
    if (e.IsNull()) return {};
    return ev.UnmarshalJSON(e.raw);
  });
}

template <class T>
Result<void> ReadValue(const Codec& c, const Node& n, T& v) {
  return platform::amino::Json<T>::Decode(c, n, v);
}

Result<void> ReadValidatorUpdate(const Codec& c, const Node& n, at::ValidatorUpdate& u) {
  auto r = ForMembers(n, "types.ValidatorUpdate", [&](const Node& m) -> Result<void> {
    if (m.key == "power") return ReadValue(c, m, u.Power);
    if (m.key != "pub_key") return {};
    auto k = ForMembers(m, "types.PubKey", [&](const Node& f) -> Result<void> {
      if (f.key == "type") return ReadValue(c, f, u.PubKey.Type);
      if (f.key == "data") return ReadValue(c, f, u.PubKey.Data);
      return {};
    });
    if (!k) return std::unexpected(k.error());
    return {};
  });
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<void> ReadConsensusParams(const Codec& c, const Node& n, at::ConsensusParams& p) {
  auto r = ForMembers(n, "types.ConsensusParams", [&](const Node& m) -> Result<void> {
    if (m.key == "block") {
      at::BlockParams b;
      auto present = ForMembers(m, "types.BlockParams", [&](const Node& f) -> Result<void> {
        if (f.key == "max_bytes") return ReadValue(c, f, b.MaxBytes);
        if (f.key == "max_gas") return ReadValue(c, f, b.MaxGas);
        return {};
      });
      if (!present) return std::unexpected(present.error());
      if (*present) p.Block = std::move(b);
    } else if (m.key == "evidence") {
      at::EvidenceParams e;
      auto present = ForMembers(m, "types.EvidenceParams", [&](const Node& f) -> Result<void> {
        if (f.key == "max_age_num_blocks") return ReadValue(c, f, e.MaxAgeNumBlocks);
        if (f.key == "max_age_duration") {
          int64_t ns = 0;
          if (auto d = ReadValue(c, f, ns); !d) return d;
          e.MaxAgeDuration = std::chrono::nanoseconds(ns);
        }
        return {};
      });
      if (!present) return std::unexpected(present.error());
      if (*present) p.Evidence = std::move(e);
    } else if (m.key == "validator") {
      at::ValidatorParams v;
      auto present = ForMembers(m, "types.ValidatorParams", [&](const Node& f) -> Result<void> {
        if (f.key == "pub_key_types") return ReadValue(c, f, v.PubKeyTypes);
        return {};
      });
      if (!present) return std::unexpected(present.error());
      if (*present) p.Validator = std::move(v);
    }
    return {};
  });
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace

void WriteJSON(const Codec&, const at::ResponseBeginBlock& v, Writer& w) {
  w.BeginObject();
  if (!v.Events.empty()) {
    w.Key("events");
    WriteEvents(v.Events, w);
  }
  w.EndObject();
}

void WriteJSON(const Codec&, const at::ResponseEndBlock& v, Writer& w) {
  w.BeginObject();
  w.Key("validator_updates");
  if (v.ValidatorUpdates.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& u : v.ValidatorUpdates) WriteValidatorUpdate(u, w);
    w.EndArray();
  }
  if (v.ConsensusParamUpdates) {
    w.Key("consensus_param_updates");
    WriteConsensusParams(*v.ConsensusParamUpdates, w);
  }
  if (!v.Events.empty()) {
    w.Key("events");
    WriteEvents(v.Events, w);
  }
  w.EndObject();
}

void WriteJSON(const Codec&, const at::ResponseDeliverTx& v, Writer& w) {
  w.Raw(v.MarshalJSON(), "json: error calling MarshalJSON for type types.ResponseDeliverTx: ");
}

Result<void> ReadJSON(const Codec&, const Node& n, at::ResponseBeginBlock& v) {
  v = at::ResponseBeginBlock{};
  auto r = ForMembers(n, "types.ResponseBeginBlock", [&](const Node& m) -> Result<void> {
    if (m.key == "events") return ReadEvents(m, v.Events);
    return {};
  });
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<void> ReadJSON(const Codec& c, const Node& n, at::ResponseEndBlock& v) {
  v = at::ResponseEndBlock{};
  auto r = ForMembers(n, "types.ResponseEndBlock", [&](const Node& m) -> Result<void> {
    if (m.key == "validator_updates") {
      return ReadList(m, v.ValidatorUpdates, [&](const Node& e, at::ValidatorUpdate& u) {
        return ReadValidatorUpdate(c, e, u);
      });
    }
    if (m.key == "consensus_param_updates") {
      if (m.IsNull()) return {};
      at::ConsensusParams p;
      if (auto d = ReadConsensusParams(c, m, p); !d) return d;
      v.ConsensusParamUpdates = std::move(p);
      return {};
    }
    if (m.key == "events") return ReadEvents(m, v.Events);
    return {};
  });
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<void> ReadJSON(const Codec&, const Node& n, at::ResponseDeliverTx& v) {
  v = at::ResponseDeliverTx{};
  if (n.IsNull()) return {};
  return v.UnmarshalJSON(n.raw);
}

}  // namespace engine::types::abciamino
