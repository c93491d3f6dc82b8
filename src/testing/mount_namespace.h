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

// /etc as the host has it with a writable layer of the test's own on top,
// for code that reads fixed paths such as "/etc/containers/policy.json" or
// "/etc/docker/certs.d". Mounted over /etc of this process's private mount
// namespace only (see EnterPrivateMountNamespace): the host's /etc never
// changes. The destructor unmounts it.
//
//   auto etc = ASSERT_OK_AND_GET(EtcOverlay::Mount());
//   ASSERT_OK(etc->Write("containers/policy.json", policy));
class EtcOverlay {
 public:
  static base::Result<std::unique_ptr<EtcOverlay>> Mount();
  ~EtcOverlay();
  EtcOverlay(const EtcOverlay&) = delete;
  EtcOverlay& operator=(const EtcOverlay&) = delete;

  // Writes /etc/`relative`, making its directories.
  base::Result<> Write(const std::string& relative, std::string_view data) const;
  // Removes /etc/`relative` from the view when it is there.
  base::Result<> Remove(const std::string& relative) const;

 private:
  explicit EtcOverlay(base::TempDir dir) : dir_(std::move(dir)) {}
  base::TempDir dir_;
  bool mounted_tmpfs_ = false;
  bool mounted_etc_ = false;
};

}  // namespace testing_support
