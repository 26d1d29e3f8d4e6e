/*
 * Carries the benchmark's echo call over gRPC on a Unix socket, with the frame bytes inside the
 * protobuf messages in both directions. EchoService builds a stamped output of the requested size,
 * and GrpcClient::Call checks its size, stamp and out-parameter. Connect must succeed once before
 * Call, since that is what creates the stub.
 */
#include "grpc_peer.h"

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <climits>
#include <cstring>

#include "bench_echo.grpc.pb.h"
#include "bench_echo_stamp.h"

namespace krel_bench {

namespace {

std::string Target(const std::string& socketPath) { return "unix:" + socketPath; }

class EchoService final : public BenchEcho::Service {
 public:
  grpc::Status Process(grpc::ServerContext* /*context*/, const ProcessRequest* request, ProcessReply* reply) override {
    // The copying engine's output frame: a buffer of the requested size that
    // it owns, then sends.
    std::string* output = reply->mutable_output();
    // The new message's string is empty, so resize zero-fills the whole output before the stamp
    // overwrites its first bytes.
    output->resize(request->output_size());
    const size_t length = output->size() < kStampLength ? output->size() : kStampLength;
    if (length > 0) std::memcpy(&(*output)[0], kStamp, length);
    (*reply->mutable_out_para())[kStampedKey] = request->output_size() > 0 ? "1" : "0";
    return grpc::Status::OK;
  }
};

}  // namespace

int RunGrpcServer(const std::string& socketPath) {
  EchoService service;
  grpc::ServerBuilder builder;
  builder.AddListeningPort(Target(socketPath), grpc::InsecureServerCredentials());
  // A 4K frame is far above gRPC's default 4 MiB message limit.
  builder.SetMaxReceiveMessageSize(INT_MAX);
  builder.SetMaxSendMessageSize(INT_MAX);
  builder.RegisterService(&service);
  // Yields null when the server cannot start, for example when the address cannot be bound.
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (server == nullptr) return 1;
  // Blocks for as long as the server runs; nothing in this function shuts it down.
  server->Wait();
  return 0;
}

class GrpcClient::Impl {
 public:
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<BenchEcho::Stub> stub;
};

GrpcClient::GrpcClient() : impl_(std::make_unique<Impl>()) {}
GrpcClient::~GrpcClient() = default;

krel::Status GrpcClient::Connect(const std::string& socketPath, int waitMs) {
  grpc::ChannelArguments arguments;
  // In gRPC, -1 means no limit; the client needs this as well because the reply is as large as the
  // frame.
  arguments.SetMaxReceiveMessageSize(-1);
  arguments.SetMaxSendMessageSize(-1);
  impl_->channel = grpc::CreateCustomChannel(Target(socketPath), grpc::InsecureChannelCredentials(), arguments);
  // Also starts the connection attempt, as a new channel is idle until used. On a timeout the
  // function returns before the stub is made, so after a failed first Connect, Call reports
  // kFailedPrecondition.
  if (!impl_->channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::milliseconds(waitMs))) {
    return krel::Status(krel::StatusCode::kHostUnreachable, "gRPC: no server at " + Target(socketPath));
  }
  impl_->stub = BenchEcho::NewStub(impl_->channel);
  return krel::Status();
}

krel::Status GrpcClient::Call(const uint8_t* input, size_t size) {
  if (impl_->stub == nullptr) return krel::Status(krel::StatusCode::kFailedPrecondition, "gRPC: not connected");
  ProcessRequest request;
  request.set_service_id(100);
  // Copies the caller's frame into the message, a cost that belongs to each call.
  request.set_input(input, size);
  request.set_output_size(size);
  ProcessReply reply;
  grpc::ClientContext context;
  const grpc::Status status = impl_->stub->Process(&context, request, &reply);
  if (!status.ok()) return krel::Status(krel::StatusCode::kHostUnreachable, "gRPC: " + status.error_message());
  const size_t length = size < kStampLength ? size : kStampLength;
  // The size is compared first, so memcmp never reads past a short reply. Only the key's presence
  // is checked, since an empty frame legitimately returns "0" as its value.
  if (reply.output().size() != size || std::memcmp(reply.output().data(), kStamp, length) != 0 ||
      reply.out_para().count(kStampedKey) != 1) {
    return krel::Status(krel::StatusCode::kBadReply, "gRPC: the reply does not carry the stamped output");
  }
  return krel::Status();
}

}  // namespace krel_bench
