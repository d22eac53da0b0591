#include "client/util/player/player.h"

#include <filesystem>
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

std::string PlayerProgram() {
  const std::filesystem::path program = PlayerPath();
  if (program.empty() || program.is_absolute()) return program.string();
  std::error_code ec;
  const auto here = std::filesystem::current_path(ec);
  return ec ? ("./" / program).string() : (here / program).string();
}

platform::Result<platform::process::Child> StartPlayer(const std::string& file_path, const std::string& time_text,
                                                       const std::string& sign, const std::string& group) {
  return platform::process::Start(PlayerProgram(),
                                  {file_path, "--auth_time=" + time_text, "--auth_sign=" + sign,
                                   "--auth_passwd_group=" + group},
                                  {.collect_output = false});
}

platform::Result<void> WaitPlayer(platform::process::Child& player) {
  auto out = player.Wait();
  if (!out) return std::unexpected(out.error());
  if (out->exit_code != 0) {
    return platform::Err("player " + PlayerProgram() + " exited with status " + std::to_string(out->exit_code));
  }
  return {};
}

platform::Result<void> RunPlayer(const std::string& file_path, const std::string& time_text,
                                 const std::string& sign, const std::string& group) {
  auto player = StartPlayer(file_path, time_text, sign, group);
  if (!player) return std::unexpected(player.error());
  return WaitPlayer(*player);
}

}  // namespace client::util::player
