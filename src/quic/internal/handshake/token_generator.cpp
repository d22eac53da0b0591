#include "quic/internal/handshake/token_generator.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include "platform/crypto/hkdf.h"
#include "platform/crypto/random.h"
#include "platform/encoding/der.h"
#include "platform/encoding/hex.h"
#include "quic/internal/handshake/aead.h"

namespace quic::handshake {
namespace {

constexpr size_t tokenSecretSize = 32;
constexpr size_t tokenNonceSize = 32;
constexpr std::string_view tokenKeyInfo = "quic address tokens";  // fixed, 20 bytes with the NUL

Bytes derInt(int64_t v) {
  Bytes out;
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i)));
  // Minimal two's complement: drop leading bytes that only repeat the sign.
  size_t s = 0;
  while (s + 1 < out.size() && ((out[s] == 0x00 && !(out[s + 1] & 0x80)) || (out[s] == 0xff && (out[s + 1] & 0x80)))) ++s;
  return Bytes(out.begin() + static_cast<ptrdiff_t>(s), out.end());
}

Result<ByteView> readTLV(ByteView& in, uint8_t tag) {
  auto v = platform::encoding::ReadDerTLV(in, tag);
  if (!v) return Fail(v.error().Message());
  return *v;
}

}  // namespace

std::string IPString(ByteView ip) {
  char buf[INET6_ADDRSTRLEN];
  static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (ip.size() == 16 && std::equal(mapped, mapped + 12, ip.begin())) ip = ip.subspan(12);
  if (ip.size() == 4) return inet_ntop(AF_INET, ip.data(), buf, sizeof(buf));
  if (ip.size() == 16) return inet_ntop(AF_INET6, ip.data(), buf, sizeof(buf));
  if (ip.empty()) return "<nil>";
  return "?" + platform::encoding::HexEncode(ip);
}

Bytes encodeTokenDER(bool isRetry, ByteView addr, int64_t ts, ByteView odcid) {
  Bytes body;
  Bytes boolean{static_cast<uint8_t>(isRetry ? 0xff : 0x00)};
  platform::encoding::AppendDerTLV(body, 0x01, boolean);
  platform::encoding::AppendDerTLV(body, 0x04, addr);
  platform::encoding::AppendDerTLV(body, 0x02, derInt(ts));
  platform::encoding::AppendDerTLV(body, 0x04, odcid);
  Bytes out;
  platform::encoding::AppendDerTLV(out, 0x30, body);
  return out;
}

Result<tokenContent> decodeTokenDER(ByteView der, size_t* rest) {
  ByteView in = der;
  auto seq = readTLV(in, 0x30);
  if (!seq) return Fail(seq.error());
  if (rest) *rest = in.size();
  ByteView s = *seq;
  tokenContent t{};
  auto b = readTLV(s, 0x01);
  if (!b) return Fail(b.error());
  if (b->size() != 1 || ((*b)[0] != 0 && (*b)[0] != 0xff)) return Fail("asn1: syntax error: invalid boolean");
  t.IsRetryToken = (*b)[0] == 0xff;
  auto a = readTLV(s, 0x04);
  if (!a) return Fail(a.error());
  t.RemoteAddr.assign(a->begin(), a->end());
  auto i = readTLV(s, 0x02);
  if (!i) return Fail(i.error());
  if (i->empty() || i->size() > 8) return Fail("asn1: structure error: integer too large");
  if (i->size() > 1 && (((*i)[0] == 0 && !((*i)[1] & 0x80)) || ((*i)[0] == 0xff && ((*i)[1] & 0x80))))
    return Fail("asn1: structure error: integer not minimally-encoded");
  int64_t v = ((*i)[0] & 0x80) ? -1 : 0;
  for (uint8_t x : *i) v = static_cast<int64_t>((static_cast<uint64_t>(v) << 8) | x);
  t.Timestamp = v;
  auto o = readTLV(s, 0x04);
  if (!o) return Fail(o.error());
  t.OriginalDestConnectionID.assign(o->begin(), o->end());
  if (!s.empty()) return Fail("asn1: syntax error: trailing data in sequence");
  return t;
}

tokenProtector::tokenProtector() { platform::crypto::RandomFill(secret_); }

std::pair<Bytes, Bytes> tokenProtector::keyAndNonce(ByteView salt) const {
  Bytes info(tokenKeyInfo.begin(), tokenKeyInfo.end());
  info.push_back(0);
  auto km = platform::crypto::HkdfSha256(secret_, salt, info, 32 + 12);
  Bytes key(km->begin(), km->begin() + 32), nonce(km->begin() + 32, km->end());
  return {key, nonce};
}

Bytes tokenProtector::NewToken(ByteView data) const {
  Bytes out = platform::crypto::RandomBytes(tokenNonceSize);
  auto [key, nonce] = keyAndNonce(out);
  // AES-256-GCM: the suite 0x1302 AEAD with the derived nonce as its IV and a zero nonce.
  AEAD aead(CipherSuiteByID(0x1302), key, nonce);
  static const std::array<uint8_t, 12> zero{};
  aead.Seal(out, zero, data, {});
  return out;
}

Result<Bytes> tokenProtector::DecodeToken(ByteView p) const {
  if (p.size() < tokenNonceSize) return Fail(fmt::format("token too short: {}", p.size()));
  auto [key, nonce] = keyAndNonce(p.subspan(0, tokenNonceSize));
  AEAD aead(CipherSuiteByID(0x1302), key, nonce);
  static const std::array<uint8_t, 12> zero{};
  Bytes out;
  if (auto r = aead.Open(out, zero, p.subspan(tokenNonceSize), {}); !r)
    return Fail("cipher: message authentication failed");
  return out;
}

Result<std::unique_ptr<TokenGenerator>> NewTokenGenerator() { return std::make_unique<TokenGenerator>(); }

namespace {
Bytes encodeRemoteAddr(const Addr& a) {
  Bytes b;
  if (a.udp) {
    b.push_back(0x00);
    platform::Append(b, a.ip);
  } else {
    b.push_back(0x01);
    platform::Append(b, platform::AsBytes(a.text));
  }
  return b;
}
std::string decodeRemoteAddr(ByteView b) {
  if (b.empty()) return "";
  if (b[0] == 0x00) return IPString(b.subspan(1));
  return platform::ToString(b.subspan(1));
}
}  // namespace

Bytes TokenGenerator::newToken(bool retry, const Addr& raddr, const ConnectionID& odcid) const {
  int64_t ts = std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch()).count();
  return protector_.NewToken(encodeTokenDER(retry, encodeRemoteAddr(raddr), ts,
                                            retry ? ByteView(odcid.bytes()) : ByteView()));
}

Bytes TokenGenerator::NewRetryToken(const Addr& raddr, const ConnectionID& odcid) const {
  return newToken(true, raddr, odcid);
}
Bytes TokenGenerator::NewToken(const Addr& raddr) const { return newToken(false, raddr, {}); }

Result<std::optional<Token>> TokenGenerator::DecodeToken(ByteView encrypted) const {
  if (encrypted.empty()) return std::optional<Token>();
  auto data = protector_.DecodeToken(encrypted);
  if (!data) return Fail(data.error());
  size_t rest = 0;
  auto t = decodeTokenDER(*data, &rest);
  if (!t) return Fail(t.error());
  if (rest != 0) return Fail(fmt::format("rest when unpacking token: {}", rest));
  Token tok;
  tok.IsRetryToken = t->IsRetryToken;
  tok.RemoteAddr = decodeRemoteAddr(t->RemoteAddr);
  tok.SentTime = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(t->Timestamp)));
  if (!t->OriginalDestConnectionID.empty()) tok.OriginalDestConnectionID = ConnectionID(t->OriginalDestConnectionID);
  return std::optional<Token>(std::move(tok));
}

}  // namespace quic::handshake
