// Serving one request through a REST router in memory, for tests of routes without a server.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "platform/http/body_reader.h"
#include "platform/http/recorder.h"
#include "platform/http/router.h"

namespace chain::testutil {

// The status and body with which `router` answers `method` on `target` with `body`.
inline std::pair<int, std::string> ServeRoute(platform::http::Router& router, const std::string& method,
                                              const std::string& target, const std::string& body) {
  platform::http::Request req;
  req.method = method;
  EXPECT_TRUE(req.SetTarget(target)) << target;
  req.SetBody(std::make_unique<platform::http::StringBodyReader>(body));
  platform::http::ResponseRecorder w;
  router.ServeHTTP(req, w);
  return {w.Code(), w.Body()};
}

}  // namespace chain::testutil
