// The local API: the HTTP server of the front-end (the route table, with the push channel at
// `/socket.io/`) and the diagnostics server, both on loopback addresses given as parameters,
// both behind the loopback guard. `Start` logs "api启动成功" before any listener opens, creates
// the push channel and its broadcasters, opens the diagnostics server (a failure there is
// logged at info level and the API serves on) and then the API server (a failure is logged at
// error level and returned).
//
// Start, Wait and Stop run on the owner's threads; Stop (or the destructor) closes both servers,
// the push channel, the broadcasters, the video finder and the processor sampler, joining all
// their threads, so it must run before the services it reaches (the chain node) stop.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "client/api/services.h"
#include "platform/error.h"
#include "platform/http/loopback_guard.h"

namespace client::api {

struct ApiOptions {
  std::string host = "127.0.0.1";
  uint16_t port = 8000;
  std::string debug_host = "127.0.0.1";
  uint16_t debug_port = 6060;
  // `[api] frontend_origins`: the origins of the front-end, for both servers' guard and the
  // push channel's cross-origin answers.
  platform::http::FrontendOrigins frontend_origins;
};

// Whether the diagnostics server offers "/debug/lockTimes" for this value of PPROF_SYNC (null
// when unset): when it contains "times", or is set and contains neither "times" nor
// "contention".
bool LockTimesPageOn(const char* pprof_sync);

class LocalApi {
 public:
  explicit LocalApi(Services services);
  ~LocalApi();
  LocalApi(const LocalApi&) = delete;
  LocalApi& operator=(const LocalApi&) = delete;

  platform::Result<void> Start(const ApiOptions& options);
  uint16_t Port() const;
  uint16_t DebugPort() const;
  // Blocks until Stop.
  void Wait();
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace client::api
