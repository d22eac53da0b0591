#include "client/util/player/player.h"

#include <mutex>

#include "platform/crypto/hmac.h"
#include "platform/encoding/hex.h"
#include "platform/process/process.h"

namespace client::util::player {

namespace {
std::mutex g_mu;
std::string g_path = "util/player/vlc-3.0.8_New/vlc.exe";  // guarded by g_mu
std::string g_id = "zuln-player";                          // guarded by g_mu
}  // namespace

void SetPlayerPath(std::string path) {
  std::lock_guard lock(g_mu);
  g_path = std::move(path);
}
std::string PlayerPath() {
  std::lock_guard lock(g_mu);
  return g_path;
}
void SetPlayerId(std::string id) {
  std::lock_guard lock(g_mu);
  g_id = std::move(id);
}
std::string PlayerId() {
  std::lock_guard lock(g_mu);
  return g_id;
}

platform::Result<std::string> CreatePlayerSign(const std::string& header_hash,
                                               const std::string& group, int64_t unix_seconds) {
  if (group.size() != 64) return platform::Err("password group must be 64 characters long");
  std::string password;
  for (size_t i = 0; i < group.size(); i += 2) password += group[i];
  std::string message = header_hash + ":" + std::to_string(unix_seconds) + ":" + PlayerId();
  auto mac = platform::crypto::HmacSha256(platform::AsBytes(password), platform::AsBytes(message));
  return platform::encoding::HexEncode(mac);
}

platform::Result<void> RunPlayer(const std::string& file_path, const std::string& time_text,
                                 const std::string& sign, const std::string& group) {
  std::string program = PlayerPath();
  auto out = platform::process::Run(program,
                                    {file_path, "--auth_time=" + time_text, "--auth_sign=" + sign,
                                     "--auth_passwd_group=" + group},
                                    {.collect_output = false});
  if (!out) return std::unexpected(out.error());
  if (out->exit_code != 0) {
    return platform::Err("player " + program + " exited with status " +
                         std::to_string(out->exit_code));
  }
  return {};
}

}  // namespace client::util::player
