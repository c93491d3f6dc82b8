#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/temp.h"

namespace testing_support {

// Moves the calling process into a mount namespace of its own with every
// mount private, so that mounts made by a test never reach the host. Needs
// root; call it before threads exist.
base::Result<> EnterPrivateMountNamespace();

// A directory of the host (such as /etc or /var/lib) as the host has it,
// with a writable layer of the test's own on top, for code that reads or
// writes fixed paths such as "/etc/containers/policy.json",
// "/etc/docker/certs.d" or the default store under "/var/lib". Mounted over
// the directory in this process's private mount namespace only (see
// EnterPrivateMountNamespace): the host's directory never changes. The
// destructor unmounts it.
//
//   auto etc = ASSERT_OK_AND_GET(DirOverlay::Mount("/etc"));
//   ASSERT_OK(etc->Write("containers/policy.json", policy));
class DirOverlay {
 public:
  static base::Result<std::unique_ptr<DirOverlay>> Mount(const std::string& dir);
  ~DirOverlay();
  DirOverlay(const DirOverlay&) = delete;
  DirOverlay& operator=(const DirOverlay&) = delete;

  // Writes DIR/`relative`, making its directories.
  base::Result<> Write(const std::string& relative, std::string_view data) const;
  // Removes DIR/`relative` from the view when it is there.
  base::Result<> Remove(const std::string& relative) const;

 private:
  DirOverlay(std::string dir, base::TempDir layer) : dir_(std::move(dir)), layer_(std::move(layer)) {}
  std::string dir_;
  base::TempDir layer_;
  bool mounted_tmpfs_ = false;
  bool mounted_dir_ = false;
};

}  // namespace testing_support
