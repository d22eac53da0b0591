#include "client/util/video/video.h"

#include <re2/re2.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/crypto/hash.h"
#include "platform/encoding/hex.h"
#include "platform/process/process.h"

namespace client::util::video {

namespace {

constexpr std::array<std::string_view, 41> kVideoExts = {
    ".3gp",  ".3g2",  ".3gp2", ".3gpp",  ".amv",   ".avi",   ".asf",  ".dv",   ".m4v",
    ".mov",  ".mkv",  ".mp4",  ".mp4v",  ".mpa",   ".mpeg",  ".mpeg1", ".mpeg2", ".mpeg4",
    ".mpg",  ".mp2v", ".mts",  ".mtv",   ".mxf",   ".nsv",   ".nuv",  ".ogm",  ".ogx",
    ".ogv",  ".rec",  ".rm",   ".rmvb",  ".rpl",   ".thp",   ".tod",  ".tp",   ".tts",
    ".vob",  ".vro",  ".webm", ".wmv",   ".wtv"};

constexpr const char* kDefaultTool = "util/ffmpeg32.exe";
constexpr size_t kHeaderSize = 512 * 1024;

std::mutex g_mu;
std::string g_tool = kDefaultTool;  // guarded by g_mu

bool Exists(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0;
}

}  // namespace

std::string Ext(std::string_view name) {
  for (size_t i = name.size(); i > 0; --i) {
    char c = name[i - 1];
    if (c == '/') break;
    if (c == '.') {
      std::string ext(name.substr(i - 1));
      std::transform(ext.begin(), ext.end(), ext.begin(),
                     [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
      return ext;
    }
  }
  return "";
}

bool IsVideo(std::string_view name) {
  std::string ext = Ext(name);
  return std::find(kVideoExts.begin(), kVideoExts.end(), ext) != kVideoExts.end();
}

bool IsCryptoVideo(std::string_view name) {
  std::string ext = Ext(name);
  if (ext.size() < 3 || ext[1] != 'c') return false;
  std::string plain = "." + ext.substr(2);
  return std::find(kVideoExts.begin(), kVideoExts.end(), plain) != kVideoExts.end();
}

std::string CryptoVideoName(std::string_view name) {
  if (!IsVideo(name)) return std::string(name);
  std::string ext = Ext(name);
  return std::string(name.substr(0, name.size() - ext.size())) + ".c" + ext.substr(1);
}

void SetToolPath(std::string path) {
  std::lock_guard lock(g_mu);
  g_tool = std::move(path);
}

std::string ToolPath() {
  std::string tool;
  {
    std::lock_guard lock(g_mu);
    tool = g_tool;
  }
  if (tool == kDefaultTool && !Exists(tool)) return "ffmpeg";
  return tool;
}

platform::Result<bool> CheckVideo(const std::string& path) {
  std::string tool = ToolPath();
  auto out = platform::process::Run(tool, {"-i", path});
  if (!out) return std::unexpected(out.error());
  if (out->exit_code != 0 && out->exit_code != 1) {
    return platform::Err(tool + " -i " + path + ": exit status " + std::to_string(out->exit_code));
  }
  static const auto* kVideoLine = new RE2("Video\\: ");
  return RE2::PartialMatch(out->output, *kVideoLine);
}

platform::Result<std::string> GetHeaderHash(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return platform::Err("open " + path + ": " + std::strerror(errno));
  std::vector<unsigned char> buf(kHeaderSize, 0);
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return platform::Err("read " + path + ": " + std::strerror(err));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  return platform::encoding::HexEncode(platform::crypto::Md5(buf));
}

}  // namespace client::util::video
