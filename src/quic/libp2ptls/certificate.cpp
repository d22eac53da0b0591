#include "quic/libp2ptls/certificate.h"

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <memory>

#include "platform/encoding/der.h"

namespace quic::libp2ptls {

namespace crypto = p2p::core::crypto;

namespace {

template <class T, void (*F)(T*)>
struct Del {
  void operator()(T* p) const { F(p); }
};
using X509Ptr = std::unique_ptr<X509, Del<X509, X509_free>>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, Del<EVP_PKEY, EVP_PKEY_free>>;
using ObjPtr = std::unique_ptr<ASN1_OBJECT, Del<ASN1_OBJECT, ASN1_OBJECT_free>>;
using OctPtr = std::unique_ptr<ASN1_OCTET_STRING, Del<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Del<X509_EXTENSION, X509_EXTENSION_free>>;
using IntPtr = std::unique_ptr<ASN1_INTEGER, Del<ASN1_INTEGER, ASN1_INTEGER_free>>;
using BNPtr = std::unique_ptr<BIGNUM, Del<BIGNUM, BN_free>>;

// One strict DER element of `tag`.
bool readTLV(ByteView& in, uint8_t tag, ByteView* out) {
  auto v = platform::encoding::ReadDerTLV(in, tag);
  if (!v) return false;
  *out = *v;
  return true;
}

Result<Bytes> spkiOf(X509* x) {
  X509_PUBKEY* pk = X509_get_X509_PUBKEY(x);
  unsigned char* buf = nullptr;
  int n = pk ? i2d_X509_PUBKEY(pk, &buf) : -1;
  if (n <= 0) return platform::Err("certificate has no usable public key");
  Bytes out(buf, buf + n);
  OPENSSL_free(buf);
  return out;
}

Bytes signedData(ByteView spki) {
  // Sized once, then filled: growing the vector by a second insert draws a false overread
  // warning from g++ 12.
  Bytes d(kCertificatePrefix.size() + spki.size());
  auto at = std::copy(kCertificatePrefix.begin(), kCertificatePrefix.end(), d.begin());
  std::copy(spki.begin(), spki.end(), at);
  return d;
}

}  // namespace

Bytes encodeSignedKey(ByteView publicKey, ByteView signature) {
  Bytes body;
  platform::encoding::AppendDerTLV(body, 0x04, publicKey);
  platform::encoding::AppendDerTLV(body, 0x04, signature);
  Bytes out;
  platform::encoding::AppendDerTLV(out, 0x30, body);
  return out;
}

Result<Bytes> makeCertificate(ByteView certKeyPKCS8, ByteView extension, long notBeforeOffset,
                              long notAfterOffset) {
  const unsigned char* p = certKeyPKCS8.data();
  PKeyPtr key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(certKeyPKCS8.size())));
  if (!key) return platform::Err("cannot read the certificate key");
  X509Ptr x(X509_new());
  uint8_t serialBytes[16];
  if (!x || RAND_bytes(serialBytes, sizeof(serialBytes)) != 1) return platform::Err("cannot make a certificate");
  serialBytes[0] &= 0x7f;
  BNPtr bn(BN_bin2bn(serialBytes, sizeof(serialBytes), nullptr));
  IntPtr serial(BN_to_ASN1_INTEGER(bn.get(), nullptr));
  bool ok = X509_set_version(x.get(), 2) == 1 && serial && X509_set_serialNumber(x.get(), serial.get()) == 1 &&
            X509_gmtime_adj(X509_getm_notBefore(x.get()), notBeforeOffset) &&
            X509_gmtime_adj(X509_getm_notAfter(x.get()), notAfterOffset) &&
            X509_set_pubkey(x.get(), key.get()) == 1;
  // Subject and issuer carry no meaning here; the key in the extension is the identity.
  X509_NAME* name = X509_get_subject_name(x.get());
  ok = ok && X509_NAME_add_entry_by_txt(name, "SN", MBSTRING_ASC,
                                        reinterpret_cast<const unsigned char*>("1"), -1, -1, 0) == 1 &&
       X509_set_issuer_name(x.get(), name) == 1;
  if (ok && !extension.empty()) {
    ObjPtr obj(OBJ_txt2obj(kExtensionOID, 1));
    OctPtr oct(ASN1_OCTET_STRING_new());
    ok = obj && oct && ASN1_OCTET_STRING_set(oct.get(), extension.data(), static_cast<int>(extension.size())) == 1;
    ExtPtr ext(ok ? X509_EXTENSION_create_by_OBJ(nullptr, obj.get(), 0, oct.get()) : nullptr);
    ok = ext && X509_add_ext(x.get(), ext.get(), -1) == 1;
  }
  if (!ok || X509_sign(x.get(), key.get(), EVP_sha256()) <= 0) return platform::Err("cannot make a certificate");
  unsigned char* buf = nullptr;
  int n = i2d_X509(x.get(), &buf);
  if (n <= 0) return platform::Err("cannot encode the certificate");
  Bytes out(buf, buf + n);
  OPENSSL_free(buf);
  return out;
}

Result<Identity> NewIdentity(const crypto::PrivKeyPtr& hostKey) {
  if (!hostKey) return platform::Err("libp2p TLS identity: no host key");
  PKeyPtr certKey(EVP_EC_gen("P-256"));
  if (!certKey) return platform::Err("libp2p TLS identity: cannot generate the certificate key");
  unsigned char* buf = nullptr;
  int n = i2d_PrivateKey(certKey.get(), &buf);
  if (n <= 0) return platform::Err("libp2p TLS identity: cannot encode the certificate key");
  // i2d_PrivateKey gives the traditional form; store PKCS #8 for the TLS library.
  OPENSSL_free(buf);
  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(certKey.get());
  buf = nullptr;
  n = p8 ? i2d_PKCS8_PRIV_KEY_INFO(p8, &buf) : -1;
  PKCS8_PRIV_KEY_INFO_free(p8);
  if (n <= 0) return platform::Err("libp2p TLS identity: cannot encode the certificate key");
  Identity id;
  id.hostKey = hostKey;
  id.privateKeyDER.assign(buf, buf + n);
  OPENSSL_cleanse(buf, static_cast<size_t>(n));
  OPENSSL_free(buf);

  unsigned char* spkiBuf = nullptr;
  int sn = i2d_PUBKEY(certKey.get(), &spkiBuf);
  if (sn <= 0) return platform::Err("libp2p TLS identity: cannot encode the certificate key");
  Bytes spki(spkiBuf, spkiBuf + sn);
  OPENSSL_free(spkiBuf);
  auto pub = crypto::MarshalPublicKey(*hostKey->GetPublic());
  if (!pub) return platform::Err(platform::Error::Wrap(pub.error(), "libp2p TLS identity"));
  auto sig = hostKey->Sign(signedData(spki));
  if (!sig) return platform::Err(platform::Error::Wrap(sig.error(), "libp2p TLS identity: signing the certificate key"));
  // Valid from an hour ago (clock skew) for a hundred years: the certificate is remade with
  // every start of the program, and peers judge it by the key it carries.
  auto cert = makeCertificate(id.privateKeyDER, encodeSignedKey(*pub, *sig), -3600, 100L * 365 * 24 * 3600);
  if (!cert) return platform::Err(cert.error());
  id.certificateDER = std::move(*cert);
  return id;
}

Result<crypto::PubKeyPtr> PubKeyFromCertChain(const std::vector<Bytes>& chain) {
  if (chain.size() != 1) return platform::Err("libp2p TLS: expected one certificate in the chain");
  const unsigned char* p = chain[0].data();
  X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(chain[0].size())));
  if (!x || p != chain[0].data() + chain[0].size()) return platform::Err("libp2p TLS: the certificate does not parse");
  if (X509_cmp_current_time(X509_get0_notBefore(x.get())) > 0 ||
      X509_cmp_current_time(X509_get0_notAfter(x.get())) < 0)
    return platform::Err("libp2p TLS: the certificate is not valid at this time");
  EVP_PKEY* certKey = X509_get0_pubkey(x.get());
  if (!certKey || X509_verify(x.get(), certKey) != 1)
    return platform::Err("libp2p TLS: the certificate's self-signature does not verify");
  ObjPtr obj(OBJ_txt2obj(kExtensionOID, 1));
  int idx = X509_get_ext_by_OBJ(x.get(), obj.get(), -1);
  if (idx < 0) return platform::Err("libp2p TLS: the certificate has no libp2p key extension");
  if (X509_get_ext_by_OBJ(x.get(), obj.get(), idx) >= 0)
    return platform::Err("libp2p TLS: the certificate has more than one libp2p key extension");
  ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(X509_get_ext(x.get(), idx));
  ByteView in(ASN1_STRING_get0_data(data), static_cast<size_t>(ASN1_STRING_length(data)));
  ByteView seq, pubBytes, sig;
  if (!readTLV(in, 0x30, &seq) || !in.empty() || !readTLV(seq, 0x04, &pubBytes) || !readTLV(seq, 0x04, &sig) ||
      !seq.empty())
    return platform::Err("libp2p TLS: the libp2p key extension is malformed");
  auto pub = crypto::UnmarshalPublicKey(pubBytes);
  if (!pub) return platform::Err(platform::Error::Wrap(pub.error(), "libp2p TLS: the extension's key does not parse"));
  auto spki = spkiOf(x.get());
  if (!spki) return platform::Err(spki.error());
  auto ok = (*pub)->Verify(signedData(*spki), sig);
  if (!ok || !*ok) return platform::Err("libp2p TLS: the extension's signature does not match the certificate key");
  return *pub;
}

Result<crypto::PubKeyPtr> VerifyPeer(const std::vector<Bytes>& chain, const p2p::core::peer::ID& expected) {
  auto pub = PubKeyFromCertChain(chain);
  if (!pub || expected.empty()) return pub;
  auto id = p2p::core::peer::IDFromPublicKey(**pub);
  if (!id) return platform::Err(id.error());
  if (id->raw() != expected.raw()) return platform::Err("libp2p TLS: the peer's key does not match the expected peer ID");
  return pub;
}

}  // namespace quic::libp2ptls
