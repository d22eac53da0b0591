// A JSON-RPC server on 127.0.0.1 (port chosen at run time) with a small route table, for the
// tests of the server and the clients. Header-only; used by tests only.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "engine/libs/bytes/hex_bytes.h"
#include "engine/rpc/jsonrpc/server/rpc_func.h"
#include "engine/rpc/jsonrpc/server/server.h"
#include "engine/rpc/jsonrpc/server/ws_server.h"
#include "engine/types/events.h"
#include "platform/amino/amino.h"
#include "platform/http/serve_mux.h"

namespace engine::rpc::jsonrpc::testing {

using server::Context;

struct ResultEcho {
  std::string Value;
  int64_t Height = 0;
  libs::bytes::HexBytes Hash;
  platform::Bytes Raw;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("test.ResultEcho", a::Field(1, "value", &ResultEcho::Value),
                     a::Field(2, "height", &ResultEcho::Height),
                     a::Field(3, "hash", &ResultEcho::Hash),
                     a::Field(4, "raw", &ResultEcho::Raw));
  }
};

struct ResultEmpty {
  static constexpr auto AminoFields() { return platform::amino::Fields("test.ResultEmpty"); }
};

struct ResultSum {
  int32_t Sum = 0;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("test.ResultSum", a::Field(1, "sum", &ResultSum::Sum));
  }
};

// Routes:
//   echo(value string, height *int64, hash hexbytes, raw bytes) -> ResultEcho of its arguments
//   height(height *int64) -> ResultEcho{Height: height or 10}
//   sum(a int32, b int32) -> ResultSum
//   health() -> {}
//   fail() -> error "boom"
//   throws() -> raises "kaboom"
//   nothing() -> null result
//   ws_only(value string) -> ResultEcho, websocket only
inline server::FuncMap TestRoutes() {
  server::FuncMap m;
  m["echo"] = server::NewRPCFunc(
      std::function<platform::Result<ResultEcho>(Context&, std::string, std::optional<int64_t>,
                                                 libs::bytes::HexBytes, platform::Bytes)>(
          [](Context&, std::string v, std::optional<int64_t> h, libs::bytes::HexBytes hash,
             platform::Bytes raw) -> platform::Result<ResultEcho> {
            return ResultEcho{std::move(v), h.value_or(-7), std::move(hash), std::move(raw)};
          }),
      "value,height,hash,raw");
  m["height"] = server::NewRPCFunc(
      std::function<platform::Result<ResultEcho>(Context&, std::optional<int64_t>)>(
          [](Context&, std::optional<int64_t> h) -> platform::Result<ResultEcho> {
            if (h && *h < 1) return platform::Err("height must be greater than 0");
            return ResultEcho{"", h.value_or(10), {}, {}};
          }),
      "height");
  m["sum"] = server::NewRPCFunc(
      std::function<platform::Result<ResultSum>(Context&, int32_t, int32_t)>(
          [](Context&, int32_t a, int32_t b) -> platform::Result<ResultSum> {
            return ResultSum{a + b};
          }),
      "a,b");
  m["health"] = server::NewRPCFunc(
      std::function<platform::Result<ResultEmpty>(Context&)>(
          [](Context&) -> platform::Result<ResultEmpty> { return ResultEmpty{}; }),
      "");
  m["fail"] = server::NewRPCFunc(
      std::function<platform::Result<ResultEmpty>(Context&)>(
          [](Context&) -> platform::Result<ResultEmpty> { return platform::Err("boom"); }),
      "");
  m["throws"] = server::NewRPCFunc(
      std::function<platform::Result<ResultEmpty>(Context&)>(
          [](Context&) -> platform::Result<ResultEmpty> { throw platform::Panic("kaboom"); }),
      "");
  m["nothing"] = server::NewRPCFunc(
      std::function<platform::Result<std::shared_ptr<ResultEmpty>>(Context&)>(
          [](Context&) -> platform::Result<std::shared_ptr<ResultEmpty>> { return nullptr; }),
      "");
  m["ws_only"] = server::NewWSRPCFunc(
      std::function<platform::Result<ResultEcho>(Context&, std::string)>(
          [](Context& ctx, std::string v) -> platform::Result<ResultEcho> {
            return ResultEcho{v + "@" + (ctx.WSConn ? "ws" : "none"), 0, {}, {}};
          }),
      "value");
  return m;
}

// A running server: "/" and the URI routes, and "/websocket" (on 127.0.0.1 unless another
// listening address is given).
class TestServer {
 public:
  explicit TestServer(server::FuncMap routes = TestRoutes(), server::Config cfg = {},
                      std::vector<server::WSConnOption> wsOptions = {},
                      const std::string& listenAddr = "tcp://127.0.0.1:0")
      : routes_(std::move(routes)), cfg_(cfg), wm_(routes_, cdc_, std::move(wsOptions)) {
    engine::types::RegisterEventDatas(cdc_);
    mux_.HandleFunc("/websocket", wm_.Handler());
    server::RegisterRPCFuncs(mux_, routes_, cdc_, libs::log::NewNopLogger());
    auto l = server::Listen(listenAddr, cfg_);
    if (!l) throw platform::ErrorPanic(l.error());
    listener_ = std::move(*l);
    thread_ = std::thread([this] {
      (void)server::StartHTTPServer(*listener_, mux_.AsHandler(), libs::log::NewNopLogger(), cfg_);
    });
  }
  ~TestServer() {
    listener_->Close(std::chrono::milliseconds(0));
    thread_.join();
  }

  uint16_t Port() const { return listener_->Port(); }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(Port()); }
  const platform::amino::Codec& Codec() const { return cdc_; }
  server::FuncMap& Routes() { return routes_; }
  server::WebsocketManager& Manager() { return wm_; }

 private:
  server::FuncMap routes_;
  platform::amino::Codec cdc_;
  server::Config cfg_;
  platform::http::ServeMux mux_;
  server::WebsocketManager wm_;
  std::unique_ptr<server::Listener> listener_;
  std::thread thread_;
};

}  // namespace engine::rpc::jsonrpc::testing
