#include "client/util/aes/video_cipher.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/crypto/hash.h"

namespace client::util::aes {

namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

bool ReadFull(int fd, unsigned char* p, size_t n, size_t& got) {
  got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, p + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return true;
}

bool WriteFull(int fd, const unsigned char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

platform::Result<CopyEnd> Copy(int in, int out, const std::string& src, const std::string& dst,
                               const std::string& group, uint64_t size, const std::function<bool()>& stop) {
  auto stopped = [&] { return stop && stop(); };
  if (stopped()) return CopyEnd::kStopped;
  const auto key = platform::crypto::Sha256(platform::AsBytes(group));
  // Only the first 16 bytes serve as the initial counter block.
  const auto iv = platform::crypto::Sha256(platform::AsBytes(std::to_string(size)));

  std::vector<unsigned char> head(kVideoCipherHeader);
  size_t got = 0;
  if (!ReadFull(in, head.data(), head.size(), got)) {
    return platform::Err("read " + src + ": " + std::strerror(errno));
  }
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  std::vector<unsigned char> enc(got + 16);
  int outLen = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_ctr(), nullptr, key.data(), iv.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), enc.data(), &outLen, head.data(), static_cast<int>(got)) != 1) {
    return platform::Err("encrypt " + src + ": cipher failure");
  }
  if (!WriteFull(out, enc.data(), static_cast<size_t>(outLen))) {
    return platform::Err("write " + dst + ": " + std::strerror(errno));
  }
  for (;;) {
    if (stopped()) return CopyEnd::kStopped;
    if (!ReadFull(in, head.data(), head.size(), got)) {
      return platform::Err("read " + src + ": " + std::strerror(errno));
    }
    if (got == 0) break;
    if (!WriteFull(out, head.data(), got)) {
      return platform::Err("write " + dst + ": " + std::strerror(errno));
    }
  }
  // The sync of a large copy can take long on a busy disk: a stop that came meanwhile wins.
  if (stopped()) return CopyEnd::kStopped;
  if (::fsync(out) != 0) return platform::Err("sync " + dst + ": " + std::strerror(errno));
  return CopyEnd::kDone;
}

}  // namespace

platform::Result<CopyEnd> CopyVideoCipher(const std::string& src, const std::string& dst,
                                          const std::string& password_group, const std::function<bool()>& stop) {
  if (password_group.size() != 64) {
    return platform::Err("password group must be 64 characters long");
  }
  Fd in;
  in.fd = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in.fd < 0) return platform::Err("open " + src + ": " + std::strerror(errno));
  struct stat st{};
  if (::fstat(in.fd, &st) != 0) return platform::Err("stat " + src + ": " + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return platform::Err("open " + src + ": not a regular file");

  Fd out;
  out.fd = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (out.fd < 0) return platform::Err("create " + dst + ": " + std::strerror(errno));
  auto r = Copy(in.fd, out.fd, src, dst, password_group, static_cast<uint64_t>(st.st_size), stop);
  if (!r || *r == CopyEnd::kStopped) ::unlink(dst.c_str());
  return r;
}

}  // namespace client::util::aes
