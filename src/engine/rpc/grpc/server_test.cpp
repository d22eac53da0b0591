// The broadcast service of a real node over a loopback port: ping, a broadcast that sees its
// check and deliver results, refused and malformed requests, and its absence by default.
#include "engine/rpc/grpc/server.h"

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
// Abseil, through gRPC, defines some of our annotation names: ours take their place.
#include "platform/concurrency/absl_annotations.h"
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "engine/abci/types/types.h"
#include "engine/lite/test_app.h"
#include "rpc/grpc/types.grpc.pb.h"  // generated below gen/ from engine/rpc/grpc/types.proto

namespace engine::rpc::grpc {
namespace {

namespace pb = ::zidudodaro::rpc::grpc;
using engine::node::testing::RPC;
using engine::node::testing::TestNode;

constexpr const char* kBroadcastTx = "/zidudodaro.rpc.grpc.BroadcastAPI/BroadcastTx";
constexpr const char* kPing = "/zidudodaro.rpc.grpc.BroadcastAPI/Ping";

std::string Bytes(std::initializer_list<uint8_t> b) { return std::string(b.begin(), b.end()); }

// One call with a raw request body, as a client with another idea of the messages sends it.
::grpc::Status RawCall(::grpc::Channel& ch, const std::string& method, const std::string& body, std::string* reply) {
  ::grpc::GenericStub stub(std::shared_ptr<::grpc::Channel>(&ch, [](::grpc::Channel*) {}));
  ::grpc::ClientContext ctx;
  ctx.set_wait_for_ready(true);
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
  ::grpc::CompletionQueue cq;
  ::grpc::Slice slice(body.data(), body.size());
  ::grpc::ByteBuffer req(&slice, 1);
  ::grpc::ByteBuffer resp;
  auto call = stub.PrepareUnaryCall(&ctx, method, req, &cq);
  call->StartCall();
  ::grpc::Status status;
  call->Finish(&resp, &status, reinterpret_cast<void*>(1));
  void* tag = nullptr;
  bool ok = false;
  cq.Next(&tag, &ok);
  cq.Shutdown();
  while (cq.Next(&tag, &ok)) {
  }
  if (reply && status.ok()) {
    std::vector<::grpc::Slice> slices;
    (void)resp.Dump(&slices);
    reply->clear();
    for (auto& s : slices) reply->append(reinterpret_cast<const char*>(s.begin()), s.size());
  }
  return status;
}

class GRPCBroadcast : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto n = lite::testing::StartAppNode(node::testing::TestGenesis(1), 1,
                                         std::make_shared<lite::testing::ValidatorUpdateApp>(),
                                         [](config::Config& c) { c.RPC->GRPCListenAddress = "tcp://127.0.0.1:0"; });
    ASSERT_TRUE(n.has_value()) << n.error().Text();
    node_ = n->release();
    ASSERT_FALSE(node_->node->GRPCListenAddress().empty());
    channel_ = new std::shared_ptr<::grpc::Channel>(
        ::grpc::CreateChannel(node_->node->GRPCListenAddress(), ::grpc::InsecureChannelCredentials()));
  }
  static void TearDownTestSuite() {
    delete channel_;
    delete node_;
  }

  pb::ResponseBroadcastTx Broadcast(const std::string& tx, ::grpc::Status* status) {
    auto stub = pb::BroadcastAPI::NewStub(*channel_);
    ::grpc::ClientContext ctx;
    ctx.set_wait_for_ready(true);
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    pb::RequestBroadcastTx req;
    req.set_tx(tx);
    pb::ResponseBroadcastTx res;
    *status = stub->BroadcastTx(&ctx, req, &res);
    return res;
  }

  static TestNode* node_;
  static std::shared_ptr<::grpc::Channel>* channel_;
};

TestNode* GRPCBroadcast::node_ = nullptr;
std::shared_ptr<::grpc::Channel>* GRPCBroadcast::channel_ = nullptr;

TEST_F(GRPCBroadcast, PingAnswersAnEmptyMessage) {
  std::string reply = "x";
  auto st = RawCall(**channel_, kPing, "", &reply);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(reply, "");
}

TEST_F(GRPCBroadcast, BroadcastSeesCheckAndDeliverResults) {
  ::grpc::Status st;
  auto res = Broadcast("grpc-key=grpc-value", &st);
  ASSERT_TRUE(st.ok()) << st.error_message();
  ASSERT_TRUE(res.has_check_tx());
  ASSERT_TRUE(res.has_deliver_tx());
  EXPECT_EQ(res.check_tx().code(), 0u);
  EXPECT_EQ(res.deliver_tx().code(), 0u);
  // Only code, data and log pass: the check's gas and the delivery's events stay behind.
  EXPECT_EQ(res.check_tx().gas_wanted(), 0);
  EXPECT_EQ(res.deliver_tx().events_size(), 0);
  // The transaction is in the chain: the application answers its key.
  RPC rpc(node_->rpcAddr);
  auto q = rpc.Result("abci_query", {{"path", ""}, {"data", "677270632d6b6579"}});
  EXPECT_EQ(q["response"]["value"], "Z3JwYy12YWx1ZQ==") << q.dump();
}

TEST_F(GRPCBroadcast, RefusedCheckGivesItsCodeAndLogAndNoDelivery) {
  ::grpc::Status st;
  auto res = Broadcast("bad-transaction", &st);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(res.check_tx().code(), 7u);
  EXPECT_EQ(res.check_tx().log(), "refused by the test application");
  EXPECT_EQ(res.deliver_tx().code(), 0u);
  EXPECT_EQ(res.deliver_tx().log(), "");
}

TEST_F(GRPCBroadcast, RouteFailureIsAFailedCallWithItsText) {
  // The same transaction again: the mempool's cache refuses it, and the caller reads why.
  ::grpc::Status st;
  (void)Broadcast("twice=1", &st);
  ASSERT_TRUE(st.ok()) << st.error_message();
  (void)Broadcast("twice=1", &st);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error_code(), ::grpc::StatusCode::UNKNOWN);
  EXPECT_NE(st.error_message().find("tx already exists in cache"), std::string::npos) << st.error_message();
}

TEST_F(GRPCBroadcast, UnknownFieldIsAcceptedAndKept) {
  // tx "unknown-field=1" then field 5 (varint 9): the request is taken, field 5 held.
  std::string tx = "unknown-field=1";
  std::string body = Bytes({0x0a, static_cast<uint8_t>(tx.size())}) + tx + Bytes({0x28, 0x09});
  pb::RequestBroadcastTx parsed;
  ASSERT_TRUE(parsed.ParseFromString(body));
  EXPECT_EQ(parsed.tx(), tx);
  EXPECT_EQ(parsed.SerializeAsString(), body);  // written back after the known field
  std::string reply;
  auto st = RawCall(**channel_, kBroadcastTx, body, &reply);
  ASSERT_TRUE(st.ok()) << st.error_message();
  pb::ResponseBroadcastTx res;
  ASSERT_TRUE(res.ParseFromString(reply));
  EXPECT_EQ(res.deliver_tx().code(), 0u);
}

TEST_F(GRPCBroadcast, MalformedRequestsAreRefusedAndTheServerGoesOn) {
  struct Case {
    const char* name;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"truncated length", Bytes({0x0a, 0x05, 'a', 'b'})},
      {"varint longer than 64 bits", Bytes({0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01})},
      {"wire type 7", Bytes({0x0f, 0x01})},
      {"end group without start", Bytes({0x0c})},
      {"field number 0", Bytes({0x02, 0x00})},
      {"tx as a varint", Bytes({0x08, 0x01})},
  };
  for (const auto& c : cases) {
    auto st = RawCall(**channel_, kBroadcastTx, c.body, nullptr);
    EXPECT_FALSE(st.ok()) << c.name;
    EXPECT_NE(st.error_code(), ::grpc::StatusCode::UNAVAILABLE) << c.name << ": " << st.error_message();
  }
  auto st = RawCall(**channel_, kBroadcastTx, Bytes({0x08, 0x01}), nullptr);
  EXPECT_EQ(st.error_message(), "grpc: error unmarshalling request: proto: wrong wireType = 0 for field Tx");

  // Random bodies: each is answered (taken as an empty ping or refused), none brings the
  // server down.
  std::mt19937 rng(47);
  for (int i = 0; i < 300; ++i) {
    std::string body(rng() % 64 + 1, '\0');
    for (auto& ch : body) ch = static_cast<char>(rng());
    auto r = RawCall(**channel_, kPing, body, nullptr);
    ASSERT_TRUE(r.ok() || r.error_code() == ::grpc::StatusCode::INTERNAL) << i << ": " << r.error_message();
  }
  ::grpc::Status ok;
  auto res = Broadcast("after-garbage=1", &ok);
  ASSERT_TRUE(ok.ok()) << ok.error_message();
  EXPECT_EQ(res.deliver_tx().code(), 0u);
}

TEST_F(GRPCBroadcast, ManyCallersAtOnceAllSeeTheirBlock) {
  // More broadcasts at once than one caller may hold subscriptions (5 in the test
  // configuration), each over its own connection.
  constexpr int kCallers = 12;
  std::vector<std::thread> threads;
  std::vector<int> codes(kCallers, -1);
  std::vector<std::string> errors(kCallers);
  for (int i = 0; i < kCallers; ++i) {
    threads.emplace_back([&, i] {
      ::grpc::ChannelArguments args;
      args.SetInt("grpc.use_local_subchannel_pool", 1);
      args.SetString("test-caller", std::to_string(i));  // a channel (and connection) of its own
      auto ch = ::grpc::CreateCustomChannel(node_->node->GRPCListenAddress(), ::grpc::InsecureChannelCredentials(), args);
      auto stub = pb::BroadcastAPI::NewStub(ch);
      ::grpc::ClientContext ctx;
      // A connection attempt that fails on a starved machine is tried again until the deadline.
      ctx.set_wait_for_ready(true);
      ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(90));
      pb::RequestBroadcastTx req;
      req.set_tx("many-" + std::to_string(i) + "=v");
      pb::ResponseBroadcastTx res;
      auto st = stub->BroadcastTx(&ctx, req, &res);
      if (st.ok()) codes[i] = static_cast<int>(res.deliver_tx().code());
      errors[i] = st.error_message();
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kCallers; ++i) EXPECT_EQ(codes[i], 0) << i << ": " << errors[i];
}

TEST(GRPCMessages, EncodingsCallersSee) {
  EXPECT_EQ(pb::RequestPing().SerializeAsString(), "");
  EXPECT_EQ(pb::ResponsePing().SerializeAsString(), "");
  EXPECT_EQ(pb::RequestBroadcastTx().SerializeAsString(), "");  // an empty tx is not written
  pb::RequestBroadcastTx tx;
  tx.set_tx("ab");
  EXPECT_EQ(tx.SerializeAsString(), Bytes({0x0a, 0x02, 'a', 'b'}));

  // check_tx before deliver_tx, and each answer in the engine's own ABCI bytes.
  abci::types::ResponseCheckTx check;
  check.Code = 3;
  check.Data = {1, 2};
  check.Log = "log";
  abci::types::ResponseDeliverTx deliver;
  deliver.Log = "delivered";
  pb::ResponseBroadcastTx res;
  res.mutable_check_tx()->set_code(3);
  res.mutable_check_tx()->set_data(std::string("\x01\x02", 2));
  res.mutable_check_tx()->set_log("log");
  res.mutable_deliver_tx()->set_log("delivered");
  auto checkBytes = check.Marshal();
  auto deliverBytes = deliver.Marshal();
  ASSERT_TRUE(checkBytes && deliverBytes);
  std::string want = Bytes({0x0a, static_cast<uint8_t>(checkBytes->size())}) +
                     std::string(checkBytes->begin(), checkBytes->end()) +
                     Bytes({0x12, static_cast<uint8_t>(deliverBytes->size())}) +
                     std::string(deliverBytes->begin(), deliverBytes->end());
  EXPECT_EQ(res.SerializeAsString(), want);
  EXPECT_EQ(pb::ResponseBroadcastTx::descriptor()->full_name(), "zidudodaro.rpc.grpc.ResponseBroadcastTx");
  EXPECT_EQ(pb::ResponseBroadcastTx::descriptor()->file()->name(), "rpc/grpc/types.proto");
  EXPECT_EQ(pb::ResponseBroadcastTx::descriptor()->index(), 3);
}

TEST(GRPCNode, AbsentByDefault) {
  auto n = lite::testing::StartAppNode(node::testing::TestGenesis(1), 1,
                                       std::make_shared<lite::testing::ValidatorUpdateApp>());
  ASSERT_TRUE(n.has_value()) << n.error().Text();
  EXPECT_EQ((*n)->node->GRPCListenAddress(), "");
  EXPECT_EQ((*n)->config->RPC->GRPCListenAddress, "");
  // The JSON-RPC routes answer as ever.
  RPC rpc((*n)->rpcAddr);
  EXPECT_EQ(rpc.Result("health"), nlohmann::json::object());
}

TEST(GRPCNode, StopsWithTheNodeAndFreesItsPort) {
  std::string addr;
  {
    auto n = lite::testing::StartAppNode(node::testing::TestGenesis(1), 1,
                                         std::make_shared<lite::testing::ValidatorUpdateApp>(),
                                         [](config::Config& c) { c.RPC->GRPCListenAddress = "tcp://127.0.0.1:0"; });
    ASSERT_TRUE(n.has_value()) << n.error().Text();
    addr = (*n)->node->GRPCListenAddress();
    auto ch = ::grpc::CreateChannel(addr, ::grpc::InsecureChannelCredentials());
    ASSERT_TRUE(RawCall(*ch, kPing, "", nullptr).ok());
    ASSERT_TRUE((*n)->node->Stop().has_value());
    EXPECT_EQ((*n)->node->GRPCListenAddress(), "");
  }
  // The port is free again: a new server binds it.
  auto env = std::make_shared<core::Environment>();
  auto s = Listen("tcp://" + addr, env, 10);
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  EXPECT_EQ((*s)->Addr(), addr);
  std::thread serve([&] { (void)StartGRPCServer(**s); });
  (*s)->Close();
  serve.join();
}

TEST(GRPCNode, BusyAddressFailsTheStart) {
  auto env = std::make_shared<core::Environment>();
  auto first = Listen("tcp://127.0.0.1:0", env, 0);
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  auto second = Listen("tcp://" + (*first)->Addr(), env, 0);
  EXPECT_FALSE(second.has_value());
}

}  // namespace
}  // namespace engine::rpc::grpc
