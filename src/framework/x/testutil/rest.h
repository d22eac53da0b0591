// Test support: one GET request served by a router without a server, answered as (status, body).
#pragma once

#include <string>
#include <utility>

#include "platform/http/recorder.h"
#include "platform/http/request.h"
#include "platform/http/router.h"

namespace framework::x::testutil {

inline std::pair<int, std::string> Get(const platform::http::Router& router, const std::string& target) {
  platform::http::Request r;
  r.method = "GET";
  if (!r.SetTarget(target)) return {0, "bad target " + target};
  platform::http::ResponseRecorder w;
  router.ServeHTTP(r, w);
  return {w.Status(), w.Body()};
}

}  // namespace framework::x::testutil
