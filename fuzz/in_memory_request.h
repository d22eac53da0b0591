// Helpers of the fuzz targets that drive a server's handlers without a socket: one request as
// the HTTP server hands it over, and a fresh folder for the state a fixture writes, removed
// when the process ends.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/body_reader.h"
#include "platform/http/recorder.h"
#include "platform/http/request.h"

#include "temp_files.h"

namespace fuzzing {

// `target` with `body` served by `serve` (a router, a mux or a handler); a target the request
// cannot take is answered by nobody (code 0). An empty content type sends none.
template <class Serve>
platform::http::ResponseRecorder ServeInMemory(Serve& serve, std::string_view method, const std::string& target,
                                               std::string body, std::string_view contentType = {},
                                               std::string_view host = "127.0.0.1") {
  platform::http::Request req;
  req.method = std::string(method);
  platform::http::ResponseRecorder w;
  if (!req.SetTarget(target)) return w;
  req.header.Set("Host", host);
  if (!contentType.empty()) req.header.Set("Content-Type", contentType);
  req.SetBody(std::make_unique<platform::http::StringBodyReader>(std::move(body)));
  serve.ServeHTTP(req, w);
  return w;
}

// "<temp>/zuln-fuzz-<name>-<pid>", made empty now and removed at exit; those of earlier runs
// that aborted are removed first. In memory when /dev/shm is there: the databases the handlers
// write sync at every commit, which costs nothing there and a disk's flush on a busy machine.
inline std::filesystem::path FreshFolder(std::string_view name) {
  static std::mutex mu;
  static std::vector<std::filesystem::path>* made = nullptr;
  const std::filesystem::path base = fuzz::FolderBase();
  const std::string prefix = "zuln-fuzz-" + std::string(name);
  fuzz::RemoveStaleFolders(base, prefix);
  const auto dir = base / (prefix + "-" + std::to_string(::getpid()));
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::filesystem::create_directories(dir);
  std::lock_guard l(mu);
  if (!made) {
    made = new std::vector<std::filesystem::path>;
    std::atexit([] {
      std::error_code e;
      for (const auto& d : *made) std::filesystem::remove_all(d, e);
    });
  }
  made->push_back(dir);
  return dir;
}

}  // namespace fuzzing
