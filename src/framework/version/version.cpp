#include "framework/version/version.h"

#include <sys/utsname.h>

#include "framework/types/json_text.h"

namespace framework::version {

namespace {

std::string ToolchainVersion() {
#if defined(__clang__)
  std::string v = "clang" + std::to_string(__clang_major__) + "." +
                  std::to_string(__clang_minor__) + "." + std::to_string(__clang_patchlevel__);
#elif defined(__GNUC__)
  std::string v = "gcc" + std::to_string(__GNUC__) + "." + std::to_string(__GNUC_MINOR__) + "." +
                  std::to_string(__GNUC_PATCHLEVEL__);
#else
  std::string v = "unknown";
#endif
  return v;
}

std::string Arch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#else
  return "unknown";
#endif
}

std::string YAMLValue(const std::string& s) {
  // Plain scalars unless the text could read as something else.
  bool quote = s.empty() || std::string_view("-?:,[]{}#&*!|>'\"%@`").find(s.front()) !=
                                std::string_view::npos ||
               s.find(": ") != std::string::npos || s.find(" #") != std::string::npos ||
               s.front() == ' ' || s.back() == ' ';
  return quote ? types::WriteJSONString(s) : s;
}

}  // namespace

Info NewInfo() {
  Info i;
  i.ServerName = "<appd>";
  i.ClientName = "<appcli>";
  i.GoVersion = "go version " + ToolchainVersion() + " linux/" + Arch();
  return i;
}

std::string Info::String() const {
  return Name + ": " + Version + "\ngit commit: " + GitCommit + "\nbuild tags: " + BuildTags +
         "\n" + GoVersion;
}

std::string Info::MarshalJSON() const {
  using types::WriteJSONString;
  return "{\"name\":" + WriteJSONString(Name) + ",\"server_name\":" + WriteJSONString(ServerName) +
         ",\"client_name\":" + WriteJSONString(ClientName) +
         ",\"version\":" + WriteJSONString(Version) + ",\"commit\":" + WriteJSONString(GitCommit) +
         ",\"build_tags\":" + WriteJSONString(BuildTags) + ",\"go\":" + WriteJSONString(GoVersion) +
         "}";
}

std::string Info::MarshalYAML() const {
  return "name: " + YAMLValue(Name) + "\nserver_name: " + YAMLValue(ServerName) +
         "\nclient_name: " + YAMLValue(ClientName) + "\nversion: " + YAMLValue(Version) +
         "\ncommit: " + YAMLValue(GitCommit) + "\nbuild_tags: " + YAMLValue(BuildTags) +
         "\ngo: " + YAMLValue(GoVersion) + "\n";
}

std::string VersionCommandOutput(bool long_form, const std::string& output) {
  Info info = NewInfo();
  if (!long_form) return info.Version + "\n";
  if (output == "json") return info.MarshalJSON() + "\n";
  return info.MarshalYAML() + "\n";
}

}  // namespace framework::version
