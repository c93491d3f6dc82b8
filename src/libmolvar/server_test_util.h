#pragma once

// The fixture of the container server's tests: a daemon stand-in and the
// configuration of servers over its store.

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "libmolvar/container_server.h"
#include "testing/daemon_standin.h"
#include "testing/runc_bundle.h"

namespace libmolvar {

using testing_support::DaemonStandIn;

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string reason;
    auto d = DaemonStandIn::Make(&reason);
    ASSERT_TRUE(d.has_value()) << d.error().Message();
    if (!*d) GTEST_SKIP() << reason;
    daemon_ = std::move(*d);
  }

  Config MakeConfig(bool file_locking = false) const {
    Config c;
    c.Root = daemon_->GraphRoot();
    c.RunRoot = daemon_->RunRoot();
    c.Storage = "vfs";
    c.LogDir = daemon_->LogDir();
    c.FileLocking = file_locking;
    c.Runtime = testing_support::kRuncPath;
    c.Wardrel = testing_support::WardrelStandInPath();
    c.CgroupManager = "cgroupfs";
    c.ContainerExitsDir = daemon_->ExitsDir();
    c.LogSizeMax = -1;
    c.DefaultTransport = "docker://";
    c.PauseImage = daemon_->PauseImage();
    return c;
  }
  ServerPaths Paths() const {
    return {.lockFile = daemon_->LockFile(), .netnsDir = daemon_->NetNsDir()};
  }
  std::unique_ptr<ContainerServer> NewServer(bool file_locking = false) {
    auto s = New(MakeConfig(file_locking), Paths());
    EXPECT_TRUE(s.has_value()) << s.error().Message();
    if (!s) return nullptr;
    // A stopped container without exit file is not waited for here.
    (*s)->Runtime().SetExitFileBackoff({.steps = 1});
    return std::move(*s);
  }

  std::unique_ptr<DaemonStandIn> daemon_;
};


}  // namespace libmolvar
