#include "client/util/aes/crypt.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/crypto/random.h"
#include "platform/encoding/base64.h"

namespace client::util::aes {

namespace {

constexpr size_t kNonce = 12;
constexpr size_t kTag = 16;
constexpr const char* kKeyFile = "crypt.key";

using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

}  // namespace

platform::Result<Crypt> Crypt::Open(const std::string& data_dir) {
  std::string path = data_dir + "/" + kKeyFile;
  std::array<uint8_t, 32> key{};
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    struct stat st{};
    if (::fstat(fd, &st) != 0 || st.st_size != static_cast<off_t>(key.size()) ||
        ::read(fd, key.data(), key.size()) != static_cast<ssize_t>(key.size())) {
      ::close(fd);
      return platform::Err("key file " + path + " is not a 32-byte key");
    }
    ::close(fd);
    return Crypt(key);
  }
  if (errno != ENOENT) return platform::Err("open " + path + ": " + std::strerror(errno));
  platform::crypto::RandomFill(key);
  std::string tmp = path + ".tmp";
  fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return platform::Err("create " + tmp + ": " + std::strerror(errno));
  bool ok = ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) &&
            ::fsync(fd) == 0;
  ::close(fd);
  // link() refuses to replace a key that another process wrote meanwhile.
  if (!ok || ::link(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    if (ok && err == EEXIST) return Open(data_dir);
    return platform::Err("write " + path + ": " + std::strerror(err));
  }
  ::unlink(tmp.c_str());
  return Crypt(key);
}

platform::Result<std::string> Crypt::Encrypt(platform::ByteView plain) const {
  platform::Bytes out(kNonce + plain.size() + kTag);
  platform::crypto::RandomFill(std::span<uint8_t>(out.data(), kNonce));
  CtxPtr ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_.data(), out.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.data() + kNonce, &len, plain.data(),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + kNonce + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTag,
                          out.data() + kNonce + plain.size()) != 1) {
    return platform::Err("encryption failed");
  }
  return platform::encoding::Base64Encode(out);
}

platform::Result<platform::Bytes> Crypt::Decrypt(std::string_view text) const {
  auto decoded = platform::encoding::Base64Decode(text);
  if (!decoded) return platform::Err("encrypted text is not Base64");
  platform::Bytes raw = std::move(*decoded);
  if (raw.size() < kNonce + kTag) return platform::Err("encrypted text is too short");
  size_t n = raw.size() - kNonce - kTag;
  platform::Bytes plain(n);
  CtxPtr ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_.data(), raw.data()) != 1 ||
      EVP_DecryptUpdate(ctx.get(), plain.data(), &len, raw.data() + kNonce, static_cast<int>(n)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTag, raw.data() + kNonce + n) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), plain.data() + len, &len) != 1) {
    return platform::Err("encrypted text does not authenticate");
  }
  return plain;
}

}  // namespace client::util::aes
