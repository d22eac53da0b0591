#include "p2p/ipns/record.h"

#include <fmt/format.h>

#include "platform/proto/wire.h"

namespace p2p::ipns {

namespace pw = platform::proto;
using platform::gotext::Time;

namespace {

// Field numbers of the record; the encoder and the decoder below both read them from here.
enum Field : uint32_t {
  kValue = 1,
  kSignature = 2,
  kValidityType = 3,
  kValidity = 4,
  kSequence = 5,
  kTtl = 6,
  kPubKey = 7,
};

void PutVarint(Bytes& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v & 0x7f) | 0x80);
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

void PutBytes(Bytes& out, uint32_t field, const std::optional<Bytes>& b) {
  if (!b) return;
  PutVarint(out, (uint64_t{field} << 3) | 2);
  PutVarint(out, b->size());
  platform::Append(out, *b);
}

void PutUint(Bytes& out, uint32_t field, const std::optional<uint64_t>& v) {
  if (!v) return;
  PutVarint(out, uint64_t{field} << 3);
  PutVarint(out, *v);
}

const platform::Error& ErrWire() {
  static const auto* e = new platform::Error("ipns: record could not be unmarshalled");
  return *e;
}

}  // namespace

const platform::Error& ErrExpiredRecord() {
  static const auto* e = new platform::Error("ipns: record has expired");
  return *e;
}
const platform::Error& ErrUnrecognizedValidity() {
  static const auto* e = new platform::Error("ipns: unrecognized validity type");
  return *e;
}
const platform::Error& ErrSignature() {
  static const auto* e = new platform::Error("ipns: record signature verification failed");
  return *e;
}
const platform::Error& ErrBadRecord() { return ErrWire(); }
const platform::Error& ErrKeyFormat() {
  static const auto* e = new platform::Error("ipns: record key could not be parsed into peer ID");
  return *e;
}
const platform::Error& ErrPublicKeyNotFound() {
  static const auto* e = new platform::Error("ipns: public key not found");
  return *e;
}
const platform::Error& ErrPublicKeyMismatch() {
  static const auto* e = new platform::Error("ipns: public key in record does not match the name");
  return *e;
}
const platform::Error& ErrRecordSize() {
  static const auto* e = new platform::Error("ipns: record too large");
  return *e;
}

Bytes IpnsEntry::Marshal() const {
  Bytes out;
  PutBytes(out, kValue, Value);
  PutBytes(out, kSignature, Signature);
  if (ValidityKind) {
    PutUint(out, kValidityType, static_cast<uint64_t>(static_cast<int64_t>(*ValidityKind)));
  }
  PutBytes(out, kValidity, Validity);
  PutUint(out, kSequence, Sequence);
  PutUint(out, kTtl, Ttl);
  PutBytes(out, kPubKey, PubKey);
  platform::Append(out, XXX_unrecognized);
  return out;
}

Result<void> IpnsEntry::Unmarshal(ByteView in) {
  *this = IpnsEntry{};
  if (in.size() > kMaxRecordSize) return std::unexpected(ErrRecordSize());
  size_t pos = 0;
  while (pos < in.size()) {
    size_t start = pos;
    auto key = pw::ReadVarint(in, pos);
    if (!key) return std::unexpected(key.error());
    uint64_t number = *key >> 3;
    int wire = static_cast<int>(*key & 7);
    if (number == 0) return platform::Err("ipns: illegal field number 0");
    auto wantWire = [&](int w) -> Result<void> {
      if (wire != w) return platform::Err(fmt::format("ipns: wrong wire type for field {}", number));
      return {};
    };
    auto readBytes = [&](std::optional<Bytes>& dst) -> Result<void> {
      if (auto w = wantWire(2); !w) return w;
      auto len = pw::ReadVarint(in, pos);
      if (!len) return std::unexpected(len.error());
      if (*len > in.size() - pos) return std::unexpected(pw::ErrUnexpectedEOF());
      dst = Bytes(in.begin() + pos, in.begin() + pos + *len);
      pos += *len;
      return {};
    };
    auto readUint = [&](std::optional<uint64_t>& dst) -> Result<void> {
      if (auto w = wantWire(0); !w) return w;
      auto v = pw::ReadVarint(in, pos);
      if (!v) return std::unexpected(v.error());
      dst = *v;
      return {};
    };
    Result<void> r;
    switch (number) {
      case kValue: r = readBytes(Value); break;
      case kSignature: r = readBytes(Signature); break;
      case kValidityType: {
        std::optional<uint64_t> v;
        r = readUint(v);
        if (r) {
          // The only kind the protocol knows; a record naming another cannot be checked.
          if (*v != 0) {
            return platform::Err(fmt::format("ipns: invalid validity type {}",
                                             static_cast<int64_t>(*v)));
          }
          ValidityKind = ValidityType::EOL;
        }
        break;
      }
      case kValidity: r = readBytes(Validity); break;
      case kSequence: r = readUint(Sequence); break;
      case kTtl: r = readUint(Ttl); break;
      case kPubKey: r = readBytes(PubKey); break;
      default: {
        auto n = pw::SkipField(in.subspan(start));
        if (!n) return std::unexpected(n.error());
        if (*n > in.size() - start) return std::unexpected(pw::ErrUnexpectedEOF());
        pos = start + *n;
        XXX_unrecognized.insert(XXX_unrecognized.end(), in.begin() + start, in.begin() + pos);
        break;
      }
    }
    if (!r) return r;
  }
  return {};
}

Bytes DataForSig(const IpnsEntry& e) {
  Bytes out;
  if (e.Value) platform::Append(out, *e.Value);
  if (e.Validity) platform::Append(out, *e.Validity);
  platform::Append(out, platform::AsBytes("EOL"));
  return out;
}

Result<IpnsEntry> Create(const core::crypto::PrivKey& sk, ByteView value, uint64_t seq,
                         const Time& eol) {
  IpnsEntry e;
  e.Value = Bytes(value.begin(), value.end());
  e.ValidityKind = ValidityType::EOL;
  e.Validity = platform::ToBytes(eol.UTC().Format(platform::gotext::kRFC3339Nano));
  e.Sequence = seq;
  auto sig = sk.Sign(DataForSig(e));
  if (!sig) return std::unexpected(sig.error());
  e.Signature = std::move(*sig);
  return e;
}

Result<Time> GetEOL(const IpnsEntry& e) {
  if (e.GetValidityType() != ValidityType::EOL) return std::unexpected(ErrUnrecognizedValidity());
  std::string text = e.Validity ? platform::ToString(*e.Validity) : std::string();
  return Time::Parse(platform::gotext::kRFC3339Nano, text);
}

Result<void> Validate(const core::crypto::PubKey& pk, const IpnsEntry& e, const Time& now) {
  auto ok = pk.Verify(DataForSig(e), e.Signature ? ByteView(*e.Signature) : ByteView());
  if (!ok || !*ok) return std::unexpected(ErrSignature());
  auto eol = GetEOL(e);
  if (!eol) return std::unexpected(eol.error());
  if (now > *eol) return std::unexpected(ErrExpiredRecord());
  return {};
}

Result<void> EmbedPublicKey(const core::crypto::PubKey& pk, IpnsEntry& e) {
  auto id = core::peer::IDFromPublicKey(pk);
  if (!id) return std::unexpected(id.error());
  // An ID that inlines its key (identity multihash) needs no copy in the record.
  if (core::peer::ExtractPublicKey(*id)) return {};
  auto bytes = core::crypto::MarshalPublicKey(pk);
  if (!bytes) return std::unexpected(bytes.error());
  e.PubKey = std::move(*bytes);
  return {};
}

Result<core::crypto::PubKeyPtr> ExtractPublicKey(const core::peer::ID& id, const IpnsEntry& e) {
  if (!e.PubKey) return core::crypto::PubKeyPtr{};
  auto pk = core::crypto::UnmarshalPublicKey(*e.PubKey);
  if (!pk) return platform::Err(platform::Error::Wrap(pk.error(), "ipns: unmarshaling pubkey in record"));
  if (!core::peer::MatchesPublicKey(id, **pk)) return std::unexpected(ErrPublicKeyMismatch());
  return *pk;
}

std::string RecordKey(const core::peer::ID& id) { return "/ipns/" + id.raw(); }

Result<int> Compare(const IpnsEntry& a, const IpnsEntry& b) {
  if (a.GetSequence() > b.GetSequence()) return 1;
  if (a.GetSequence() < b.GetSequence()) return -1;
  auto ea = GetEOL(a);
  if (!ea) return std::unexpected(ea.error());
  auto eb = GetEOL(b);
  if (!eb) return std::unexpected(eb.error());
  if (*ea > *eb) return 1;
  if (*ea < *eb) return -1;
  return 0;
}

}  // namespace p2p::ipns
