/*
 * Serves two gRPC services whose methods all forward to FakeDaemon::Handle(), which logs the
 * request and looks up the answer by method name. Tests set answers with Reply() and Fail() while
 * the server runs. gRPC may call from several threads, so mu_ guards both the log and the table.
 */
#include "cmd/ostrelctl/standin/fake_daemon.h"

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

#include <chrono>

#include "cmd/ostrelctl/api.grpc.pb.h"

namespace cmd::ostrelctl::standin {

// #Method turns the name into the text that keys the answer table, so the string given to Reply()
// or Fail() must match it exactly.
#define STANDIN_METHOD(Method, Request, Response)                                                 \
  grpc::Status Method(grpc::ServerContext*, const runtime::Request* req, runtime::Response* resp) \
      override {                                                                                  \
    return d_->Handle(#Method, *req, resp);                                                       \
  }

// A method of the service that is not listed here keeps the generated default, which answers
// UNIMPLEMENTED and leaves no entry in the log.
class FakeDaemon::Runtime final : public runtime::RuntimeService::Service {
 public:
  explicit Runtime(FakeDaemon* d) : d_(d) {}
  STANDIN_METHOD(Version, VersionRequest, VersionResponse)
  STANDIN_METHOD(RunPodSandbox, RunPodSandboxRequest, RunPodSandboxResponse)
  STANDIN_METHOD(StopPodSandbox, StopPodSandboxRequest, StopPodSandboxResponse)
  STANDIN_METHOD(RemovePodSandbox, RemovePodSandboxRequest, RemovePodSandboxResponse)
  STANDIN_METHOD(PodSandboxStatus, PodSandboxStatusRequest, PodSandboxStatusResponse)
  STANDIN_METHOD(ListPodSandbox, ListPodSandboxRequest, ListPodSandboxResponse)
  STANDIN_METHOD(CreateContainer, CreateContainerRequest, CreateContainerResponse)
  STANDIN_METHOD(StartContainer, StartContainerRequest, StartContainerResponse)
  STANDIN_METHOD(StopContainer, StopContainerRequest, StopContainerResponse)
  STANDIN_METHOD(RemoveContainer, RemoveContainerRequest, RemoveContainerResponse)
  STANDIN_METHOD(ListContainers, ListContainersRequest, ListContainersResponse)
  STANDIN_METHOD(ContainerStatus, ContainerStatusRequest, ContainerStatusResponse)
  STANDIN_METHOD(ExecSync, ExecSyncRequest, ExecSyncResponse)
  STANDIN_METHOD(Exec, ExecRequest, ExecResponse)

 private:
  // Not owned: the daemon owns this service and outlives it.
  FakeDaemon* d_;
};

// Shares one log and one table with Runtime, so calls to both services appear in a single order.
class FakeDaemon::Images final : public runtime::ImageService::Service {
 public:
  explicit Images(FakeDaemon* d) : d_(d) {}
  STANDIN_METHOD(ListImages, ListImagesRequest, ListImagesResponse)
  STANDIN_METHOD(ImageStatus, ImageStatusRequest, ImageStatusResponse)
  STANDIN_METHOD(PullImage, PullImageRequest, PullImageResponse)
  STANDIN_METHOD(RemoveImage, RemoveImageRequest, RemoveImageResponse)

 private:
  FakeDaemon* d_;
};

#undef STANDIN_METHOD

FakeDaemon::FakeDaemon()
    : runtime_(std::make_unique<Runtime>(this)), images_(std::make_unique<Images>(this)) {}

base::Result<std::unique_ptr<FakeDaemon>> FakeDaemon::Start(const std::string& socket_path) {
  // The constructor is private, which std::make_unique could not call.
  std::unique_ptr<FakeDaemon> d(new FakeDaemon());
  grpc::ServerBuilder builder;
  builder.AddListeningPort("unix:" + socket_path, grpc::InsecureServerCredentials());
  builder.RegisterService(d->runtime_.get());
  builder.RegisterService(d->images_.get());
  d->server_ = builder.BuildAndStart();
  // BuildAndStart() returns null on failure. The half-built daemon is then destroyed, and its
  // destructor skips the shutdown.
  if (!d->server_) return base::Error::Format("cannot serve gRPC on {}", socket_path);
  return d;
}

FakeDaemon::~FakeDaemon() {
  // Calls still running after 5 seconds are cancelled. server_ is the last member declared, so it
  // is destroyed before the services it points to.
  if (server_) server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
}

void FakeDaemon::Reply(const std::string& method, const google::protobuf::Message& reply) {
  std::lock_guard lock(mu_);
  Answer& a = answers_[method];
  // New() creates an empty message of the same concrete type, so the table keeps its own copy and
  // the caller's may go away.
  a.reply.reset(reply.New());
  a.reply->CopyFrom(reply);
  // Clears the status of an earlier Fail(), which Handle() would otherwise return first.
  a.status = grpc::Status::OK;
}

void FakeDaemon::Fail(const std::string& method, grpc::Status status) {
  std::lock_guard lock(mu_);
  Answer& a = answers_[method];
  a.reply.reset();
  a.status = std::move(status);
}

std::vector<std::string> FakeDaemon::Methods() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const Call& c : calls_) out.push_back(c.method);
  return out;
}

grpc::Status FakeDaemon::Handle(const char* method, const google::protobuf::Message& request,
                                google::protobuf::Message* reply) {
  // Held for the whole call, so the log entry and the answer belong to one state of the table.
  std::lock_guard lock(mu_);
  Call call{method, std::unique_ptr<google::protobuf::Message>(request.New())};
  // Copied because gRPC owns the request only for the length of the call. It is logged before the
  // lookup, so failed calls are recorded too.
  call.request->CopyFrom(request);
  calls_.push_back(std::move(call));
  auto it = answers_.find(method);
  if (it == answers_.end()) return grpc::Status::OK;
  if (!it->second.status.ok()) return it->second.status;
  if (it->second.reply) reply->CopyFrom(*it->second.reply);
  return grpc::Status::OK;
}

}  // namespace cmd::ostrelctl::standin
