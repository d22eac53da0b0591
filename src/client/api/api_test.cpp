// The local API frame in process: the binder's table of conversions, the reply envelope, the
// loopback guard, the route table, the push channel's packet codec and its server over real
// loopback sockets, the broadcasters' rules, the disk figures and the video finder on a real
// tree with a link loop.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "client/api/api_server.h"
#include "client/api/binder.h"
#include "client/api/envelope.h"
#include "platform/http/loopback_guard.h"
#include "platform/testing/idle_websockets.h"
#include "client/api/handlers.h"
#include "client/api/push.h"
#include "client/api/routes.h"
#include "client/api/socketio/packet.h"
#include "client/api/socketio/server.h"
#include "client/api/sysinfo.h"
#include "client/api/video_finder.h"
#include "client/task/engine.h"
#include "client/util/aes/crypt.h"
#include "client/util/ecode/ecode.h"
#include "ipfs/httpapi/api.h"
#include "platform/concurrency/executor.h"
#include "platform/http/client.h"
#include "platform/http/recorder.h"
#include "platform/http/serve_mux.h"
#include "platform/http/server.h"
#include "platform/sql/database.h"
#include "platform/testing/temp_dir.h"
#include "platform/websocket/websocket.h"

namespace client::api {
namespace {

namespace fs = std::filesystem;
namespace http = platform::http;
using namespace std::chrono_literals;
using nlohmann::json;

bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

std::unique_ptr<http::Request> MakeRequest(const std::string& method, const std::string& target,
                                           const std::string& body = "", const std::string& type = "") {
  auto r = std::make_unique<http::Request>();
  r->method = method;
  EXPECT_TRUE(r->SetTarget(target));
  if (!type.empty()) r->header.Set("Content-Type", type);
  r->SetBody(std::make_unique<http::StringBodyReader>(body));
  return r;
}

// ---------------- binder ----------------

struct AllKinds : ReqBase {
  std::string Text;
  std::string Must;
  bool Flag = false;
  int8_t Small = 0;
  uint16_t USmall = 0;
  double Real = 0;
  std::vector<int64_t> Ids;
  std::vector<std::string> Names;
  ::util::decimal::Decimal Price;
  platform::gotext::Time When;
  static constexpr auto FormFields() {
    using R = AllKinds;
    return std::tuple_cat(ReqBase::FormFields(),
                          form::Fields(form::Field("text", &R::Text), form::Field("must", &R::Must).Required(),
                                       form::Field("flag", &R::Flag), form::Field("small", &R::Small),
                                       form::Field("usmall", &R::USmall), form::Field("real", &R::Real),
                                       form::Field("ids", &R::Ids), form::Field("names", &R::Names),
                                       form::Field("price", &R::Price), form::Field("when", &R::When)));
  }
};

TEST(BinderTest, ConversionTable) {
  struct Case {
    std::string query;
    bool ok;
    std::function<void(const AllKinds&)> check;
  };
  const std::vector<Case> cases = {
      {"must=x", true, [](const AllKinds& r) { EXPECT_EQ(r.Page, 1); EXPECT_EQ(r.PageSize, 20); }},
      {"must=x&page=0", true, [](const AllKinds& r) { EXPECT_EQ(r.Page, 0); }},
      {"must=x&page=abc", false, nullptr},
      {"", false, nullptr},                                           // required key missing
      {"must=", true, [](const AllKinds& r) { EXPECT_EQ(r.Must, ""); }},  // present but empty
      {"must=x&text=a&text=b", true, [](const AllKinds& r) { EXPECT_EQ(r.Text, ""); }},
      {"must=x&page=2&page=3", false, nullptr},  // a repeated number reads as empty text
      {"must=x&flag=Yes", true, [](const AllKinds& r) { EXPECT_TRUE(r.Flag); }},
      {"must=x&flag=ON", true, [](const AllKinds& r) { EXPECT_TRUE(r.Flag); }},
      {"must=x&flag=F", true, [](const AllKinds& r) { EXPECT_FALSE(r.Flag); }},
      {"must=x&flag=2", false, nullptr},
      {"must=x&small=257", true, [](const AllKinds& r) { EXPECT_EQ(r.Small, 1); }},  // low bits
      {"must=x&small=99999999999999999999", false, nullptr},
      {"must=x&usmall=-1", false, nullptr},
      {"must=x&usmall=65537", true, [](const AllKinds& r) { EXPECT_EQ(r.USmall, 1); }},
      {"must=x&real=1e3", true, [](const AllKinds& r) { EXPECT_EQ(r.Real, 1000); }},
      {"must=x&real=x", false, nullptr},
      {"must=x&ids=3&ids=4", true, [](const AllKinds& r) { EXPECT_EQ(r.Ids, (std::vector<int64_t>{3, 4})); }},
      {"must=x&ids=3&ids=q", false, nullptr},
      {"must=x&ids=7", true, [](const AllKinds& r) { EXPECT_EQ(r.Ids, (std::vector<int64_t>{7})); }},
      // One empty value leaves a list as it is, as any other field.
      {"must=x&ids=", true, [](const AllKinds& r) { EXPECT_TRUE(r.Ids.empty()); }},
      {"must=x&names=", true, [](const AllKinds& r) { EXPECT_TRUE(r.Names.empty()); }},
      {"must=x&names=a&names=", true,
       [](const AllKinds& r) { EXPECT_EQ(r.Names, (std::vector<std::string>{"a", ""})); }},
      {"must=x&price=-1.5e2", true, [](const AllKinds& r) { EXPECT_EQ(r.Price.String(), "-150"); }},
      {"must=x&price=1.2.3", false, nullptr},
      {"must=x&when=abc", true, [](const AllKinds& r) { EXPECT_TRUE(r.When.IsZero()); }},
      {"must=x&when=2021-13-01", false, nullptr},
      {"must=x&bad=%zz", false, nullptr},  // a malformed query
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    AllKinds rec;
    auto req = MakeRequest("GET", "/x?" + c.query);
    auto r = ParseReqForm(*req, rec);
    EXPECT_EQ(r.has_value(), c.ok);
    if (!r) {
      EXPECT_EQ(InfoText(r.error()), "参数错误");
    }
    if (r && c.check) c.check(rec);
  }
}

TEST(BinderTest, BodyValuesComeBeforeQueryValues) {
  AllKinds rec;
  auto req = MakeRequest("POST", "/x?must=q&text=fromquery", "text=frombody", "application/x-www-form-urlencoded");
  ASSERT_TRUE(ParseReqForm(*req, rec));
  // Two values (body and query) under one key read as the empty text.
  EXPECT_EQ(rec.Text, "");
  EXPECT_EQ(rec.Must, "q");
  AllKinds one;
  auto req2 = MakeRequest("POST", "/x?must=q", "text=frombody", "application/x-www-form-urlencoded");
  ASSERT_TRUE(ParseReqForm(*req2, one));
  EXPECT_EQ(one.Text, "frombody");
}

TEST(BinderTest, OversizedBodyIsInvalidParams) {
  AllKinds rec;
  auto req = MakeRequest("POST", "/x?must=q", std::string(10 * 1024 * 1024 + 10, 'a'),
                         "application/x-www-form-urlencoded");
  auto r = ParseReqForm(*req, rec);
  ASSERT_FALSE(r);
  EXPECT_EQ(InfoText(r.error()), "参数错误");
}

TEST(BinderTest, TimeForms) {
  // The six forms, each read in the local zone unless the text carries one.
  ::setenv("TZ", "Asia/Shanghai", 1);
  ::tzset();
  struct Case {
    std::string text;
    std::string want;  // Unix seconds, or "zero"
  };
  const std::vector<Case> cases = {
      {"2021-01-28", "1611763200"},                  // local midnight
      {"2021-01-28 10:11:12.5", "1611799872"},       // the rest cut off
      {"2021-01-28T10:11:12", "1611799872"},
      {"2021-01-28T10:11:12Z", "1611828672"},        // ends in Z: RFC 3339
      {"2021-01-28T10:11:12+00:00 trailing", "1611828672"},  // 25 or more: first 25
      // A time of day on the first day of year zero, at the zone's offset of that time (local mean
      // time, +8:05:43, as the zone database gives it before its first transition).
      {"10:11:12", "-62167211671"},
      {"abc", "zero"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    platform::gotext::Time t = platform::gotext::Time::Unix(5, 0);
    ASSERT_TRUE(form::ConvertTime(c.text, t));
    if (c.want == "zero") {
      EXPECT_TRUE(t.IsZero());
    } else {
      EXPECT_EQ(std::to_string(t.UnixSeconds()), c.want);
    }
  }
  ::unsetenv("TZ");
  ::tzset();
}

TEST(BinderTest, PageBounds) {
  struct Case {
    int64_t page, size, want_page, want_size;
  };
  for (const auto& c : std::vector<Case>{{0, 0, 1, 20}, {-5, 5000, 1, 1000}, {3, 50, 3, 50}, {1, 1000, 1, 1000}}) {
    int64_t p = c.page, s = c.size;
    BoundPage(p, s);
    EXPECT_EQ(p, c.want_page);
    EXPECT_EQ(s, c.want_size);
  }
}

TEST(BinderTest, LoginRecordWithoutSelectedAccountIsCurrentAccountErr) {
  ReqLoginBase rec;
  auto req = MakeRequest("GET", "/x?page=abc");
  auto bad = ParseReqForm(*req, rec);
  ASSERT_FALSE(bad);
  EXPECT_EQ(InfoText(bad.error()), "参数错误");  // the parse fails before the user is asked
  auto req2 = MakeRequest("GET", "/x");
  auto r = ParseReqForm(*req2, rec, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(InfoText(r.error()), util::ecode::CurrentAccountErr.Error());
}

// ---------------- envelope ----------------

TEST(EnvelopeTest, SuccessErrorAndOlderClosure) {
  {
    http::ResponseRecorder w;
    SuccessRes(w);
    EXPECT_EQ(w.Body(), R"({"status":1,"info":"","data":{}})");
    EXPECT_EQ(w.SentHeader().Get("Content-Type"), "application/json");
  }
  {
    http::ResponseRecorder w;
    SuccessRes(w, std::string("<a&b>"));
    EXPECT_EQ(w.Body(), R"({"status":1,"info":"","data":"\u003ca\u0026b\u003e"})");
  }
  {
    http::ResponseRecorder w;
    SuccessRes(w, std::vector<int64_t>{});  // an absent list
    EXPECT_EQ(w.Body(), R"({"status":1,"info":"","data":null})");
  }
  {
    http::ResponseRecorder w;
    SuccessRes(w, 0.1 + 0.2);
    EXPECT_EQ(w.Body(), R"({"status":1,"info":"","data":0.30000000000000004})");
  }
  {
    http::ResponseRecorder w;
    ErrorRes(w, util::ecode::InvalidParams.AsError());
    EXPECT_EQ(w.Body(), R"({"status":0,"info":"参数错误","data":{}})");
    EXPECT_EQ(w.Code(), 200);
  }
  {
    http::ResponseRecorder w;
    { OldReply<std::string> reply(w); }
    EXPECT_EQ(w.Body(), "{\"status\":1,\"info\":\"\",\"data\":\"\"}\n");
    EXPECT_EQ(w.SentHeader().Get("Content-Type"), "text/plain; charset=utf-8");
  }
  {
    http::ResponseRecorder w;
    {
      OldReply<std::optional<std::vector<std::string>>> reply(w, "Data");
      reply.data.emplace();
    }
    EXPECT_EQ(w.Body(), "{\"status\":1,\"info\":\"\",\"Data\":[]}\n");
  }
  {
    http::ResponseRecorder w;
    {
      OldReply<std::vector<std::string>> reply(w);
      reply.Fail(util::ecode::DbErr.AsError());
    }
    EXPECT_EQ(w.Body(), "{\"status\":0,\"info\":\"" + util::ecode::DbErr.Error() + "\",\"data\":null}\n");
  }
}

// ---------------- route table ----------------

TEST(RouteTableTest, PathsHandlersAndStubs) {
  auto table = RouteTable();
  EXPECT_EQ(table.size(), 146u);
  std::set<std::string_view> paths;
  int delDownload = 0;
  for (const auto& r : table) {
    EXPECT_TRUE(paths.insert(r.path).second) << r.path;
    if (r.package == "torrent" && r.handler == "DelDownload") ++delDownload;
  }
  EXPECT_EQ(delDownload, 2);  // one handler serves two paths

  HandlerSet set;
  AddPingHandler(set);
  util::plog::Logger log;
  http::ServeMux mux;
  Router(mux, set, log);
  struct Case {
    std::string target;
    int status;
    std::string body_or_location;
  };
  const std::vector<Case> cases = {
      {"/ping", 200, R"({"status":1,"info":"","data":"pong"})"},
      {"/ping/", 404, "404 page not found\n"},
      {"/PING", 404, "404 page not found\n"},
      {"/", 404, "404 page not found\n"},
      {"/block//info", 301, "/block/info"},
      {"/socket.io?EIO=3&transport=polling", 301, "/socket.io/?EIO=3&transport=polling"},
      {"/account/list", 200, R"({"status":0,"info":"not built yet","data":{}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto req = MakeRequest("POST", c.target);
    http::ResponseRecorder w;
    mux.ServeHTTP(*req, w);
    EXPECT_EQ(w.Code(), c.status);
    if (c.status == 301) {
      EXPECT_EQ(w.SentHeader().Get("Location"), c.body_or_location);
    } else {
      EXPECT_EQ(w.Body(), c.body_or_location);
    }
  }
}

TEST(RouteTableTest, ThrowingHandlerGoesOnToTheServer) {
  HandlerSet set;
  set.Add("ping", "Ping", [](http::Request&, http::ResponseWriter&) { throw std::runtime_error("boom"); });
  util::plog::Logger log;
  http::ServeMux mux;
  Router(mux, set, log);
  auto req = MakeRequest("GET", "/ping?password=secret");
  http::ResponseRecorder w;
  EXPECT_THROW(mux.ServeHTTP(*req, w), std::runtime_error);
}

// An older handler that throws has its reply closure unwound: the client must see the
// connection dropped, never the success envelope the closure would write with no error set.
TEST(RouteTableTest, ThrowingOlderHandlerAnswersNothing) {
  HandlerSet set;
  set.Add("contact", "List", [](http::Request&, http::ResponseWriter& w) {
    // Data filled before the fault, more than the server holds back before sending.
    OldReply<std::vector<std::string>> reply(w);
    reply.data.assign(200, std::string(64, 'x'));
    throw std::runtime_error("boom");
  });
  set.Add("ping", "Ping", [](http::Request&, http::ResponseWriter& w) { SuccessRes(w, std::string("pong")); });
  util::plog::Logger log;
  http::ServeMux mux;
  Router(mux, set, log);
  http::ServerOptions opt;
  opt.error_log = [](std::string_view) {};
  http::Server server(mux.AsHandler(), opt);
  ASSERT_TRUE(server.Listen("127.0.0.1", 0));
  const std::string base = "http://127.0.0.1:" + std::to_string(server.Port());
  http::Client c;
  auto r = c.Get(base + "/contracts/list");
  EXPECT_FALSE(r.has_value()) << "status " << r->status << " body " << r->body.substr(0, 40);
  // The server and its other routes go on.
  auto ping = c.Get(base + "/ping");
  ASSERT_TRUE(ping.has_value());
  EXPECT_EQ(ping->body, R"({"status":1,"info":"","data":"pong"})");
  // The closure alone: nothing is written while an exception passes through it.
  {
    http::ResponseRecorder w;
    try {
      OldReply<std::string> reply(w);
      throw std::runtime_error("boom");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(w.Body(), "");
  }
  server.Shutdown(2s);
}

TEST(RouteTableTest, LockTimesPageRule) {
  struct Case {
    const char* env;
    bool on;
  };
  for (const auto& c : std::vector<Case>{{nullptr, false},
                                         {"", true},
                                         {"times", true},
                                         {"contention", false},
                                         {"contention,times", true},
                                         {"mutex", true}}) {
    EXPECT_EQ(LockTimesPageOn(c.env), c.on) << (c.env ? c.env : "(unset)");
  }
}

// ---------------- packets ----------------

TEST(PacketTest, PayloadFraming) {
  struct Case {
    std::string body;
    bool ok;
    std::vector<std::string> packets;  // type digit + data
  };
  const std::vector<Case> cases = {
      {"1:2", true, {"2"}},
      {"6:2probe2:40", true, {"2probe", "40"}},
      {"3:4中文", true, {"4中文"}},          // three characters, nine bytes
      {"3:4😀", true, {"4😀"}},             // one emoji is two UTF-16 units
      {"2:4😀", false, {}},                 // a length that splits a character
      {"", false, {}},
      {"5:2", false, {}},                   // shorter than its length
      {"0:", false, {}},                    // an empty packet
      {"x:2", false, {}},
      {"1", false, {}},
      {"9999999999:2", false, {}},          // a length past the digit bound
      {"1:9", false, {}},                   // unknown type
      {"2:4\xff", false, {}},               // invalid UTF-8
      {"1:21:3", true, {"2", "3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = socketio::DecodePayload(c.body);
    ASSERT_EQ(r.has_value(), c.ok);
    if (!r) continue;
    std::vector<std::string> got;
    for (const auto& p : *r) got.push_back(std::string(1, static_cast<char>(p.type)) + p.data);
    EXPECT_EQ(got, c.packets);
    EXPECT_EQ(socketio::EncodePayload(got), c.body);
  }
}

TEST(PacketTest, SocketIoPackets) {
  struct Case {
    std::string text;
    bool ok;
    char type;
    std::string nsp;
    std::optional<uint64_t> id;
    std::string data;
  };
  const std::vector<Case> cases = {
      {"2[\"block\",\"x\"]", true, '2', "/", std::nullopt, "[\"block\",\"x\"]"},
      {"212[\"a\"]", true, '2', "/", 12, "[\"a\"]"},
      {"2/admin,7[\"a\"]", true, '2', "/admin", 7, "[\"a\"]"},
      {"0/admin", true, '0', "/admin", std::nullopt, ""},
      {"51-[\"a\",{\"_placeholder\":true,\"num\":0}]", true, '5', "/", std::nullopt,
       "[\"a\",{\"_placeholder\":true,\"num\":0}]"},
      {"5[\"a\"]", false, 0, "", std::nullopt, ""},
      {"", false, 0, "", std::nullopt, ""},
      {"9", false, 0, "", std::nullopt, ""},
      {"21234567890123456[]", false, 0, "", std::nullopt, ""},  // an id past its digit bound
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto p = socketio::DecodeSio(c.text);
    ASSERT_EQ(p.has_value(), c.ok);
    if (!p) continue;
    EXPECT_EQ(static_cast<char>(p->type), c.type);
    EXPECT_EQ(p->nsp, c.nsp);
    EXPECT_EQ(p->id, c.id);
    EXPECT_EQ(p->data, c.data);
  }
  EXPECT_FALSE(socketio::DecodeEventData("{}"));
  EXPECT_FALSE(socketio::DecodeEventData("[1]"));
  EXPECT_FALSE(socketio::DecodeEventData("[\"a\""));
  auto ev = socketio::DecodeEventData("[\"downloading\",\"{}\",{\"a\":1}]");
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->name, "downloading");
  EXPECT_EQ(ev->args, (std::vector<std::string>{"\"{}\"", "{\"a\":1}"}));
  EXPECT_EQ(socketio::EventPacket("block_info", "{\"a\":\"<\"}"), "42[\"block_info\",\"{\\\"a\\\":\\\"<\\\"}\"]");
  EXPECT_EQ(socketio::AckPacket(5), "435[]");
}

// ---------------- the push server over loopback ----------------

class PushServer {
 public:
  explicit PushServer(socketio::ServerOptions o = {}) : sio(o) {
    RegisterEvents(sio);
    mux.HandleFunc("/socket.io/", [this](http::Request& r, http::ResponseWriter& w) { sio.ServeHTTP(r, w); });
    server = std::make_unique<http::Server>(http::LoopbackOnly(mux.AsHandler(), o.frontend_origins));
    EXPECT_TRUE(server->Listen("127.0.0.1", 0));
    base = "http://127.0.0.1:" + std::to_string(server->Port()) + "/socket.io/?EIO=3&transport=polling";
  }
  ~PushServer() {
    sio.Stop();
    server->Shutdown(1s);
  }
  socketio::Server sio;
  http::ServeMux mux;
  std::unique_ptr<http::Server> server;
  std::string base;
};

// A long-polling client of ours.
class Poller {
 public:
  explicit Poller(std::string base) : base_(std::move(base)) {}
  bool Open() {
    auto r = c_.Get(base_);
    if (!r || r->status != 200) return false;
    auto packets = socketio::DecodePayload(r->body);
    if (!packets || packets->size() < 2) return false;
    auto open = json::parse((*packets)[0].data);
    sid = open["sid"];
    cookie = r->header.Get("Set-Cookie");
    ping_interval = open["pingInterval"];
    return (*packets)[1].type == socketio::EioType::kMessage && (*packets)[1].data == "0";
  }
  std::vector<std::string> Poll() {
    auto r = c_.Get(base_ + "&sid=" + sid);
    std::vector<std::string> out;
    if (!r) return out;
    last_status = r->status;
    if (r->status != 200) return out;
    auto packets = socketio::DecodePayload(r->body);
    if (!packets) return out;
    for (const auto& p : *packets) out.push_back(std::string(1, static_cast<char>(p.type)) + p.data);
    return out;
  }
  int Send(const std::vector<std::string>& packets) {
    auto r = c_.Post(base_ + "&sid=" + sid, "text/plain;charset=UTF-8", socketio::EncodePayload(packets));
    return r ? r->status : 0;
  }
  // Polls until a packet starting with `prefix` arrives.
  std::optional<std::string> WaitFor(const std::string& prefix, int polls = 10) {
    for (int i = 0; i < polls; ++i) {
      for (const auto& p : Poll()) {
        if (p.rfind(prefix, 0) == 0) return p;
      }
    }
    return std::nullopt;
  }
  std::string sid, cookie;
  int64_t ping_interval = 0;
  int last_status = 0;

 private:
  std::string base_;
  http::Client c_;
};

TEST(PushServerTest, PollingHandshakeRoomsAcksAndBroadcast) {
  PushServer ps;
  Poller a(ps.base), b(ps.base);
  ASSERT_TRUE(a.Open());
  ASSERT_TRUE(b.Open());
  EXPECT_EQ(a.ping_interval, 25000);
  EXPECT_EQ(a.cookie, "io=" + a.sid + "; Path=/; HttpOnly");
  EXPECT_EQ(ps.sio.SessionCount(), 2u);

  // a joins "task" with a text holding JSON and asks for an ack; b sends text that is no JSON.
  EXPECT_EQ(a.Send({"4217[\"downloading\",\"{\\\"data_hash\\\":\\\"\\\"}\"]", "2"}), 200);
  EXPECT_EQ(b.Send({"42[\"downloading\",\"abc\"]"}), 200);
  auto pa = a.Poll();
  EXPECT_NE(std::find(pa.begin(), pa.end(), "4317[]"), pa.end());
  EXPECT_NE(std::find(pa.begin(), pa.end(), "3"), pa.end());  // pong
  EXPECT_EQ(ps.sio.RoomSize(kRoomTask), 1u);

  ps.sio.BroadcastTo(kRoomTask, kEmitEventTask, "{\"task_id\":\"t\"}");
  auto got = a.WaitFor("42");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "42[\"downloading_info\",\"{\\\"task_id\\\":\\\"t\\\"}\"]");

  // An object where a text belongs closes the socket; so does a binary event.
  EXPECT_EQ(b.Send({"42[\"block\",{\"a\":1}]"}), 200);
  EXPECT_TRUE(Eventually([&] { return ps.sio.SessionCount() == 1; }));
  b.Poll();
  EXPECT_EQ(b.last_status, 400);  // the session is gone
  Poller c(ps.base);
  ASSERT_TRUE(c.Open());
  EXPECT_EQ(c.Send({"451-[\"block\",{\"_placeholder\":true,\"num\":0}]"}), 200);
  EXPECT_TRUE(Eventually([&] { return ps.sio.SessionCount() == 1; }));
  EXPECT_EQ(ps.sio.RoomSize(kRoomTask), 1u);

  // Garbage in a body ends that session with 400.
  Poller d(ps.base);
  ASSERT_TRUE(d.Open());
  EXPECT_EQ(d.Send({}), 400);
}

TEST(PushServerTest, WebsocketUpgradeAndDirectWebsocket) {
  PushServer ps;
  Poller a(ps.base);
  ASSERT_TRUE(a.Open());
  const std::string wsBase = "ws://127.0.0.1:" + std::to_string(ps.server->Port()) + "/socket.io/?EIO=3&transport=websocket";
  auto conn = platform::websocket::Dial(wsBase + "&sid=" + a.sid);
  ASSERT_TRUE(conn) << conn.error().Text();
  // A poll waiting during the probe is released with a noop.
  std::vector<std::string> released;
  std::thread poller([&] { released = a.Poll(); });
  ASSERT_TRUE((*conn)->WriteText("2probe"));
  auto m = (*conn)->ReadMessage();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, "3probe");
  poller.join();
  EXPECT_EQ(released, std::vector<std::string>{"6"});
  // A second websocket for the same session while the first is still upgrading is refused: a
  // session holds (and, when it closes, shuts down) one connection only.
  auto second = platform::websocket::Dial(wsBase + "&sid=" + a.sid);
  EXPECT_FALSE(second) << "a second websocket of one session was let in";
  ASSERT_TRUE((*conn)->WriteText("5"));
  ASSERT_TRUE((*conn)->WriteText("42[\"block\",\"\"]"));
  ASSERT_TRUE(Eventually([&] { return ps.sio.RoomSize(kRoomBlockInfo) == 1; }));
  ps.sio.BroadcastTo(kRoomBlockInfo, kEmitEventBlockInfo, "{}");
  m = (*conn)->ReadMessage();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, "42[\"block_info\",\"{}\"]");
  ASSERT_TRUE((*conn)->WriteText("2"));
  m = (*conn)->ReadMessage();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, "3");
  // So is one once the first has upgraded; the session keeps the one connection it can shut.
  auto third = platform::websocket::Dial(wsBase + "&sid=" + a.sid);
  EXPECT_FALSE(third) << "a second websocket of one session was let in";
  ps.sio.BroadcastTo(kRoomBlockInfo, kEmitEventBlockInfo, "{}");
  m = (*conn)->ReadMessage();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, "42[\"block_info\",\"{}\"]");

  auto direct = platform::websocket::Dial(wsBase);
  ASSERT_TRUE(direct);
  m = (*direct)->ReadMessage();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data.substr(0, 8), "0{\"sid\":");
  EXPECT_NE(m->data.find("\"upgrades\":[]"), std::string::npos);
  m = (*direct)->ReadMessage();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, "40");
  EXPECT_EQ(ps.sio.SessionCount(), 2u);
  (*direct)->Shutdown();
  EXPECT_TRUE(Eventually([&] { return ps.sio.SessionCount() == 1; }));
}

TEST(PushServerTest, SlowSessionIsClosedAndNeverHoldsABroadcast) {
  socketio::ServerOptions o;
  o.queue_limit = 8;
  PushServer ps(o);
  Poller slow(ps.base), fast(ps.base);
  ASSERT_TRUE(slow.Open());
  ASSERT_TRUE(fast.Open());
  ASSERT_EQ(slow.Send({"42[\"monitor\"]"}), 200);
  ASSERT_EQ(fast.Send({"42[\"monitor\"]"}), 200);
  // A websocket client that never reads.
  const std::string wsBase = "ws://127.0.0.1:" + std::to_string(ps.server->Port()) + "/socket.io/?EIO=3&transport=websocket";
  auto stuck = platform::websocket::Dial(wsBase);
  ASSERT_TRUE(stuck);
  ASSERT_TRUE((*stuck)->WriteText("42[\"monitor\"]"));
  ASSERT_TRUE(Eventually([&] { return ps.sio.RoomSize(kRoomMonitor) == 3; }));
  const std::string big(64 * 1024, 'x');
  for (int i = 0; i < 200; ++i) {
    ps.sio.BroadcastTo(kRoomMonitor, kEmitEventMonitor, big);
    if (i % 4 == 3) fast.Poll();  // the fast one keeps up
  }
  // The two that did not read overflowed their queues and were closed; the fast one stays.
  EXPECT_TRUE(Eventually([&] { return ps.sio.RoomSize(kRoomMonitor) == 1; }));
  EXPECT_EQ(ps.sio.SessionCount(), 1u);
  ps.sio.BroadcastTo(kRoomMonitor, kEmitEventMonitor, "last");
  EXPECT_TRUE(fast.WaitFor("42[\"monitor_info\",\"last\"]"));
}

// Stopping the server while direct websocket clients are still opening their sessions: every
// client's connection ends, also one whose session was closed while its handshake was being
// answered. The ping figures are long so that only the server's own close can end a connection
// within the client's read deadline.
TEST(PushServerTest, StopEndsWebsocketsStillOpening) {
  constexpr int kRounds = 24;
  constexpr int kClients = 48;
  for (int round = 0; round < kRounds; ++round) {
    socketio::ServerOptions o;
    o.ping_interval = 10min;
    o.ping_timeout = 10min;
    PushServer ps(o);
    const std::string url =
        "ws://127.0.0.1:" + std::to_string(ps.server->Port()) + "/socket.io/?EIO=3&transport=websocket";
    std::atomic<int> hung{0};
    std::atomic<int> dialed{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.emplace_back([&] {
        platform::websocket::DialOptions d;
        d.read_timeout = 60s;
        auto conn = platform::websocket::Dial(url, {}, d);
        if (!conn) return;  // refused: the server had stopped
        ++dialed;
        const auto start = std::chrono::steady_clock::now();
        while ((*conn)->ReadMessage()) {
        }
        if (std::chrono::steady_clock::now() - start >= 50s) ++hung;
      });
    }
    ASSERT_TRUE(Eventually([&] { return dialed.load() > 0; }));
    ps.sio.Stop();
    for (auto& t : clients) t.join();
    EXPECT_EQ(hung.load(), 0) << "round " << round;
    EXPECT_EQ(ps.sio.SessionCount(), 0u);
  }
}

// Idle websocket sessions cost no thread: a thousand of them add a few threads at most (the
// pools that serve every connection), and the push channel and the rest of the server go on
// answering while they are held.
TEST(PushServerTest, IdleWebsocketsHoldNoThread) {
  constexpr int kClients = 1000;
  ASSERT_TRUE(platform::testing::RaiseDescriptorLimit(4 * kClients + 512)) << "needs more descriptors";
  socketio::ServerOptions o;
  o.max_sessions = 2 * kClients;
  PushServer ps(o);
  const std::string target = "/socket.io/?EIO=3&transport=websocket";
  {
    // The pools that serve connections start with the first ones.
    platform::testing::IdleWebsockets warm;
    std::string error;
    ASSERT_TRUE(warm.Open(ps.server->Port(), target, 50, &error)) << error;
  }
  ASSERT_TRUE(Eventually([&] { return ps.sio.SessionCount() == 0; }));
  const int before = platform::testing::ThreadCount();
  platform::testing::IdleWebsockets idle;
  std::string error;
  ASSERT_TRUE(idle.Open(ps.server->Port(), target, kClients, &error)) << error;
  EXPECT_EQ(ps.sio.SessionCount(), static_cast<size_t>(kClients));
  const int during = platform::testing::ThreadCount();
  EXPECT_LE(during - before, 20) << "threads before " << before << ", with " << kClients << " websockets " << during;
  // A further client is served meanwhile, on either transport.
  Poller a(ps.base);
  ASSERT_TRUE(a.Open());
  auto conn = platform::websocket::Dial("ws://127.0.0.1:" + std::to_string(ps.server->Port()) + target);
  ASSERT_TRUE(conn) << conn.error().Text();
  auto m = (*conn)->ReadMessage();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data.substr(0, 8), "0{\"sid\":");
  // Every idle session ends with its client.
  idle.CloseAll();
  EXPECT_TRUE(Eventually([&] { return ps.sio.SessionCount() <= 2; }, 30s));
}

// A poll that finds nothing to take waits without a thread of its own; when its answer comes the
// connection goes back to the HTTP server and serves the client's next request.
TEST(PushServerTest, WaitingPollsHoldNoThreadAndKeepTheirConnection) {
  constexpr int kPolls = 300;
  ASSERT_TRUE(platform::testing::RaiseDescriptorLimit(4 * kPolls + 512)) << "needs more descriptors";
  socketio::ServerOptions o;
  o.max_sessions = 2 * kPolls;
  PushServer ps(o);
  std::vector<std::unique_ptr<Poller>> pollers;
  for (int i = 0; i < kPolls; ++i) {
    pollers.push_back(std::make_unique<Poller>(ps.base));
    ASSERT_TRUE(pollers.back()->Open()) << i;
  }
  auto connect = [&] {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(ps.server->Port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
  };
  auto poll_request = [&](const std::string& sid) {
    return "GET /socket.io/?EIO=3&transport=polling&sid=" + sid + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  };
  auto read_answer = [](int fd, const std::string& want) {
    std::string in;
    char buf[4096];
    while (in.find(want) == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
    }
    return in;
  };
  // The pools that serve connections start with the first ones.
  const int before = platform::testing::ThreadCount();
  std::vector<int> fds;
  for (const auto& p : pollers) {
    fds.push_back(connect());
    const std::string req = poll_request(p->sid);
    ASSERT_EQ(::send(fds.back(), req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  }
  std::this_thread::sleep_for(500ms);  // every poll has arrived and waits
  const int during = platform::testing::ThreadCount();
  EXPECT_LE(during - before, 20) << "threads before " << before << ", with " << kPolls << " waiting polls " << during;
  // A ping answers the first one; the same connection then carries the next poll.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(pollers.front()->Send({"2ping" + std::to_string(round)}), 200);
    const std::string answer = read_answer(fds.front(), "3ping" + std::to_string(round));
    EXPECT_NE(answer.find("HTTP/1.1 200"), std::string::npos) << answer;
    EXPECT_NE(answer.find("3ping" + std::to_string(round)), std::string::npos) << answer;
    const std::string req = poll_request(pollers.front()->sid);
    ASSERT_EQ(::send(fds.front(), req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  }
  for (int fd : fds) ::close(fd);
}

TEST(PushServerTest, SessionCapAndUnknownSession) {
  socketio::ServerOptions o;
  o.max_sessions = 2;
  PushServer ps(o);
  Poller a(ps.base), b(ps.base), c(ps.base);
  ASSERT_TRUE(a.Open());
  ASSERT_TRUE(b.Open());
  EXPECT_FALSE(c.Open());
  http::Client cl;
  auto r = cl.Get(ps.base + "&sid=nope");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, R"({"code":1,"message":"Session ID unknown"})");
  auto t = cl.Get("http://127.0.0.1:" + std::to_string(ps.server->Port()) + "/socket.io/?EIO=3&transport=carrier");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->body, R"({"code":0,"message":"Transport unknown"})");
  auto e = cl.Get("http://127.0.0.1:" + std::to_string(ps.server->Port()) + "/socket.io/?EIO=4&transport=polling");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->status, 400);
  // The front-end's origins (loopback ones by default) are answered with credentials.
  http::ClientRequest pre;
  pre.method = "OPTIONS";
  pre.url = ps.base + "&sid=" + a.sid;
  pre.header.Set("Origin", "http://127.0.0.1:3000");
  auto o2 = cl.Do(pre);
  ASSERT_TRUE(o2);
  EXPECT_EQ(o2->header.Get("Access-Control-Allow-Origin"), "http://127.0.0.1:3000");
  EXPECT_EQ(o2->header.Get("Access-Control-Allow-Credentials"), "true");
  http::Headers evil;
  evil.Set("Origin", "http://evil.example");
  auto o3 = cl.Get(ps.base, evil);
  ASSERT_TRUE(o3);
  EXPECT_EQ(o3->status, 403);
}

// Cross-origin answers name only an origin the settings give as the front-end's, never whatever
// came; a websocket from another origin is refused; with "null" named, a sandboxed frame is
// answered too (that is what naming it opens).
TEST(PushServerTest, CrossOriginAnswersNameOnlyTheFrontEndsOrigins) {
  struct Case {
    std::string origin;
    bool allowed;  // named in the answer's Access-Control-Allow-Origin
    int status = 200;
  };
  for (bool custom : {false, true}) {
    socketio::ServerOptions o;
    if (custom) {
      auto fe = http::FrontendOrigins::Parse({"app://desk", "http://127.0.0.1:3000", "http://localhost:8080", "null"});
      ASSERT_TRUE(fe);
      o.frontend_origins = *fe;
    }
    // 8080 stands for the program's IPFS gateway: its pages are anyone's, named or not.
    o.frontend_origins = o.frontend_origins.WithForeignPagePorts({8080});
    PushServer ps(o);
    const std::vector<Case> cases = custom ? std::vector<Case>{{"null", true},
                                                               {"app://desk", true},
                                                               {"http://127.0.0.1:3000", true},
                                                               {"http://127.0.0.1:3001", false},
                                                               {"file://", false},
                                                               {"app://desk2", false},
                                                               {"http://localhost:8080", false, 403}}
                                           : std::vector<Case>{{"null", false, 403},
                                                               {"file://", true},
                                                               {"http://127.0.0.1:3001", true},
                                                               {"http://[::1]:80", true},
                                                               {"http://127.0.0.2:3000", false},
                                                               {"app://desk", false},
                                                               {"http://127.0.0.1:8080", false, 403},
                                                               {"http://[::1]:8080", false, 403}};
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(custom ? "custom " : "default ") + c.origin);
      http::Headers h;
      h.Set("Origin", c.origin);
      http::Client cl;
      auto r = cl.Get(ps.base, h);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, c.status);
      EXPECT_EQ(r->header.Get("Access-Control-Allow-Origin"), c.allowed ? c.origin : "");
      if (c.status == 200) {
        EXPECT_EQ(r->header.Get("Access-Control-Allow-Credentials"), "true");
        EXPECT_EQ(r->header.Get("Vary"), "Origin");
      }
    }
  }
}

TEST(PushServerTest, SilentSessionIsReaped) {
  socketio::ServerOptions o;
  o.ping_interval = 200ms;
  o.ping_timeout = 200ms;
  PushServer ps(o);
  Poller a(ps.base);
  ASSERT_TRUE(a.Open());
  EXPECT_TRUE(Eventually([&] { return ps.sio.SessionCount() == 0; }));
}

size_t ThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(LocalApiServerTest, StartsServesAndStopsJoiningItsThreads) {
  // The process-wide event-driven pool, on which waiting polls and websockets wait, lives as long
  // as the process: it is started before the count.
  (void)platform::concurrency::ExecutorPool::Network().Executor();
  // A sanitizer starts a thread of its own beside the process's first one: one thread started
  // and joined first, so that it is counted before and not taken for one the server left.
  std::thread([] {}).join();
  const size_t before = ThreadCount();
  std::string url, debugUrl;
  {
    Services s;
    LocalApi api(std::move(s));
    ASSERT_TRUE(api.Start(ApiOptions{"127.0.0.1", 0, "127.0.0.1", 0}));
    EXPECT_FALSE(api.Start(ApiOptions{"127.0.0.1", 0, "127.0.0.1", 0}));  // once only
    url = "http://127.0.0.1:" + std::to_string(api.Port());
    debugUrl = "http://127.0.0.1:" + std::to_string(api.DebugPort());
    http::Client c;
    auto ping = c.Get(url + "/ping");
    ASSERT_TRUE(ping);
    EXPECT_EQ(ping->body, R"({"status":1,"info":"","data":"pong"})");
    auto pprof = c.Get(debugUrl + "/debug/pprof/");
    ASSERT_TRUE(pprof);
    EXPECT_EQ(pprof->status, 200);
    auto lock = c.Get(debugUrl + "/debug/lockTimes");
    ASSERT_TRUE(lock);
    EXPECT_EQ(lock->status, 404);  // PPROF_SYNC is not set
    Poller p(url + "/socket.io/?EIO=3&transport=polling");
    ASSERT_TRUE(p.Open());
    // A poll is waiting when the API stops: the stop ends it.
    std::thread waiting([&] { p.Poll(); });
    std::this_thread::sleep_for(100ms);
    api.Stop();
    waiting.join();
  }
  http::Client c;
  EXPECT_FALSE(c.Get(url + "/ping"));
  EXPECT_TRUE(Eventually([&] { return ThreadCount() == before; })) << ThreadCount() << " vs " << before;
}

// ---------------- broadcasters ----------------

TEST(BroadcastTest, BlockHeights) {
  util::plog::Logger log;
  const auto now = platform::gotext::Time::Unix(1'700'000'000, 0);
  auto header = [](int64_t age_s, std::string height) {
    return [=]() -> platform::Result<chain::BlockHeader> {
      return chain::BlockHeader{height, platform::gotext::Time::Unix(1'700'000'000 - age_s, 0).Format(
                                            "2006-01-02T15:04:05.9999999Z")};
    };
  };
  struct Case {
    std::optional<int64_t> engine;
    std::function<platform::Result<chain::BlockHeader>()> latest;
    std::optional<std::pair<double, double>> want;
  };
  const std::vector<Case> cases = {
      {std::nullopt, header(95, "100"), std::nullopt},      // no engine node: nothing pushed
      {2, header(95, "100"), std::pair{0.0, 0.0}},           // at or below the hidden height
      {100, header(95, "100"), std::pair{100.0, 102.0}},     // lag 65: two blocks behind
      {100, header(10, "100"), std::pair{100.0, 99.0}},      // lag -20: one below
      {100, [] { return platform::Result<chain::BlockHeader>(chain::BlockHeader{"100", "yesterday"}); },
       std::pair{0.0, 0.0}},                                  // a bad time keeps the last figures
      {100, [] { return platform::Result<chain::BlockHeader>(platform::Err("down")); }, std::pair{0.0, 0.0}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    BlockState st;
    auto r = BlockPass(cases[i].engine, cases[i].latest, now, st, log);
    ASSERT_EQ(r.has_value(), cases[i].want.has_value());
    if (!r) continue;
    EXPECT_EQ(r->local_height, cases[i].want->first);
    EXPECT_EQ(r->remote_height, cases[i].want->second);
  }
  // The last figures are carried; a height that is no number pushes 0 with the last remote.
  BlockState st;
  BlockPass(100, header(95, "100"), now, st, log);
  auto r = BlockPass(100, header(95, "abc"), now, st, log);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->local_height, 0);
  EXPECT_EQ(r->remote_height, 102);
  // A height past the float range counts as no number, so the event still encodes.
  BlockState big;
  auto inf = BlockPass(100, header(95, "1e999"), now, big, log);
  ASSERT_TRUE(inf);
  EXPECT_EQ(inf->local_height, 0);
  EXPECT_TRUE(platform::json::Marshal(*inf));
  EXPECT_EQ(*platform::json::Marshal(BlockInfoRes{100, 102}), R"({"local_height":100,"remote_height":102})");
}

TEST(BroadcastTest, ProgressKeepsOnlyFailureMessages) {
  db::user::Task t;
  t.TaskId = "a";
  t.Msg = "下载中";
  t.Status = 2;
  EXPECT_NE(ProgressText(t).find("\"msg\":\"\""), std::string::npos);
  t.Status = -1;
  EXPECT_NE(ProgressText(t).find("\"msg\":\"下载中\""), std::string::npos);
}

TEST(BroadcastTest, ProgressQueueDropsOldestAndBroadcasterForwardsInOrder) {
  // The stand-in queue: the task engine's queue of 512 filled past its size before anyone reads.
  task::ProgressQueue q;
  for (int i = 0; i < 600; ++i) {
    db::user::Task t;
    t.TaskId = std::to_string(i);
    q.Push(t);
  }
  EXPECT_EQ(q.Len(), task::kProgressQueueMax);
  socketio::ServerOptions so;
  so.queue_limit = 1024;  // room for the whole burst: this test is about the task queue
  PushServer ps(so);
  Poller a(ps.base);
  ASSERT_TRUE(a.Open());
  ASSERT_EQ(a.Send({"42[\"downloading\",\"{}\"]"}), 200);
  ASSERT_TRUE(Eventually([&] { return ps.sio.RoomSize(kRoomTask) == 1; }));
  Services s;
  BroadcastOptions bo;
  bo.progress_pause = 0ms;
  bo.block_every = 1h;
  bo.monitor_pause = 1h;
  bo.next_progress = [&q](const platform::concurrency::Context& ctx) { return q.Pop(ctx); };
  Broadcasters b(ps.sio, s, bo);
  b.Start();
  std::vector<std::string> ids;
  for (int i = 0; i < 200 && ids.size() < 3; ++i) {
    for (const auto& p : a.Poll()) {
      if (p.rfind("42[\"downloading_info\"", 0) != 0) continue;
      auto arr = json::parse(p.substr(2));
      ids.push_back(json::parse(arr[1].get<std::string>())["task_id"]);
    }
  }
  b.Stop();
  ASSERT_GE(ids.size(), 3u);
  // The 88 oldest rows were dropped; the rest arrive in order.
  EXPECT_EQ(ids[0], "88");
  EXPECT_EQ(ids[1], "89");
  EXPECT_EQ(ids[2], "90");
}

TEST(BroadcastTest, MonitorGoesOnAfterAFailedPass) {
  platform::testing::TempDir dir;
  auto db = platform::sql::Database::Open((dir.path / ".cl").string());
  ASSERT_TRUE(db);
  auto crypt = util::aes::Crypt::Open(dir.path.string());
  ASSERT_TRUE(crypt);
  auto udb = db::user::UserDb::Open(std::shared_ptr<platform::sql::Database>(std::move(*db)),
                                    std::make_shared<const util::aes::Crypt>(std::move(*crypt)));
  ASSERT_TRUE(udb);
  ASSERT_TRUE(udb->SetConfigKey("repo_path", dir.path.string()));
  ASSERT_TRUE(udb->SetConfigKey("repo_limit", "80"));
  Services s;
  s.db = *udb;
  std::atomic<int> calls{0};
  s.repo_status = [&](const platform::concurrency::Context&) -> platform::Result<ipfs::api::RepoStat> {
    // The IPFS node answers from its third question on.
    if (++calls < 3) return platform::Err("connection refused");
    ipfs::api::RepoStat r;
    r.RepoSize = 1000;
    return r;
  };
  s.bandwidth = [](const platform::concurrency::Context&) {
    return platform::Result<ipfs::api::BandwidthStatus>(ipfs::api::BandwidthStatus{1, 2, 3, 4});
  };
  PushServer ps;
  Poller a(ps.base);
  ASSERT_TRUE(a.Open());
  ASSERT_EQ(a.Send({"42[\"monitor\"]"}), 200);
  ASSERT_TRUE(Eventually([&] { return ps.sio.RoomSize(kRoomMonitor) == 1; }));
  BroadcastOptions bo;
  bo.monitor_pause = 10ms;
  bo.block_every = 1h;
  Broadcasters b(ps.sio, s, bo);
  b.Start();
  auto got = a.WaitFor("42[\"monitor_info\"", 40);
  b.Stop();
  ASSERT_TRUE(got);
  EXPECT_GE(calls.load(), 3);
  auto arr = json::parse(got->substr(2));
  auto m = json::parse(arr[1].get<std::string>());
  EXPECT_EQ(m["disk"]["repo_used"], 1000);
  EXPECT_EQ(m["bandwidth"]["rate_out"], 4);
  EXPECT_EQ(m["net"], 0);
}

// The monitor's pass asks the IPFS node over its API; a node that takes the question and never
// answers (one that is stopping on the same signal as the program) must not hold the
// broadcasters' Stop: Stop ends the call. A real API client against a stand-in node on loopback.
TEST(BroadcastTest, StopEndsAMonitorCallTheIpfsNodeNeverAnswers) {
  std::mutex mu;
  std::condition_variable cv;
  bool asked = false, release = false;
  http::Server node([&](http::Request&, http::ResponseWriter&) {
    std::unique_lock l(mu);
    asked = true;
    cv.notify_all();
    cv.wait(l, [&] { return release; });
  });
  ASSERT_TRUE(node.Listen("127.0.0.1", 0));
  auto api = std::make_shared<const ipfs::api::ApiClient>(
      ::ipfs::httpapi::NewURLApiWithClient("127.0.0.1:" + std::to_string(node.Port())));
  Services s;
  s.repo_status = [api](const platform::concurrency::Context& ctx) { return api->RepoStatus(ctx); };
  s.bandwidth = [api](const platform::concurrency::Context& ctx) { return api->Bandwidth(ctx); };
  PushServer ps;
  BroadcastOptions bo;
  bo.block_every = 1h;
  Broadcasters b(ps.sio, s, bo);
  b.Start();
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 60s, [&] { return asked; })) << "the monitor never asked the node";
  }
  std::promise<void> stopped;
  auto done = stopped.get_future();
  std::thread stopper([&] {
    b.Stop();
    stopped.set_value();
  });
  const bool ended = done.wait_for(60s) == std::future_status::ready;
  {
    std::lock_guard l(mu);
    release = true;
  }
  cv.notify_all();
  stopper.join();
  node.Shutdown(0ms);
  EXPECT_TRUE(ended) << "Stop waited for the node's answer";
}

TEST(SysTest, MinerDiskFigures) {
  struct Case {
    DiskUsage disk;
    int64_t repo;
    std::string limit;
    MinerDisk want;
  };
  // MinerDisk: mount, total, sys_used, sys_free, repo_used, repo_free, limit.
  const std::vector<Case> cases = {
      {{1'000'000'050, 700'000'050}, 100'000'000, "80",
       {"", 1'000'000'050, 200'000'000, 200'000'050, 100'000'000, 500'000'000, 800'000'000}},
      // used beyond the limit: nothing left for the repository
      {{1'000'000'050, 100}, 10, "80", {"", 1'000'000'050, 999'999'940, 100, 10, 0, 800'000'000}},
      // a limit that is no number is the whole volume
      {{1000, 600}, 0, "abc", {"", 1000, 400, 0, 0, 600, 1000}},
      // A disk whose superuser reserve is large (statvfs of a real one: 66,053,021 blocks of
      // 4,096 bytes, 61,386,815 free, 20,418,091 available): free is what may be written, and
      // the used bytes are the rest, so nothing comes out negative (it was -113,697,258,688).
      {{270'553'174'016, 83'632'500'736}, 1'000'000, "80",
       {"", 270'553'174'016, 186'919'673'280, 54'110'634'816, 1'000'000, 29'521'865'920, 216'442'539'200}},
      // A share above 100 allows at most what is free; one below 0 allows nothing; a repository
      // larger than the used bytes leaves the system's part at 0.
      {{1000, 300}, 0, "150", {"", 1000, 700, 0, 0, 300, 1500}},
      {{1000, 300}, 0, "-5", {"", 1000, 700, 300, 0, 0, 0}},
      {{1000, 300}, 900, "80", {"", 1000, 0, 200, 900, 100, 800}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    auto d = ComputeMinerDisk(cases[i].disk, cases[i].repo, cases[i].limit);
    EXPECT_EQ(d.total, cases[i].want.total);
    EXPECT_EQ(d.limit, cases[i].want.limit);
    EXPECT_EQ(d.repo_free, cases[i].want.repo_free);
    EXPECT_EQ(d.sys_free, cases[i].want.sys_free);
    EXPECT_EQ(d.sys_used, cases[i].want.sys_used);
    EXPECT_EQ(d.repo_used, cases[i].want.repo_used);
    EXPECT_EQ(d.sys_free + d.repo_free, std::min<int64_t>(cases[i].disk.free, cases[i].disk.total));
  }
}

TEST(SysTest, ProcFigures) {
  auto a = ReadCpuTimes();
  ASSERT_TRUE(a);
  EXPECT_GT(a->total, 0u);
  auto m = ReadMemory();
  ASSERT_TRUE(m);
  EXPECT_GT(m->total, m->available / 2);
  platform::testing::TempDir dir;
  auto u = Usage(dir.path.string());
  ASSERT_TRUE(u);
  EXPECT_GE(u->total, u->free);
  EXPECT_FALSE(Usage((dir.path / "missing").string()));
  // A mount table with an escaped blank, a pseudo file system and a real one; then what a
  // machine with network namespaces shows (lines as the kernel writes them): the namespace
  // folder is a bind of a folder of the root file system, each namespace a handle of the type
  // nsfs, which the kernel's list of file systems does not name.
  std::ofstream(dir.path / "filesystems") << "nodev\tproc\n\text4\nnodev\ttmpfs\n\tfuseblk\n";
  std::ofstream(dir.path / "mountinfo")
      << "22 1 8:1 / / rw shared:1 - ext4 /dev/sda1 rw\n"
      << "23 22 0:5 / /proc rw - proc proc rw\n"
      << "24 22 8:2 / /mnt/my\\040disk rw - ext4 /dev/sda2 rw\n"
      << "50 22 8:1 /run/netns /run/netns rw,relatime shared:1 - ext4 /dev/sda1 rw,discard\n"
      << "1123 50 0:4 net:[4026533061] /run/netns/h101b-a rw shared:495 - nsfs nsfs rw\n"
      << "1130 50 0:4 net:[4026533190] /run/netns/h101b-b rw shared:500 - nsfs nsfs rw\n"
      << "60 22 0:40 / /run/user/1000 rw,nosuid - tmpfs tmpfs rw,size=1g\n"
      << "61 22 8:17 / /media/usb rw - fuseblk /dev/sdb1 rw,user_id=0\n";
  auto mounts = RealMounts((dir.path / "mountinfo").string(), (dir.path / "filesystems").string());
  ASSERT_TRUE(mounts);
  EXPECT_EQ(*mounts, (std::vector<std::string>{"/", "/mnt/my disk", "/media/usb"}));
}

// ---------------- system routes over a real database ----------------

class SysRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = platform::sql::Database::Open((dir.path / ".cl").string());
    ASSERT_TRUE(db);
    auto crypt = util::aes::Crypt::Open(dir.path.string());
    ASSERT_TRUE(crypt);
    auto u = db::user::UserDb::Open(std::shared_ptr<platform::sql::Database>(std::move(*db)),
                                    std::make_shared<const util::aes::Crypt>(std::move(*crypt)));
    ASSERT_TRUE(u);
    s.db = std::move(*u);
    AddSysHandlers(set, s);
    AddContactHandlers(set, s);
  }
  std::string Call(const std::string& package, const std::string& name, const std::string& target) {
    auto req = MakeRequest("GET", target);
    http::ResponseRecorder w;
    (*set.Find(package, name))(*req, w);
    return w.Body();
  }
  platform::testing::TempDir dir;
  Services s;
  HandlerSet set;
};

TEST_F(SysRoutesTest, PathHistoryKeepsTenAndSkipsGoneFolders) {
  for (int i = 1; i <= 12; ++i) {
    db::user::DownloadPathHistory row;
    row.Path = i == 11 ? (dir.path / "gone").string() : dir.path.string() + "/./" + std::to_string(i);
    row.UpdateTime = 1000 + i;
    if (i != 11) fs::create_directories(row.Path);
    ASSERT_TRUE(platform::sql::Insert(s.db->Engine(), row));
  }
  auto body = json::parse(Call("sys", "DownloadPathHistory", "/path/history"));
  ASSERT_EQ(body["status"], 1);
  // Rows 12 down to 3 are kept; row 11's folder is gone, so it is left out of the answer.
  ASSERT_EQ(body["data"].size(), 9u);
  EXPECT_EQ(body["data"][0]["id"], 12);
  EXPECT_EQ(body["data"][0]["update_time"], 1012);
  EXPECT_EQ(body["data"][1]["id"], 10);
  EXPECT_EQ(body["data"][8]["id"], 3);
  auto rows = s.db->GetDownloadPathHistory();
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 10u);  // the gone folder's row stays stored
  EXPECT_EQ(Call("sys", "DeleteDownloadPathHistory", "/path/history/delete?history_id=12"),
            R"({"status":1,"info":"","data":{}})");
  EXPECT_EQ(s.db->GetDownloadPathHistory()->size(), 9u);
  EXPECT_EQ(Call("sys", "DeleteDownloadPathHistory", "/path/history/delete?history_id=abc"),
            R"({"status":0,"info":"参数错误","data":{}})");
  EXPECT_EQ(Call("sys", "DeleteDownloadPathHistory", "/path/history/delete"), R"({"status":1,"info":"","data":{}})");
  EXPECT_TRUE(s.db->GetDownloadPathHistory()->empty());
}

TEST_F(SysRoutesTest, DiskFiguresAndTheirFailures) {
  const std::string pathErr = R"({"status":0,"info":")" + util::ecode::DownloadPathErr.Error() + R"(","data":{}})";
  EXPECT_EQ(Call("sys", "DiskInfo", "/sys/disk?file_path=/no/such/drive"), pathErr);
  EXPECT_EQ(Call("sys", "DownloadUsage", "/download/disk"), pathErr);  // no download_path setting
  ASSERT_TRUE(s.db->SetConfigKey("download_path", dir.path.string()));
  // The IPFS node cannot report its repository.
  EXPECT_EQ(Call("sys", "DownloadUsage", "/download/disk"),
            R"({"status":0,"info":")" + util::ecode::IpfsPeersErr.Error() + R"(","data":{}})");
  s.repo_status = [&](const platform::concurrency::Context&) {
    ipfs::api::RepoStat r;
    r.RepoSize = 77;
    r.RepoPath = dir.path.string();
    return platform::Result<ipfs::api::RepoStat>(r);
  };
  auto usage = json::parse(Call("sys", "DownloadUsage", "/download/disk"));
  EXPECT_EQ(usage["data"]["download"]["path"], dir.path.string());
  EXPECT_EQ(usage["data"]["ipfs"]["path"], dir.path.string());
  // The monitor needs both settings; then the traffic call's own failure is answered.
  const std::string dbErr = R"({"status":0,"info":")" + util::ecode::DbErr.Error() + R"(","data":{}})";
  EXPECT_EQ(Call("sys", "Monitor", "/sys/monitor"), dbErr);
  ASSERT_TRUE(s.db->SetConfigKey("repo_path", dir.path.string()));
  ASSERT_TRUE(s.db->SetConfigKey("repo_limit", "abc"));
  EXPECT_EQ(Call("sys", "Monitor", "/sys/monitor"), R"({"status":0,"info":"ipfs node not started","data":{}})");
  s.bandwidth = [](const platform::concurrency::Context&) {
    return platform::Result<ipfs::api::BandwidthStatus>(ipfs::api::BandwidthStatus{5, 6, 7, 8});
  };
  auto m = json::parse(Call("sys", "Monitor", "/sys/monitor"));
  ASSERT_EQ(m["status"], 1);
  EXPECT_EQ(m["data"]["disk"]["repo_used"], 77);
  EXPECT_EQ(m["data"]["disk"]["limit"], m["data"]["disk"]["total"].get<int64_t>() / 100 * 100);
  EXPECT_EQ(m["data"]["bandwidth"]["total_in"], 5);
  EXPECT_EQ(m["data"]["disk"]["mount"], "");

  // The figures of the disk this test runs on, with the default share: none is negative, and
  // the two free parts together are what an unprivileged writer may still write there (the
  // free bytes move while the machine works).
  ASSERT_TRUE(s.db->SetConfigKey("repo_limit", "80"));
  auto before = Usage(dir.path.string());
  ASSERT_TRUE(before);
  auto real = json::parse(Call("sys", "Monitor", "/sys/monitor"));
  ASSERT_EQ(real["status"], 1) << real.dump();
  const auto& disk = real["data"]["disk"];
  for (const char* key : {"total", "sys_used", "sys_free", "repo_used", "repo_free", "limit"}) {
    EXPECT_GE(disk[key].get<int64_t>(), 0) << key << " " << disk.dump();
  }
  // Other programs write meanwhile: the route's reading lies between one taken before and one
  // taken after it (with a margin for the writes between the route's own two readings).
  auto after = Usage(dir.path.string());
  ASSERT_TRUE(after);
  const int64_t freeSeen = disk["sys_free"].get<int64_t>() + disk["repo_free"].get<int64_t>();
  const int64_t lo = static_cast<int64_t>(std::min(before->free, after->free)) - (64 << 20);
  const int64_t hi = static_cast<int64_t>(std::max(before->free, after->free)) + (64 << 20);
  EXPECT_GE(freeSeen, lo) << disk.dump();
  EXPECT_LE(freeSeen, hi) << disk.dump();

  // Every drive offered has a size.
  auto drives = json::parse(Call("sys", "DiskList", "/sys/disk/list"));
  ASSERT_EQ(drives["status"], 1);
  ASSERT_TRUE(drives["data"].is_array()) << drives.dump();
  for (const auto& d : drives["data"]) {
    EXPECT_GT(d["total"].get<uint64_t>(), 0u) << d.dump();
    EXPECT_EQ(d["mount"].get<std::string>().rfind("/run/netns/", 0), std::string::npos) << d.dump();
  }
}

TEST_F(SysRoutesTest, ContactsEdgeCases) {
  EXPECT_EQ(Call("contact", "Save", "/contracts/save"), "{\"status\":0,\"info\":\"参数错误\",\"data\":\"\"}\n");
  EXPECT_EQ(Call("contact", "Save", "/contracts/save?account=a&name=n"), "{\"status\":1,\"info\":\"\",\"data\":\"\"}\n");
  // Saving with the id of a missing row succeeds and changes nothing.
  EXPECT_EQ(Call("contact", "Save", "/contracts/save?id=99&account=b"), "{\"status\":1,\"info\":\"\",\"data\":\"\"}\n");
  // Editing in place; an address another contact holds is refused.
  EXPECT_EQ(Call("contact", "Save", "/contracts/save?id=1&account=a&note=edited"), "{\"status\":1,\"info\":\"\",\"data\":\"\"}\n");
  EXPECT_EQ(Call("contact", "Save", "/contracts/save?account=c"), "{\"status\":1,\"info\":\"\",\"data\":\"\"}\n");
  EXPECT_EQ(Call("contact", "Save", "/contracts/save?id=2&account=a"),
            "{\"status\":0,\"info\":\"" + util::ecode::ContactExistedErr.Error() + "\",\"data\":\"\"}\n");
  EXPECT_EQ(Call("contact", "List", "/contracts/list"),
            "{\"status\":1,\"info\":\"\",\"data\":[{\"id\":1,\"name\":\"\",\"note\":\"edited\",\"account\":\"a\"},"
            "{\"id\":2,\"name\":\"\",\"note\":\"\",\"account\":\"c\"}]}\n");
  EXPECT_EQ(Call("interested", "Status", "/interest/status"), "{\"status\":0,\"info\":\"参数错误\",\"data\":\"\"}\n");
}

// ---------------- video finder ----------------

class VideoFinderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = platform::sql::Database::Open((dir.path / ".cl").string());
    ASSERT_TRUE(db);
    auto crypt = util::aes::Crypt::Open(dir.path.string());
    ASSERT_TRUE(crypt);
    auto u = db::user::UserDb::Open(std::shared_ptr<platform::sql::Database>(std::move(*db)),
                                    std::make_shared<const util::aes::Crypt>(std::move(*crypt)));
    ASSERT_TRUE(u);
    udb.emplace(std::move(*u));
  }
  static void Touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "data";
  }
  FindVideoRes WaitDone(VideoFinder& f, const std::string& path) {
    FindVideoRes r;
    Eventually([&] {
      r = f.StartOrJoin(path, false)->Snapshot();
      return r.status != 0;
    });
    return r;
  }
  platform::testing::TempDir dir;
  std::optional<db::user::UserDb> udb;
  util::plog::Logger log;
};

TEST_F(VideoFinderTest, WalksWithoutFollowingLinksAndStoresTheResult) {
  const fs::path root = dir.path / "videos";
  Touch(root / "a" / "Clip.MKV");
  Touch(root / "a" / "deep" / "x.mp4");
  Touch(root / "a" / "clip.txt");
  Touch(root / "b.avi");
  Touch(root / "c" / "note.txt");
  fs::create_directories(root / "d");
  fs::create_directory_symlink(root, root / "d" / "loop");  // a link back to the top
  fs::create_directory_symlink(root / "a", root / "e-link");
  VideoFinder f(&*udb, nullptr, log);
  auto first = f.Find(root.string(), false);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->list.has_value());
  auto done = WaitDone(f, root.string());
  EXPECT_EQ(done.status, 1);
  EXPECT_EQ(done.process, 1000);
  std::set<std::string> names;
  for (const auto& v : *done.list) names.insert(v.path);
  EXPECT_EQ(names, (std::set<std::string>{(root / "a" / "Clip.MKV").string(), (root / "a" / "deep" / "x.mp4").string(),
                                          (root / "b.avi").string()}));
  // Stored: a new finder (a restart) answers it from the table without walking.
  ASSERT_TRUE(Eventually([&] { return udb->GetVideoSearch(root.string()).value_or(std::nullopt).has_value(); }));
  VideoFinder again(&*udb, nullptr, log);
  auto stored = again.Find(root.string(), false);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, 1);
  EXPECT_EQ(stored->list->size(), 3u);
  // Reload walks again and replaces the row.
  Touch(root / "f.mov");
  auto reload = again.Find(root.string(), true);
  ASSERT_TRUE(reload);
  // The answer is the new walk's state: still running, or (on a walk this small) already done
  // with the new file; never the stored row.
  if (reload->status == 1) {
    ASSERT_TRUE(reload->list);
    EXPECT_EQ(reload->list->size(), 4u);
  } else {
    EXPECT_EQ(reload->status, 0);
  }
  EXPECT_EQ(WaitDone(again, root.string()).list->size(), 4u);
}

TEST_F(VideoFinderTest, ProgressUnreadableFolderAndCancellation) {
  const fs::path four = dir.path / "four";
  for (auto n : {"1", "2", "3", "4"}) fs::create_directories(four / n);
  VideoFinder f(nullptr, nullptr, log);
  EXPECT_EQ(WaitDone(f, four.string()).process, 1000);

  auto missing = WaitDone(f, (dir.path / "missing").string());
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.process, 1000);
  EXPECT_TRUE(missing.list->empty());

  // A big tree is walked; asking for another folder ends that walk with -1.
  const fs::path big = dir.path / "big";
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 400; ++j) Touch(big / std::to_string(i) / ("v" + std::to_string(j) + ".mp4"));
  }
  CpuSampler busy;
  busy.Set(95);  // a loaded machine: every sub-folder entry pauses 1 ms
  VideoFinder slow(nullptr, &busy, log);
  auto a = slow.StartOrJoin(big.string(), false);
  auto again = slow.StartOrJoin(big.string(), false);
  EXPECT_EQ(a.get(), again.get());  // a poll joins, it starts nothing
  auto b = slow.StartOrJoin(four.string(), false);
  EXPECT_NE(a.get(), b.get());
  ASSERT_TRUE(Eventually([&] { return a->Snapshot().status == -1; }));
  EXPECT_TRUE(Eventually([&] { return b->Snapshot().status == 1; }));
}

}  // namespace
}  // namespace client::api
