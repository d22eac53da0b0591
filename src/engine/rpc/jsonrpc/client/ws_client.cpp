#include "engine/rpc/jsonrpc/client/ws_client.h"

#include <fmt/format.h>

#include <cmath>

#include "engine/libs/rand/rand.h"
#include "engine/rpc/jsonrpc/client/http_client.h"
#include "platform/amino/codec.h"
#include "platform/concurrency/select.h"
#include "platform/concurrency/timer.h"
#include "platform/json/writer.h"
#include "platform/websocket/websocket.h"

namespace engine::rpc::jsonrpc::client {

namespace cc = platform::concurrency;
namespace ws = platform::websocket;
using platform::Err;
using platform::Error;
using platform::Result;
using types::RPCRequest;
using types::RPCResponse;

namespace {

// Puts `v` into a one-slot channel, waiting while it is full, unless the client stops first.
template <class T>
void PutOrQuit(const cc::Chan<T>& ch, T v, const cc::Chan<cc::Empty>& quit) {
  cc::Select().Send(ch, std::move(v)).Recv(quit).Run();
}

}  // namespace

WSClientOption OnReconnect(std::function<void()> cb) {
  return [cb = std::move(cb)](WSClient& c) { c.SetOnReconnect(cb); };
}

WSClient::WSClient() : BaseService(nullptr, "WSClient") {}

Result<std::unique_ptr<WSClient>> WSClient::New(std::string_view remote, std::string endpoint,
                                                std::vector<WSClientOption> options) {
  auto u = NewParsedURL(remote);
  if (!u) return std::unexpected(u.error());
  std::unique_ptr<WSClient> c(new WSClient());
  c->protocol_ = u->Scheme == "wss" ? "wss" : "ws";
  c->address_ = u->GetTrimmedHostWithPath();
  if (u->Scheme == "unix") c->unixPath_ = u->GetHostWithPath();
  c->endpoint_ = std::move(endpoint);
  c->cdc_ = std::make_shared<platform::amino::Codec>();
  for (auto& o : options) o(*c);
  return c;
}

WSClient::~WSClient() {
  (void)Stop();
  JoinRoutines();
  if (reconnector_.joinable()) reconnector_.join();
  std::lock_guard lock(callbacksMu_);
  for (auto& t : callbacks_) t.join();
}

std::string WSClient::String() const { return fmt::format("WSClient{{{} ({})}}", address_, endpoint_); }

void WSClient::SetTimeouts(std::chrono::milliseconds writeWait, std::chrono::milliseconds readWait,
                           std::chrono::milliseconds pingPeriod) {
  writeWait_ = writeWait;
  readWait_ = readWait;
  pingPeriod_ = pingPeriod;
}

bool WSClient::IsReconnecting() const {
  std::lock_guard lock(mtx_);
  return reconnecting_;
}

bool WSClient::IsActive() const { return IsRunning() && !IsReconnecting(); }

Result<void> WSClient::Dial() {
  ws::DialOptions opts;
  // Deadlines are the client's own (readWait, writeWait); with the defaults an idle
  // subscription connection stays open for good.
  opts.read_timeout = std::chrono::milliseconds(0);
  opts.write_timeout = writeWait_;
  opts.read_limit = 0;
  opts.unix_socket = unixPath_;
  auto conn = ws::Dial(protocol_ + "://" + address_ + endpoint_, {}, opts);
  if (!conn) return std::unexpected(conn.error());
  std::lock_guard lock(mtx_);
  conn_ = std::shared_ptr<ws::Conn>(std::move(*conn));
  return {};
}

Result<void> WSClient::OnStart() {
  if (auto d = Dial(); !d) return d;
  responses_ = cc::Chan<RPCResponse>::Make(0);
  send_ = cc::Chan<RPCRequest>::Make(0);
  backlog_ = cc::Chan<RPCRequest>::Make(1);
  reconnectAfter_ = cc::Chan<std::string>::Make(1);
  StartReadWriteRoutines();
  reconnector_ = std::thread([this] { ReconnectRoutine(); });
  return {};
}

Result<void> WSClient::Stop() {
  if (auto r = BaseService::Stop(); !r) return r;
  // The reconnect thread first: once it has ended, no new read or write thread can start.
  if (reconnector_.joinable() && reconnector_.get_id() != std::this_thread::get_id()) {
    reconnector_.join();
  }
  JoinRoutines();
  if (!responses_.IsNil()) responses_.Close();
  return {};
}

void WSClient::StartReadWriteRoutines() {
  std::lock_guard lock(routinesMu_);
  if (Quit().TryRecv()) return;  // stopped meanwhile
  std::shared_ptr<ws::Conn> conn;
  {
    std::lock_guard l(mtx_);
    conn = conn_;
  }
  auto readQuit = cc::Chan<cc::Empty>::Make(0);
  reader_ = std::thread([this, conn, readQuit] { ReadRoutine(conn, readQuit); });
  writer_ = std::thread([this, conn, readQuit] { WriteRoutine(conn, readQuit); });
}

void WSClient::JoinRoutines() {
  std::lock_guard lock(routinesMu_);
  if (reader_.joinable()) reader_.join();
  if (writer_.joinable()) writer_.join();
}

int64_t WSClient::NextID() {
  std::lock_guard lock(mtx_);
  return nextReqID_++;
}

Result<void> WSClient::WriteRequest(ws::Conn& conn, const RPCRequest& r) {
  if (writeWait_.count() > 0) conn.SetWriteTimeout(writeWait_);
  return conn.WriteText(types::MarshalRPCRequest(r));
}

void WSClient::WriteRoutine(std::shared_ptr<ws::Conn> conn, cc::Chan<cc::Empty> readQuit) {
  std::optional<cc::Ticker> ticker;
  if (pingPeriod_.count() > 0) ticker.emplace(pingPeriod_);
  const cc::Chan<cc::WallTime> never;
  bool done = false;
  while (!done) {
    cc::Select()
        .Recv(send_,
              [&](RPCRequest req, bool ok) {
                if (!ok) return;
                if (auto w = WriteRequest(*conn, req); !w) {
                  Logger()->Error("failed to send request", {"err", w.error()});
                  PutOrQuit(reconnectAfter_, w.error().Text(), Quit());
                  PutOrQuit(backlog_, std::move(req), Quit());
                  done = true;
                }
              })
        .Recv(ticker ? ticker->C() : never,
              [&] {
                if (auto p = conn->Ping(); !p) {
                  Logger()->Error("failed to write ping", {"err", p.error()});
                  PutOrQuit(reconnectAfter_, p.error().Text(), Quit());
                  done = true;
                  return;
                }
                std::lock_guard lock(mtx_);
                sentLastPingAt_ = std::chrono::steady_clock::now();
                Logger()->Debug("sent ping");
              })
        .Recv(readQuit, [&] { done = true; })
        .Recv(Quit(),
              [&] {
                if (auto c = conn->WriteClose(ws::kCloseNormalClosure); !c) {
                  Logger()->Error("failed to write message", {"err", c.error()});
                }
                done = true;
              })
        .Run();
  }
  if (ticker) ticker->Stop();
  conn->Shutdown();
}

void WSClient::ReadRoutine(std::shared_ptr<ws::Conn> conn, cc::Chan<cc::Empty> readQuit) {
  conn->SetPongHandler([this](std::string_view) {
    std::chrono::steady_clock::time_point sent;
    {
      std::lock_guard lock(mtx_);
      sent = sentLastPingAt_;
    }
    pongNanos_ += std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now() - sent)
                      .count();
    ++pongs_;
    Logger()->Debug("got pong");
  });
  while (true) {
    if (readWait_.count() > 0) {
      conn->SetReadDeadline(std::chrono::steady_clock::now() + readWait_);
    }
    auto msg = conn->ReadMessage();
    if (!msg) {
      // A close other than the normal one (an abnormal end included) asks for a redial now;
      // anything else ends quietly and the next write finds the connection gone.
      const auto cs = conn->CloseStatus();
      const bool abnormal = cs ? cs->first != ws::kCloseNormalClosure
                               : msg.error().Text().starts_with("websocket: close 1006");
      if (abnormal && IsRunning() && !Quit().TryRecv()) {
        Logger()->Error("failed to read response", {"err", msg.error()});
        readQuit.Close();
        PutOrQuit(reconnectAfter_, msg.error().Text(), Quit());
      }
      conn->Shutdown();
      return;
    }
    auto resp = types::UnmarshalRPCResponse(msg->data);
    if (!resp) {
      Logger()->Error("failed to parse response", {"err", resp.error(), "data", msg->data});
      continue;
    }
    if (auto v = ValidateResponseID(resp->ID); !v) {
      Logger()->Error("error in response ID",
                      {"id", resp->ID ? resp->ID->Text() : std::string("<nil>"), "err", v.error()});
      continue;
    }
    Logger()->Info("got response", {"id", resp->ID->Text(), "result",
                                    std::vector<uint8_t>(resp->Result.begin(), resp->Result.end())});
    cc::Select().Send(responses_, std::move(*resp)).Recv(Quit()).Run();
  }
}

void WSClient::ReconnectRoutine() {
  while (true) {
    std::optional<std::string> original;
    bool quit = false;
    cc::Select()
        .Recv(reconnectAfter_, [&](std::string e, bool) { original = std::move(e); })
        .Recv(Quit(), [&] { quit = true; })
        .Run();
    if (quit) return;
    JoinRoutines();
    if (auto r = Reconnect(); !r) {
      if (Quit().TryRecv()) return;  // stopped while redialling
      Logger()->Error("failed to reconnect", {"err", r.error(), "original_err", *original});
      (void)Stop();
      return;
    }
    while (reconnectAfter_.TryRecv()) {
    }
    if (Quit().TryRecv()) return;
    if (ProcessBacklog()) StartReadWriteRoutines();
  }
}

Result<void> WSClient::Reconnect() {
  {
    std::lock_guard lock(mtx_);
    reconnecting_ = true;
  }
  struct Clear {
    WSClient* c;
    ~Clear() {
      std::lock_guard lock(c->mtx_);
      c->reconnecting_ = false;
    }
  } clear{this};
  for (int attempt = 0;; ++attempt) {
    const double jitter = libs::rand::Float64();
    const double power = attempt >= 64 ? 0.0 : std::ldexp(1.0, attempt);
    const auto backoff = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(jitter + power));
    Logger()->Info("reconnecting", {"attempt", attempt + 1, "backoff_duration",
                                    fmt::format("{}s", jitter + power)});
    bool stopped = false;
    cc::Select().Recv(Quit(), [&] { stopped = true; }).Timeout(backoff).Run();
    if (stopped) return Err("client stopped while reconnecting");
    auto d = Dial();
    if (d) {
      Logger()->Info("reconnected");
      if (onReconnect_) {
        std::lock_guard lock(callbacksMu_);
        callbacks_.emplace_back(onReconnect_);
      }
      return {};
    }
    Logger()->Error("failed to redial", {"err", d.error()});
    if (attempt + 1 > maxReconnectAttempts_) {
      return std::unexpected(Error::Wrap(d.error(), "reached maximum reconnect attempts"));
    }
  }
}

Result<void> WSClient::ProcessBacklog() {
  auto r = backlog_.TryRecv();
  if (!r || !r->ok) return {};
  std::shared_ptr<ws::Conn> conn;
  {
    std::lock_guard lock(mtx_);
    conn = conn_;
  }
  if (auto w = WriteRequest(*conn, r->value); !w) {
    Logger()->Error("failed to resend request", {"err", w.error()});
    PutOrQuit(reconnectAfter_, w.error().Text(), Quit());
    PutOrQuit(backlog_, std::move(r->value), Quit());
    return w;
  }
  Logger()->Info("resend a request", {"req", r->value.String()});
  return {};
}

Result<void> WSClient::Send(const cc::Context& ctx, RPCRequest req) {
  if (send_.IsNil()) return Err("not started");
  const std::string text = req.String();
  bool sent = false;
  bool stopped = false;
  cc::Select()
      .Send(send_, std::move(req), [&] { sent = true; })
      .Done(ctx)
      .Recv(Quit(), [&] { stopped = true; })
      .Run();
  if (stopped) return Err("client stopped");
  if (!sent) return std::unexpected(ctx.Err().value_or(Error("context canceled")));
  Logger()->Info("sent a request", {"req", text});
  return {};
}

Result<void> WSClient::Call(const cc::Context& ctx, std::string_view method,
                            const types::ParamMap& params) {
  auto r = types::MapToRequest(*cdc_, types::JSONRPCID::Int(NextID()), std::string(method), params);
  if (!r) return std::unexpected(r.error());
  return Send(ctx, std::move(*r));
}

Result<void> WSClient::CallWithArrayParams(const cc::Context& ctx, std::string_view method,
                                           const types::ParamList& params) {
  auto r =
      types::ArrayToRequest(*cdc_, types::JSONRPCID::Int(NextID()), std::string(method), params);
  if (!r) return std::unexpected(r.error());
  return Send(ctx, std::move(*r));
}

namespace {

types::ParamEncoder TextParam(std::string s) {
  return [s = std::move(s)](const platform::amino::Codec&) -> Result<std::string> {
    std::string out;
    platform::json::AppendString(out, s, true);
    return out;
  };
}

}  // namespace

Result<void> WSClient::Subscribe(const cc::Context& ctx, std::string query) {
  return Call(ctx, "subscribe", {{"query", TextParam(std::move(query))}});
}

Result<void> WSClient::Unsubscribe(const cc::Context& ctx, std::string query) {
  return Call(ctx, "unsubscribe", {{"query", TextParam(std::move(query))}});
}

Result<void> WSClient::UnsubscribeAll(const cc::Context& ctx) {
  return Call(ctx, "unsubscribe_all", {});
}

}  // namespace engine::rpc::jsonrpc::client
