#include "platform/crypto/jwe.h"

#include <openssl/evp.h>

#include <memory>
#include <vector>

#include "platform/crypto/pbkdf2.h"
#include "platform/crypto/random.h"
#include "platform/encoding/base64.h"
#include "platform/json/node.h"
#include "platform/json/writer.h"

namespace platform::crypto::jwe {
namespace {

using encoding::Base64Decode;
using encoding::Base64Encode;
using encoding::Base64Kind;

constexpr std::string_view kAlg = "PBES2-HS256+A128KW";
constexpr std::string_view kEnc = "A256GCM";
constexpr size_t kCekLen = 32, kKekLen = 16, kWrappedLen = kCekLen + 8, kIvLen = 12, kTagLen = 16;

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

Bytes Kek(ByteView password, ByteView p2s, int iterations) {
  Bytes salt(kAlg.begin(), kAlg.end());
  salt.push_back(0);
  Append(salt, p2s);
  return Pbkdf2Sha256(password, salt, iterations, kKekLen);
}

// AES key wrap (RFC 3394) with a 128-bit key; unwrapping checks the integrity value.
Result<Bytes> KeyWrap(ByteView kek, ByteView in, bool wrap) {
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) throw Panic("jwe: out of memory");
  EVP_CIPHER_CTX_set_flags(ctx.get(), EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
  Bytes out(in.size() + 16);
  int len = 0, fin = 0;
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_128_wrap(), nullptr, kek.data(), nullptr, wrap ? 1 : 0) != 1 ||
      EVP_CipherUpdate(ctx.get(), out.data(), &len, in.data(), int(in.size())) != 1 ||
      len <= 0 || EVP_CipherFinal_ex(ctx.get(), out.data() + len, &fin) != 1) {
    return Err("jwe: key unwrap failed");
  }
  out.resize(size_t(len + fin));
  return out;
}

std::string B64(ByteView b) { return Base64Encode(b, Base64Kind::RawURL); }

}  // namespace

std::string Encrypt(ByteView plaintext, ByteView password, std::string_view created,
                    int iterations) {
  Bytes p2s = RandomBytes(kSaltInputLen);
  std::string header = "{\"alg\":\"";
  header += kAlg;
  header += "\",\"created\":";
  json::AppendString(header, created, true);
  header += ",\"enc\":\"";
  header += kEnc;
  header += "\",\"p2c\":" + std::to_string(iterations) + ",\"p2s\":\"" + B64(p2s) + "\"}";
  const std::string aad = B64(AsBytes(header));

  Bytes cek = RandomBytes(kCekLen);
  Bytes kek = Kek(password, p2s, iterations);
  auto wrapped = KeyWrap(kek, cek, true);
  if (!wrapped) throw Panic(wrapped.error().Text());
  Bytes iv = RandomBytes(kIvLen);

  Ctx ctx(EVP_CIPHER_CTX_new());
  Bytes ct(plaintext.size() + 16);
  Bytes tag(kTagLen);
  int len = 0, fin = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(kIvLen), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, cek.data(), iv.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const uint8_t*>(aad.data()),
                        int(aad.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), ct.data(), &len, plaintext.data(), int(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), ct.data() + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, int(kTagLen), tag.data()) != 1) {
    throw Panic("jwe: AES-GCM sealing failed");
  }
  ct.resize(size_t(len + fin));
  std::fill(cek.begin(), cek.end(), 0);
  std::fill(kek.begin(), kek.end(), 0);
  return aad + "." + B64(*wrapped) + "." + B64(iv) + "." + B64(ct) + "." + B64(tag);
}

Result<Bytes> Decrypt(std::string_view compact, ByteView password) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (parts.size() < 6) {
    size_t dot = compact.find('.', start);
    parts.push_back(compact.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 5) return Err("jwe: the compact form has five parts separated by dots");
  auto headerBytes = Base64Decode(parts[0], Base64Kind::RawURL);
  if (!headerBytes) return Err("jwe: protected header: " + headerBytes.error().Text());
  std::string headerText = ToString(*headerBytes);
  auto header = json::Parse(headerText);
  if (!header) return Err("jwe: protected header: " + header.error().Text());
  if (header->kind != json::Node::Kind::kObject) return Err("jwe: protected header is not an object");
  std::string alg, enc, p2sText;
  int64_t p2c = -1;
  for (const auto& m : header->children) {
    if (m.key == "alg" && m.kind == json::Node::Kind::kString) alg = m.text;
    if (m.key == "enc" && m.kind == json::Node::Kind::kString) enc = m.text;
    if (m.key == "p2s" && m.kind == json::Node::Kind::kString) p2sText = m.text;
    if (m.key == "p2c" && m.kind == json::Node::Kind::kNumber) {
      // Digits only, bounded by their length before they are read.
      const std::string& t = m.text;
      if (!t.empty() && t.size() <= 9 && t.find_first_not_of("0123456789") == std::string::npos) {
        p2c = std::stoll(t);
      }
    }
  }
  if (alg != kAlg) return Err("jwe: unsupported key management algorithm \"" + alg + "\"");
  if (enc != kEnc) return Err("jwe: unsupported content encryption \"" + enc + "\"");
  if (p2c < 1 || p2c > kMaxIterations) return Err("jwe: missing or out-of-range \"p2c\"");
  auto p2s = Base64Decode(p2sText, Base64Kind::RawURL);
  if (!p2s || p2s->empty()) return Err("jwe: missing or malformed \"p2s\"");
  auto wrapped = Base64Decode(parts[1], Base64Kind::RawURL);
  auto iv = Base64Decode(parts[2], Base64Kind::RawURL);
  auto ct = Base64Decode(parts[3], Base64Kind::RawURL);
  auto tag = Base64Decode(parts[4], Base64Kind::RawURL);
  if (!wrapped || !iv || !ct || !tag) return Err("jwe: a part is not Base64url");
  if (wrapped->size() != kWrappedLen || iv->size() != kIvLen || tag->size() != kTagLen) {
    return Err("jwe: encrypted key, IV or tag of the wrong length");
  }
  Bytes kek = Kek(password, *p2s, int(p2c));
  auto cek = KeyWrap(kek, *wrapped, false);
  std::fill(kek.begin(), kek.end(), 0);
  if (!cek || cek->size() != kCekLen) return Err("jwe: key unwrap failed");

  Ctx ctx(EVP_CIPHER_CTX_new());
  Bytes plain(ct->size() + 16);
  int len = 0, fin = 0;
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(kIvLen), nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, cek->data(), iv->data()) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const uint8_t*>(parts[0].data()),
                              int(parts[0].size())) == 1 &&
            EVP_DecryptUpdate(ctx.get(), plain.data(), &len, ct->data(), int(ct->size())) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, int(kTagLen), tag->data()) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), plain.data() + len, &fin) == 1;
  std::fill(cek->begin(), cek->end(), 0);
  if (!ok) return Err("jwe: content authentication failed");
  plain.resize(size_t(len + fin));
  return plain;
}

}  // namespace platform::crypto::jwe
