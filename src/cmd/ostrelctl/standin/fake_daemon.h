#pragma once

// A stand-in of the runtime daemon for tests and benchmarks: both gRPC
// services on a unix socket, recording every request and answering each
// method from a table (an empty reply when the table has none).

#include <google/protobuf/message.h>
#include <grpcpp/server.h>
#include <grpcpp/support/status.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"

namespace cmd::ostrelctl::standin {

class FakeDaemon {
 public:
  // Listens on `socket_path` until destroyed.
  static base::Result<std::unique_ptr<FakeDaemon>> Start(const std::string& socket_path);
  ~FakeDaemon();
  FakeDaemon(const FakeDaemon&) = delete;
  FakeDaemon& operator=(const FakeDaemon&) = delete;

  // Answers calls of `method` (such as "ListImages") with `reply`, whose
  // type must be the method's response type.
  void Reply(const std::string& method, const google::protobuf::Message& reply);
  // Answers calls of `method` with an error status.
  void Fail(const std::string& method, grpc::Status status);

  // The methods called, in order.
  std::vector<std::string> Methods() const;
  // The requests of `method`, oldest first.
  template <typename T>
  std::vector<T> Requests(const std::string& method) const {
    std::vector<T> out;
    std::lock_guard lock(mu_);
    for (const Call& c : calls_) {
      if (c.method != method) continue;
      T t;
      t.CopyFrom(*c.request);
      out.push_back(std::move(t));
    }
    return out;
  }

  // Records a call and fills `reply` from the table (used by the services).
  grpc::Status Handle(const char* method, const google::protobuf::Message& request,
                      google::protobuf::Message* reply);

 private:
  struct Call {
    std::string method;
    std::unique_ptr<google::protobuf::Message> request;
  };
  struct Answer {
    std::unique_ptr<google::protobuf::Message> reply;
    grpc::Status status;
  };
  class Runtime;
  class Images;

  FakeDaemon();

  mutable std::mutex mu_;
  std::vector<Call> calls_;
  std::map<std::string, Answer> answers_;
  std::unique_ptr<Runtime> runtime_;
  std::unique_ptr<Images> images_;
  std::unique_ptr<grpc::Server> server_;
};

}  // namespace cmd::ostrelctl::standin
