#include "engine/rpc/grpc/server.h"

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>
#include <google/protobuf/unknown_field_set.h>
#include <grpcpp/resource_quota.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
// Abseil, through gRPC, defines some of our annotation names: ours take their place.
#include "platform/concurrency/absl_annotations.h"

#include <chrono>
#include <exception>
#include <mutex>

#include "engine/rpc/core/env.h"
#include "engine/rpc/core/routes.h"
#include "rpc/grpc/types.grpc.pb.h"  // generated below gen/ from engine/rpc/grpc/types.proto

namespace engine::rpc::grpc {

namespace pb = ::zidudodaro::rpc::grpc;
namespace abcipb = ::zidudodaro::abci::types;

namespace {

// Calls still running when the server closes get this long before they are cancelled.
constexpr auto kCloseGrace = std::chrono::seconds(1);

// "ipv4:127.0.0.1:5000" → "127.0.0.1:5000": the caller's address as the other RPC servers
// write it.
std::string remoteAddr(const std::string& peer) {
  for (std::string_view p : {"ipv4:", "ipv6:", "unix:"}) {
    if (peer.starts_with(p)) return peer.substr(p.size());
  }
  return peer;
}

// The wire type of an unknown field as its key carries it.
int wireType(const ::google::protobuf::UnknownField& f) {
  using UF = ::google::protobuf::UnknownField;
  switch (f.type()) {
    case UF::TYPE_VARINT: return 0;
    case UF::TYPE_FIXED64: return 1;
    case UF::TYPE_LENGTH_DELIMITED: return 2;
    case UF::TYPE_GROUP: return 3;
    case UF::TYPE_FIXED32: return 5;
  }
  return -1;
}

class broadcastAPI final : public pb::BroadcastAPI::Service {
 public:
  explicit broadcastAPI(std::shared_ptr<const core::Environment> env) : env_(std::move(env)) {}

  ::grpc::Status Ping(::grpc::ServerContext*, const pb::RequestPing*, pb::ResponsePing*) override {
    return ::grpc::Status::OK;
  }

  ::grpc::Status BroadcastTx(::grpc::ServerContext* ctx, const pb::RequestBroadcastTx* req,
                             pb::ResponseBroadcastTx* res) override {
    // The generated reader keeps a tx field of another wire type as an unknown field; it is a
    // malformed request, not an empty transaction.
    const auto& unknown = req->GetReflection()->GetUnknownFields(*req);
    for (int i = 0; i < unknown.field_count(); ++i) {
      if (unknown.field(i).number() == 1) {
        return ::grpc::Status(::grpc::StatusCode::INTERNAL,
                              fmt::format("grpc: error unmarshalling request: proto: wrong wireType = {} for field Tx",
                                          wireType(unknown.field(i))));
      }
    }
    try {
      // Each caller subscribes under its own address, as a JSON-RPC caller does, so that the
      // per-client subscription limit counts one connection's broadcasts, not every gRPC
      // caller's together. The call's own deadline does not end the wait: the route bounds it.
      core::CallContext cc;
      cc.RemoteAddr = remoteAddr(ctx->peer());
      engine::types::Tx tx(req->tx().begin(), req->tx().end());
      auto r = core::BroadcastTxCommit(*env_, cc, tx);
      if (!r) return ::grpc::Status(::grpc::StatusCode::UNKNOWN, r.error().Text());
      auto* check = res->mutable_check_tx();
      check->set_code(r->CheckTx.Code);
      check->set_data(std::string(r->CheckTx.Data.begin(), r->CheckTx.Data.end()));
      check->set_log(r->CheckTx.Log);
      auto* deliver = res->mutable_deliver_tx();
      deliver->set_code(r->DeliverTx.Code);
      deliver->set_data(std::string(r->DeliverTx.Data.begin(), r->DeliverTx.Data.end()));
      deliver->set_log(r->DeliverTx.Log);
      return ::grpc::Status::OK;
    } catch (const std::exception& e) {
      // A failing route ends this call only; the server keeps serving.
      return ::grpc::Status(::grpc::StatusCode::INTERNAL, e.what());
    }
  }

 private:
  std::shared_ptr<const core::Environment> env_;
};

std::string grpcAddress(std::string_view addr) {
  if (addr.starts_with("tcp://")) return std::string(addr.substr(6));
  if (addr.starts_with("unix://")) return "unix:" + std::string(addr.substr(7));
  return std::string(addr);
}

}  // namespace

struct Server::Impl {
  std::unique_ptr<broadcastAPI> service;
  std::unique_ptr<::grpc::Server> server;
  std::string addr;
  std::once_flag closed;
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { Close(); }

std::string Server::Addr() const { return impl_->addr; }

void Server::Close() {
  std::call_once(impl_->closed, [this] {
    impl_->server->Shutdown(std::chrono::system_clock::now() + kCloseGrace);
    impl_->server->Wait();
  });
}

platform::Result<std::unique_ptr<Server>> Listen(const std::string& addr, std::shared_ptr<const core::Environment> env,
                                                 int maxOpenConnections) {
  // The empty unknown-field set that every request without unknown fields answers is built on
  // its first use; built here, before the server's threads exist, their reads of it all follow
  // its construction.
  (void)::google::protobuf::UnknownFieldSet::default_instance();
  // The crypto library frees a thread's state (its error queue) when the thread ends, but only
  // until its own exit-time cleanup has run, which is registered when the library is first set
  // up. Set up here, the cleanup runs after the server's threads have been joined at exit; left
  // to a handler's first hash on one of those threads, it ran before them and their state was
  // lost.
  OPENSSL_init_crypto(0, nullptr);
  (void)RAND_status();
  auto impl = std::make_unique<Server::Impl>();
  impl->service = std::make_unique<broadcastAPI>(std::move(env));
  std::string target = grpcAddress(addr);
  int port = 0;
  ::grpc::ServerBuilder builder;
  builder.AddListeningPort(target, ::grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(impl->service.get());
  // The platform's default shares a busy port with whoever holds it; a second node configured
  // with the same address must fail to start instead of splitting the first one's callers.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  if (maxOpenConnections > 0) {
    // Every call in flight holds one of the server's threads while the route waits for its
    // block, so the threads are what a flood of callers would exhaust.
    ::grpc::ResourceQuota quota("grpc-broadcast");
    quota.SetMaxThreads(maxOpenConnections);
    builder.SetResourceQuota(quota);
  }
  impl->server = builder.BuildAndStart();
  if (!impl->server || (port == 0 && !target.starts_with("unix:"))) {
    if (impl->server) impl->server->Shutdown();
    return platform::Err(fmt::format("listen {}: cannot bind the gRPC server", addr));
  }
  if (target.starts_with("unix:")) {
    impl->addr = target;
  } else {
    impl->addr = target.substr(0, target.rfind(':')) + ":" + std::to_string(port);
  }
  return std::make_unique<Server>(std::move(impl));
}

platform::Result<void> StartGRPCServer(Server& s) {
  s.impl_->server->Wait();
  return {};
}

}  // namespace engine::rpc::grpc
