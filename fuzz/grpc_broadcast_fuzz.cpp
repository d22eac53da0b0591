// A gRPC request body, as any caller may send it, into the broadcast service's BroadcastTx: the
// platform's gRPC server on a unix-domain socket reads the call, the generated reader decodes
// the request message (the transaction field and whatever else the bytes hold), and the
// service's own handler reads the transaction and hands it to the broadcast-and-commit route,
// over a real mempool and event bus. The application checking the transactions refuses those
// whose first byte is odd, so that the route answers at once; the others wait for a block that
// never comes until the route's (short) time-out.
//
// Nothing may crash or hang, and a call answered OK was a well-formed request whose
// transaction reached the application unchanged, refused by it.
//
// With ZULN_WRITE_SEEDS=<folder> the target writes its seeds there, encoded by the generated
// message writer, and exits.
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
// Abseil, through gRPC, defines some of our annotation names: ours take their place.
#include "platform/concurrency/absl_annotations.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include "engine/abci/types/application.h"
#include "engine/config/config.h"
#include "engine/mempool/clist_mempool.h"
#include "engine/proxy/client_creator.h"
#include "engine/rpc/core/env.h"
#include "engine/rpc/grpc/server.h"
#include "engine/types/event_bus.h"
#include "rpc/grpc/types.grpc.pb.h"  // generated below gen/ from engine/rpc/grpc/types.proto

#include "libfuzzer_flags.h"
#include "temp_files.h"

namespace {

namespace pb = ::zidudodaro::rpc::grpc;
namespace abcitypes = engine::abci::types;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "grpc_broadcast: %s\n", what);
    std::abort();
  }
}

// Refuses transactions whose first byte is odd (and empty ones), and remembers the last one.
class App final : public abcitypes::BaseApplication {
 public:
  abcitypes::ResponseCheckTx CheckTx(const abcitypes::RequestCheckTx& req) override {
    std::lock_guard lock(mu);
    last.assign(req.Tx.begin(), req.Tx.end());
    abcitypes::ResponseCheckTx res;
    if (req.Tx.empty() || (req.Tx[0] & 1)) {
      res.Code = 3;
      res.Log = "odd";
    }
    return res;
  }
  std::mutex mu;
  std::string last;  // guarded by mu
};

struct Node {
  fuzz::TempFolder dir{"grpc-broadcast-fuzz"};
  std::shared_ptr<App> app = std::make_shared<App>();
  std::shared_ptr<engine::mempool::CListMempool> mempool;
  std::shared_ptr<engine::rpc::core::Environment> env = std::make_shared<engine::rpc::core::Environment>();
  std::unique_ptr<engine::rpc::grpc::Server> server;
  std::shared_ptr<::grpc::Channel> channel;
  std::unique_ptr<::grpc::GenericStub> stub;

  Node() {
    auto creator = engine::proxy::NewLocalClientCreator(app);
    auto conn = std::make_shared<engine::proxy::AppConnMempool>(*creator->NewABCIClient());
    mempool = engine::mempool::NewCListMempool(
        std::make_shared<engine::config::MempoolConfig>(engine::config::DefaultMempoolConfig()), conn, 0);
    auto bus = std::make_shared<engine::types::EventBus>();
    Check(bus->Start().has_value(), "event bus");
    env->EventBus = bus;
    env->Mempool = mempool;
    env->Config.TimeoutBroadcastTxCommit = std::chrono::milliseconds(1);
    auto s = engine::rpc::grpc::Listen("unix://" + dir.File("grpc.sock"), env, 0);
    Check(s.has_value(), "listen");
    server = std::move(*s);
    channel = ::grpc::CreateChannel(server->Addr(), ::grpc::InsecureChannelCredentials());
    stub = std::make_unique<::grpc::GenericStub>(channel);
  }

  ::grpc::Status Call(const std::string& body) {
    ::grpc::ClientContext ctx;
    ctx.set_wait_for_ready(true);
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
    ::grpc::CompletionQueue cq;
    ::grpc::Slice slice(body.data(), body.size());
    ::grpc::ByteBuffer req(&slice, 1);
    ::grpc::ByteBuffer resp;
    auto call = stub->PrepareUnaryCall(&ctx, "/zidudodaro.rpc.grpc.BroadcastAPI/BroadcastTx", req, &cq);
    call->StartCall();
    ::grpc::Status status;
    call->Finish(&resp, &status, reinterpret_cast<void*>(1));
    void* tag = nullptr;
    bool ok = false;
    cq.Next(&tag, &ok);
    cq.Shutdown();
    while (cq.Next(&tag, &ok)) {
    }
    return status;
  }
};

Node* node = nullptr;

void WriteSeeds(const std::string& dir) {
  auto write = [&](const std::string& name, const std::string& tx, const std::string& extra = "") {
    pb::RequestBroadcastTx req;
    req.set_tx(tx);
    std::ofstream(dir + "/" + name, std::ios::binary) << req.SerializeAsString() + extra;
  };
  write("refused_tx", "\x01key=value");
  write("accepted_tx_waits", "key=value");
  write("empty_tx", "");
  write("long_tx", std::string(3000, 'b'));
  // An unknown field after the transaction, and the transaction field twice (the last wins).
  write("unknown_field", "\x03x", std::string("\x18\x05", 2));
  write("tx_twice", "\x05" "first", std::string("\x0a\x06" "second", 8));
  // The transaction field as a varint: a malformed request.
  std::ofstream(dir + "/tx_wrong_wire_type", std::ios::binary) << std::string("\x08\x01", 2);
  std::fprintf(stderr, "seeds written to %s\n", dir.c_str());
}

// The event bus's loop is stopped too: left running, it would still read the library's error
// constants while the process destroys them. Then the whole node goes, the channel and the
// server with it: they hold the last references to gRPC, whose shutdown on their release joins
// the threads the channel started (never released, those were left unjoined).
void EndNode() {
  node->server->Close();
  (void)node->env->EventBus->Stop();
  delete node;
  node = nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  // The server's pool of handler threads outlives inputs, so most inputs end holding more than
  // they freed: the leak scan runs every 256 inputs instead of after each such input.
  fuzz::AddLongLivedStateFlags(argc, argv);
  return fuzz::InitSubsystemTarget(argc, argv, WriteSeeds, [] {
    node = new Node();
    std::atexit([] {
      if (node != nullptr) EndNode();
    });
  });
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (256 << 10)) return 0;
  if (node == nullptr) node = new Node();
  const std::string body(reinterpret_cast<const char*>(data), size);
  const auto status = node->Call(body);
  if (status.ok()) {
    pb::RequestBroadcastTx parsed;
    Check(parsed.ParseFromString(body), "a request that does not parse was answered OK");
    std::lock_guard lock(node->app->mu);
    Check(node->app->last == parsed.tx(), "the application saw another transaction than the request's");
    Check(parsed.tx().empty() || (parsed.tx()[0] & 1), "an accepted transaction was answered before its block");
  }
  node->mempool->Flush();
  // gRPC's server grows and shrinks its pool of handler threads by itself, and joins one that
  // ended only when the next one ends: the case where a scan can misread a live thread.
  fuzz::PeriodicLeakCheck(256, EndNode);
  return 0;
}
