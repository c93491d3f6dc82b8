#pragma once

// What the tests of the docker transport's sources and destinations share:
// an isolated registry-client environment and scripted TLS registries.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "image/docker/docker_image_dest.h"
#include "image/docker/docker_image_src.h"
#include "image/docker/docker_transport.h"
#include "testing/matchers.h"
#include "testing/registry.h"
#include "testing/scripted_http_server.h"

namespace image::docker {

using testing_support::HTTPServerRequest;
using testing_support::HTTPServerResponse;
using testing_support::ScriptedHTTPServer;

class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override { env_ = testing_support::RegistryTestEnv::Make().value(); }

  // A scripted HTTPS server whose certificate the environment trusts.
  std::unique_ptr<ScriptedHTTPServer> TLSServer(testing_support::HTTPHandler h) {
    auto cert = env_->ca().IssueServer("fake-registry").value();
    auto s = ScriptedHTTPServer::Start(
        std::move(h), testing_support::HTTPServerTLS{cert.cert_path, cert.key_path});
    EXPECT_THAT(s, testing_support::IsOk());
    EXPECT_THAT(env_->TrustCA((*s)->host()), testing_support::IsOk());
    return std::move(*s);
  }

  // A reference: "//" and `name`.
  std::unique_ptr<dockerReference> Ref(const std::string& name) {
    auto r = ParseReference("//" + name);
    EXPECT_THAT(r, testing_support::IsOk());
    return std::unique_ptr<dockerReference>(dynamic_cast<dockerReference*>(r->release()));
  }

  std::unique_ptr<dockerImageSource> Source(const std::string& name) {
    auto s = dockerImageSource::newImageSource(&env_->sys(), *Ref(name));
    EXPECT_THAT(s, testing_support::IsOk());
    return s.ok() ? std::move(*s) : nullptr;
  }

  std::unique_ptr<dockerImageDestination> Destination(const std::string& name) {
    auto d = dockerImageDestination::newImageDestination(&env_->sys(), *Ref(name));
    EXPECT_THAT(d, testing_support::IsOk());
    return d.ok() ? std::move(*d) : nullptr;
  }

  // Lookaside storage under the test's directory for every registry:
  // "file://DIR" for reading and writing.
  std::string UseFileLookaside() {
    std::string dir = env_->Join("sigstore");
    EXPECT_THAT(env_->WriteRegistriesD("default.yaml", "default-docker:\n  sigstore: file://" +
                                                           dir + "\n"),
                testing_support::IsOk());
    return dir;
  }

  std::unique_ptr<testing_support::RegistryTestEnv> env_;
};

// The registry's answer to the ping: 200, optionally offering the
// signature extension.
inline HTTPServerResponse PingReply(bool signatures = false) {
  HTTPServerResponse r{.status = 200};
  if (signatures) r.headers.emplace_back("X-Registry-Supports-Signatures", "1");
  return r;
}

}  // namespace image::docker
