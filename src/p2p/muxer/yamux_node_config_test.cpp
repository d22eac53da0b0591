// The node's yamux settings: an accept backlog of 512 and a log on standard error only when
// YAMUX_DEBUG is set and not empty, seen through a session that a broken frame ends.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "p2p/muxer/yamux/frame.h"
#include "p2p/muxer/yamux/yamux.h"
#include "p2p/transport/testing.h"

namespace p2p::muxer::yamux {
namespace {

using namespace std::chrono_literals;

// Sets (or, with none, unsets) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(YamuxNodeConfig, LogsToStandardErrorOnlyWithYamuxDebug) {
  struct Case {
    const char* value;
    bool logs;
  };
  const Case cases[] = {{nullptr, false}, {"", false}, {"1", true}, {"yes", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? std::string("\"") + c.value + "\"" : std::string("unset"));
    ScopedEnv env("YAMUX_DEBUG", c.value);
    const Config cfg = NodeConfig();
    EXPECT_EQ(cfg.AcceptBacklog, 512);
    EXPECT_EQ(cfg.MaxStreamWindowSize, 16u * 1024 * 1024);
    EXPECT_EQ(initialStreamWindow, 256u * 1024);

    auto [raw, sessionRaw] = transport::testing::RawPair();
    ::testing::internal::CaptureStderr();
    auto session = *Transport(cfg).NewConn(sessionRaw, true);
    uint8_t hdr[headerSize];
    EncodeHeader(hdr, Header{1, typePing, flagSYN, 0, 1});  // an unknown version ends the session
    ASSERT_TRUE(raw->Write(platform::ByteView(hdr, headerSize)));
    for (int i = 0; i < 2000 && !session->IsClosed(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(session->IsClosed());
    session.reset();
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (c.logs) {
      EXPECT_NE(err.find("[yamux] session failed: invalid protocol version"), std::string::npos) << err;
    } else {
      EXPECT_EQ(err.find("[yamux]"), std::string::npos) << err;
    }
  }
}

}  // namespace
}  // namespace p2p::muxer::yamux
